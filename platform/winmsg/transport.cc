// Frames between message queues and the sockets that carry them.
//
// Every frame is a 32-bit length followed by a fixed header and an optional data block:
//   u8 kind, u8 flags (1: block present), u16 zero, u32 message, u32 sender pid,
//   u32 sender tid, u64 hwnd, u64 wParam, i64 lParam, u64 send id, i64 result,
//   u32 block length, block bytes.
// Both ends are processes of one machine, so numbers travel in host order.
//
// A new connection first offers a shared-memory stream (a kRing frame with its descriptors);
// the frames that follow travel through that memory, and the socket only tells each side
// when the other has gone. Without shared memory the frames travel on the socket itself.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/winmsg/winmsg_internal.h"

namespace qor::winmsg::internal {
namespace {

constexpr std::size_t kHeaderBytes = 60;  // after the length word
constexpr std::uint8_t kFlagBlob = 1;
constexpr int kSocketBuffer = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxCachedConnections = 64;
constexpr std::size_t kPassedFds = 3;  // a kRing frame's memory and its two doorbells
static_assert(kFrameHeadBytes == 4 + kHeaderBytes);

std::atomic<std::int64_t> gWriteTimeLimitMs{kDefaultWriteTimeLimit.count()};

template <typename T>
T get(const std::uint8_t* in, std::size_t& pos) {
  T value;
  std::memcpy(&value, in + pos, sizeof value);
  pos += sizeof value;
  return value;
}

// Whether a frame's length word can be true: the fixed header and at most the largest block.
bool plausibleFrameLength(std::uint32_t len) {
  return len >= kHeaderBytes && len <= kHeaderBytes + kMaxBlobBytes;
}

std::optional<Frame> decodeFrame(const std::uint8_t* in, std::size_t len) {
  if (len < kHeaderBytes) return std::nullopt;
  Frame f;
  std::size_t pos = 0;
  auto kind = get<std::uint8_t>(in, pos);
  auto flags = get<std::uint8_t>(in, pos);
  get<std::uint16_t>(in, pos);
  f.message = get<std::uint32_t>(in, pos);
  f.from.pid = get<std::uint32_t>(in, pos);
  f.from.tid = get<std::uint32_t>(in, pos);
  f.hwnd = get<std::uint64_t>(in, pos);
  f.wParam = get<std::uint64_t>(in, pos);
  f.lParam = get<std::int64_t>(in, pos);
  f.sendId = get<std::uint64_t>(in, pos);
  f.result = get<std::int64_t>(in, pos);
  auto blobLen = get<std::uint32_t>(in, pos);
  if (kind < 1 || kind > 4 || blobLen != len - kHeaderBytes) return std::nullopt;
  f.kind = static_cast<FrameKind>(kind);
  f.hasBlob = (flags & kFlagBlob) != 0;
  f.blob.assign(in + pos, in + len);
  return f;
}

void setBuffers(int fd) {
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits up to `timeoutMs` for one of `own` to report an event, reading the pump's inbox
// meanwhile. The events seen are left in `own` (none on timeout or when only the inbox had
// input).
void pollWithPump(std::vector<pollfd>& own, int timeoutMs, const Pump& pump) {
  std::vector<pollfd> fds = own;
  const std::size_t inboxAt = fds.size();
  if (pump.inbox != nullptr) pump.inbox->appendPollFds(fds);
  for (pollfd& p : own) p.revents = 0;
  if (fds.empty()) {
    ::poll(nullptr, 0, timeoutMs);
    return;
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  if (pump.inbox != nullptr) pump.inbox->handleReady(fds.data() + inboxAt, *pump.sink);
  for (std::size_t i = 0; i < inboxAt; ++i) own[i].revents = fds[i].revents;
}

// ---- outgoing connections ---------------------------------------------------------------

struct Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  std::mutex mu;  // one frame at a time
  int fd = -1;
  std::unique_ptr<SharedRing> ring;  // where the frames go when the reader took it
  std::uint64_t lastUse = 0;
  // Windows of the reader's queue found to be there while its count of windows gone stood
  // at `confirmedEpoch` (guarded by the outbox's lock).
  std::uint64_t confirmedEpoch = ~std::uint64_t{0};
  std::vector<HWND> confirmed;
};

constexpr std::size_t kMaxConfirmedWindows = 64;

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Offers a shared-memory stream as the first frame of a new connection. False when the
// connection cannot be used (a partial frame went out); the connection then stays on its
// socket if nothing could be sent at all.
bool offerRing(Connection& conn) {
  const std::size_t bytes = ringBytes();
  if (bytes == 0) return true;
  std::unique_ptr<SharedRing> ring = SharedRing::create(bytes);
  if (!ring) return true;
  Frame offer;
  offer.kind = FrameKind::kRing;
  std::uint8_t head[kFrameHeadBytes];
  encodeFrameHead(offer, head);
  iovec iov{head, sizeof head};
  const int fds[kPassedFds] = {ring->memFd(), ring->dataEvent(), ring->spaceEvent()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
  ssize_t n;
  do {
    n = ::sendmsg(conn.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof head)) {
    conn.ring = std::move(ring);
    return true;
  }
  return n <= 0;
}

// A connection over a freshly connected socket; null when it could not be set up.
std::shared_ptr<Connection> makeConnection(int fd) {
  auto conn = std::make_shared<Connection>(fd);
  return offerRing(*conn) ? conn : nullptr;
}

// Whether the other end of a connected socket has gone (looked at without waiting).
bool peerHasGone(int fd) {
  pollfd p{fd, 0, 0};
  return fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
}

enum class ConnectStatus { kConnected, kBusy, kDead };

// One non-blocking connection attempt. kBusy: the queue exists but its backlog is full.
ConnectStatus connectOnce(const std::string& path, int& fdOut) {
  fdOut = -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnectStatus::kDead;
  setBuffers(fd);
  sockaddr_un addr = socketAddress(path);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fdOut = fd;
    return ConnectStatus::kConnected;
  }
  int err = errno;
  ::close(fd);
  return err == EAGAIN ? ConnectStatus::kBusy : ConnectStatus::kDead;
}

class Outbox {
 public:
  std::shared_ptr<Connection> acquire(QueueAddr to, Clock::time_point deadline,
                                      const Pump& pump) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = conns_.find(to);
      if (it != conns_.end()) {
        it->second->lastUse = ++clock_;
        return it->second;
      }
    }
    const std::string dir = runtimeDirPath();
    if (dir.empty()) return nullptr;
    std::string path = queueSocketPath(dir, to);
    if (path.empty()) return nullptr;
    int fd = -1;
    for (;;) {
      ConnectStatus st = connectOnce(path, fd);
      if (st == ConnectStatus::kConnected) break;
      if (st == ConnectStatus::kDead || Clock::now() >= deadline) return nullptr;
      std::vector<pollfd> none;
      pollWithPump(none, std::min(msUntil(deadline), 2), pump);  // backlog full: retry
    }
    std::shared_ptr<Connection> conn = makeConnection(fd);
    return conn ? insert(to, std::move(conn)) : nullptr;
  }

