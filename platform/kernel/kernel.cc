// Kernel objects over shared memory.
//
// Every mutex and event is one small record in shared memory: a file of the runtime
// directory's `k` subdirectory mapped MAP_SHARED for a named object, an anonymous shared
// mapping for an unnamed one. The record holds
//   - `lock`, a process-shared robust pthread mutex guarding the rest of the record (a
//     process killed while holding it leaves it to the next locker, which marks it usable);
//   - `own`, a second robust mutex held by the thread that owns a kernel mutex: when that
//     thread's process dies the system marks it, and the next thread to try it learns that
//     the mutex was abandoned;
//   - the owner, the recursion count, the event state, the pulse generation and `seq`, a
//     32-bit word that every change bumps and that waiters sleep on (futex).
//
// A wait reads the `seq` words of its objects, tries each object under its lock and, when none
// can be taken, sleeps on all the words at once (futex_waitv) with the values it read, so a
// change made after its look wakes it at once: no spinning and no lost wake-up. A pulse
// bumps the event's generation; a waiter compares it with the generation it saw when it
// began (read for all its events first thing, without locks), so every thread already
// waiting sees the pulse even though the event is reset again at once. A wait on several
// objects returns one of them and leaves, per thread, the generations it had seen of its
// manual-reset events (the taken one's as of the take): the thread's next wait on the very
// same handles goes on from them, so it misses nothing between the two waits. An auto-reset
// event's pulse that reached such a wait after another object satisfied it is kept for the
// thread with the pulse's one pass, when that was still free. The death of a process that owns a mutex bumps nothing in shared memory;
// a waiter that finds a mutex owned by another process hands that process to the watcher
// thread, which holds a pidfd per such process and wakes this process's waiters (through
// one process-local word included in every wait) when it ends.
//
// Lifetime of named objects: every process holding an object keeps one descriptor of its
// file with a shared flock. Creating, opening and closing run under an exclusive flock on
// `k/.lock`; the last process to close (the one whose exclusive try on the file succeeds)
// removes the file, and a file found with no lock on it was left by dead processes and is
// started afresh.
#include "platform/kernel/kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/winmsg/winmsg.h"

