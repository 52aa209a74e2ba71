// Frames between message queues and the sockets that carry them.
//
// Every frame is a 32-bit length followed by a fixed header and an optional data block:
//   u8 kind, u8 flags (1: block present), u16 zero, u32 message, u32 sender pid,
//   u32 sender tid, u64 hwnd, u64 wParam, i64 lParam, u64 send id, i64 result,
//   u32 block length, block bytes.
// Both ends are processes of one machine, so numbers travel in host order.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

std::atomic<std::int64_t> gWriteTimeLimitMs{kDefaultWriteTimeLimit.count()};

template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t& pos, T value) {
  std::memcpy(out.data() + pos, &value, sizeof value);
  pos += sizeof value;
}

template <typename T>
T get(const std::uint8_t* in, std::size_t& pos) {
  T value;
  std::memcpy(&value, in + pos, sizeof value);
  pos += sizeof value;
  return value;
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
  if (kind < 1 || kind > 3 || blobLen != len - kHeaderBytes) return std::nullopt;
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

// Waits up to `timeoutMs` for `fd` to report `events`, reading the pump's inbox meanwhile.
// Returns the events seen on `fd` (0 on timeout or when only the inbox had input).
short pollWithPump(int fd, short events, int timeoutMs, const Pump& pump) {
  std::vector<pollfd> fds;
  if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
  std::size_t inboxAt = fds.size();
  if (pump.inbox != nullptr) pump.inbox->appendPollFds(fds);
  if (fds.empty()) {
    ::poll(nullptr, 0, timeoutMs);
    return 0;
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return 0;
  if (pump.inbox != nullptr) pump.inbox->handleReady(fds.data() + inboxAt, *pump.sink);
  return fd >= 0 ? fds[0].revents : 0;
}

// ---- outgoing connections ---------------------------------------------------------------

struct Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  std::mutex mu;  // one frame at a time
  int fd = -1;
  std::uint64_t lastUse = 0;
};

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
  std::shared_ptr<Connection> acquire(const std::string& dir, QueueAddr to,
                                      Clock::time_point deadline, const Pump& pump) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = conns_.find(to);
      if (it != conns_.end()) {
        it->second->lastUse = ++clock_;
        return it->second;
      }
    }
    std::string path = queueSocketPath(dir, to);
    if (path.empty()) return nullptr;
    int fd = -1;
    for (;;) {
      ConnectStatus st = connectOnce(path, fd);
      if (st == ConnectStatus::kConnected) break;
      if (st == ConnectStatus::kDead || Clock::now() >= deadline) return nullptr;
      pollWithPump(-1, 0, std::min(msUntil(deadline), 2), pump);  // backlog full: retry
    }
    return insert(to, std::make_shared<Connection>(fd));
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
    pollfd p{it->second->fd, POLLOUT, 0};
    if (p.fd >= 0 && ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR)) == 0) {
      return true;
    }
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
      short ev = pollWithPump(fd, POLLOUT, msUntil(deadline), pump);
      if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) return WriteResult::kBroken;
      continue;
    }
    return WriteResult::kBroken;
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

std::vector<std::uint8_t> encodeFrame(const Frame& f) {
  std::size_t blobLen = f.hasBlob ? f.blob.size() : 0;
  std::vector<std::uint8_t> out(4 + kHeaderBytes + blobLen);
  std::size_t pos = 0;
  put<std::uint32_t>(out, pos, static_cast<std::uint32_t>(kHeaderBytes + blobLen));
  put<std::uint8_t>(out, pos, static_cast<std::uint8_t>(f.kind));
  put<std::uint8_t>(out, pos, f.hasBlob ? kFlagBlob : 0);
  put<std::uint16_t>(out, pos, 0);
  put<std::uint32_t>(out, pos, f.message);
  put<std::uint32_t>(out, pos, f.from.pid);
  put<std::uint32_t>(out, pos, f.from.tid);
  put<std::uint64_t>(out, pos, f.hwnd);
  put<std::uint64_t>(out, pos, f.wParam);
  put<std::int64_t>(out, pos, f.lParam);
  put<std::uint64_t>(out, pos, f.sendId);
  put<std::int64_t>(out, pos, f.result);
  put<std::uint32_t>(out, pos, static_cast<std::uint32_t>(blobLen));
  if (blobLen > 0) std::memcpy(out.data() + pos, f.blob.data(), blobLen);
  return out;
}

// ---- Inbox ------------------------------------------------------------------------------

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

void Inbox::close(bool removePath) {
  for (Peer& p : peers_) ::close(p.fd);
  peers_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    if (removePath) ::unlink(path_.c_str());
  }
}