  void drop(QueueAddr to, const std::shared_ptr<Connection>& conn) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(to);
    if (it != conns_.end() && it->second == conn) conns_.erase(it);
  }

  // Cached connection to `to`, dropped and reported missing when its peer has gone.
  bool hasLiveConnection(QueueAddr to) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(to);
    if (it == conns_.end()) return false;
    if (!peerHasGone(it->second->fd)) return true;
    conns_.erase(it);
    return false;
  }

  std::shared_ptr<Connection> insert(QueueAddr to, std::shared_ptr<Connection> conn) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = conns_.emplace(to, conn);
    it->second->lastUse = ++clock_;
    if (inserted) evictIdle();
    return it->second;  // when another thread connected first, its connection wins
  }

  void closeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.clear();
  }

  bool vouched(QueueAddr to, HWND hwnd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(to);
    if (it == conns_.end() || !it->second->ring) return false;
    const Connection& c = *it->second;
    return c.ring->readerVouches(steadyNs()) && c.ring->windowsGone() == c.confirmedEpoch &&
           std::find(c.confirmed.begin(), c.confirmed.end(), hwnd) != c.confirmed.end();
  }

  std::optional<std::uint64_t> epoch(QueueAddr to) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(to);
    if (it == conns_.end() || !it->second->ring) return std::nullopt;
    return it->second->ring->windowsGone();
  }

  void confirm(QueueAddr to, HWND hwnd, std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(to);
    if (it == conns_.end()) return;
    Connection& c = *it->second;
    if (c.confirmedEpoch != epoch || c.confirmed.size() >= kMaxConfirmedWindows) {
      c.confirmed.clear();
      c.confirmedEpoch = epoch;
    }
    if (std::find(c.confirmed.begin(), c.confirmed.end(), hwnd) == c.confirmed.end()) {
      c.confirmed.push_back(hwnd);
    }
  }

  void atFork(ForkPhase phase) {
    switch (phase) {
      case ForkPhase::kPrepare:
        mu_.lock();
        break;
      case ForkPhase::kParent:
        mu_.unlock();
        break;
      case ForkPhase::kChild:
        mu_.unlock();
        conns_.clear();  // the parent's connections are not the child's to use
        break;
    }
  }

 private:
  // Keeps the cache bounded: closes the least recently used connections nobody holds.
  void evictIdle() {
    while (conns_.size() > kMaxCachedConnections) {
      auto victim = conns_.end();
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->second.use_count() != 1) continue;
        if (victim == conns_.end() || it->second->lastUse < victim->second->lastUse) victim = it;
      }
      if (victim == conns_.end()) return;
      conns_.erase(victim);
    }
  }

  std::mutex mu_;
  std::map<QueueAddr, std::shared_ptr<Connection>> conns_;
  std::uint64_t clock_ = 0;
};