namespace qor::kernel {
namespace {

using Clock = std::chrono::steady_clock;

// ---- last error -----------------------------------------------------------------------------

thread_local DWORD tLastError = ERROR_SUCCESS;
thread_local std::string tLastMessage;

void fail(DWORD error, std::string message) {
  tLastError = error;
  tLastMessage = std::move(message);
}

void succeed(DWORD error = ERROR_SUCCESS) {
  tLastError = error;
  tLastMessage.clear();
}

std::string systemText(int err) { return std::system_category().message(err); }

// Quoted for messages: printable ASCII as it is, other bytes as \xNN.
std::string quoted(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

pid_t ownPid() { return ::getpid(); }
pid_t ownTid() { return static_cast<pid_t>(::gettid()); }

// ---- futex words --------------------------------------------------------------------------

void wakeAll(std::atomic<std::uint32_t>* word, bool processLocal) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
            processLocal ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---- the shared record ------------------------------------------------------------------

constexpr std::uint32_t kMagic = 0x514B4F31;  // "QKO1"

enum class Kind : std::uint32_t { kMutex = 1, kEvent = 2, kThread = 3 };

const char* kindWord(Kind kind) {
  switch (kind) {
    case Kind::kMutex:
      return "mutex";
    case Kind::kEvent:
      return "event";
    case Kind::kThread:
      return "thread";
  }
  return "object";
}

struct SharedRecord {
  std::uint32_t magic;
  Kind kind;
  std::atomic<std::uint32_t> seq;  // bumped at every change a waiter may be waiting for
  std::uint32_t reserved;
  pthread_mutex_t lock;  // robust; guards every field below
  pthread_mutex_t own;   // robust; held by the thread owning a mutex
  std::int32_t ownerPid;
  std::int32_t ownerTid;
  std::uint32_t recursion;
  std::uint32_t abandoned;  // the owning thread ended owning it; `own` was let go by it
  std::uint32_t manualReset;
  std::uint32_t signalled;
  std::uint64_t pulseGen;
  std::uint32_t pulsePasses;  // auto-reset: the one waiter a pulse may still let through
  std::uint32_t nameLen;
  char name[MAX_PATH + 1];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

constexpr std::size_t kRecordBytes = (sizeof(SharedRecord) + 4095) / 4096 * 4096;

bool initRobust(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool initRecord(SharedRecord* r, Kind kind, std::string_view name) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  new (&r->seq) std::atomic<std::uint32_t>(0);
  if (!initRobust(&r->lock) || !initRobust(&r->own)) return false;
  r->kind = kind;
  r->nameLen = static_cast<std::uint32_t>(name.size());
  if (!name.empty()) std::memcpy(r->name, name.data(), name.size());
  std::atomic_thread_fence(std::memory_order_release);
  r->magic = kMagic;
  return true;
}

// Holds a record's lock; a lock left by a process that died holding it is taken over (the
// fields it guards are single words, each written whole).
void lockRecord(SharedRecord* r) {
  if (pthread_mutex_lock(&r->lock) == EOWNERDEAD) pthread_mutex_consistent(&r->lock);
}

class RecordLock {
 public:
  explicit RecordLock(SharedRecord* r) : r_(r) { lockRecord(r_); }
  ~RecordLock() { pthread_mutex_unlock(&r_->lock); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  SharedRecord* r_;
};

void bump(SharedRecord* r) { r->seq.fetch_add(1, std::memory_order_release); }

// ---- objects of this process --------------------------------------------------------------

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};

// A mutex or event: the mapped record, and for a named one the descriptor holding the
// shared lock that keeps it alive.
struct SyncObject : Object {
  explicit SyncObject(Kind k) : Object(k) {}
  ~SyncObject() override;
  SyncObject(const SyncObject&) = delete;
  SyncObject& operator=(const SyncObject&) = delete;

  SharedRecord* rec = nullptr;
  int fd = -1;
  std::string dir;   // named objects: the `k` directory
  std::string path;  // named objects: the record's file
  std::string name;
  pid_t openerPid = ownPid();
  std::uint64_t orderKey = 0;  // lock order of all-waits: the file's inode, else the address
};

// Held by the thread that holds a directory lock, and across fork(), so that a child never
// inherits a held directory lock.
std::mutex gDirMu;

// Takes the exclusive lock of a `k` directory for one create, open or close.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : hold_(gDirMu) {
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  int error() const { return err_; }

 private:
  std::lock_guard<std::mutex> hold_;
  int fd_ = -1;
  int err_ = 0;
};

SyncObject::~SyncObject() {
  if (rec != nullptr) ::munmap(rec, kRecordBytes);
  if (fd < 0) return;
  // A child made by fork() shares its parent's descriptor (and its lock): it only lets go of
  // its copy.
  if (openerPid == ownPid()) {
    DirLock dirLock(dir);
    if (dirLock.ok() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  }
  ::close(fd);
}

struct ThreadObject : Object {
  ThreadObject() : Object(Kind::kThread) {}
  std::atomic<std::uint32_t> seq{0};
  std::atomic<bool> done{false};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<DWORD> tid{0};
};

// The process's handle table. Named objects are mapped once per process: `named` finds the
// live mapping of a file.
struct Table {
  std::mutex mu;
  HANDLE next = 4;
  std::unordered_map<HANDLE, std::shared_ptr<Object>> handles;
  std::unordered_map<std::string, std::weak_ptr<SyncObject>> named;
};

// ---- mutexes owned by the calling thread --------------------------------------------------

void abandonOwned();

struct OwnedList {
  pid_t pid = 0;
  std::vector<std::shared_ptr<SyncObject>> items;
  ~OwnedList() { abandonOwned(); }
};

thread_local OwnedList tOwned;

// The calling thread's list; after fork() the copy inherited by the child names mutexes owned
// by the parent's thread, and is dropped.
std::vector<std::shared_ptr<SyncObject>>& owned() {
  if (tOwned.pid != ownPid()) {
    std::vector<std::shared_ptr<SyncObject>> inherited;
    inherited.swap(tOwned.items);
    tOwned.pid = ownPid();
  }
  return tOwned.items;
}

bool ownsHere(const SyncObject* so) {
  auto& list = owned();
  return std::any_of(list.begin(), list.end(), [so](const auto& p) { return p.get() == so; });
}

void forgetOwned(const SyncObject* so) {
  auto& list = owned();
  auto it = std::find_if(list.begin(), list.end(), [so](const auto& p) { return p.get() == so; });
  if (it != list.end()) list.erase(it);
}

// The thread is ending: every mutex it still owns is abandoned and let go, so that the next
// waiter takes it and learns it was abandoned.
void abandonOwned() {
  std::vector<std::shared_ptr<SyncObject>> list;
  list.swap(owned());
  for (const auto& so : list) {
    SharedRecord* r = so->rec;
    {
      RecordLock lock(r);
      if (r->ownerPid != ownPid() || r->ownerTid != ownTid()) continue;
      r->abandoned = 1;
      r->ownerPid = 0;
      r->ownerTid = 0;
      r->recursion = 0;
      pthread_mutex_unlock(&r->own);
      bump(r);
    }
    wakeAll(&r->seq, false);
  }
}

// ---- the watcher of processes owning awaited mutexes ------------------------------------

struct Watcher {
  std::mutex mu;
  std::atomic<std::uint32_t> deaths{0};  // bumped when a watched process ends
  int wakeFd = -1;
  bool started = false;
  std::map<pid_t, int> pidfds;
};

std::atomic<Watcher*> gWatcher{nullptr};
std::vector<Watcher*>* gRetiredWatchers = nullptr;  // replaced in forked children

Watcher* watcher() {
  Watcher* w = gWatcher.load(std::memory_order_acquire);
  if (w != nullptr) return w;
  auto* fresh = new Watcher;
  if (gWatcher.compare_exchange_strong(w, fresh)) return fresh;
  delete fresh;
  return w;
}

void watchLoop(Watcher* w) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    {
      std::lock_guard<std::mutex> lock(w->mu);
      fds.push_back(pollfd{w->wakeFd, POLLIN, 0});
      for (const auto& entry : w->pidfds) fds.push_back(pollfd{entry.second, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(w->wakeFd, &v, sizeof v);
    }
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        for (auto it = w->pidfds.begin(); it != w->pidfds.end(); ++it) {
          if (it->second == fds[i].fd) {
            ::close(it->second);
            w->pidfds.erase(it);
            ended = true;
            break;
          }
        }
      }
    }
    if (ended) {
      w->deaths.fetch_add(1, std::memory_order_release);
      wakeAll(&w->deaths, true);
    }
  }
}

// Asks to be woken when process `pid` ends. False when it has already ended (or cannot be
// watched): the caller looks again shortly.
bool watchProcess(Watcher* w, pid_t pid) {
  std::lock_guard<std::mutex> lock(w->mu);
  if (w->pidfds.count(pid) != 0) return true;
  if (!w->started) {
    w->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wakeFd < 0) return false;
    try {
      std::thread(watchLoop, w).detach();
    } catch (const std::system_error&) {
      ::close(w->wakeFd);
      w->wakeFd = -1;
      return false;
    }
    w->started = true;
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  w->pidfds[pid] = fd;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(w->wakeFd, &one, sizeof one);
  return true;
}

// ---- the table, and fork ------------------------------------------------------------------

Table* gTable = nullptr;

void atForkPrepare() {
  gTable->mu.lock();
  gDirMu.lock();
}
void atForkParent() {
  gDirMu.unlock();
  gTable->mu.unlock();
}
void atForkChild() {
  // The child starts with no handles and no watcher: what the parent holds stays the parent's.
  gDirMu.unlock();
  gTable->mu.unlock();
  gTable->handles.clear();
  gTable->named.clear();
  if (Watcher* w = gWatcher.exchange(nullptr)) {
    if (gRetiredWatchers == nullptr) gRetiredWatchers = new std::vector<Watcher*>;
    gRetiredWatchers->push_back(w);
  }
  owned();
}

Table& table() {
  static std::once_flag once;
  std::call_once(once, [] {
    gTable = new Table;
    pthread_atfork(atForkPrepare, atForkParent, atForkChild);
  });
  return *gTable;
}

HANDLE addHandle(std::shared_ptr<Object> obj) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  HANDLE h = t.next;
  t.next += 4;
  t.handles.emplace(h, std::move(obj));
  return h;
}

std::shared_ptr<Object> lookup(HANDLE h) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.handles.find(h);
  return it == t.handles.end() ? nullptr : it->second;
}

