// Classes, windows, per-thread message queues and the message calls.
//
// Each thread that owns a window or waits for messages has a ThreadQueue: its inbox socket,
// the posted messages not yet taken, the sent messages not yet served and the replies it
// waits for. There is no background thread: a queue's sockets are read only while its
// thread is inside getMessage, peekMessage, waitMessage or sendMessage (or writing to a slow
// reader), and sent messages are served there, before posted messages are looked at.
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/winmsg/winmsg_internal.h"

namespace qor::winmsg {
namespace {

using internal::Clock;
using internal::Frame;
using internal::foldName;
using internal::FrameKind;
using internal::QueueAddr;

constexpr std::chrono::milliseconds kLivenessInterval{200};
constexpr DWORD kBroadcastTimeoutMs = 5000;

using ProcPtr = std::shared_ptr<const WindowProc>;

struct ClassInfo {
  std::string name;  // as registered
  ProcPtr proc;
};

struct WindowInfo {
  std::string className;
  std::string title;
  ProcPtr proc;
  std::uint32_t tid = 0;
  int show = SW_HIDE;
  bool destroying = false;
};

class ThreadQueue;

// Process-wide tables. Never destroyed, so that thread exits during process exit can
// still clean up.
struct ProcessState {
  std::mutex mu;
  std::map<std::string, ClassInfo> classes;  // by module and folded name
  std::unordered_map<HWND, WindowInfo> windows;
  std::uint32_t windowCounter = 0;
  std::vector<ThreadQueue*> queues;                     // every live queue of the process
  std::vector<std::unique_ptr<ThreadQueue>> inherited;  // queues a fork left behind
  // Owners of windows of other processes met before. A window never changes owner, so
  // only its existence needs checking again.
  std::unordered_map<HWND, QueueAddr> remoteOwners;
};

ProcessState& state() {
  static ProcessState* s = [] {
    internal::ensureForkHandlers();
    return new ProcessState;
  }();
  return *s;
}

std::atomic<std::uint32_t> gPid{0};
thread_local std::uint32_t tTid = 0;
thread_local bool tServingSentMessage = false;  // what inSendMessage() reports

// The data block of the message being served (sendMessageData) and the block to answer with.
struct ServedData {
  const std::vector<std::uint8_t>* in = nullptr;
  std::vector<std::uint8_t>* out = nullptr;
};
thread_local ServedData tServedData;

std::uint32_t ownPid() {
  std::uint32_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint32_t>(::getpid());
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uint32_t ownTid() {
  if (tTid == 0) tTid = static_cast<std::uint32_t>(::gettid());
  return tTid;
}

std::uint32_t pidOfWindow(HWND hwnd) { return static_cast<std::uint32_t>(hwnd >> 24); }

// Calls a window procedure; `sentByOtherThread` tells whether its sender waits for the
// result on another thread. Nested calls restore the outer call's state when they return.
LRESULT callProc(const WindowProc& proc, bool sentByOtherThread, HWND hwnd, UINT msg,
                 WPARAM wParam, LPARAM lParam, ServedData data = {}) {
  struct Restore {
    bool saved;
    ServedData savedData;
    ~Restore() {
      tServingSentMessage = saved;
      tServedData = savedData;
    }
  } restore{tServingSentMessage, tServedData};
  tServingSentMessage = sentByOtherThread;
  tServedData = data;
  return proc(hwnd, msg, wParam, lParam);
}

// ---- thread queues ----------------------------------------------------------------------

struct PostedMessage {
  MSG msg;
  HGLOBAL adopted = 0;  // block made for this message on arrival from another process
};

class ThreadQueue {
 public:
  ThreadQueue(QueueAddr a, std::string d) : addr(a), dir(std::move(d)) {
    sink = [this](Frame&& f) { intake(std::move(f)); };
  }
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // Reads what has arrived, waiting up to `timeoutMs` (-1: without limit) for something.
  void pump(int timeoutMs) { inbox.receive(timeoutMs, sink); }
  internal::Pump pumpHandle() { return internal::Pump{&inbox, &sink}; }

  void pushPosted(const MSG& msg, HGLOBAL adopted) {
    posted.push_back(PostedMessage{msg, adopted});
    ++arrivals;
  }

  // Drops the queued messages of a window that is gone, with the blocks made for them.
  void purgeWindow(HWND hwnd) {
    auto gone = [&](const PostedMessage& p) { return p.msg.hwnd == hwnd; };
    for (const PostedMessage& p : posted) {
      if (gone(p) && p.adopted != 0) globalFree(p.adopted);
    }
    posted.erase(std::remove_if(posted.begin(), posted.end(), gone), posted.end());
  }

  // After a fork, in the child: the sockets belong to the parent.
  void abandon() {
    inbox.close(false);
    abandoned = true;
  }

  const QueueAddr addr;
  const std::string dir;  // the runtime directory the queue and its windows live in
  internal::Inbox inbox;
  internal::FrameSink sink;
  std::deque<PostedMessage> posted;
  std::deque<Frame> sends;  // sent messages waiting to be served, in arrival order
  struct Awaited {
    std::optional<LRESULT> result;
    std::vector<std::uint8_t> data;  // the reply's data block
  };
  std::unordered_map<std::uint64_t, Awaited> awaiting;  // by send id
  std::uint64_t nextSendId = 1;
  std::uint64_t arrivals = 0;  // posted messages (and quit requests) ever queued
  std::uint64_t seen = 0;      // arrivals the thread has been told about
  bool quit = false;
  int quitCode = 0;
  bool abandoned = false;

 private:
  void intake(Frame&& f);
};

thread_local std::unique_ptr<ThreadQueue> tQueue;

bool windowOwnedBy(HWND hwnd, std::uint32_t tid) {
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(hwnd);
  return it != s.windows.end() && it->second.tid == tid;
}

// Called while the inbox is read: only queues what arrived, never calls a procedure.
void ThreadQueue::intake(Frame&& f) {
  switch (f.kind) {
    case FrameKind::kPost: {
      if (!windowOwnedBy(f.hwnd, addr.tid)) return;  // the window is gone
      MSG msg{f.hwnd, f.message, f.wParam, f.lParam};
      HGLOBAL adopted = 0;
      if (f.from.pid != addr.pid) {
        // The sender handed its block over by value: make ours and name it in lParam.
        if (f.hasBlob) adopted = internal::adoptBlock(std::move(f.blob));
        msg.lParam = internal::replaceCarriedBlock(f.message, f.lParam, adopted);
      }
      pushPosted(msg, adopted);
      break;
    }
    case FrameKind::kSend:
      sends.push_back(std::move(f));
      break;
    case FrameKind::kReply: {
      auto it = awaiting.find(f.sendId);
      if (it != awaiting.end()) {  // else: the sender gave up
        it->second.result = f.result;
        it->second.data = std::move(f.blob);
      }
      break;
    }
    case FrameKind::kRing:
      break;  // taken by the inbox itself
  }
}

void forgetWindowsOfThread(std::uint32_t tid, const std::string& dir) {
  std::vector<HWND> gone;
  {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      if (it->second.tid == tid) {
        gone.push_back(it->first);
        it = s.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HWND hwnd : gone) internal::unpublishWindow(dir, hwnd);
}

// A thread that ends takes its windows with it.
ThreadQueue::~ThreadQueue() {
  if (!abandoned) {
    forgetWindowsOfThread(addr.tid, dir);
    inbox.close(true);
    for (const PostedMessage& p : posted) {
      if (p.adopted != 0) globalFree(p.adopted);
    }
  }
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.queues.erase(std::remove(s.queues.begin(), s.queues.end(), this), s.queues.end());
}

ThreadQueue* currentQueue(bool create) {
  if (tQueue || !create) return tQueue.get();
  std::string dir = internal::runtimeDirPath();
  if (dir.empty()) return nullptr;
  auto q = std::make_unique<ThreadQueue>(QueueAddr{ownPid(), ownTid()}, dir);
  if (!q->inbox.open(internal::queueSocketPath(dir, q->addr))) return nullptr;
  {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.queues.push_back(q.get());
  }
  tQueue = std::move(q);
  return tQueue.get();
}

// Writes a frame to another queue; while the reader is slow the calling thread keeps
// reading its own queue.
bool deliver(QueueAddr to, const Frame& frame, Clock::time_point deadline) {
  ThreadQueue* q = currentQueue(false);
  internal::Pump pump = q != nullptr ? q->pumpHandle() : internal::Pump{};
  return internal::sendToQueue(to, frame, deadline, pump);
}

Clock::time_point writeDeadline() { return Clock::now() + internal::writeTimeLimit(); }

// ---- windows ----------------------------------------------------------------------------

// Where a window lives, as seen from the calling thread.
struct Target {
  QueueAddr owner;
  bool sameProcess = false;
  ProcPtr ownProc;  // set when the calling thread owns the window
};

// The owner of a window of another process met before, if any.
std::optional<QueueAddr> knownOwner(HWND hwnd) {
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.remoteOwners.find(hwnd);
  if (it == s.remoteOwners.end()) return std::nullopt;
  return it->second;
}

std::optional<Target> resolveWindow(HWND hwnd) {
  if (hwnd == 0 || hwnd == HWND_BROADCAST) return std::nullopt;
  if (pidOfWindow(hwnd) == ownPid()) {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return std::nullopt;
    Target t{QueueAddr{ownPid(), it->second.tid}, true, nullptr};
    if (it->second.tid == ownTid()) t.ownProc = it->second.proc;
    return t;
  }
  ProcessState& s = state();
  std::optional<QueueAddr> owner = knownOwner(hwnd);
  // Through shared memory the owner's reader vouches for the window without a system call
  // while it is reading and none of its windows has gone since this one was last checked.
  if (owner && internal::windowVouchedFor(*owner, hwnd)) return Target{*owner, false, nullptr};
  std::string dir = internal::runtimeDirPath();
  if (dir.empty()) return std::nullopt;
  const std::optional<std::uint64_t> epoch = owner ? internal::vouchEpoch(*owner) : std::nullopt;
  if (owner && !internal::windowRecordExists(dir, hwnd)) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.remoteOwners.erase(hwnd);
    return std::nullopt;
  }
  if (!owner) {
    auto rec = internal::readWindowRecord(dir, hwnd);
    if (!rec) return std::nullopt;
    owner = rec->owner;
  }
  if (!internal::processAlive(owner->pid)) {
    internal::unpublishWindow(dir, hwnd);
    std::lock_guard<std::mutex> lock(s.mu);
    s.remoteOwners.erase(hwnd);
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.remoteOwners[hwnd] = *owner;
  }
  if (epoch) internal::confirmWindow(*owner, hwnd, *epoch);
  return Target{*owner, false, nullptr};
}

// A window of another process met before whose reader vouches for it (see resolveWindow).
bool vouchedRemoteWindow(HWND hwnd) {
  const std::optional<QueueAddr> owner = knownOwner(hwnd);
  return owner && internal::windowVouchedFor(*owner, hwnd);
}

// The record of a window of another process that is still alive.
std::optional<internal::WindowRecord> liveRecord(HWND hwnd) {
  std::string dir = internal::runtimeDirPath();
  if (dir.empty()) return std::nullopt;
  auto rec = internal::readWindowRecord(dir, hwnd);
  if (!rec) return std::nullopt;
  if (!internal::processAlive(rec->owner.pid)) {
    internal::unpublishWindow(dir, hwnd);
    return std::nullopt;
  }
  return rec;
}

ProcPtr procOfOwnWindow(HWND hwnd) {
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end() || it->second.tid != ownTid()) return nullptr;
  return it->second.proc;
}

bool localWindowExists(HWND hwnd) {
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.windows.count(hwnd) != 0;
}

void forgetWindow(HWND hwnd) {
  {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.windows.erase(hwnd);
  }
  ThreadQueue* q = currentQueue(false);
  if (q != nullptr) {
    internal::unpublishWindow(q->dir, hwnd);
    q->inbox.noteWindowGone();  // after the record has gone, so that a writer's check fails
    q->purgeWindow(hwnd);
  }
}

// Published top-level windows whose owners are alive; records left by dead processes are
// removed on the way.
std::vector<HWND> liveTopLevelWindows() {
  std::vector<HWND> out;
  std::string dir = internal::runtimeDirPath();
  if (dir.empty()) return out;
  for (const internal::WindowRecord& rec : internal::listWindowRecords(dir)) {
    bool alive = rec.owner.pid == ownPid() ? localWindowExists(rec.hwnd)
                                           : internal::processAlive(rec.owner.pid);
    if (!alive) {
      internal::unpublishWindow(dir, rec.hwnd);
    } else if (rec.topLevel) {
      out.push_back(rec.hwnd);
    }
  }
  return out;
}

// ---- messages ---------------------------------------------------------------------------

// Calls the procedure for every sent message that has arrived and answers its sender.
void serveSends(ThreadQueue& q) {
  while (!q.sends.empty()) {
    Frame in = std::move(q.sends.front());
    q.sends.pop_front();
    LRESULT result = 0;
    std::vector<std::uint8_t> replyData;
    if (ProcPtr proc = procOfOwnWindow(in.hwnd)) {
      ServedData data;
      if (in.hasBlob) data = ServedData{&in.blob, &replyData};
      result = callProc(*proc, true, in.hwnd, in.message, in.wParam, in.lParam, data);
    }
    Frame reply;
    if (in.hasBlob) {
      reply.hasBlob = true;
      reply.blob = std::move(replyData);
    }
    reply.kind = FrameKind::kReply;
    reply.hwnd = in.hwnd;
    reply.message = in.message;
    reply.sendId = in.sendId;
    reply.result = result;
    reply.from = q.addr;
    deliver(in.from, reply, writeDeadline());  // a sender that has gone needs no answer
  }
}

bool matchesFilter(const MSG& m, HWND hwnd, UINT min, UINT max) {
  if (hwnd != 0 && m.hwnd != hwnd) return false;
  return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

// First matching posted message; a quit request matches any filter once nothing else does.
bool takePosted(ThreadQueue& q, MSG& msg, HWND hwnd, UINT min, UINT max, bool remove) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!matchesFilter(it->msg, hwnd, min, max)) continue;
    msg = it->msg;
    if (remove) q.posted.erase(it);
    return true;
  }
  if (q.quit) {
    msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0};
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

// Whether a window waited on can still answer: it exists, and when it lives in another
// process, that process's queue is still open (a process that died but has not been reaped
// still answers kill()).
bool canStillAnswer(HWND hwnd, const Target& target) {
  if (!isWindow(hwnd)) return false;
  if (target.sameProcess) return true;
  std::string dir = internal::runtimeDirPath();
  return !dir.empty() && internal::probeQueue(dir, target.owner);
}

// Sends to a window of another thread or process and waits for its answer, serving
// messages sent to this thread meanwhile. `timeoutMs` INFINITE: no limit. False on timeout,
// when the window is gone, or when its queue cannot be reached.
//
// `data` (may be null) travels with the message; the procedure's answering block comes back
// in `replyData`.
bool sendAndWait(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                 LRESULT& result, const std::vector<std::uint8_t>* data = nullptr,
                 std::vector<std::uint8_t>* replyData = nullptr) {
  std::optional<Target> target = resolveWindow(hwnd);
  if (!target) return false;
  if (target->ownProc) {
    std::vector<std::uint8_t> answer;
    ServedData served;
    if (data != nullptr) served = ServedData{data, &answer};
    result = callProc(*target->ownProc, false, hwnd, msg, wParam, lParam, served);
    if (replyData != nullptr) *replyData = std::move(answer);
    return true;
  }
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return false;

  Clock::time_point now = Clock::now();
  Clock::time_point deadline = timeoutMs == INFINITE
                                   ? Clock::time_point::max()
                                   : now + std::chrono::milliseconds(timeoutMs);
  std::uint64_t id = q->nextSendId++;
  q->awaiting.emplace(id, ThreadQueue::Awaited{});

  Frame out;
  out.kind = FrameKind::kSend;
  out.hwnd = hwnd;
  out.message = msg;
  out.wParam = wParam;
  out.lParam = lParam;
  out.sendId = id;
  out.from = q->addr;
  if (data != nullptr) {
    out.hasBlob = true;
    out.blob = *data;
  }
  if (!deliver(target->owner, out, std::min(deadline, writeDeadline()))) {
    q->awaiting.erase(id);
    return false;
  }

  Clock::time_point nextLivenessCheck = now + kLivenessInterval;
  for (;;) {
    serveSends(*q);
    auto it = q->awaiting.find(id);
    if (it != q->awaiting.end() && it->second.result) {
      result = *it->second.result;
      if (replyData != nullptr) *replyData = std::move(it->second.data);
      q->awaiting.erase(it);
      return true;
    }
    now = Clock::now();
    if (now >= deadline) break;
    if (now >= nextLivenessCheck) {
      if (!canStillAnswer(hwnd, *target)) break;
      nextLivenessCheck = now + kLivenessInterval;
    }
    q->pump(internal::msUntil(std::min(deadline, nextLivenessCheck)));
  }
  q->awaiting.erase(id);
  return false;
}

void broadcastSend(UINT msg, WPARAM wParam, LPARAM lParam, DWORD perWindowMs) {
  for (HWND hwnd : liveTopLevelWindows()) {
    LRESULT ignored = 0;
    sendAndWait(hwnd, msg, wParam, lParam, perWindowMs, ignored);
  }
}

bool postOne(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::optional<Target> target = resolveWindow(hwnd);
  if (!target) return false;
  if (target->ownProc) {
    ThreadQueue* q = currentQueue(true);
    if (q == nullptr) return false;
    q->pushPosted(MSG{hwnd, msg, wParam, lParam}, 0);
    return true;
  }
  Frame out;
  out.kind = FrameKind::kPost;
  out.hwnd = hwnd;
  out.message = msg;
  out.wParam = wParam;
  out.lParam = lParam;
  out.from = QueueAddr{ownPid(), ownTid()};
  // A block goes to another process by value; within the process the handle is enough.
  HGLOBAL carried = target->sameProcess ? 0 : internal::blockCarriedBy(msg, lParam);
  if (carried != 0) {
    if (auto bytes = internal::copyBlockBytes(carried)) {
      out.hasBlob = true;
      out.blob = std::move(*bytes);
    }
  }
  if (!deliver(target->owner, out, writeDeadline())) return false;  // the caller keeps the block
  if (out.hasBlob) globalFree(carried);
  return true;
}

bool ownedByCallingThread(HWND hwnd) { return windowOwnedBy(hwnd, ownTid()); }

}  // namespace