Outbox& outbox() {
  static Outbox* box = new Outbox;
  return *box;
}

enum class WriteResult { kDone, kBroken, kTimedOut };

// Writes all of `bytes`; `written` tells how far it got.
WriteResult writeAll(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point deadline,
                     const Pump& pump, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return WriteResult::kTimedOut;
      std::vector<pollfd> own{pollfd{fd, POLLOUT, 0}};
      pollWithPump(own, msUntil(deadline), pump);
      if ((own[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return WriteResult::kBroken;
      continue;
    }
    return WriteResult::kBroken;
  }
  return WriteResult::kDone;
}

// Writes a frame's head and data block into the connection's shared memory, waiting for room
// while the reader catches up; `written` tells how far it got.
WriteResult writeRing(Connection& conn, const std::uint8_t (&head)[kFrameHeadBytes],
                      const std::vector<std::uint8_t>* blob, Clock::time_point deadline,
                      const Pump& pump, std::size_t& written) {
  written = 0;
  SharedRing& ring = *conn.ring;
  // A reader that has gone would never take the frame: say so now, as a socket write would.
  // A reader that is reading has not gone.
  if (!ring.readerVouches(steadyNs()) && peerHasGone(conn.fd)) return WriteResult::kBroken;
  struct Piece {
    const std::uint8_t* bytes;
    std::size_t size;
  };
  const Piece pieces[2] = {{head, sizeof head},
                           {blob != nullptr ? blob->data() : nullptr,
                            blob != nullptr ? blob->size() : 0}};
  for (const Piece& piece : pieces) {
    std::size_t done = 0;
    while (done < piece.size) {
      const std::size_t n = ring.write(piece.bytes + done, piece.size - done);
      done += n;
      written += n;
      if (n > 0 || !ring.announceWait()) continue;
      if (Clock::now() >= deadline) {
        ring.endWait();
        return WriteResult::kTimedOut;
      }
      std::vector<pollfd> own{pollfd{ring.spaceEvent(), POLLIN, 0}, pollfd{conn.fd, 0, 0}};
      pollWithPump(own, msUntil(deadline), pump);
      ring.endWait();
      if ((own[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return WriteResult::kBroken;
    }
  }
  return WriteResult::kDone;
}

}  // namespace

int msUntil(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, 60000));
}

void encodeFrameHead(const Frame& f, std::uint8_t (&out)[kFrameHeadBytes]) {
  const std::size_t blobLen = f.hasBlob ? f.blob.size() : 0;
  std::size_t pos = 0;
  auto put = [&](auto value) {
    std::memcpy(out + pos, &value, sizeof value);
    pos += sizeof value;
  };
  put(static_cast<std::uint32_t>(kHeaderBytes + blobLen));
  put(static_cast<std::uint8_t>(f.kind));
  put(static_cast<std::uint8_t>(f.hasBlob ? kFlagBlob : 0));
  put(std::uint16_t{0});
  put(static_cast<std::uint32_t>(f.message));
  put(f.from.pid);
  put(f.from.tid);
  put(static_cast<std::uint64_t>(f.hwnd));
  put(static_cast<std::uint64_t>(f.wParam));
  put(static_cast<std::int64_t>(f.lParam));
  put(f.sendId);
  put(static_cast<std::int64_t>(f.result));
  put(static_cast<std::uint32_t>(blobLen));
}

std::vector<std::uint8_t> encodeFrame(const Frame& f) {
  std::uint8_t head[kFrameHeadBytes];
  encodeFrameHead(f, head);
  const std::size_t blobLen = f.hasBlob ? f.blob.size() : 0;
  std::vector<std::uint8_t> out(sizeof head + blobLen);
  std::memcpy(out.data(), head, sizeof head);
  if (blobLen > 0) std::memcpy(out.data() + sizeof head, f.blob.data(), blobLen);
  return out;
}

// ---- Inbox ------------------------------------------------------------------------------

namespace {

}  // namespace

long countSetting(const char* name, long fallback, long low, long high) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int saved = errno;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(v, &end, 10);
  const bool ok = *v >= '0' && *v <= '9' && *end == '\0' && errno == 0 && parsed >= low &&
                  parsed <= high;
  errno = saved;
  if (ok) return parsed;
  std::fprintf(stderr, "%s=%s is not a whole number from %ld to %ld; %ld is used\n", name, v,
               low, high, fallback);
  return fallback;
}