// The synchronisation object of kind `kind` behind a handle, or null with the error set.
std::shared_ptr<SyncObject> syncObject(HANDLE h, Kind kind, const char* call) {
  auto obj = lookup(h);
  if (obj == nullptr || obj->kind != kind) {
    fail(ERROR_INVALID_HANDLE, std::string(call) + ": handle " + std::to_string(h) + " is no open " +
                                   kindWord(kind));
    return nullptr;
  }
  return std::static_pointer_cast<SyncObject>(obj);
}

// ---- names and files ----------------------------------------------------------------------

// The name as objects are told apart: up to its first NUL, without a "Global\" or "Local\"
// prefix.
std::string_view canonicalName(std::string_view name) {
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  }
  return name;
}

std::uint64_t fnv1a(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// The record's file name: "n-" and the name with every byte other than a letter, a digit,
// '_' and '-' written as %XX; a name whose escaped form is long becomes "h-" and a 128-bit
// hash (the record keeps the whole name to tell a clash). Either way the file name holds no
// '/' and is no "." or "..".
std::string fileName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "n-";
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() <= 200) return out;
  char buf[40];
  std::snprintf(buf, sizeof buf, "h-%016llx%016llx",
                static_cast<unsigned long long>(fnv1a(name, 0xCBF29CE484222325ULL)),
                static_cast<unsigned long long>(fnv1a(name, 0x84222325CBF29CE4ULL)));
  return buf;
}

// The `k` directory of the runtime directory, created private on first use; empty (with the
// error set) when it cannot be used.
std::string objectDir(const char* call) {
  std::string base = qor::winmsg::runtimeDir();
  if (base.empty()) {
    fail(ERROR_PATH_NOT_FOUND,
         std::string(call) + ": the per-user runtime directory cannot be used");
    return {};
  }
  std::string dir = base + "/k";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int err = errno;
    fail(ERROR_PATH_NOT_FOUND,
         std::string(call) + ": cannot create the directory " + dir + ": " + systemText(err));
    return {};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    fail(ERROR_ACCESS_DENIED, std::string(call) + ": " + dir + " is not a directory of this user");
    return {};
  }
  return dir;
}