// ---- classes and windows ------------------------------------------------------------------

namespace {

// Classes are kept by module and folded name.
std::string classKey(const std::string& className, HINSTANCE instance) {
  return std::to_string(instance) + '/' + foldName(className);
}

}  // namespace

bool registerClass(const std::string& className, WindowProc proc, HINSTANCE instance) {
  if (className.empty() || !proc) return false;
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.classes
      .emplace(classKey(className, instance),
               ClassInfo{className, std::make_shared<const WindowProc>(std::move(proc))})
      .second;
}

bool unregisterClass(const std::string& className, HINSTANCE instance) {
  const std::string key = classKey(className, instance);
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.classes.find(key);
  if (it == s.classes.end()) return false;
  for (const auto& [hwnd, info] : s.windows) {
    if (info.proc == it->second.proc) return false;  // still in use
  }
  s.classes.erase(it);
  return true;
}

HWND createWindow(const std::string& className, const std::string& title, HINSTANCE instance) {
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return 0;
  ProcessState& s = state();
  internal::WindowRecord rec;
  ProcPtr proc;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto cls = s.classes.find(classKey(className, instance));
    if (cls == s.classes.end()) return 0;
    proc = cls->second.proc;
    HWND hwnd = 0;
    do {
      s.windowCounter = (s.windowCounter + 1) & 0xFFFFFF;
      hwnd = (static_cast<HWND>(ownPid()) << 24) | s.windowCounter;
    } while (s.windowCounter == 0 || s.windows.count(hwnd) != 0);
    s.windows.emplace(hwnd, WindowInfo{cls->second.name, title, proc, ownTid()});
    rec = internal::WindowRecord{hwnd, q->addr, cls->second.name, title, true};
  }
  if (!internal::publishWindow(q->dir, rec)) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.windows.erase(rec.hwnd);
    return 0;
  }
  if (callProc(*proc, false, rec.hwnd, WM_CREATE, 0, 0) == -1) {  // the procedure refused the window
    forgetWindow(rec.hwnd);
    return 0;
  }
  return localWindowExists(rec.hwnd) ? rec.hwnd : 0;
}

