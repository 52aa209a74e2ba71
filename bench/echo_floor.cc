/*
 * Provides two round-trip floors for the benchmarks. EchoFloor forks a child running a
 * window-layer loop that answers each poke with an acknowledgement and a data block; the poke's
 * first four bytes give the block's size. The parent times pokes sent from its own client window.
 * SharedMemoryPingPong forks a child sharing one mapped page, where each side bumps its counter to
 * pass the turn, spinning briefly and then sleeping on a futex. seconds and median reduce the
 * timings.
 */
#include "bench/echo_floor.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/server_child.h"

namespace qor::bench {
namespace {

namespace w = qor::winmsg;

constexpr const char* kEchoTitle = "bench echo floor";

int runEchoServer() {
  w::registerClass("BenchEchoFloor", [](w::HWND hwnd, w::UINT msg, w::WPARAM wParam,
                                        w::LPARAM lParam) -> w::LRESULT {
    if (msg == w::WM_CLOSE) {
      w::postQuitMessage(0);
      return 0;
    }
    if (msg != w::WM_DDE_POKE) return 0;
    std::uint64_t data = 0;
    std::uint64_t item = 0;
    w::unpackDDElParam(msg, lParam, &data, &item);
    std::uint32_t replySize = 0;
    // The first four bytes of the poke carry the reply size; roundTrip always allocates at least
    // four.
    std::memcpy(&replySize, w::globalLock(data), 4);
    w::globalUnlock(data);
    w::globalFree(data);
    const auto client = static_cast<w::HWND>(wParam);
    w::postMessage(client, w::WM_DDE_ACK, hwnd, w::packDDElParam(w::WM_DDE_ACK, 0x8000, item));
    const w::HGLOBAL reply = w::globalAlloc(w::GMEM_MOVEABLE, replySize);
    w::postMessage(client, w::WM_DDE_DATA, hwnd, w::packDDElParam(w::WM_DDE_DATA, reply, item));
    return 0;
  });
  const w::HWND hwnd = w::createWindow("BenchEchoFloor", kEchoTitle);
  w::MSG m;
  while (w::getMessage(m, 0, 0, 0) > 0) w::dispatchMessage(m);
  w::destroyWindow(hwnd);
  return 0;
}

}  // namespace

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For an even count this picks the upper middle: {1,2,3,4} gives 3. Empty input gives 0, and the
  // caller's vector stays unsorted.
  return values.empty() ? 0 : values[values.size() / 2];
}

pid_t EchoFloor::fork() {
  const pid_t child = forkTiedToParent();
  // _exit keeps the child from returning into the caller's code or running its exit handlers.
  if (child == 0) ::_exit(runEchoServer());
  return child;
}

EchoFloor::EchoFloor(pid_t child) : pid_(child) {
  // Polls every 5 ms until the echo window exists, with no time limit.
  while ((window_ = w::findWindow("", kEchoTitle)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w::registerClass("BenchEchoClient", [](w::HWND, w::UINT, w::WPARAM, w::LPARAM) {
    return w::LRESULT{0};
  });
  client_ = w::createWindow("BenchEchoClient", "bench echo client");
}

EchoFloor::~EchoFloor() {
  w::postMessage(window_, w::WM_CLOSE, 0, 0);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  w::destroyWindow(client_);
}

void EchoFloor::roundTrip(std::uint32_t requestSize, std::uint32_t replySize) const {
  const w::HGLOBAL block = w::globalAlloc(w::GMEM_MOVEABLE, std::max<std::uint32_t>(requestSize, 4));
  std::memcpy(w::globalLock(block), &replySize, 4);
  w::globalUnlock(block);
  w::postMessage(window_, w::WM_DDE_POKE, client_, w::packDDElParam(w::WM_DDE_POKE, block, 401));
  w::MSG m;
  // Waits for the acknowledgement first, then the data, each filtered to the client window and one
  // message type.
  w::getMessage(m, client_, w::WM_DDE_ACK, w::WM_DDE_ACK);
  w::getMessage(m, client_, w::WM_DDE_DATA, w::WM_DDE_DATA);
  std::uint64_t data = 0;
  std::uint64_t item = 0;
  w::unpackDDElParam(m.message, m.lParam, &data, &item);
  w::globalFree(data);
  w::globalFree(block);
}

double EchoFloor::time(std::size_t count, std::uint32_t requestSize,
                       std::uint32_t replySize) const {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) roundTrip(requestSize, replySize);
  return seconds(Clock::now() - start);
}

// ---- shared-memory ping-pong ------------------------------------------------------------------

// Each side owns one counter it bumps to hand the turn over, and says when it sleeps.
struct SharedMemoryPingPong::Page {
  // alignas(64) puts each side's counter on its own cache line.
  alignas(64) std::atomic<std::uint32_t> ping{0};  // bumped by the asking side; 0xFFFFFFFF: stop
  std::atomic<std::uint32_t> askerSleeps{0};
  alignas(64) std::atomic<std::uint32_t> pong{0};  // bumped by the answering side
  std::atomic<std::uint32_t> answererSleeps{0};
};

namespace {

using Page = SharedMemoryPingPong::Page;

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, value, nullptr,
            nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr,
            0);
}