SharedRecord* mapRecord(int fd) {
  void* p = ::mmap(nullptr, kRecordBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedRecord*>(p);
}

// Takes a fresh mutex for the calling thread (under the record's lock).
void takeFreshOwnership(const std::shared_ptr<SyncObject>& so) {
  SharedRecord* r = so->rec;
  RecordLock lock(r);
  if (pthread_mutex_trylock(&r->own) == 0) {
    r->ownerPid = ownPid();
    r->ownerTid = ownTid();
    r->recursion = 1;
    owned().push_back(so);
  }
}

struct CreateArgs {
  Kind kind;
  bool create;  // false: open only
  bool initialOwner = false;
  bool manualReset = true;
  bool initialState = false;
  const char* call;
};

void initState(SharedRecord* r, const CreateArgs& a) {
  r->manualReset = a.manualReset ? 1 : 0;
  r->signalled = a.initialState ? 1 : 0;
}

HANDLE makeUnnamed(const CreateArgs& a) {
  void* p = ::mmap(nullptr, kRecordBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    fail(ERROR_NOT_ENOUGH_MEMORY, std::string(a.call) + ": cannot map an unnamed " +
                                      kindWord(a.kind) + ": " + systemText(err));
    return 0;
  }
  auto so = std::make_shared<SyncObject>(a.kind);
  so->rec = static_cast<SharedRecord*>(p);
  so->orderKey = reinterpret_cast<std::uintptr_t>(p);
  if (!initRecord(so->rec, a.kind, {})) {
    fail(ERROR_NOT_ENOUGH_MEMORY, std::string(a.call) + ": cannot set up an unnamed " +
                                      kindWord(a.kind));
    return 0;
  }
  initState(so->rec, a);
  if (a.kind == Kind::kMutex && a.initialOwner) takeFreshOwnership(so);
  HANDLE h = addHandle(so);
  succeed();
  return h;
}

// Lets go of an object that failed half-way through opening (the directory lock is held, so
// the destructor's closing steps must not run); a file this call started is removed.
void discardOpening(SyncObject& so, bool removeFile) {
  if (so.rec != nullptr) ::munmap(so.rec, kRecordBytes);
  so.rec = nullptr;
  if (removeFile) ::unlink(so.path.c_str());
  if (so.fd >= 0) ::close(so.fd);
  so.fd = -1;
}

// Creates or opens a named object. Runs with the table locked, so one process maps a file
// once.
std::shared_ptr<SyncObject> openNamedLocked(Table& t, const CreateArgs& a, std::string_view name,
                                            const std::string& dir, bool& existed) {
  std::string path = dir + "/" + fileName(name);
  std::string what = std::string(a.call) + ": " + kindWord(a.kind) + " " + quoted(name);
  existed = false;

  auto known = t.named.find(path);
  if (known != t.named.end()) {
    if (auto so = known->second.lock()) {
      existed = true;
      return so;
    }
    t.named.erase(known);
  }

  DirLock dirLock(dir);
  if (!dirLock.ok()) {
    fail(ERROR_ACCESS_DENIED, what + ": cannot lock " + dir + "/.lock: " + systemText(dirLock.error()));
    return nullptr;
  }
  auto so = std::make_shared<SyncObject>(a.kind);
  so->dir = dir;
  so->path = path;
  so->name = std::string(name);

  bool fresh = false;
  // Failure half-way: a file this call started is removed again.
  auto bail = [&](DWORD error, std::string message, bool removeFile) {
    fail(error, std::move(message));
    discardOpening(*so, removeFile);
    return std::shared_ptr<SyncObject>();
  };
  so->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (so->fd >= 0) {
    if (::flock(so->fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: left by processes that are gone.
      if (!a.create) {
        return bail(ERROR_FILE_NOT_FOUND, what + " does not exist", true);
      }
      fresh = true;
    } else if (::flock(so->fd, LOCK_SH | LOCK_NB) != 0) {
      int err = errno;
      return bail(ERROR_ACCESS_DENIED, what + ": cannot lock " + path + ": " + systemText(err), false);
    }
  } else if (errno == ENOENT) {
    if (!a.create) {
      return bail(ERROR_FILE_NOT_FOUND, what + " does not exist", false);
    }
    so->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (so->fd < 0 || ::flock(so->fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      return bail(ERROR_ACCESS_DENIED, what + ": cannot create " + path + ": " + systemText(err), so->fd >= 0);
    }
    fresh = true;
  } else {
    int err = errno;
    return bail(ERROR_ACCESS_DENIED, what + ": cannot open " + path + ": " + systemText(err), false);
  }

  struct stat st {};
  if (::fstat(so->fd, &st) != 0) {
    int err = errno;
    return bail(ERROR_ACCESS_DENIED, what + ": cannot read " + path + ": " + systemText(err), fresh);
  }
  so->orderKey = static_cast<std::uint64_t>(st.st_ino);

  if (fresh) {
    if (::ftruncate(so->fd, 0) != 0 || ::ftruncate(so->fd, kRecordBytes) != 0 ||
        (so->rec = mapRecord(so->fd)) == nullptr) {
      int err = errno;
      return bail(ERROR_NOT_ENOUGH_MEMORY, what + ": cannot set up " + path + ": " + systemText(err), true);
    }
    if (!initRecord(so->rec, a.kind, name)) {
      return bail(ERROR_NOT_ENOUGH_MEMORY, what + ": cannot set up the locks of " + path, true);
    }
    initState(so->rec, a);
    // Owned before any other process can see it.
    if (a.kind == Kind::kMutex && a.initialOwner) takeFreshOwnership(so);
    ::flock(so->fd, LOCK_SH | LOCK_NB);  // from exclusive to shared: nobody else is waiting
  } else {
    if (static_cast<std::size_t>(st.st_size) < kRecordBytes ||
        (so->rec = mapRecord(so->fd)) == nullptr || so->rec->magic != kMagic) {
      return bail(ERROR_INVALID_HANDLE, what + ": " + path + " holds no kernel object", false);
    }
    if (so->rec->nameLen != name.size() ||
        std::string_view(so->rec->name, so->rec->nameLen) != name) {
      return bail(ERROR_INVALID_HANDLE, what + ": its file " + path + " belongs to another name", false);
    }
    existed = true;
  }
  so->kind = so->rec->kind;
  t.named[path] = so;
  return so;
}

HANDLE makeNamed(const CreateArgs& a, std::string_view rawName) {
  std::string_view name = canonicalName(rawName);
  if (name.empty()) {
    fail(ERROR_INVALID_PARAMETER,
         std::string(a.call) + ": the name " + quoted(rawName) + " names nothing");
    return 0;
  }
  if (name.size() > MAX_PATH) {
    fail(ERROR_FILENAME_EXCED_RANGE, std::string(a.call) + ": the name " + quoted(name) + " has " +
                                         std::to_string(name.size()) + " bytes, more than " +
                                         std::to_string(MAX_PATH));
    return 0;
  }
  std::string dir = objectDir(a.call);
  if (dir.empty()) return 0;

  Table& t = table();
  std::shared_ptr<SyncObject> so;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    so = openNamedLocked(t, a, name, dir, existed);
  }
  if (so == nullptr) return 0;
  if (so->kind != a.kind) {
    fail(ERROR_INVALID_HANDLE, std::string(a.call) + ": the name " + quoted(name) +
                                   " belongs to an existing " + kindWord(so->kind) + ", not a " +
                                   kindWord(a.kind));
    return 0;
  }
  HANDLE h = addHandle(so);
  succeed(existed && a.create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE createOrOpen(const CreateArgs& a, std::string_view name) {
  if (name.empty() || name.front() == '\0') {
    if (!a.create) {
      fail(ERROR_INVALID_PARAMETER, std::string(a.call) + ": no name given");
      return 0;
    }
    return makeUnnamed(a);
  }
  return makeNamed(a, name);
}

// ---- waiting ------------------------------------------------------------------------------

enum class Take { kNo, kYes, kAbandoned };

struct WaitItem {
  std::shared_ptr<Object> obj;
  SyncObject* so = nullptr;      // mutex or event
  ThreadObject* th = nullptr;    // thread
  std::uint64_t pulseSeen = 0;   // event: the pulse generation when the wait began
  bool passHeld = false;         // auto-reset event: the pulse after pulseSeen is this thread's
  std::atomic<std::uint32_t>* word = nullptr;
  bool processLocal = false;
};

// The pulse generation, read and written whole: waits read it without the record's lock.
std::uint64_t pulseGenOf(SharedRecord* r) {
  return std::atomic_ref<std::uint64_t>(r->pulseGen).load(std::memory_order_acquire);
}

// The last wait of this thread on several objects: its handles and the pulse generation of
// each manual-reset event among them that a next wait on the very same handles goes on from.
// A thread that loops on such a wait (it takes one event, hands it on and waits again) is
// then waiting all the time as far as pulses go: events pulsed in a row while it waits on all
// of them reach it one wait each, and so do pulses while it is between two waits. The
// objects are checked again, so nothing stale can let a wait through.
struct LastManyWait {
  std::vector<HANDLE> handles;
  std::vector<std::weak_ptr<Object>> objects;
  std::vector<std::uint64_t> seen;
};
thread_local LastManyWait tLastManyWait;

// An auto-reset event's pulse that reached a wait of this thread on several objects after
// another object had satisfied it, with the pulse's one pass: the generation the wait had
// seen, so that the thread's next wait on the handle is let through at once.
struct PendingPass {
  std::weak_ptr<Object> obj;
  std::uint64_t seen = 0;
};
thread_local std::unordered_map<HANDLE, PendingPass> tPendingPasses;

bool sameHandles(const std::vector<HANDLE>& last, const HANDLE* handles, std::size_t count) {
  return last.size() == count && std::equal(last.begin(), last.end(), handles);
}

// Any-wait, first thing: the pulse generation of each event, or where the thread's last
// wait on these very handles left it, or the one a kept pulse left it at.
void notePulsesSeen(std::vector<WaitItem>& items, const HANDLE* handles) {
  const bool again =
      items.size() >= 2 && sameHandles(tLastManyWait.handles, handles, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    WaitItem& it = items[i];
    if (it.so == nullptr || it.so->kind != Kind::kEvent) continue;
    it.pulseSeen = pulseGenOf(it.so->rec);
    if (it.so->rec->manualReset != 0) {
      if (again && tLastManyWait.objects[i].lock() == it.obj) it.pulseSeen = tLastManyWait.seen[i];
      continue;
    }
    if (tPendingPasses.empty()) continue;
    auto kept = tPendingPasses.find(handles[i]);
    if (kept == tPendingPasses.end()) continue;
    if (kept->second.obj.lock() == it.obj) {
      it.pulseSeen = kept->second.seen;
      it.passHeld = true;
    }
    tPendingPasses.erase(kept);
  }
}

// Any-wait, on its way out with `taken` (count for none; the taken event's pulseSeen is its
// generation at the take): where a next wait on the same handles goes on from, and the
// auto-reset pulses that came meanwhile, with their pass when it is still free.
void keepPulsesArrived(std::vector<WaitItem>& items, const HANDLE* handles, std::size_t taken) {
  if (items.size() >= 2) {
    LastManyWait& last = tLastManyWait;
    last.handles.assign(handles, handles + items.size());
    last.objects.resize(items.size());
    last.seen.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      last.objects[i] = items[i].obj;
      last.seen[i] = items[i].pulseSeen;
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    WaitItem& it = items[i];
    if (i == taken || it.so == nullptr || it.so->kind != Kind::kEvent) continue;
    SharedRecord* r = it.so->rec;
    if (r->manualReset != 0 || pulseGenOf(r) == it.pulseSeen) continue;
    bool keep = it.passHeld;
    if (!keep) {
      RecordLock lock(r);
      if (r->pulsePasses > 0) {
        --r->pulsePasses;
        keep = true;
      }
    }
    if (keep) tPendingPasses[handles[i]] = PendingPass{it.obj, it.pulseSeen};
  }
}

// Makes the calling thread the owner of a mutex whose `own` lock it has just taken.
Take becomeOwner(WaitItem& it, bool ownerDied) {
  SharedRecord* r = it.so->rec;
  if (ownerDied) pthread_mutex_consistent(&r->own);
  bool wasAbandoned = ownerDied || r->abandoned != 0;
  r->abandoned = 0;
  r->ownerPid = ownPid();
  r->ownerTid = ownTid();
  r->recursion = 1;
  owned().push_back(std::static_pointer_cast<SyncObject>(it.obj));
  return wasAbandoned ? Take::kAbandoned : Take::kYes;
}

// One look at one object for a wait on any of several, under the object's lock; takes it
// when it can. `otherOwner` receives the process owning a busy mutex.
Take tryTake(WaitItem& it, pid_t& otherOwner) {
  if (it.th != nullptr) return it.th->done.load(std::memory_order_acquire) ? Take::kYes : Take::kNo;
  SharedRecord* r = it.so->rec;
  RecordLock lock(r);
  if (it.so->kind == Kind::kMutex) {
    if (r->recursion > 0 && r->ownerPid == ownPid() && r->ownerTid == ownTid() && ownsHere(it.so)) {
      ++r->recursion;
      return Take::kYes;
    }
    int rc = pthread_mutex_trylock(&r->own);
    if (rc == 0 || rc == EOWNERDEAD) return becomeOwner(it, rc == EOWNERDEAD);
    if (r->ownerPid != 0 && r->ownerPid != ownPid()) otherOwner = r->ownerPid;
    return Take::kNo;
  }
  const std::uint64_t gen = pulseGenOf(r);
  if (r->signalled != 0) {
    if (r->manualReset == 0) r->signalled = 0;
    it.pulseSeen = gen;
    return Take::kYes;
  }
  if (gen != it.pulseSeen) {
    // Seen from now on, taken or not: a pulse that comes later is another one.
    it.pulseSeen = gen;
    if (r->manualReset != 0 || it.passHeld) return Take::kYes;
    if (r->pulsePasses > 0) {
      --r->pulsePasses;
      return Take::kYes;
    }
    // Another waiter had the pulse's one pass.
  }
  return Take::kNo;
}

// All-wait: whether the object is signalled now (records are locked by the caller).
bool readyForAll(WaitItem& it) {
  if (it.th != nullptr) return it.th->done.load(std::memory_order_acquire);
  SharedRecord* r = it.so->rec;
  if (it.so->kind == Kind::kEvent) return r->signalled != 0;
  if (r->recursion > 0 && r->ownerPid == ownPid() && r->ownerTid == ownTid() && ownsHere(it.so))
    return true;
  int rc = pthread_mutex_trylock(&r->own);
  if (rc == 0 || rc == EOWNERDEAD) {
    // Only a test: give it back, keeping what the test learnt.
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&r->own);
      r->abandoned = 1;
      r->ownerPid = 0;
      r->ownerTid = 0;
      r->recursion = 0;
    }
    pthread_mutex_unlock(&r->own);
    return true;
  }
  return false;
}

// All-wait: takes every object (all ready, records locked); the lowest abandoned position or
// -1.
int takeAll(std::vector<WaitItem>& items) {
  int abandonedAt = -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    WaitItem& it = items[i];
    if (it.th != nullptr) continue;
    SharedRecord* r = it.so->rec;
    if (it.so->kind == Kind::kEvent) {
      if (r->manualReset == 0) r->signalled = 0;
      continue;
    }
    if (r->recursion > 0 && r->ownerPid == ownPid() && r->ownerTid == ownTid() &&
        ownsHere(it.so)) {
      ++r->recursion;
      continue;
    }
    int rc = pthread_mutex_trylock(&r->own);
    Take t = becomeOwner(it, rc == EOWNERDEAD);
    if (t == Take::kAbandoned && abandonedAt < 0) abandonedAt = static_cast<int>(i);
  }
  return abandonedAt;
}

// Sleeps until one of the words differs from the value read, or the deadline passes.
void sleepOn(const std::vector<WaitItem>& items, const std::vector<std::uint32_t>& seen,
             std::atomic<std::uint32_t>* deathWord, std::uint32_t deathSeen,
             const std::optional<Clock::time_point>& deadline) {
  std::vector<futex_waitv> waiters;
  waiters.reserve(items.size() + 1);
  auto add = [&](std::atomic<std::uint32_t>* word, std::uint32_t value, bool processLocal) {
    for (const auto& w : waiters) {
      if (w.uaddr == reinterpret_cast<std::uintptr_t>(word)) return;
    }
    futex_waitv w{};
    w.val = value;
    w.uaddr = reinterpret_cast<std::uintptr_t>(word);
    w.flags = FUTEX_32 | (processLocal ? FUTEX_PRIVATE_FLAG : 0);
    waiters.push_back(w);
  };
  for (std::size_t i = 0; i < items.size(); ++i) add(items[i].word, seen[i], items[i].processLocal);
  add(deathWord, deathSeen, true);

  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                  .count();
    // steady_clock is CLOCK_MONOTONIC on this platform.
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    tsp = &ts;
  }
  long rc = ::syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(waiters.size()), 0U,
                      tsp, CLOCK_MONOTONIC);
  if (rc < 0 && errno == ENOSYS) {
    // No vectored wait in this system: sleep a little on the first word and look again.
    timespec slice{0, 5000000};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(items[0].word),
              items[0].processLocal ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT, seen[0], &slice, nullptr, 0);
  }
}