bool destroyWindow(HWND hwnd) {
  ProcPtr proc;
  {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end() || it->second.tid != ownTid() || it->second.destroying) {
      return false;
    }
    it->second.destroying = true;
    proc = it->second.proc;
  }
  callProc(*proc, false, hwnd, WM_DESTROY, 0, 0);
  forgetWindow(hwnd);
  return true;
}

bool showWindow(HWND hwnd, int cmdShow) {
  ProcessState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return false;
  bool wasVisible = it->second.show != SW_HIDE;
  it->second.show = cmdShow;
  return wasVisible;
}

bool isWindow(HWND hwnd) {
  if (hwnd == 0 || hwnd == HWND_BROADCAST) return false;
  std::uint32_t pid = pidOfWindow(hwnd);
  if (pid == ownPid()) return localWindowExists(hwnd);
  if (vouchedRemoteWindow(hwnd)) return true;
  std::string dir = internal::runtimeDirPath();
  if (dir.empty() || !internal::windowRecordExists(dir, hwnd)) return false;
  if (!internal::processAlive(pid)) {
    internal::unpublishWindow(dir, hwnd);
    return false;
  }
  return true;
}

HWND findWindow(const std::string& className, const std::string& title) {
  std::string dir = internal::runtimeDirPath();
  if (dir.empty()) return 0;
  std::string wantedClass = foldName(className);
  for (const internal::WindowRecord& rec : internal::listWindowRecords(dir)) {
    bool own = rec.owner.pid == ownPid();
    if (own ? !localWindowExists(rec.hwnd) : !internal::processAlive(rec.owner.pid)) {
      internal::unpublishWindow(dir, rec.hwnd);
      continue;
    }
    if (!rec.topLevel || rec.title != title) continue;
    if (!className.empty() && foldName(rec.className) != wantedClass) continue;
    // A process that has died but not been reaped still answers kill(); its queue does not.
    if (!own && !internal::probeQueue(dir, rec.owner)) {
      internal::unpublishWindow(dir, rec.hwnd);
      continue;
    }
    return rec.hwnd;
  }
  return 0;
}

