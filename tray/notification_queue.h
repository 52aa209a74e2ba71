// The hand-off from Tolvar's waiting threads to the thread that posts their notifications:
// a bounded queue of status-event indexes that any number of threads push to and one thread
// takes from, without locks (each cell carries a sequence number that says whose turn it
// is), and an eventfd that wakes the taker. A push is a few atomic operations and one
// write(2), so that a waiting thread is back in its wait almost at once.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qor::tray {

class NotificationQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;  // a power of two

  NotificationQueue() {
    for (std::size_t i = 0; i < kCapacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~NotificationQueue() {
    if (wake_ >= 0) ::close(wake_);
  }
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  bool ok() const { return wake_ >= 0; }

  // Any thread. False when the queue is full (the index is dropped, as a pulse nobody waited
  // for would be).
  bool push(int index) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (kCapacity - 1)];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto turn = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (turn == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = index;
          cell.seq.store(pos + 1, std::memory_order_release);
          wake();
          return true;
        }
      } else if (turn < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // The taking thread only: the oldest index, false when there is none.
  bool take(int& index) {
    Cell& cell = cells_[head_ & (kCapacity - 1)];
    if (cell.seq.load(std::memory_order_acquire) != head_ + 1) return false;
    index = cell.value;
    cell.seq.store(head_ + kCapacity, std::memory_order_release);
    ++head_;
    return true;
  }

  // Wakes the taker (also with nothing pushed: to make it look at a stop flag).
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // The taking thread: sleeps until something was pushed or wake() was called.
  void sleep() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    int value = 0;
  };
  std::array<Cell, kCapacity> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::size_t head_ = 0;
  int wake_ = -1;
};

}  // namespace qor::tray
