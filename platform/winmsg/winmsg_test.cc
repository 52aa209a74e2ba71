// Window messaging across threads and processes. Every test runs on a fresh runtime
// directory; peers are forked children (or threads) running a small message loop.
#include "platform/winmsg/winmsg.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/winmsg/winmsg_internal.h"

namespace qor::winmsg {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The server's title in Shift-JIS ("Ｔ.Ａ.ｂｕｒ３２"), and a word whose first trail byte is
// a backslash.
const std::string kServerTitle = bytes({0x82, 0x73, '.', 0x82, 0x60, '.', 0x82, 0x82, 0x82, 0x95,
                                        0x82, 0x92, 0x82, 0x52, 0x82, 0x51});
const std::string kBackslashTrail = bytes({0x95, 0x5C, 0x8E, 0xA6});

// Procedure body for a test window: returns a result to handle the message, nothing to
// leave it to the default handling (WM_CLOSE destroys the window; destroying it ends the
// thread's message loop).
using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

HWND makeWindow(const std::string& className, const std::string& title, Handler handler = {}) {
  registerClass(className, [handler](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (handler) {
      if (auto r = handler(h, m, w, l)) return *r;
    }
    if (m == WM_DESTROY) {
      postQuitMessage(0);
      return 0;
    }
    return defWindowProc(h, m, w, l);
  });
  return createWindow(className, title);
}

// Runs the thread's message loop until WM_QUIT; returns the quit code (100 on failure).
int runMessageLoop() {
  MSG m;
  int rc;
  while ((rc = getMessage(m, 0, 0, 0)) > 0) dispatchMessage(m);
  return rc < 0 ? 100 : static_cast<int>(m.wParam);
}

// getMessage with a time limit, so that a peer that failed early fails the test instead of
// hanging it.
bool takeMessage(MSG& m, HWND hwnd, UINT min, UINT max, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (peekMessage(m, hwnd, min, max, PM_REMOVE)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    waitMessage(static_cast<DWORD>(left.count()));
  }
}

HWND waitForWindow(const std::string& title, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND h = findWindow("", title)) return h;
    std::this_thread::sleep_for(2ms);
  }
  return 0;
}

void fillBlock(HGLOBAL mem, int seed) {
  auto* p = static_cast<std::uint8_t*>(globalLock(mem));
  for (std::size_t i = 0; i < globalSize(mem); ++i) {
    p[i] = static_cast<std::uint8_t>((i * 131 + static_cast<std::size_t>(seed)) & 0xFF);
  }
  globalUnlock(mem);
}

bool blockHolds(HGLOBAL mem, std::size_t size, int seed) {
  if (globalSize(mem) != size) return false;
  auto* p = static_cast<const std::uint8_t*>(globalLock(mem));
  bool ok = p != nullptr;
  for (std::size_t i = 0; ok && i < size; ++i) {
    ok = p[i] == static_cast<std::uint8_t>((i * 131 + static_cast<std::size_t>(seed)) & 0xFF);
  }
  globalUnlock(mem);
  return ok;
}

class WinmsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qwm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    useRuntimeDir(root_ + "/rt");
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    internal::resetForTesting();
    ::unsetenv("QOR_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void useRuntimeDir(const std::string& dir) {
    ::setenv("QOR_RUNTIME_DIR", dir.c_str(), 1);
    internal::resetForTesting();
  }

  // Runs `body` in a forked child; its result becomes the child's exit status.
  pid_t spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    children_.push_back(pid);
    return pid;
  }

  // The child's exit status (128 + signal when killed; -1 when it did not end in time).
  int join(pid_t pid, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    if (done == 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool recordExists(HWND hwnd) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hwnd));
    struct stat st {};
    return ::stat((root_ + "/rt/win/" + name).c_str(), &st) == 0;
  }

  std::string root_;
  std::vector<pid_t> children_;
};

// ---- runtime directory --------------------------------------------------------------------