namespace {

// A text of a window (its title or class): from this process's table for its own windows,
// else from the registry.
template <typename Pick>
std::string windowText(HWND hwnd, Pick pick) {
  if (pidOfWindow(hwnd) == ownPid()) {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? std::string() : pick(it->second);
  }
  auto rec = liveRecord(hwnd);
  return rec ? pick(*rec) : std::string();
}

}  // namespace

std::string getWindowText(HWND hwnd) {
  return windowText(hwnd, [](const auto& w) { return w.title; });
}

std::string getClassName(HWND hwnd) {
  return windowText(hwnd, [](const auto& w) { return w.className; });
}

DWORD getWindowThreadProcessId(HWND hwnd, DWORD* pid) {
  if (pid != nullptr) *pid = 0;
  if (hwnd == 0 || hwnd == HWND_BROADCAST) return 0;
  if (pidOfWindow(hwnd) == ownPid()) {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return 0;
    if (pid != nullptr) *pid = ownPid();
    return it->second.tid;
  }
  auto rec = liveRecord(hwnd);
  if (!rec) return 0;
  if (pid != nullptr) *pid = rec->owner.pid;
  return rec->owner.tid;
}

DWORD getCurrentThreadId() { return ownTid(); }

// ---- messages -----------------------------------------------------------------------------

bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd != HWND_BROADCAST) return postOne(hwnd, msg, wParam, lParam);
  for (HWND target : liveTopLevelWindows()) postOne(target, msg, wParam, lParam);
  return true;
}

LRESULT sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    broadcastSend(msg, wParam, lParam, kBroadcastTimeoutMs);
    return 0;
  }
  LRESULT result = 0;
  return sendAndWait(hwnd, msg, wParam, lParam, INFINITE, result) ? result : 0;
}

bool sendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                        LRESULT* result) {
  if (result != nullptr) *result = 0;
  if (hwnd == HWND_BROADCAST) {
    broadcastSend(msg, wParam, lParam, timeoutMs);
    return true;
  }
  LRESULT value = 0;
  if (!sendAndWait(hwnd, msg, wParam, lParam, timeoutMs, value)) return false;
  if (result != nullptr) *result = value;
  return true;
}

bool sendMessageData(HWND hwnd, UINT msg, WPARAM wParam, const std::vector<std::uint8_t>& data,
                     DWORD timeoutMs, LRESULT* result, std::vector<std::uint8_t>* reply) {
  if (result != nullptr) *result = 0;
  if (reply != nullptr) reply->clear();
  if (hwnd == HWND_BROADCAST) return false;
  LRESULT value = 0;
  std::vector<std::uint8_t> answer;
  if (!sendAndWait(hwnd, msg, wParam, 0, timeoutMs, value, &data, &answer)) return false;
  if (result != nullptr) *result = value;
  if (reply != nullptr) *reply = std::move(answer);
  return true;
}