namespace {

std::chrono::microseconds spinTime() {
  static const std::chrono::microseconds spin(
      countSetting("QOR_WINMSG_SPIN_US", kDefaultSpinUs, 0, 1000000));
  return spin;
}

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How often a thread whose peers all write through rings looks at its sockets while it is
// busy (for new connections and peers that went).
constexpr std::chrono::microseconds kSocketLook{100};

}  // namespace

std::size_t ringBytes() {
  static const std::size_t bytes =
      countSetting("QOR_WINMSG_RING", 1, 0, 1) == 0 ? std::size_t{0} : kDefaultRingBytes;
  return bytes;
}

Inbox::~Inbox() { close(false); }

bool Inbox::open(const std::string& socketPath) {
  if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  setBuffers(fd);
  ::unlink(socketPath.c_str());  // left behind by a dead thread that had our ids
  sockaddr_un addr = socketAddress(socketPath);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  path_ = socketPath;
  return true;
}

void Inbox::closePeer(Peer& p) {
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
  for (int fd : p.passedFds) ::close(fd);
  p.passedFds.clear();
  p.ring.reset();
}

void Inbox::close(bool ending) {
  for (Peer& p : peers_) {
    if (ending && p.ring) p.ring->noteClosed();
    closePeer(p);
  }
  peers_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    if (ending) ::unlink(path_.c_str());
  }
}

void Inbox::noteWindowGone() {
  for (Peer& p : peers_) {
    if (p.ring) p.ring->noteWindowGone();
  }
}