DWORD waitOn(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs, const char* call) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    fail(ERROR_INVALID_PARAMETER, std::string(call) + ": " + std::to_string(count) +
                                      " handles; between 1 and " +
                                      std::to_string(MAXIMUM_WAIT_OBJECTS) + " may be waited on");
    return WAIT_FAILED;
  }
  std::vector<WaitItem> items(count);
  {
    // One look at the table for all the handles: a thread that waits again at once is back
    // in its wait sooner.
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    for (DWORD i = 0; i < count; ++i) {
      auto found = t.handles.find(handles[i]);
      if (found != t.handles.end()) items[i].obj = found->second;
    }
  }
  for (DWORD i = 0; i < count; ++i) {
    WaitItem& it = items[i];
    if (it.obj == nullptr) {
      fail(ERROR_INVALID_HANDLE, std::string(call) + ": handle " + std::to_string(handles[i]) +
                                     " at position " + std::to_string(i) + " is not open");
      return WAIT_FAILED;
    }
    if (it.obj->kind == Kind::kThread) {
      it.th = static_cast<ThreadObject*>(it.obj.get());
      it.word = &it.th->seq;
      it.processLocal = true;
    } else {
      it.so = static_cast<SyncObject*>(it.obj.get());
      it.word = &it.so->rec->seq;
    }
  }
  // An all-wait locks the records in one order shared by every process: named ones by
  // inode, then unnamed ones by address.
  std::vector<std::size_t> lockOrder;
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD j = 0; j < i; ++j) {
        if (items[i].obj == items[j].obj) {
          fail(ERROR_INVALID_PARAMETER, std::string(call) + ": positions " + std::to_string(j) +
                                            " and " + std::to_string(i) +
                                            " name one object; a wait for all takes each once");
          return WAIT_FAILED;
        }
      }
      if (items[i].so != nullptr) lockOrder.push_back(i);
    }
    std::sort(lockOrder.begin(), lockOrder.end(), [&](std::size_t x, std::size_t y) {
      const SyncObject* a = items[x].so;
      const SyncObject* b = items[y].so;
      bool an = a->fd >= 0;
      bool bn = b->fd >= 0;
      if (an != bn) return an;
      return a->orderKey < b->orderKey;
    });
  }

  if (!waitAll) notePulsesSeen(items, handles);

  std::optional<Clock::time_point> deadline;
  if (timeoutMs != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Watcher* w = watcher();
  std::vector<std::uint32_t> seen(count);
  for (;;) {
    std::uint32_t deathSeen = w->deaths.load(std::memory_order_acquire);
    for (DWORD i = 0; i < count; ++i) seen[i] = items[i].word->load(std::memory_order_acquire);
    std::vector<pid_t> owners;
    if (waitAll) {
      for (std::size_t i : lockOrder) lockRecord(items[i].so->rec);
      bool all = true;
      for (auto& it : items) {
        if (!readyForAll(it)) {
          all = false;
          if (it.so != nullptr && it.so->kind == Kind::kMutex) {
            pid_t p = it.so->rec->ownerPid;
            if (p != 0 && p != ownPid()) owners.push_back(p);
          }
        }
      }
      int abandonedAt = all ? takeAll(items) : -1;
      for (auto i = lockOrder.rbegin(); i != lockOrder.rend(); ++i) {
        pthread_mutex_unlock(&items[*i].so->rec->lock);
      }
      if (all) {
        return abandonedAt >= 0 ? WAIT_ABANDONED_0 + static_cast<DWORD>(abandonedAt)
                                : WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        pid_t owner = 0;
        Take t = tryTake(items[i], owner);
        if (t != Take::kNo) {
          keepPulsesArrived(items, handles, i);
          return (t == Take::kYes ? WAIT_OBJECT_0 : WAIT_ABANDONED_0) + i;
        }
        if (owner != 0) owners.push_back(owner);
      }
    }
    if (timeoutMs == 0 || (deadline && Clock::now() >= *deadline)) {
      if (!waitAll) keepPulsesArrived(items, handles, count);
      return WAIT_TIMEOUT;
    }
    bool allWatched = true;
    for (pid_t p : owners) allWatched = watchProcess(w, p) && allWatched;
    std::optional<Clock::time_point> wakeAt = deadline;
    if (!allWatched) {
      // An owner has just ended (or cannot be watched): look again shortly.
      auto soon = Clock::now() + std::chrono::milliseconds(10);
      if (!wakeAt || soon < *wakeAt) wakeAt = soon;
    }
    sleepOn(items, seen, &w->deaths, deathSeen, wakeAt);
  }
}

}  // namespace