// Waits until `word` differs from `value`: spins for the window layer's default spin time,
// then sleeps, announcing it in `sleeps` so that the other side wakes it.
std::uint32_t waitChange(std::atomic<std::uint32_t>& word, std::uint32_t value,
                         std::atomic<std::uint32_t>& sleeps) {
  // Spins for 30 microseconds before sleeping.
  const auto until = Clock::now() + std::chrono::microseconds(30);
  std::uint32_t now;
  while ((now = word.load(std::memory_order_acquire)) == value) {
    if (Clock::now() < until) continue;
    // The flag is set before the recheck, so a value stored by the peer just before the flag
    // cannot go unseen. If the word has moved, the futex wait also returns at once.
    sleeps.store(1);
    if ((now = word.load()) != value) {
      sleeps.store(0);
      return now;
    }
    futexWait(word, value);
    sleeps.store(0);
  }
  return now;
}

void handOver(std::atomic<std::uint32_t>& word, std::uint32_t value,
              std::atomic<std::uint32_t>& peerSleeps) {
  word.store(value);
  // The wake system call is made only when the peer has said it sleeps.
  if (peerSleeps.load() != 0) futexWake(word);
}

}  // namespace

SharedMemoryPingPong::SharedMemoryPingPong() {
  void* mem = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::perror("benchmark: cannot map the ping-pong page");
    std::exit(1);
  }
  // The Page is built in the shared mapping before the fork, so both processes use the same
  // atomics.
  page_ = new (mem) Page;
  pid_ = forkTiedToParent();
  if (pid_ == 0) {
    std::uint32_t seen = 0;
    for (;;) {
      // The child echoes each new ping value into pong, and it exits on the stop value.
      seen = waitChange(page_->ping, seen, page_->answererSleeps);
      if (seen == 0xFFFFFFFFu) ::_exit(0);
      handOver(page_->pong, seen, page_->askerSleeps);
    }
  }
}

SharedMemoryPingPong::~SharedMemoryPingPong() {
  handOver(page_->ping, 0xFFFFFFFFu, page_->answererSleeps);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::munmap(page_, sizeof(Page));
}

double SharedMemoryPingPong::time(std::size_t count) const {
  const auto start = Clock::now();
  // Starts from the current pong, so later calls continue the same sequence.
  std::uint32_t turn = page_->pong.load();
  for (std::size_t i = 0; i < count; ++i) {
    // Modulo 0xFFFFFFFF keeps the stop value from ever being sent: after 0xFFFFFFFE comes 0.
    const std::uint32_t next = (turn + 1) % 0xFFFFFFFFu;
    handOver(page_->ping, next, page_->answererSleeps);
    // Waits until pong equals the value just sent.
    while ((turn = waitChange(page_->pong, turn, page_->askerSleeps)) != next) {
    }
  }
  return seconds(Clock::now() - start);
}

}  // namespace qor::bench