void Inbox::receive(int timeoutMs, const FrameSink& sink) {
  if (listenFd_ < 0) return;
  // While this thread is looking, writers leave the doorbells alone; however receive ends,
  // it stops looking again and reads what came just before that.
  startLooking();
  struct StopLooking {
    Inbox& inbox;
    const FrameSink& sink;
    ~StopLooking() { inbox.stopLooking(sink); }
  } stop{*this, sink};

  const bool got = drainRings(sink);
  // Sockets only bring new connections and news of peers that went while every peer has a
  // ring: they are looked at every kSocketLook, or before sleeping, not on every receive.
  const bool ringsOnly = !peers_.empty() && std::all_of(peers_.begin(), peers_.end(),
                                                       [](const Peer& p) { return p.ring != nullptr; });
  const auto now = Clock::now();
  if (ringsOnly && (got || timeoutMs == 0) && now - socketsLookedAt_ < kSocketLook) return;
  socketsLookedAt_ = now;
  scratch_.clear();
  appendPollFds(scratch_);
  if (got) timeoutMs = 0;
  // A reply or the next request of a running conversation usually arrives within a few tens
  // of microseconds: looking for it that long before sleeping saves the wake-up, which costs
  // more than the spin on these machines. The spin is bounded, so an idle thread sleeps
  // after it. Rings are looked at in memory; sockets of peers without a ring need poll().
  const std::chrono::microseconds spin = spinTime();
  if (timeoutMs != 0 && spin.count() > 0) {
    const auto until = now + spin;
    do {
      if (!ringsOnly) {
        if (::poll(scratch_.data(), scratch_.size(), 0) > 0) {
          handleReady(scratch_.data(), sink);
          return;
        }
      } else if (drainRings(sink)) {
        return;
      } else {
        pauseBriefly();
      }
    } while (Clock::now() < until);
  }
  // About to sleep: from here on writers ring, and what came before is read first (reading
  // may have closed a peer whose ring broke, so the descriptors are listed again).
  if (stopLooking(sink)) {
    timeoutMs = 0;
    scratch_.clear();
    appendPollFds(scratch_);
  }
  if (::poll(scratch_.data(), scratch_.size(), timeoutMs) <= 0) return;
  handleReady(scratch_.data(), sink);
}

// The listener, each peer's socket in order, then the data doorbells of the rings.
void Inbox::appendPollFds(std::vector<pollfd>& fds) const {
  if (listenFd_ < 0) return;
  fds.push_back(pollfd{listenFd_, POLLIN, 0});
  for (const Peer& p : peers_) fds.push_back(pollfd{p.fd, POLLIN, 0});
  for (const Peer& p : peers_) {
    if (p.ring) fds.push_back(pollfd{p.ring->dataEvent(), POLLIN, 0});
  }
}

void Inbox::handleReady(const pollfd* ready, const FrameSink& sink) {
  if (listenFd_ < 0) return;
  // ready[0] is the listener, ready[1 + i] is peers_[i]'s socket, as appendPollFds laid them
  // out. Rings are read whether or not their doorbell rang: looking costs no system call.
  // A socket is read before its ring, so that a writer that wrote and then went is read
  // whole before its connection is closed.
  const std::size_t peerCount = peers_.size();
  bool anyClosed = false;
  for (std::size_t i = 0; i < peerCount; ++i) {
    Peer& p = peers_[i];
    bool alive = ready[1 + i].revents == 0 || readPeer(p, sink);
    if (p.ring && !drainRing(p, sink)) alive = false;
    if (!alive) {
      closePeer(p);
      anyClosed = true;
    }
  }
  if (anyClosed) dropClosedPeers();
  if ((ready[0].revents & POLLIN) != 0) acceptPeers();
}

void Inbox::dropClosedPeers() {
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.fd < 0; }),
               peers_.end());
}

void Inbox::acceptPeers() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or a connection that went away before we took it
    }
    setBuffers(fd);
    Peer peer;
    peer.fd = fd;
    peers_.push_back(std::move(peer));
  }
}