// ---- public calls -------------------------------------------------------------------------

DWORD getLastError() { return tLastError; }

void setLastError(DWORD error) { succeed(error); }

std::string lastErrorMessage() { return tLastMessage; }

HANDLE createMutex(bool initialOwner, std::string_view name) {
  CreateArgs a{Kind::kMutex, true, initialOwner, true, false, "createMutex"};
  return createOrOpen(a, name);
}

HANDLE openMutex(std::string_view name) {
  CreateArgs a{Kind::kMutex, false, false, true, false, "openMutex"};
  return createOrOpen(a, name);
}

bool releaseMutex(HANDLE mutex) {
  auto so = syncObject(mutex, Kind::kMutex, "releaseMutex");
  if (so == nullptr) return false;
  SharedRecord* r = so->rec;
  {
    RecordLock lock(r);
    if (r->recursion == 0 || r->ownerPid != ownPid() || r->ownerTid != ownTid() ||
        !ownsHere(so.get())) {
      fail(ERROR_NOT_OWNER, "releaseMutex: the calling thread does not own the mutex" +
                                (so->name.empty() ? std::string() : " " + quoted(so->name)));
      return false;
    }
    if (--r->recursion > 0) return true;
    r->ownerPid = 0;
    r->ownerTid = 0;
    pthread_mutex_unlock(&r->own);
    bump(r);
  }
  forgetOwned(so.get());
  wakeAll(&r->seq, false);
  return true;
}

