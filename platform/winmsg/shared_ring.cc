// A one-way stream of frame bytes through memory shared by two processes, with eventfd
// doorbells for the moments one side would otherwise have to sleep.
//
// The memory is a sealed memfd: one page of header, then the data area, mapped twice back to
// back so that a frame that wraps round the end is still one run of bytes. Counters grow
// without wrapping; `head - tail` is what is waiting. The writer rings the data doorbell only
// when the reader has said it is not looking (not inside a receive) and nobody has rung since
// the reader last answered, so a conversation between two busy threads costs no system call.
// Both sides publish their own counter and then look at the other side's flag with a full
// fence in between, so one of them always sees the other (no wake-up is lost).
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/winmsg/winmsg_internal.h"

namespace qor::winmsg::internal {
namespace {

constexpr std::size_t kHeaderPage = 4096;
constexpr std::size_t kSmallestRing = std::size_t{64} << 10;
constexpr std::size_t kLargestRing = std::size_t{64} << 20;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ring(int eventFd) {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(eventFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void quieten(int eventFd) {
  std::uint64_t count;
  ssize_t n;
  do {
    n = ::read(eventFd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

bool validCapacity(std::size_t capacity) {
  return capacity >= kSmallestRing && capacity <= kLargestRing &&
         (capacity & (capacity - 1)) == 0;
}

}  // namespace

// The first page of the shared memory. Each side writes only its own counter and flags.
struct SharedRing::Header {
  alignas(64) std::atomic<std::uint64_t> head;        // bytes ever written (writer)
  alignas(64) std::atomic<std::uint64_t> tail;        // bytes ever read (reader)
  alignas(64) std::atomic<std::uint32_t> readerAwake;  // 1 while the reader is looking
  std::atomic<std::uint32_t> dataRung;     // the data doorbell rang and was not answered
  alignas(64) std::atomic<std::uint32_t> writerWaiting;  // the writer waits for room
  // What the reader tells the writer about its queue (see readerVouches).
  alignas(64) std::atomic<std::int64_t> readerSeenNs;  // when it last started reading
  std::atomic<std::uint64_t> windowsGone;   // bumped after one of its windows went
  std::atomic<std::uint32_t> readerClosed;  // its queue has ended
};
static_assert(sizeof(SharedRing::Header) <= 4096);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

SharedRing::~SharedRing() {
  if (base_ != nullptr) ::munmap(base_, kHeaderPage + 2 * capacity_);
  closeFd(memFd_);
  closeFd(dataEvent_);
  closeFd(spaceEvent_);
}

bool SharedRing::map(int memFd, std::size_t capacity) {
  const std::size_t span = kHeaderPage + 2 * capacity;
  void* base = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  auto* bytes = static_cast<std::uint8_t*>(base);
  if (::mmap(bytes, kHeaderPage + capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
             memFd, 0) == MAP_FAILED ||
      ::mmap(bytes + kHeaderPage + capacity, capacity, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED, memFd, static_cast<off_t>(kHeaderPage)) == MAP_FAILED) {
    ::munmap(base, span);
    return false;
  }
  base_ = bytes;
  header_ = reinterpret_cast<Header*>(bytes);
  data_ = bytes + kHeaderPage;
  capacity_ = capacity;
  return true;
}

std::unique_ptr<SharedRing> SharedRing::create(std::size_t capacity) {
  if (!validCapacity(capacity)) return nullptr;
  std::unique_ptr<SharedRing> r(new SharedRing);
  r->memFd_ = ::memfd_create("qor-winmsg-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (r->memFd_ < 0 || ::ftruncate(r->memFd_, static_cast<off_t>(kHeaderPage + capacity)) != 0 ||
      ::fcntl(r->memFd_, F_ADD_SEALS, kSeals) != 0) {
    return nullptr;
  }
  r->dataEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r->spaceEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->dataEvent_ < 0 || r->spaceEvent_ < 0 || !r->map(r->memFd_, capacity)) return nullptr;
  new (r->header_) Header{};  // fresh memfd pages are zero; this only states the layout
  return r;
}

std::unique_ptr<SharedRing> SharedRing::attach(int memFd, int dataEvent, int spaceEvent) {
  std::unique_ptr<SharedRing> r(new SharedRing);
  r->memFd_ = memFd;
  r->dataEvent_ = dataEvent;
  r->spaceEvent_ = spaceEvent;
  // The memory must be a memfd that can no longer shrink: a writer that cut it short would
  // otherwise make the reader fault on its next look.
  struct stat st {};
  const int seals = ::fcntl(memFd, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals ||
      ::fstat(memFd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderPage)) {
    return nullptr;
  }
  const auto capacity = static_cast<std::size_t>(st.st_size) - kHeaderPage;
  if (!validCapacity(capacity) || !r->map(memFd, capacity)) return nullptr;
  closeFd(r->memFd_);  // the mapping keeps the memory
  r->readTail_ = r->header_->tail.load(std::memory_order_acquire);
  r->seenHead_ = r->readTail_;
  return r;
}

// ---- writer ---------------------------------------------------------------------------------

std::size_t SharedRing::room() const {
  const std::uint64_t used = writeHead_ - header_->tail.load(std::memory_order_acquire);
  return used >= capacity_ ? 0 : capacity_ - static_cast<std::size_t>(used);
}

std::size_t SharedRing::write(const std::uint8_t* bytes, std::size_t n) {
  const std::size_t take = std::min(n, room());
  if (take == 0) return 0;
  std::memcpy(data_ + (writeHead_ & (capacity_ - 1)), bytes, take);
  writeHead_ += take;
  header_->head.store(writeHead_, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (header_->readerAwake.load(std::memory_order_relaxed) == 0 &&
      header_->dataRung.exchange(1) == 0) {
    ring(dataEvent_);
  }
  return take;
}

bool SharedRing::announceWait() {
  header_->writerWaiting.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (room() > 0) {
    header_->writerWaiting.store(0);
    return false;
  }
  return true;
}

void SharedRing::endWait() {
  header_->writerWaiting.store(0);
  quieten(spaceEvent_);
}

std::uint64_t SharedRing::windowsGone() const {
  return header_->windowsGone.load(std::memory_order_acquire);
}

bool SharedRing::readerVouches(std::int64_t nowNs) const {
  return header_->readerClosed.load(std::memory_order_acquire) == 0 &&
         nowNs - header_->readerSeenNs.load(std::memory_order_relaxed) < kVouchNs;
}

// ---- reader ---------------------------------------------------------------------------------

void SharedRing::noteReading(std::int64_t nowNs) {
  header_->readerSeenNs.store(nowNs, std::memory_order_relaxed);
}

void SharedRing::noteWindowGone() { header_->windowsGone.fetch_add(1); }

void SharedRing::noteClosed() { header_->readerClosed.store(1); }

void SharedRing::setAwake(bool awake) {
  header_->readerAwake.store(awake ? 1 : 0, std::memory_order_relaxed);
}

bool SharedRing::hasNews() const {
  return header_->head.load(std::memory_order_acquire) != seenHead_;
}

std::optional<std::size_t> SharedRing::available() {
  if (header_->dataRung.exchange(0) != 0) quieten(dataEvent_);
  const std::uint64_t head = header_->head.load(std::memory_order_acquire);
  const std::uint64_t waiting = head - readTail_;
  if (waiting > capacity_) return std::nullopt;  // not a sound ring any more
  seenHead_ = head;
  return static_cast<std::size_t>(waiting);
}

void SharedRing::consume(std::size_t n) {
  readTail_ += n;
  header_->tail.store(readTail_, std::memory_order_release);
}

void SharedRing::finishReading() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (header_->writerWaiting.load(std::memory_order_relaxed) != 0 &&
      header_->writerWaiting.exchange(0) != 0) {
    ring(spaceEvent_);
  }
}

}  // namespace qor::winmsg::internal