void Inbox::receive(int timeoutMs, const FrameSink& sink) {
  scratch_.clear();
  appendPollFds(scratch_);
  if (scratch_.empty()) return;
  // A reply or the next request of a running conversation usually arrives within a few tens
  // of microseconds: looking for it that long before sleeping saves the wake-up from poll(),
  // which costs more than the spin on these machines (measured with link_bench: 35-50% more
  // requests a second). The spin is bounded, so an idle thread sleeps after it.
  static const std::chrono::microseconds spin = [] {
    // Only a plain count of microseconds is taken; anything else keeps the default rather
    // than being read as 0 (which would switch the spin off).
    long us = kDefaultSpinUs;
    if (const char* v = std::getenv("QOR_WINMSG_SPIN_US"); v != nullptr && *v != '\0') {
      const int saved = errno;
      char* end = nullptr;
      errno = 0;
      const long parsed = std::strtol(v, &end, 10);
      if (*end == '\0' && errno == 0 && parsed >= 0 && parsed <= 1000000) us = parsed;
      errno = saved;
    }
    return std::chrono::microseconds(us);
  }();
  if (timeoutMs != 0 && spin.count() > 0) {
    const auto until = Clock::now() + spin;
    do {
      if (::poll(scratch_.data(), scratch_.size(), 0) > 0) {
        handleReady(scratch_.data(), sink);
        return;
      }
    } while (Clock::now() < until);
  }
  if (::poll(scratch_.data(), scratch_.size(), timeoutMs) <= 0) return;
  handleReady(scratch_.data(), sink);
}

void Inbox::appendPollFds(std::vector<pollfd>& fds) const {
  if (listenFd_ < 0) return;
  fds.push_back(pollfd{listenFd_, POLLIN, 0});
  for (const Peer& p : peers_) fds.push_back(pollfd{p.fd, POLLIN, 0});
}

void Inbox::handleReady(const pollfd* ready, const FrameSink& sink) {
  if (listenFd_ < 0) return;
  // ready[0] is the listener, ready[1 + i] is peers_[i], as appendPollFds laid them out.
  std::size_t peerCount = peers_.size();
  bool anyClosed = false;
  for (std::size_t i = 0; i < peerCount; ++i) {
    if (ready[1 + i].revents == 0) continue;
    if (!readPeer(peers_[i], sink)) {
      ::close(peers_[i].fd);
      peers_[i].fd = -1;
      anyClosed = true;
    }
  }
  if (anyClosed) {
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                [](const Peer& p) { return p.fd < 0; }),
                 peers_.end());
  }
  if ((ready[0].revents & POLLIN) != 0) acceptPeers();
}

void Inbox::acceptPeers() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or a connection that went away before we took it
    }
    setBuffers(fd);
    peers_.push_back(Peer{fd, {}, 0, 0});
  }
}

// Reads what the peer has sent and hands over every complete frame. False when the
// connection ended or broke the frame format; a partial frame is then discarded.
bool Inbox::readPeer(Peer& p, const FrameSink& sink) {
  for (int round = 0; round < 64; ++round) {
    if (p.buf.size() - p.end < kReadChunk) p.buf.resize(p.end + kReadChunk);
    ssize_t n = ::recv(p.fd, p.buf.data() + p.end, p.buf.size() - p.end, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    p.end += static_cast<std::size_t>(n);
    while (p.end - p.start >= 4) {
      std::uint32_t len;
      std::memcpy(&len, p.buf.data() + p.start, sizeof len);
      if (len < kHeaderBytes || len > kHeaderBytes + kMaxBlobBytes) return false;
      if (p.end - p.start - 4 < len) break;
      auto frame = decodeFrame(p.buf.data() + p.start + 4, len);
      if (!frame) return false;
      p.start += 4 + len;
      sink(std::move(*frame));
    }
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
  }
  return true;  // more may be waiting; the next poll reports it
}

// ---- outgoing -------------------------------------------------------------------------

bool sendToQueue(const std::string& dir, QueueAddr to, const std::vector<std::uint8_t>& bytes,
                 Clock::time_point deadline, Pump pump) {
  Outbox& box = outbox();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> conn = box.acquire(dir, to, deadline, pump);
    if (!conn) return false;
    std::unique_lock<std::mutex> lock(conn->mu);
    if (conn->fd < 0) {  // dropped by another thread meanwhile
      lock.unlock();
      box.drop(to, conn);
      continue;
    }
    std::size_t written = 0;
    WriteResult result = writeAll(conn->fd, bytes, deadline, pump, written);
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
      box.insert(to, std::make_shared<Connection>(fd));
      return true;
    case ConnectStatus::kBusy:
      return true;
    case ConnectStatus::kDead:
      return false;
  }
  return false;
}

void closeAllConnections() { outbox().closeAll(); }

void connectionsAtFork(ForkPhase phase) { outbox().atFork(phase); }

std::chrono::milliseconds writeTimeLimit() {
  return std::chrono::milliseconds(gWriteTimeLimitMs.load());
}

void setWriteTimeLimit(std::chrono::milliseconds limit) { gWriteTimeLimitMs = limit.count(); }

}  // namespace qor::winmsg::internal