TEST_F(WinmsgTest, RuntimeDirectoryIsCreatedPrivateWhateverTheUmask) {
  std::string dir = root_ + "/nested/rt";
  useRuntimeDir(dir);
  mode_t old = ::umask(0277);  // mkdir alone would leave the directories unwritable
  std::string got = runtimeDir();
  ::umask(old);
  EXPECT_EQ(got, dir);
  EXPECT_EQ(runtimeDirProblem(), "");
  for (const std::string& path : {root_ + "/nested", dir, dir + "/q", dir + "/win"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  }
  registerClass("Probe", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  EXPECT_NE(createWindow("Probe", "probe"), 0u);
}

TEST_F(WinmsgTest, UnsafeRuntimeDirectoryIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> prepare;  // false: cannot be set up here
    std::string told;  // what runtimeDirProblem() says after the directory's name ({} = dir)
  };
  const std::vector<Case> cases = {
      {"group-readable",
       [](const std::string& d) { return ::mkdir(d.c_str(), 0700) == 0 && ::chmod(d.c_str(), 0750) == 0; },
       " can be entered by others, so it is not used; make it private with: chmod 700 '{}'"},
      {"world-writable",
       [](const std::string& d) { return ::mkdir(d.c_str(), 0700) == 0 && ::chmod(d.c_str(), 0777) == 0; },
       " can be written by others, not only by you, so it is not used; make it private with: "
       "chmod 700 '{}'"},
      {"group-writable-queues",
       [](const std::string& d) {
         return ::mkdir(d.c_str(), 0700) == 0 && ::mkdir((d + "/q").c_str(), 0700) == 0 &&
                ::chmod((d + "/q").c_str(), 0770) == 0;
       },
       "/q can be written by others, not only by you, so it is not used; make it private "
       "with: chmod 700 '{}/q'"},
      {"symlink",
       [this](const std::string& d) {
         std::string target = root_ + "/private-target";
         return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), d.c_str()) == 0;
       },
       " is a symbolic link, so it is not used; it must be a directory itself"},
      {"other-owner",
       [](const std::string& d) {
         return ::geteuid() == 0 && ::mkdir(d.c_str(), 0700) == 0 &&
                ::chown(d.c_str(), 65534, 65534) == 0;
       },
       " belongs to another user (uid 65534), so it is not used; set QOR_RUNTIME_DIR to a "
       "directory of your own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = root_ + "/" + c.name;
    if (!c.prepare(dir)) continue;  // e.g. another owner needs root
    useRuntimeDir(dir);
    EXPECT_EQ(runtimeDir(), "");
    std::string told = "the runtime directory {}" + c.told;
    for (std::size_t at; (at = told.find("{}")) != std::string::npos;) told.replace(at, 2, dir);
    EXPECT_EQ(runtimeDirProblem(), told);
    registerClass("Refused", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    EXPECT_EQ(createWindow("Refused", "refused"), 0u);
    EXPECT_EQ(globalAddAtom("refused"), 0);
    EXPECT_EQ(findWindow("", "refused"), 0u);
    MSG m;
    EXPECT_EQ(getMessage(m, 0, 0, 0), -1);
    EXPECT_FALSE(waitMessage(0));
  }
}

TEST_F(WinmsgTest, QueueSocketPathTooLongFailsCleanly) {
  useRuntimeDir(root_ + "/" + std::string(100, 'd'));
  ASSERT_NE(runtimeDir(), "");
  registerClass("Long", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  EXPECT_EQ(createWindow("Long", "long"), 0u);
  MSG m;
  EXPECT_EQ(getMessage(m, 0, 0, 0), -1);
  EXPECT_FALSE(peekMessage(m, 0, 0, 0, PM_REMOVE));
  EXPECT_NE(globalAddAtom("atoms need no socket"), 0);
}

// ---- one thread -----------------------------------------------------------------------------

TEST_F(WinmsgTest, WindowLifecycleOnOneThread) {
  std::vector<UINT> calls;
  bool anyCallLookedSent = false;  // every call on this thread is direct
  ASSERT_TRUE(registerClass("TaburWndClass", [&](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    calls.push_back(m);
    anyCallLookedSent = anyCallLookedSent || inSendMessage();
    return m == WM_USER ? static_cast<LRESULT>(w) + l : 0;
  }));
  EXPECT_FALSE(registerClass("taburwndclass", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 1; }));
  EXPECT_EQ(createWindow("NoSuchClass", "x"), 0u);

  HWND h = createWindow("TABURWNDCLASS", "Tabur Communication Window");
  ASSERT_NE(h, 0u);
  EXPECT_NE(h, HWND_BROADCAST);
  EXPECT_EQ(calls, std::vector<UINT>{WM_CREATE});
  EXPECT_TRUE(isWindow(h));
  EXPECT_TRUE(recordExists(h));
  EXPECT_EQ(getClassName(h), "TaburWndClass");
  EXPECT_EQ(getWindowText(h), "Tabur Communication Window");
  DWORD pid = 0;
  EXPECT_EQ(getWindowThreadProcessId(h, &pid), getCurrentThreadId());
  EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
  EXPECT_EQ(findWindow("tabURwndclass", "Tabur Communication Window"), h);

  EXPECT_FALSE(showWindow(h, SW_HIDE));  // created hidden
  EXPECT_FALSE(showWindow(h, SW_SHOWNORMAL));
  EXPECT_TRUE(showWindow(h, SW_HIDE));

  EXPECT_EQ(sendMessage(h, WM_USER, 40, 2), 42);  // same thread: a direct call
  LRESULT r = 0;
  EXPECT_TRUE(sendMessageTimeout(h, WM_USER, 1, 2, 10, &r));
  EXPECT_EQ(r, 3);
  ASSERT_TRUE(postMessage(h, WM_USER + 1, 0, 0));
  MSG posted;
  ASSERT_EQ(getMessage(posted, h, 0, 0), 1);
  dispatchMessage(posted);
  EXPECT_EQ(calls.back(), WM_USER + 1);

  EXPECT_FALSE(unregisterClass("TaburWndClass"));  // a window still uses it
  bool destroyedElsewhere = true;
  std::thread([&] { destroyedElsewhere = destroyWindow(h); }).join();
  EXPECT_FALSE(destroyedElsewhere);

  ASSERT_TRUE(destroyWindow(h));
  EXPECT_EQ(calls.back(), WM_DESTROY);
  EXPECT_FALSE(anyCallLookedSent);
  EXPECT_FALSE(inSendMessage());
  EXPECT_FALSE(isWindow(h));
  EXPECT_FALSE(recordExists(h));
  EXPECT_FALSE(destroyWindow(h));
  EXPECT_FALSE(postMessage(h, WM_USER, 0, 0));
  EXPECT_TRUE(unregisterClass("TaburWndClass"));

  ASSERT_TRUE(registerClass("Refuses", [](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    return m == WM_CREATE ? -1 : 0;
  }));
  EXPECT_EQ(createWindow("Refuses", "refused"), 0u);
  EXPECT_EQ(findWindow("", "refused"), 0u);
}

TEST_F(WinmsgTest, QuitEndsTheLoopAfterMatchingMessages) {
  HWND h = makeWindow("Quitter", "quitter");
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(postMessage(h, WM_USER + 1, 0, 0));
  postQuitMessage(7);
  MSG m;
  ASSERT_EQ(getMessage(m, h, WM_USER + 1, WM_USER + 1), 1);
  EXPECT_EQ(m.message, WM_USER + 1);
  // A quit request answers any filter.
  ASSERT_EQ(getMessage(m, h, WM_USER + 5, WM_USER + 5), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_FALSE(peekMessage(m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(getMessage(m, h + 1, 0, 0), -1);  // not a window of this thread

  // A wait on a window ends when a message served meanwhile destroys that window.
  HWND closable = makeWindow("Closable", "closable", [](HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_DESTROY ? std::optional<LRESULT>(0) : std::nullopt;  // no quit
  });
  ASSERT_NE(closable, 0u);
  std::thread closer([closable] { sendMessage(closable, WM_CLOSE, 0, 0); });
  EXPECT_EQ(getMessage(m, closable, WM_USER + 5, WM_USER + 5), -1);
  closer.join();
  EXPECT_FALSE(isWindow(closable));
}

TEST_F(WinmsgTest, WaitMessageReportsOnlyMessagesNotYetSeen) {
  bool served = false;
  HWND h = makeWindow("Waiter", "waiter", [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER + 2) return std::nullopt;
    served = true;
    return 5;
  });
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(postMessage(h, WM_USER + 1, 0, 0));
  EXPECT_TRUE(waitMessage(0));  // queued, not yet seen
  EXPECT_FALSE(waitMessage(0));  // still queued, but already seen
  MSG m;
  ASSERT_TRUE(postMessage(h, WM_USER + 4, 0, 0));
  ASSERT_TRUE(peekMessage(m, 0, 0, 0, PM_NOREMOVE));  // looking marks both as seen
  EXPECT_EQ(m.message, WM_USER + 1u);
  EXPECT_FALSE(waitMessage(0));
  ASSERT_TRUE(postMessage(h, WM_USER + 5, 0, 0));
  ASSERT_EQ(getMessage(m, h, WM_USER + 4, WM_USER + 4), 1);  // so does taking one
  EXPECT_FALSE(waitMessage(0));

  // A message sent meanwhile is served without ending the wait; the post then ends it.
  LRESULT sentResult = 0;
  std::thread other([&] {
    sentResult = sendMessage(h, WM_USER + 2, 0, 0);
    postMessage(h, WM_USER + 3, 0, 0);
  });
  EXPECT_TRUE(waitMessage(30000));
  other.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(sentResult, 5);
  for (UINT expected : {WM_USER + 1, WM_USER + 5, WM_USER + 3}) {
    ASSERT_EQ(getMessage(m, 0, 0, 0), 1);
    EXPECT_EQ(m.message, expected);
  }
}

// A thread that waits in a loop of its own (poll on the queue's descriptors) instead of
// getMessage: posts from itself need no wake-up, messages from another thread wake the poll,
// and the descriptor set follows the connections that come and go.
TEST_F(WinmsgTest, QueueDescriptorsLetAnotherLoopServeTheQueue) {
  std::atomic<int> sentServed{0};
  HWND h = makeWindow("Polled", "polled", [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER + 2) return std::nullopt;
    ++sentServed;
    return 9;
  });
  ASSERT_NE(h, 0u);
  std::vector<int> fds;
  EXPECT_FALSE(queuePollDescriptors(fds));
  ASSERT_EQ(fds.size(), 1u);  // the listening socket

  ASSERT_TRUE(postMessage(h, WM_USER + 1, 0, 0));  // from this thread: queued, no descriptor
  EXPECT_TRUE(queuePollDescriptors(fds));
  MSG m;
  ASSERT_TRUE(peekMessage(m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1u);
  EXPECT_FALSE(queuePollDescriptors(fds));
  postQuitMessage(3);  // a quit request is something to take, too
  EXPECT_TRUE(queuePollDescriptors(fds));
  ASSERT_TRUE(peekMessage(m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);

  LRESULT sentResult = 0;
  std::thread other([&] {
    sentResult = sendMessage(h, WM_USER + 2, 0, 0);
    postMessage(h, WM_USER + 3, 0, 0);
  });
  std::size_t most = 0;
  bool gotPost = false;
  for (int round = 0; round < 1000 && !gotPost; ++round) {
    bool pending = queuePollDescriptors(fds);
    most = std::max(most, fds.size());
    if (!pending) {
      std::vector<pollfd> polled;
      for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
      ASSERT_GT(::poll(polled.data(), polled.size(), 20000), 0) << "no wake-up";
    }
    while (peekMessage(m, 0, 0, 0, PM_REMOVE)) gotPost = gotPost || m.message == WM_USER + 3;
  }
  other.join();
  EXPECT_TRUE(gotPost);
  EXPECT_EQ(sentServed.load(), 1);
  EXPECT_EQ(sentResult, 9);
  EXPECT_GE(most, 2u);  // the sender's connection was watched too
}

TEST_F(WinmsgTest, GlobalMemoryBlocks) {
  HGLOBAL h = globalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 300);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(globalSize(h), 300u);
  auto* p = static_cast<const std::uint8_t*>(globalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(p, p + 300, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(globalLock(h), p);    // the block does not move
  EXPECT_TRUE(globalUnlock(h));   // still locked once
  EXPECT_FALSE(globalUnlock(h));  // unlocked now

  HGLOBAL empty = globalAlloc(0, 0);
  ASSERT_NE(empty, 0u);
  EXPECT_NE(globalLock(empty), nullptr);
  EXPECT_GT(empty, h);  // handles only grow

  EXPECT_EQ(globalFree(h), 0u);
  EXPECT_EQ(globalFree(h), h);  // already gone
  EXPECT_EQ(globalLock(h), nullptr);
  EXPECT_EQ(globalSize(h), 0u);
  EXPECT_EQ(globalFree(empty), 0u);
  EXPECT_GT(globalCompact(0), 0u);

  LPARAM packed = packDDElParam(WM_DDE_POKE, 0x1234567890ull, 380);
  std::uint64_t lo = 0, hi = 0;
  ASSERT_TRUE(unpackDDElParam(WM_DDE_POKE, packed, &lo, &hi));
  EXPECT_EQ(lo, 0x34567890u);  // only the low 32 bits are kept
  EXPECT_EQ(hi, 380u);
  EXPECT_TRUE(freeDDElParam(WM_DDE_POKE, packed));
}

// ---- another thread of the same process -----------------------------------------------------

TEST_F(WinmsgTest, WindowsOfAnotherThreadShareBlocksByHandle) {
  HWND me = makeWindow("MainSide", "main-side");
  ASSERT_NE(me, 0u);
  std::thread peer([] {
    makeWindow("ThreadPeer", "thread-peer", [](HWND, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
      if (m != WM_DDE_POKE) return std::nullopt;
      postMessage(static_cast<HWND>(w), WM_USER + 2, loWord(l), 0);
      return 0;
    });
    runMessageLoop();
  });
  HWND w = waitForWindow("thread-peer");
  ASSERT_NE(w, 0u);
  DWORD pid = 0;
  EXPECT_NE(getWindowThreadProcessId(w, &pid), getCurrentThreadId());
  EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
  EXPECT_FALSE(destroyWindow(w));  // not this thread's

  HGLOBAL block = globalAlloc(GMEM_MOVEABLE, 100);
  fillBlock(block, 9);
  ASSERT_TRUE(postMessage(w, WM_DDE_POKE, me, packDDElParam(WM_DDE_POKE, block, 5)));
  MSG m;
  ASSERT_TRUE(takeMessage(m, me, WM_USER + 2, WM_USER + 2));
  EXPECT_EQ(m.wParam, block);  // the same handle, not a copy
  EXPECT_TRUE(blockHolds(block, 100, 9));

  ASSERT_TRUE(postMessage(me, WM_DDE_POKE, me, packDDElParam(WM_DDE_POKE, block, 6)));
  ASSERT_EQ(getMessage(m, me, WM_DDE_POKE, WM_DDE_POKE), 1);
  EXPECT_EQ(loWord(m.lParam), block);
  EXPECT_EQ(globalFree(block), 0u);

  ASSERT_TRUE(postMessage(w, WM_CLOSE, 0, 0));
  peer.join();
  EXPECT_FALSE(isWindow(w));

  // A thread that ends without destroying its window takes the window with it.
  HWND leftBehind = 0;
  std::thread([&] { leftBehind = makeWindow("Ends", "ends"); }).join();
  ASSERT_NE(leftBehind, 0u);
  EXPECT_FALSE(isWindow(leftBehind));
  EXPECT_FALSE(recordExists(leftBehind));
}

// ---- peers in another thread or another process ------------------------------------------

enum class PeerKind { kThread, kProcess };

class WinmsgPeerTest : public WinmsgTest, public ::testing::WithParamInterface<PeerKind> {
 protected:
  void TearDown() override {
    if (thread_.joinable()) {
      if (peerWindow_ != 0) postMessage(peerWindow_, WM_CLOSE, 0, 0);
      thread_.join();
    }
    WinmsgTest::TearDown();
  }

  void startPeer(std::function<int()> body) {
    if (GetParam() == PeerKind::kProcess) {
      pid_ = spawn(body);
    } else {
      thread_ = std::thread([this, body] { threadResult_ = body(); });
    }
  }

  int joinPeer() {
    if (GetParam() == PeerKind::kProcess) return join(pid_);
    thread_.join();
    return threadResult_;
  }

  pid_t pid_ = 0;
  std::thread thread_;
  std::atomic<int> threadResult_{-1};
  HWND peerWindow_ = 0;
};

// Each side answers WM_USER+1 (depth in lParam) by sending it back to the other side with
// one less, so a send is served while the server of the outer send is itself waiting.
Handler pingPong(int& entered) {
  return [&entered](HWND self, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    if (m != WM_USER + 1) return std::nullopt;
    ++entered;
    if (l == 0) return 100;
    return sendMessage(static_cast<HWND>(w), WM_USER + 1, self, l - 1) + 1;
  };
}

TEST_P(WinmsgPeerTest, NestedSendsAreServedWhileWaiting) {
  int entered = 0;
  HWND me = makeWindow("PingSide", "ping", pingPong(entered));
  ASSERT_NE(me, 0u);
  startPeer([] {
    int peerEntered = 0;
    if (makeWindow("PongSide", "pong", pingPong(peerEntered)) == 0) return 1;
    int rc = runMessageLoop();
    return rc != 0 ? rc : (peerEntered == 4 ? 0 : 10 + peerEntered);
  });
  peerWindow_ = waitForWindow("pong");
  ASSERT_NE(peerWindow_, 0u);
  // pong(7) -> ping(6) -> pong(5) -> ... -> ping(0) answers 100; each level adds one.
  LRESULT result = 0;
  EXPECT_TRUE(sendMessageTimeout(peerWindow_, WM_USER + 1, me, 7, 30000, &result));
  EXPECT_EQ(result, 107);
  EXPECT_EQ(entered, 4);  // depths 6, 4, 2, 0; the peer served 7, 5, 3, 1
  ASSERT_TRUE(postMessage(peerWindow_, WM_CLOSE, 0, 0));
  EXPECT_EQ(joinPeer(), 0);
  peerWindow_ = 0;
}

INSTANTIATE_TEST_SUITE_P(Peers, WinmsgPeerTest,
                         ::testing::Values(PeerKind::kThread, PeerKind::kProcess),
                         [](const ::testing::TestParamInfo<PeerKind>& param) {
                           return param.param == PeerKind::kThread ? "OtherThread"
                                                                  : "OtherProcess";
                         });

// ---- other processes ----------------------------------------------------------------------

TEST_F(WinmsgTest, FindsWindowOfAnotherProcessByShiftJisTitle) {
  const std::string title = kServerTitle + " " + kBackslashTrail;
  pid_t child = spawn([&] {
    if (makeWindow("TaburMainClass", title) == 0) return 1;
    return runMessageLoop();
  });
  HWND h = waitForWindow(title);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(findWindow("taburmainclass", title), h);
  EXPECT_EQ(findWindow("OtherClass", title), 0u);
  EXPECT_EQ(findWindow("", title.substr(0, title.size() - 1)), 0u);
  EXPECT_EQ(findWindow("", kServerTitle), 0u);
  EXPECT_EQ(getWindowText(h), title);
  EXPECT_EQ(getClassName(h), "TaburMainClass");
  DWORD pid = 0;
  EXPECT_NE(getWindowThreadProcessId(h, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(child));
  EXPECT_TRUE(isWindow(h));

  ASSERT_TRUE(postMessage(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(join(child), 0);
  EXPECT_FALSE(isWindow(h));
  EXPECT_EQ(findWindow("", title), 0u);
}

TEST_F(WinmsgTest, FilteredGetLeavesOtherPostedMessagesInOrder) {
  HWND a = makeWindow("FilterA", "filter-a");
  HWND b = makeWindow("FilterB", "filter-b");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  pid_t child = spawn([] {
    HWND ta = waitForWindow("filter-a");
    HWND tb = waitForWindow("filter-b");
    if (ta == 0 || tb == 0) return 1;
    const struct { HWND to; UINT msg; WPARAM w; } posts[] = {
        {ta, WM_USER + 1, 1}, {tb, WM_USER + 2, 2}, {ta, WM_USER + 3, 3},
        {ta, WM_USER + 1, 4}, {tb, WM_USER + 1, 5}, {ta, WM_USER + 9, 0},
    };
    for (const auto& p : posts) {
      if (!postMessage(p.to, p.msg, p.w, 0)) return 2;
    }
    return 0;
  });
  MSG m;
  // The marker comes last on the same connection: everything before it has arrived.
  ASSERT_TRUE(takeMessage(m, a, WM_USER + 9, WM_USER + 9));
  EXPECT_EQ(join(child), 0);

  ASSERT_TRUE(peekMessage(m, 0, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 3u);
  ASSERT_TRUE(peekMessage(m, 0, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 3u);  // still there
  ASSERT_EQ(getMessage(m, b, 0, 0), 1);
  EXPECT_EQ(m.wParam, 2u);
  ASSERT_EQ(getMessage(m, a, WM_USER + 1, WM_USER + 1), 1);
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_EQ(getMessage(m, a, WM_USER + 1, WM_USER + 2), 1);
  EXPECT_EQ(m.wParam, 4u);

  std::vector<std::pair<HWND, WPARAM>> rest;
  while (peekMessage(m, 0, 0, 0, PM_REMOVE)) rest.emplace_back(m.hwnd, m.wParam);
  EXPECT_EQ(rest, (std::vector<std::pair<HWND, WPARAM>>{{a, 3}, {b, 5}}));
}

TEST_F(WinmsgTest, BroadcastReachesEveryTopLevelWindow) {
  int initiates = 0;
  std::vector<HWND> acks;
  std::vector<bool> sentFlags;  // inSendMessage() at the ACK, inside a nested direct send, after it
  HWND me = makeWindow("Initiator", "initiator", [&](HWND self, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_DDE_INITIATE) ++initiates;
    if (m == WM_DDE_ACK) {
      acks.push_back(static_cast<HWND>(w));
      sentFlags.push_back(inSendMessage());
      sendMessage(self, WM_USER + 20, 0, 0);
      sentFlags.push_back(inSendMessage());
    }
    if (m == WM_USER + 20) sentFlags.push_back(inSendMessage());
    if (m == WM_DDE_INITIATE || m == WM_DDE_ACK || m == WM_USER + 20) return 0;
    return std::nullopt;
  });
  ASSERT_NE(me, 0u);
  std::vector<pid_t> kids;
  std::vector<HWND> responders;
  for (int i = 1; i <= 2; ++i) {
    std::string title = "responder-" + std::to_string(i);
    kids.push_back(spawn([i, title] {
      // Answers an initiate with a sent acknowledgement while the initiate is in progress.
      Handler h = [i](HWND self, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_DDE_INITIATE) {
          sendMessage(static_cast<HWND>(w), WM_DDE_ACK, self, 0);
          return 0;
        }
        if (m == WM_USER + 9) {
          postMessage(static_cast<HWND>(w), WM_USER + 10, static_cast<WPARAM>(i), 0);
          return 0;
        }
        return std::nullopt;
      };
      if (makeWindow("Responder" + std::to_string(i), title, h) == 0) return 1;
      return runMessageLoop();
    }));
    responders.push_back(waitForWindow(title));
    ASSERT_NE(responders.back(), 0u);
  }

  EXPECT_EQ(sendMessage(HWND_BROADCAST, WM_DDE_INITIATE, me, 0), 0);
  EXPECT_EQ(initiates, 1);  // the caller's own window is included
  std::sort(acks.begin(), acks.end());
  std::sort(responders.begin(), responders.end());
  EXPECT_EQ(acks, responders);
  // The acknowledgements were sent from other processes; the nested send was a direct call.
  EXPECT_EQ(sentFlags, (std::vector<bool>{true, false, true, true, false, true}));

  ASSERT_TRUE(postMessage(HWND_BROADCAST, WM_USER + 9, me, 0));
  std::multiset<std::pair<UINT, WPARAM>> got;
  MSG m;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(takeMessage(m, me, WM_USER + 9, WM_USER + 10));
    got.emplace(m.message, m.message == WM_USER + 9 ? 0 : m.wParam);
  }
  EXPECT_EQ(got, (std::multiset<std::pair<UINT, WPARAM>>{
                     {WM_USER + 9, 0}, {WM_USER + 10, 1}, {WM_USER + 10, 2}}));

  for (HWND r : responders) postMessage(r, WM_CLOSE, 0, 0);
  for (pid_t k : kids) EXPECT_EQ(join(k), 0);
}

TEST_F(WinmsgTest, DdeBlocksAreHandedToAnotherProcess) {
  constexpr std::size_t kPokeBytes = 100 * 1024;
  constexpr std::size_t kReplyBytes = 5000;
  constexpr std::uint64_t kItem = 380;
  HWND server = makeWindow("DdeServer", "dde-server");
  ASSERT_NE(server, 0u);
  pid_t child = spawn([] {
    HWND client = makeWindow("DdeClient", "dde-client");
    HWND srv = waitForWindow("dde-server");
    if (client == 0 || srv == 0) return 1;
    // The child started with a copy of the parent's handle counter; move on from it so that
    // a handle passed through unchanged would name nothing on the other side.
    for (int i = 0; i < 5; ++i) globalFree(globalAlloc(0, 1));

    HGLOBAL request = globalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, kPokeBytes);
    fillBlock(request, 1);
    if (!postMessage(srv, WM_DDE_POKE, client, packDDElParam(WM_DDE_POKE, request, kItem))) return 2;
    if (globalSize(request) != 0 || globalLock(request) != nullptr) return 3;  // handed over

    HGLOBAL command = globalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 16);
    std::memcpy(globalLock(command), "[Open]", 7);
    globalUnlock(command);
    if (!postMessage(srv, WM_DDE_EXECUTE, client, static_cast<LPARAM>(command))) return 4;
    if (globalSize(command) != 0) return 5;

    MSG m;
    if (getMessage(m, client, WM_DDE_DATA, WM_DDE_DATA) != 1) return 6;
    std::uint64_t data = 0, item = 0;
    unpackDDElParam(WM_DDE_DATA, m.lParam, &data, &item);
    if (item != kItem) return 7;
    if (!blockHolds(data, kReplyBytes, 2)) return 8;
    return globalFree(data) == 0 ? 0 : 9;
  });

  MSG m;
  ASSERT_TRUE(takeMessage(m, server, WM_DDE_POKE, WM_DDE_POKE));
  HWND client = static_cast<HWND>(m.wParam);
  EXPECT_EQ(getWindowText(client), "dde-client");
  std::uint64_t request = 0, item = 0;
  unpackDDElParam(WM_DDE_POKE, m.lParam, &request, &item);
  EXPECT_EQ(item, kItem);
  EXPECT_TRUE(blockHolds(request, kPokeBytes, 1));
  EXPECT_EQ(globalFree(request), 0u);

  ASSERT_TRUE(takeMessage(m, server, WM_DDE_EXECUTE, WM_DDE_EXECUTE));
  auto command = static_cast<HGLOBAL>(m.lParam);
  ASSERT_EQ(globalSize(command), 16u);
  EXPECT_STREQ(static_cast<const char*>(globalLock(command)), "[Open]");
  globalFree(command);

  HGLOBAL reply = globalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, kReplyBytes);
  fillBlock(reply, 2);
  ASSERT_TRUE(postMessage(client, WM_DDE_DATA, server, packDDElParam(WM_DDE_DATA, reply, kItem)));
  EXPECT_EQ(globalSize(reply), 0u);
  EXPECT_EQ(join(child), 0);
}

TEST_F(WinmsgTest, AtomsAndFormatsAgreeAcrossProcesses) {
  UINT ddeFmt = registerClipboardFormat("DDE_FMT");
  ATOM app = globalAddAtom("aTabur");
  ASSERT_GE(ddeFmt, 0xC000u);
  ASSERT_GE(app, 0xC000);
  EXPECT_NE(ddeFmt, app);

  constexpr int kChildren = 4;
  constexpr int kAddsEach = 25;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    kids.push_back(spawn([&] {
      if (registerClipboardFormat("dde_fmt") != ddeFmt) return 1;
      if (globalFindAtom("ATABUR") != app) return 2;
      if (globalGetAtomName(app) != "aTabur") return 3;
      for (int k = 0; k < kAddsEach; ++k) {
        if (globalAddAtom("Shared") == 0) return 4;
      }
      UINT msgFmt = registerClipboardFormat("MSG_FMT");  // registered concurrently
      return ::write(fds[1], &msgFmt, sizeof msgFmt) == sizeof msgFmt ? 0 : 5;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(join(k), 0);
  ::close(fds[1]);
  std::set<UINT> msgFmts;
  UINT v = 0;
  while (::read(fds[0], &v, sizeof v) == sizeof v) msgFmts.insert(v);
  ::close(fds[0]);
  EXPECT_EQ(msgFmts, std::set<UINT>{registerClipboardFormat("msg_fmt")});

  // Reference counts: the atom lives until the last delete.
  ATOM shared = globalFindAtom("shared");
  ASSERT_NE(shared, 0);
  for (int k = 1; k < kChildren * kAddsEach; ++k) ASSERT_EQ(globalDeleteAtom(shared), 0);
  EXPECT_EQ(globalFindAtom("SHARED"), shared);
  EXPECT_EQ(globalDeleteAtom(shared), 0);
  EXPECT_EQ(globalFindAtom("Shared"), 0);
  EXPECT_EQ(globalGetAtomName(shared), "");
  EXPECT_EQ(globalDeleteAtom(shared), shared);  // unknown now

  // A registered format is never deleted.
  EXPECT_EQ(globalDeleteAtom(static_cast<ATOM>(ddeFmt)), 0);
  EXPECT_EQ(globalFindAtom("DDE_FMT"), ddeFmt);
  EXPECT_EQ(registerClipboardFormat("DDE_FMT"), ddeFmt);

  // Case folding leaves double-byte characters alone: trail bytes 'A' and 'a' differ.
  ATOM upperTrail = globalAddAtom(bytes({0x83, 0x41}));
  ATOM lowerTrail = globalAddAtom(bytes({0x83, 0x61}));
  EXPECT_NE(upperTrail, 0);
  EXPECT_NE(lowerTrail, 0);
  EXPECT_NE(upperTrail, lowerTrail);

  EXPECT_EQ(globalAddAtom(""), 0);
  EXPECT_EQ(globalAddAtom(std::string(256, 'x')), 0);
}

TEST_F(WinmsgTest, WindowsOfAKilledProcessDisappear) {
  HWND me = makeWindow("Survivor", "survivor");
  ASSERT_NE(me, 0u);
  pid_t child = spawn([] {
    for (int i = 1; i <= 3; ++i) {
      std::string n = std::to_string(i);
      if (makeWindow("Victim" + n, "victim-" + n) == 0) return 1;
    }
    return runMessageLoop();
  });
  HWND v1 = waitForWindow("victim-1");
  HWND v2 = waitForWindow("victim-2");
  HWND v3 = waitForWindow("victim-3");
  ASSERT_TRUE(v1 != 0 && v2 != 0 && v3 != 0);
  ASSERT_TRUE(isWindow(v2));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  // Dead but not reaped: kill(pid, 0) still succeeds, the queue no longer answers.
  EXPECT_EQ(findWindow("", "victim-1"), 0u);
  EXPECT_FALSE(recordExists(v1));

  EXPECT_EQ(join(child), 128 + SIGKILL);
  EXPECT_TRUE(recordExists(v2));
  EXPECT_FALSE(isWindow(v2));
  EXPECT_FALSE(recordExists(v2));
  EXPECT_EQ(findWindow("", "victim-3"), 0u);
  EXPECT_FALSE(recordExists(v3));
  EXPECT_FALSE(postMessage(v3, WM_USER, 0, 0));
  EXPECT_EQ(sendMessage(v3, WM_USER, 0, 0), 0);
  EXPECT_EQ(getWindowText(v3), "");

  // A broadcast skips what is gone and still reaches the living.
  EXPECT_TRUE(postMessage(HWND_BROADCAST, WM_USER + 4, 0, 0));
  MSG m;
  ASSERT_TRUE(peekMessage(m, me, WM_USER + 4, WM_USER + 4, PM_REMOVE));
}

TEST_F(WinmsgTest, SendEndsWhenThePeerDiesMeanwhile) {
  HWND me = makeWindow("Asker", "asker");
  ASSERT_NE(me, 0u);
  pid_t child = spawn([] {
    Handler dies = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m == WM_USER + 1) ::_exit(0);  // never answers
      return std::nullopt;
    };
    if (makeWindow("Dies", "dies", dies) == 0) return 1;
    return runMessageLoop();
  });
  HWND dies = waitForWindow("dies");
  ASSERT_NE(dies, 0u);
  // The child is not reaped before the send returns, so kill(pid, 0) keeps succeeding.
  auto start = std::chrono::steady_clock::now();
  LRESULT r = -1;
  EXPECT_FALSE(sendMessageTimeout(dies, WM_USER + 1, 0, 0, 30000, &r));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(join(child), 0);
}

TEST_F(WinmsgTest, UnresponsivePeerCannotHangTheCaller) {
  HWND me = makeWindow("Patient", "patient");
  ASSERT_NE(me, 0u);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = spawn([&] {
    Handler h = [](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
      if (m == WM_USER + 1) return l + 1000;
      return std::nullopt;
    };
    if (makeWindow("Stuck", "stuck", h) == 0) return 1;
    char c;
    if (::read(go[0], &c, 1) != 1) return 2;  // not reading messages until told
    return runMessageLoop();
  });
  HWND stuck = waitForWindow("stuck");
  ASSERT_NE(stuck, 0u);

  LRESULT r = -1;
  EXPECT_FALSE(sendMessageTimeout(stuck, WM_USER + 1, 0, 0, 200, &r));
  EXPECT_EQ(r, 0);

  // A block far larger than the socket buffers cannot be written to a reader that does not
  // read: the post gives up after the write time limit and the caller keeps its block.
  internal::setWriteTimeLimit(300ms);
  constexpr std::size_t kBig = std::size_t{16} << 20;
  HGLOBAL big = globalAlloc(GMEM_MOVEABLE, kBig);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(postMessage(stuck, WM_DDE_POKE, me, packDDElParam(WM_DDE_POKE, big, 1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(globalSize(big), kBig);
  globalFree(big);
  internal::setWriteTimeLimit(internal::kDefaultWriteTimeLimit);

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  // The late answer to the abandoned send is not taken for this one.
  EXPECT_TRUE(sendMessageTimeout(stuck, WM_USER + 1, 0, 7, 30000, &r));
  EXPECT_EQ(r, 1007);
  ASSERT_TRUE(postMessage(stuck, WM_CLOSE, 0, 0));
  EXPECT_EQ(join(child), 0);
  ::close(go[0]);
  ::close(go[1]);
}

TEST_F(WinmsgTest, BurstsInBothDirectionsDoNotDeadlock) {
  constexpr WPARAM kBurst = 50000;
  HWND me = makeWindow("BurstParent", "burst-parent");
  ASSERT_NE(me, 0u);
  pid_t child = spawn([] {
    HWND mine = makeWindow("BurstChild", "burst-child");
    HWND parent = waitForWindow("burst-parent");
    if (mine == 0 || parent == 0) return 1;
    for (WPARAM i = 0; i < kBurst; ++i) {
      if (!postMessage(parent, WM_USER + 5, i, 0)) return 2;
    }
    MSG m;
    for (WPARAM i = 0; i < kBurst; ++i) {
      if (getMessage(m, mine, WM_USER + 5, WM_USER + 5) != 1 || m.wParam != i) return 3;
    }
    return 0;
  });
  HWND other = waitForWindow("burst-child");
  ASSERT_NE(other, 0u);
  for (WPARAM i = 0; i < kBurst; ++i) ASSERT_TRUE(postMessage(other, WM_USER + 5, i, 0)) << i;
  MSG m;
  for (WPARAM i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(takeMessage(m, me, WM_USER + 5, WM_USER + 5));
    ASSERT_EQ(m.wParam, i);
  }
  EXPECT_EQ(join(child), 0);
}

TEST_F(WinmsgTest, TenThousandRoundTrips) {
  HWND me = makeWindow("Caller", "caller");
  ASSERT_NE(me, 0u);
  pid_t child = spawn([] {
    Handler echo = [](HWND, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
      if (m != WM_USER + 1) return std::nullopt;
      postMessage(static_cast<HWND>(w), WM_USER + 2, 0, l);
      return 0;
    };
    if (makeWindow("Echo", "echo", echo) == 0) return 1;
    return runMessageLoop();
  });
  HWND echo = waitForWindow("echo");
  ASSERT_NE(echo, 0u);
  MSG m;
  for (LPARAM i = 0; i < 10000; ++i) {
    ASSERT_TRUE(postMessage(echo, WM_USER + 1, me, i));
    ASSERT_TRUE(takeMessage(m, me, WM_USER + 2, WM_USER + 2));
    ASSERT_EQ(m.lParam, i);
  }
  ASSERT_TRUE(postMessage(echo, WM_CLOSE, 0, 0));
  EXPECT_EQ(join(child), 0);
}

// ---- sent messages with data blocks ---------------------------------------------------------

TEST_F(WinmsgTest, DataBlocksTravelWithSentMessagesBothWaysAndNested) {
  constexpr UINT kEcho = WM_USER + 40;      // answers the block reversed
  constexpr UINT kAskBack = WM_USER + 41;   // asks the sender's window before answering
  pid_t child = spawn([&] {
    HWND self = makeWindow("DataPeer", "data-peer", [](HWND, UINT m, WPARAM w, LPARAM l)
                                                        -> std::optional<LRESULT> {
      if (m != kEcho && m != kAskBack) return std::nullopt;
      const std::vector<std::uint8_t>* in = sentMessageData();
      if (in == nullptr || l != 0) return -1;
      std::vector<std::uint8_t> out(in->rbegin(), in->rend());
      if (m == kAskBack) {
        // Re-entrant: the caller is still waiting for this message and serves ours.
        std::vector<std::uint8_t> extra;
        LRESULT r = 0;
        if (!sendMessageData(static_cast<HWND>(w), kEcho, 0, {7, 8, 9}, 5000, &r, &extra)) {
          return -2;
        }
        out.insert(out.end(), extra.begin(), extra.end());
      }
      replyMessageData(std::move(out));
      return static_cast<LRESULT>(in->size());
    });
    return self != 0 ? runMessageLoop() : 99;
  });
  HWND peer = waitForWindow("data-peer");
  ASSERT_NE(peer, 0u);
  HWND own = makeWindow("DataHere", "data-here", [](HWND, UINT m, WPARAM, LPARAM)
                                                     -> std::optional<LRESULT> {
    if (m != kEcho) return std::nullopt;
    const std::vector<std::uint8_t>* in = sentMessageData();
    if (in == nullptr) return -1;
    replyMessageData(std::vector<std::uint8_t>(in->rbegin(), in->rend()));
    return 1;
  });
  ASSERT_NE(own, 0u);

  struct Case {
    const char* what;
    UINT message;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> expected;
  };
  std::vector<std::uint8_t> big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Larger than a connection's shared memory: it is gathered as it comes.
  std::vector<std::uint8_t> huge(3 * internal::kDefaultRingBytes + 12345);
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const std::vector<Case> cases = {
      {"empty block", kEcho, {}, {}},
      {"small block", kEcho, {1, 2, 3}, {3, 2, 1}},
      {"large block", kEcho, big, std::vector<std::uint8_t>(big.rbegin(), big.rend())},
      {"block larger than the shared memory", kEcho, huge,
       std::vector<std::uint8_t>(huge.rbegin(), huge.rend())},
      {"nested call back into the sender", kAskBack, {1, 2}, {2, 1, 9, 8, 7}},
  };
  for (const Case& c : cases) {
    LRESULT result = -100;
    std::vector<std::uint8_t> reply{42};
    ASSERT_TRUE(sendMessageData(peer, c.message, own, c.data, 10000, &result, &reply)) << c.what;
    EXPECT_EQ(result, static_cast<LRESULT>(c.data.size())) << c.what;
    EXPECT_EQ(reply, c.expected) << c.what;
  }
  // The calling thread's own window gets the block directly; plain messages carry none.
  LRESULT result = 0;
  std::vector<std::uint8_t> reply;
  ASSERT_TRUE(sendMessageData(own, kEcho, 0, {5, 6}, 1000, &result, &reply));
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{6, 5}));
  EXPECT_EQ(sendMessage(peer, kEcho, 0, 0), -1);
  EXPECT_EQ(sentMessageData(), nullptr);

  postMessage(peer, WM_CLOSE, 0, 0);
  EXPECT_EQ(join(child), 0);
  EXPECT_FALSE(sendMessageData(peer, kEcho, 0, {1}, 1000, &result, &reply));
}

// ---- connections through shared memory --------------------------------------------------

// The layer's settings from the environment: a value out of range or not a plain number keeps
// the default and is reported, naming the variable and the value.
TEST(WinmsgSettings, BadValuesKeepTheDefaultAndSaySo) {
  struct Case {
    const char* value;  // nullptr: unset
    long expected;
    bool reported;
  };
  const Case cases[] = {
      {nullptr, 30, false}, {"", 30, false},      {"0", 0, false},      {"1000000", 1000000, false},
      {"75", 75, false},    {"abc", 30, true},    {"-1", 30, true},     {"1000001", 30, true},
      {"12x", 30, true},    {" 5", 30, true},     {"+5", 30, true},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("QOR_TEST_SETTING");
    } else {
      ::setenv("QOR_TEST_SETTING", c.value, 1);
    }
    ::testing::internal::CaptureStderr();
    const long got = internal::countSetting("QOR_TEST_SETTING", 30, 0, 1000000);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string what = c.value == nullptr ? "(unset)" : c.value;
    EXPECT_EQ(got, c.expected) << what;
    EXPECT_EQ(!said.empty(), c.reported) << what << ": " << said;
    if (c.reported) {
      EXPECT_NE(said.find(std::string("QOR_TEST_SETTING=") + c.value), std::string::npos) << said;
    }
  }
  ::unsetenv("QOR_TEST_SETTING");
}

// A window destroyed by its thread refuses posts at once, even while that thread keeps
// reading (when a writer takes the window's existence from the reader instead of asking the
// system each time).
TEST_F(WinmsgTest, DestroyedWindowRefusesPostsAtOnceWhileItsQueueReads) {
  HWND me = makeWindow("Watcher", "watcher");
  ASSERT_NE(me, 0u);
  pid_t child = spawn([] {
    // Destroying this window must not end the child's loop (the keeper's does).
    Handler staysQuiet = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m == WM_DESTROY) return 0;
      return std::nullopt;
    };
    HWND doomed = makeWindow("Doomed", "doomed", staysQuiet);
    Handler keeper = [doomed](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
      if (m != WM_USER + 1) return std::nullopt;
      destroyWindow(doomed);
      postMessage(static_cast<HWND>(w), WM_USER + 2, 0, 0);
      return 0;
    };
    if (doomed == 0 || makeWindow("Keeper", "keeper", keeper) == 0) return 1;
    // Reads without ever sleeping, so that it is reading whenever the parent writes; ends on
    // WM_CLOSE of the keeper (destroying it posts the quit).
    MSG m;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!peekMessage(m, 0, 0, 0, PM_REMOVE)) continue;
      if (m.message == WM_QUIT) return 0;
      dispatchMessage(m);
    }
    return 2;
  });
  HWND doomed = waitForWindow("doomed");
  HWND keeper = waitForWindow("keeper");
  ASSERT_TRUE(doomed != 0 && keeper != 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(postMessage(doomed, WM_USER + 7, 0, 0));
  ASSERT_TRUE(postMessage(keeper, WM_USER + 1, me, 0));
  MSG m;
  ASSERT_TRUE(takeMessage(m, me, WM_USER + 2, WM_USER + 2));
  EXPECT_FALSE(postMessage(doomed, WM_USER + 7, 0, 0));
  EXPECT_FALSE(sendMessageTimeout(doomed, WM_USER + 7, 0, 0, 1000, nullptr));
  EXPECT_TRUE(postMessage(keeper, WM_USER + 7, 0, 0));
  ASSERT_TRUE(postMessage(keeper, WM_CLOSE, 0, 0));
  EXPECT_EQ(join(child), 0);
}

// The bytes of a ring come back whole, also when they wrap round the end of its memory, and
// a reader takes only memory that is sealed against shrinking and has a ring's size.
TEST_F(WinmsgTest, SharedRingCarriesBytesAcrossItsEndAndRefusesUnsoundMemory) {
  constexpr std::size_t kCapacity = std::size_t{64} << 10;
  auto writer = internal::SharedRing::create(kCapacity);
  ASSERT_TRUE(writer);
  auto reader = internal::SharedRing::attach(::dup(writer->memFd()), ::dup(writer->dataEvent()),
                                             ::dup(writer->spaceEvent()));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->capacity(), kCapacity);

  std::vector<std::uint8_t> chunk(kCapacity * 3 / 4);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i + round);
    ASSERT_EQ(writer->write(chunk.data(), chunk.size()), chunk.size()) << round;
    EXPECT_EQ(writer->write(chunk.data(), chunk.size()), kCapacity - chunk.size()) << "only what fits";
    EXPECT_EQ(writer->room(), 0u);
    ASSERT_TRUE(reader->hasNews());
    ASSERT_EQ(reader->available(), std::optional<std::size_t>(kCapacity));
    EXPECT_EQ(std::memcmp(reader->readPointer(), chunk.data(), chunk.size()), 0) << round;
    reader->consume(kCapacity);
    EXPECT_FALSE(reader->hasNews());
  }

  struct Case {
    const char* what;
    std::size_t size;
    bool seal;
  };
  const Case bad[] = {
      {"not sealed", 4096 + kCapacity, false},
      {"not a power of two", 4096 + kCapacity + 4096, true},
      {"too small", 4096 + 4096, true},
      {"only a header", 4096, true},
  };
  for (const Case& c : bad) {
    int fd = ::memfd_create("test-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    if (c.seal) {
      ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    }
    EXPECT_FALSE(internal::SharedRing::attach(fd, ::dup(writer->dataEvent()),
                                              ::dup(writer->spaceEvent())))
        << c.what;
  }
  int file = ::open(root_.c_str(), O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(4096 + kCapacity)), 0);
  EXPECT_FALSE(internal::SharedRing::attach(file, ::dup(writer->dataEvent()),
                                            ::dup(writer->spaceEvent())))
      << "a plain file";
}