const std::vector<std::uint8_t>* sentMessageData() { return tServedData.in; }

void replyMessageData(std::vector<std::uint8_t> data) {
  if (tServedData.out != nullptr) *tServedData.out = std::move(data);
}

int getMessage(MSG& msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return -1;
  if (hwnd != 0 && !ownedByCallingThread(hwnd)) return -1;
  for (;;) {
    q->pump(0);
    serveSends(*q);
    // A procedure served just now may have destroyed the window waited on.
    if (hwnd != 0 && !ownedByCallingThread(hwnd)) return -1;
    if (takePosted(*q, msg, hwnd, msgFilterMin, msgFilterMax, true)) {
      q->seen = q->arrivals;
      return msg.message == WM_QUIT ? 0 : 1;
    }
    q->pump(-1);
  }
}

bool peekMessage(MSG& msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg) {
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return false;
  if (hwnd != 0 && !ownedByCallingThread(hwnd)) return false;
  q->pump(0);
  serveSends(*q);
  bool found =
      takePosted(*q, msg, hwnd, msgFilterMin, msgFilterMax, (removeMsg & PM_REMOVE) != 0);
  q->seen = q->arrivals;
  return found;
}

bool waitMessage(DWORD timeoutMs) {
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return false;
  Clock::time_point deadline = timeoutMs == INFINITE
                                   ? Clock::time_point::max()
                                   : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    q->pump(0);
    serveSends(*q);
    if (q->arrivals > q->seen) {
      q->seen = q->arrivals;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    q->pump(timeoutMs == INFINITE ? -1 : internal::msUntil(deadline));
  }
}