HANDLE createEvent(bool manualReset, bool initialState, std::string_view name) {
  CreateArgs a{Kind::kEvent, true, false, manualReset, initialState, "createEvent"};
  return createOrOpen(a, name);
}

HANDLE openEvent(std::string_view name) {
  CreateArgs a{Kind::kEvent, false, false, true, false, "openEvent"};
  return createOrOpen(a, name);
}

bool setEvent(HANDLE event) {
  auto so = syncObject(event, Kind::kEvent, "setEvent");
  if (so == nullptr) return false;
  SharedRecord* r = so->rec;
  {
    RecordLock lock(r);
    r->signalled = 1;
    bump(r);
  }
  wakeAll(&r->seq, false);
  return true;
}

bool resetEvent(HANDLE event) {
  auto so = syncObject(event, Kind::kEvent, "resetEvent");
  if (so == nullptr) return false;
  RecordLock lock(so->rec);
  so->rec->signalled = 0;
  return true;
}

bool pulseEvent(HANDLE event) {
  auto so = syncObject(event, Kind::kEvent, "pulseEvent");
  if (so == nullptr) return false;
  SharedRecord* r = so->rec;
  {
    RecordLock lock(r);
    std::atomic_ref<std::uint64_t>(r->pulseGen).fetch_add(1, std::memory_order_acq_rel);
    r->pulsePasses = r->manualReset != 0 ? 0 : 1;
    r->signalled = 0;
    bump(r);
  }
  wakeAll(&r->seq, false);
  return true;
}