// Writers that talk to a queue directly: one without shared memory is served on its socket;
// one whose descriptors are missing or whose ring breaks the frame format is dropped, and
// the queue goes on serving the others.
TEST_F(WinmsgTest, RawWritersOnSocketsAndBrokenRings) {
  HWND me = makeWindow("RawTarget", "raw-target");
  ASSERT_NE(me, 0u);
  const std::string path = internal::queueSocketPath(
      runtimeDir(), internal::QueueAddr{static_cast<std::uint32_t>(::getpid()), getCurrentThreadId()});
  auto connectRaw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  auto postFrame = [&](UINT message, WPARAM wParam) {
    internal::Frame f;
    f.kind = internal::FrameKind::kPost;
    f.hwnd = me;
    f.message = message;
    f.wParam = wParam;
    f.from = internal::QueueAddr{static_cast<std::uint32_t>(::getpid()), 1};
    return internal::encodeFrame(f);
  };
  // Serves the queue until `fd` is closed by it (true) or 10 s pass.
  auto droppedByQueue = [&](int fd) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    MSG m;
    while (std::chrono::steady_clock::now() < deadline) {
      while (peekMessage(m, 0, 0, 0, PM_REMOVE)) {
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return true;
      }
    }
    return false;
  };
  // Sends a kRing frame with `fds` attached (none when empty).
  auto offer = [&](int sock, const std::vector<int>& fds) {
    internal::Frame f;
    f.kind = internal::FrameKind::kRing;
    std::vector<std::uint8_t> head = internal::encodeFrame(f);
    iovec iov{head.data(), head.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  };

  // Frames on the socket itself.
  int plain = connectRaw();
  auto bytes = postFrame(WM_USER + 1, 11);
  ASSERT_EQ(::send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  MSG m;
  ASSERT_TRUE(takeMessage(m, me, WM_USER + 1, WM_USER + 1));
  EXPECT_EQ(m.wParam, 11u);

  // A ring offered without its descriptors.
  int bare = connectRaw();
  ASSERT_TRUE(offer(bare, {}));
  EXPECT_TRUE(droppedByQueue(bare));

  // A sound ring, then a frame length no frame can have.
  auto ring = internal::SharedRing::create(internal::kDefaultRingBytes);
  ASSERT_TRUE(ring);
  int ringSock = connectRaw();
  ASSERT_TRUE(offer(ringSock, {ring->memFd(), ring->dataEvent(), ring->spaceEvent()}));
  bytes = postFrame(WM_USER + 2, 22);
  ASSERT_EQ(ring->write(bytes.data(), bytes.size()), bytes.size());
  ASSERT_TRUE(takeMessage(m, me, WM_USER + 2, WM_USER + 2));
  EXPECT_EQ(m.wParam, 22u);
  const std::uint8_t broken[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(ring->write(broken, sizeof broken), sizeof broken);
  EXPECT_TRUE(droppedByQueue(ringSock));

  // The socket writer is still served, and so is another thread.
  bytes = postFrame(WM_USER + 3, 33);
  ASSERT_EQ(::send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(takeMessage(m, me, WM_USER + 3, WM_USER + 3));
  EXPECT_EQ(m.wParam, 33u);
  std::thread other([&] { postMessage(me, WM_USER + 4, 44, 0); });
  other.join();
  ASSERT_TRUE(takeMessage(m, me, WM_USER + 4, WM_USER + 4));
  EXPECT_EQ(m.wParam, 44u);
  ::close(plain);
  ::close(bare);
  ::close(ringSock);
}

}  // namespace
}  // namespace qor::winmsg