bool queuePollDescriptors(std::vector<int>& fds) {
  fds.clear();
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return false;
  std::vector<pollfd> polled;
  q->inbox.appendPollFds(polled);
  for (const pollfd& p : polled) fds.push_back(p.fd);
  return !q->posted.empty() || q->quit || !q->sends.empty() || q->inbox.hasUnreadInput();
}

LRESULT dispatchMessage(const MSG& msg) {
  ProcPtr proc = procOfOwnWindow(msg.hwnd);
  return proc ? callProc(*proc, false, msg.hwnd, msg.message, msg.wParam, msg.lParam) : 0;
}

LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  if (msg == WM_CLOSE) destroyWindow(hwnd);
  return 0;
}

bool inSendMessage() { return tServingSentMessage; }

void postQuitMessage(int exitCode) {
  ThreadQueue* q = currentQueue(true);
  if (q == nullptr) return;
  q->quit = true;
  q->quitCode = exitCode;
  ++q->arrivals;
}

std::string runtimeDir() { return internal::runtimeDirPath(); }

std::string runtimeDirProblem() { return internal::runtimeDirProblemText(); }

// ---- fork and test support ------------------------------------------------------------------

namespace internal {
namespace {

void prepareFork() {
  runtimeDirAtFork(ForkPhase::kPrepare);
  state().mu.lock();
  memoryAtFork(ForkPhase::kPrepare);
  connectionsAtFork(ForkPhase::kPrepare);
}

void parentAfterFork() {
  connectionsAtFork(ForkPhase::kParent);
  memoryAtFork(ForkPhase::kParent);
  state().mu.unlock();
  runtimeDirAtFork(ForkPhase::kParent);
}

// The child is a new process with one thread: the parent's windows, queues and
// connections are not its own. It keeps classes and memory blocks, as fork copies them.
void childAfterFork() {
  connectionsAtFork(ForkPhase::kChild);
  memoryAtFork(ForkPhase::kChild);
  ProcessState& s = state();
  s.mu.unlock();
  s.windows.clear();
  for (ThreadQueue* q : s.queues) q->abandon();
  if (tQueue) s.inherited.push_back(std::move(tQueue));
  gPid.store(static_cast<std::uint32_t>(::getpid()));
  tTid = 0;
  runtimeDirAtFork(ForkPhase::kChild);
}

}  // namespace

void ensureForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork); });
}

void resetForTesting() {
  std::vector<HWND> windows;
  {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [hwnd, info] : s.windows) windows.push_back(hwnd);
    s.windows.clear();
    s.classes.clear();
  }
  std::string dir = tQueue ? tQueue->dir : std::string();
  if (!dir.empty()) {
    for (HWND hwnd : windows) unpublishWindow(dir, hwnd);
  }
  tQueue.reset();
  closeAllConnections();
  forgetRuntimeDir();
  setWriteTimeLimit(kDefaultWriteTimeLimit);
}

}  // namespace internal
}  // namespace qor::winmsg