DWORD waitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  return waitOn(1, &handle, false, timeoutMs, "waitForSingleObject");
}

DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs) {
  return waitOn(count, handles, waitAll, timeoutMs, "waitForMultipleObjects");
}

bool closeHandle(HANDLE handle) {
  std::shared_ptr<Object> obj;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.handles.find(handle);
    if (it != t.handles.end()) {
      obj = std::move(it->second);
      t.handles.erase(it);
    }
  }
  if (obj == nullptr) {
    fail(ERROR_INVALID_HANDLE, "closeHandle: handle " + std::to_string(handle) + " is not open");
    return false;
  }
  return true;  // the object goes (outside the table's lock) with its last reference
}

HANDLE createThread(ThreadProc proc, DWORD* threadId) {
  auto th = std::make_shared<ThreadObject>();
  try {
    std::thread([th, proc = std::move(proc)] {
      th->tid.store(static_cast<DWORD>(ownTid()), std::memory_order_release);
      th->tid.notify_all();
      DWORD rc = proc ? proc() : 0;
      abandonOwned();
      th->exitCode.store(rc, std::memory_order_release);
      th->done.store(true, std::memory_order_release);
      th->seq.fetch_add(1, std::memory_order_release);
      wakeAll(&th->seq, true);
    }).detach();
  } catch (const std::system_error& e) {
    fail(ERROR_NOT_ENOUGH_MEMORY, std::string("createThread: cannot start a thread: ") + e.what());
    return 0;
  }
  th->tid.wait(0, std::memory_order_acquire);
  if (threadId != nullptr) *threadId = th->tid.load(std::memory_order_acquire);
  return addHandle(th);
}

bool getExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto obj = lookup(thread);
  if (obj == nullptr || obj->kind != Kind::kThread) {
    fail(ERROR_INVALID_HANDLE,
         "getExitCodeThread: handle " + std::to_string(thread) + " is no open thread");
    return false;
  }
  auto* th = static_cast<ThreadObject*>(obj.get());
  if (exitCode != nullptr) {
    *exitCode = th->done.load(std::memory_order_acquire) ? th->exitCode.load() : STILL_ACTIVE;
  }
  return true;
}

DWORD getCurrentThreadId() { return static_cast<DWORD>(ownTid()); }

DWORD getCurrentProcessId() { return static_cast<DWORD>(ownPid()); }

}  // namespace qor::kernel