// Reads what the peer has sent on its socket and hands over every complete frame. False
// when the connection ended or broke the frame format; a partial frame is then discarded.
bool Inbox::readPeer(Peer& p, const FrameSink& sink) {
  for (int round = 0; round < 64; ++round) {
    if (p.buf.size() - p.end < kReadChunk) p.buf.resize(p.end + kReadChunk);
    iovec iov{p.buf.data() + p.end, p.buf.size() - p.end};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassedFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(p.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n > 0) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
          p.passedFds.push_back(fd);
        }
      }
    }
    if (n <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0) return false;
    // Once the frames travel through shared memory, the socket carries nothing more.
    if (p.ring) return false;
    p.end += static_cast<std::size_t>(n);
    if (!takeFrames(p, sink)) return false;
  }
  return true;  // more may be waiting; the next poll reports it
}

// Hands over every complete frame in the peer's socket bytes. A kRing frame switches the
// peer to the shared memory its descriptors bring.
bool Inbox::takeFrames(Peer& p, const FrameSink& sink) {
  while (p.end - p.start >= 4) {
    std::uint32_t len;
    std::memcpy(&len, p.buf.data() + p.start, sizeof len);
    if (!plausibleFrameLength(len)) return false;
    if (p.end - p.start - 4 < len) break;
    auto frame = decodeFrame(p.buf.data() + p.start + 4, len);
    if (!frame) return false;
    p.start += 4 + len;
    if (frame->kind == FrameKind::kRing) {
      if (p.start != p.end || p.passedFds.size() != kPassedFds) return false;
      p.ring = SharedRing::attach(p.passedFds[0], p.passedFds[1], p.passedFds[2]);
      p.passedFds.clear();  // the ring owns them now, or closed them
      p.start = p.end = 0;
      return p.ring != nullptr;
    }
    sink(std::move(*frame));
  }
  if (!p.passedFds.empty()) return false;  // descriptors with anything but a kRing frame
  if (p.start == p.end) {
    p.start = p.end = 0;
    if (p.buf.size() > 4 * kReadChunk) {
      p.buf.resize(kReadChunk);
      p.buf.shrink_to_fit();
    }
  } else if (p.start > 0) {
    std::memmove(p.buf.data(), p.buf.data() + p.start, p.end - p.start);
    p.end -= p.start;
    p.start = 0;
  }
  return true;
}

// Hands over every complete frame in the peer's ring. A frame too large for the ring is
// gathered in the peer's buffer as it comes. False when the writer broke the format.
bool Inbox::drainRing(Peer& p, const FrameSink& sink) {
  SharedRing& ring = *p.ring;
  // A frame out of the ring; a kRing frame cannot come this way.
  auto hand = [&sink](std::optional<Frame>&& frame) {
    if (!frame || frame->kind == FrameKind::kRing) return false;
    sink(std::move(*frame));
    return true;
  };
  for (;;) {
    const std::optional<std::size_t> waiting = ring.available();
    if (!waiting) return false;
    const std::size_t n = *waiting;
    if (n == 0) break;
    const std::uint8_t* at = ring.readPointer();
    if (p.end > 0) {  // gathering a large frame
      std::uint32_t len;
      std::memcpy(&len, p.buf.data(), sizeof len);
      const std::size_t take = std::min(n, 4 + std::size_t{len} - p.end);
      std::memcpy(p.buf.data() + p.end, at, take);
      p.end += take;
      ring.consume(take);
      if (p.end < 4 + std::size_t{len}) continue;
      auto frame = decodeFrame(p.buf.data() + 4, len);
      p.start = p.end = 0;
      p.buf.clear();
      p.buf.shrink_to_fit();
      if (!hand(std::move(frame))) return false;
      continue;
    }
    if (n < 4) break;
    std::uint32_t len;
    std::memcpy(&len, at, sizeof len);
    if (!plausibleFrameLength(len)) return false;
    if (4 + std::size_t{len} <= n) {
      auto frame = decodeFrame(at + 4, len);
      ring.consume(4 + len);
      if (!hand(std::move(frame))) return false;
      continue;
    }
    if (4 + std::size_t{len} <= ring.capacity()) break;  // the rest is still being written
    p.buf.resize(4 + std::size_t{len});
    std::memcpy(p.buf.data(), at, n);
    p.end = n;
    ring.consume(n);
  }
  ring.finishReading();
  return true;
}

bool Inbox::drainRings(const FrameSink& sink) {
  bool got = false;
  bool anyClosed = false;
  for (Peer& p : peers_) {
    if (!p.ring || !p.ring->hasNews()) continue;
    got = true;
    if (!drainRing(p, sink)) {
      closePeer(p);
      anyClosed = true;
    }
  }
  if (anyClosed) dropClosedPeers();
  return got;
}

void Inbox::startLooking() {
  const std::int64_t nowNs = steadyNs();
  for (Peer& p : peers_) {
    if (!p.ring) continue;
    p.ring->setAwake(true);
    p.ring->noteReading(nowNs);
  }
}

bool Inbox::stopLooking(const FrameSink& sink) {
  for (Peer& p : peers_) {
    if (p.ring) p.ring->setAwake(false);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return drainRings(sink);
}

bool Inbox::hasUnreadInput() const {
  return std::any_of(peers_.begin(), peers_.end(),
                     [](const Peer& p) { return p.ring && p.ring->hasNews(); });
}

// ---- outgoing -------------------------------------------------------------------------

bool sendToQueue(QueueAddr to, const Frame& frame, Clock::time_point deadline, Pump pump) {
  Outbox& box = outbox();
  std::uint8_t head[kFrameHeadBytes];
  encodeFrameHead(frame, head);
  const std::vector<std::uint8_t>* blob = frame.hasBlob ? &frame.blob : nullptr;
  std::vector<std::uint8_t> encoded;  // the whole frame, for a connection without a ring
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> conn = box.acquire(to, deadline, pump);
    if (!conn) return false;
    std::unique_lock<std::mutex> lock(conn->mu);
    if (conn->fd < 0) {  // dropped by another thread meanwhile
      lock.unlock();
      box.drop(to, conn);
      continue;
    }
    std::size_t written = 0;
    WriteResult result;
    if (conn->ring) {
      result = writeRing(*conn, head, blob, deadline, pump, written);
    } else {
      if (encoded.empty()) encoded = encodeFrame(frame);
      result = writeAll(conn->fd, encoded, deadline, pump, written);
    }
    if (result == WriteResult::kDone) return true;
    // Dropped either way: after a partial frame the stream is out of step, and a reader
    // that has not read for the whole time limit is treated as stuck.
    ::close(conn->fd);
    conn->fd = -1;
    lock.unlock();
    box.drop(to, conn);
    // A cached connection whose peer has since gone breaks before anything is written; one
    // fresh connection then tells whether the queue itself is still there.
    if (result != WriteResult::kBroken || written > 0) return false;
  }
  return false;
}

bool probeQueue(const std::string& dir, QueueAddr to) {
  Outbox& box = outbox();
  if (box.hasLiveConnection(to)) return true;
  std::string path = queueSocketPath(dir, to);
  if (path.empty()) return false;
  int fd = -1;
  switch (connectOnce(path, fd)) {
    case ConnectStatus::kConnected:
      if (std::shared_ptr<Connection> conn = makeConnection(fd)) box.insert(to, std::move(conn));
      return true;
    case ConnectStatus::kBusy:
      return true;
    case ConnectStatus::kDead:
      return false;
  }
  return false;
}

void closeAllConnections() { outbox().closeAll(); }

bool windowVouchedFor(QueueAddr to, HWND hwnd) { return outbox().vouched(to, hwnd); }

std::optional<std::uint64_t> vouchEpoch(QueueAddr to) { return outbox().epoch(to); }

void confirmWindow(QueueAddr to, HWND hwnd, std::uint64_t epoch) {
  outbox().confirm(to, hwnd, epoch);
}

void connectionsAtFork(ForkPhase phase) { outbox().atFork(phase); }

std::chrono::milliseconds writeTimeLimit() {
  return std::chrono::milliseconds(gWriteTimeLimitMs.load());
}

void setWriteTimeLimit(std::chrono::milliseconds limit) { gWriteTimeLimitMs = limit.count(); }

}  // namespace qor::winmsg::internal
