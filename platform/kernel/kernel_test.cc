// Mutexes, events, waits and threads, across threads and processes. The other processes are
// forked children that open the objects by name; they talk to the test over pipes, so that
// what is tested never carries the test's own signalling.
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qor::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One runtime directory for the whole program (the runtime directory is resolved once per
// process); every test uses names of its own.
class RuntimeDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qkern-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("QOR_RUNTIME_DIR", (root + "/rt").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static inline std::string root;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RuntimeDirEnvironment);

std::string objectDir() { return RuntimeDirEnvironment::root + "/rt/k"; }

// Files of live objects in the object directory (the directory's own lock file left out).
std::set<std::string> objectFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(objectDir(), ec)) {
    std::string n = e.path().filename().string();
    if (n != ".lock") out.insert(n);
  }
  return out;
}

// A one-byte message line between the test and one child, each way.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe(fds_), 0);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void say(char c) { EXPECT_EQ(::write(fds_[1], &c, 1), 1); }
  // The next byte, or 0 when none comes within the limit.
  char hear(std::chrono::milliseconds limit = 10s) {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? c : 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

class KernelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A name of this test's own.
  std::string name(const std::string& suffix) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
           std::to_string(::getpid()) + "." + suffix;
  }

  // Runs `body` in a forked child; its result becomes the child's exit status.
  pid_t spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
      ::_exit(body());
    }
    children_.push_back(pid);
    return pid;
  }

  // The child's exit status (128 + signal when killed; -1 when it did not end in time).
  int join(pid_t pid, std::chrono::seconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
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

  int kill9(pid_t pid) {
    ::kill(pid, SIGKILL);
    return join(pid);
  }

  std::vector<pid_t> children_;
};

// Wait results travel back as exit statuses: a code that is no wait result marks a failure
// of the child's own setup.
constexpr int kChildSetupFailed = 200;

int waitResultCode(DWORD r) {
  if (r == WAIT_TIMEOUT) return 100;
  if (r == WAIT_FAILED) return 101;
  return static_cast<int>(r);  // WAIT_OBJECT_0 + i (0..63) or WAIT_ABANDONED_0 + i (128..191)
}

// ---- mutexes ------------------------------------------------------------------------------

TEST_F(KernelTest, SecondCreatorOfANamedMutexIsToldItExistsAndDoesNotGetOwnership) {
  const std::string mutexName = name("m");
  Pipe up, down;
  pid_t child = spawn([&] {
    HANDLE m = createMutex(true, mutexName);
    if (m == 0 || getLastError() != ERROR_SUCCESS) return kChildSetupFailed;
    up.say('o');
    if (down.hear() != 'r') return kChildSetupFailed;
    return releaseMutex(m) ? 0 : 1;
  });
  ASSERT_EQ(up.hear(), 'o');

  HANDLE m = createMutex(true, mutexName);
  ASSERT_NE(m, 0u) << lastErrorMessage();
  EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(releaseMutex(m));
  EXPECT_EQ(getLastError(), ERROR_NOT_OWNER);

  HANDLE opened = openMutex(mutexName);
  ASSERT_NE(opened, 0u);
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);

  // Mutexes and events share one namespace.
  EXPECT_EQ(createEvent(true, false, mutexName), 0u);
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
  EXPECT_NE(lastErrorMessage().find("mutex"), std::string::npos) << lastErrorMessage();
  EXPECT_EQ(openEvent(mutexName), 0u);
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);

  down.say('r');
  EXPECT_EQ(waitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(join(child), 0);
  // Ownership belongs to the thread, whichever handle took it.
  EXPECT_TRUE(releaseMutex(m));
  EXPECT_TRUE(closeHandle(m));
  EXPECT_TRUE(closeHandle(opened));
}

// The binding pattern: create asking for ownership, wait when it already existed, release,
// close. Several processes at once, each many times, so that the object is made, shared,
// removed and made again while others arrive: never two inside at once.
TEST_F(KernelTest, CreateOwnedOrWaitExcludesAcrossProcesses) {
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> entries;
    std::atomic<int> overlaps;
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  const std::string mutexName = name("bind");
  constexpr int kProcesses = 4;
  constexpr int kRounds = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(spawn([&] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE m = createMutex(true, mutexName);
        if (m == 0) return kChildSetupFailed;
        if (getLastError() == ERROR_ALREADY_EXISTS &&
            waitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) {
          return 1;
        }
        if (shared->inside.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
        shared->entries.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        shared->inside.fetch_sub(1);
        if (!releaseMutex(m) || !closeHandle(m)) return 2;
      }
      return 0;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(join(pid, 120s), 0);
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_EQ(shared->entries.load(), kProcesses * kRounds);
  EXPECT_TRUE(objectFiles().empty());
  ::munmap(mem, sizeof(Shared));
}

TEST_F(KernelTest, MutexCountsRecursionAndOnlyItsOwnerReleasesIt) {
  HANDLE m = createMutex(true, name("m"));
  ASSERT_NE(m, 0u);
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);  // three levels now

  std::atomic<int> step{0};
  DWORD otherResult = 0;
  DWORD otherRelease = 0;
  std::thread other([&] {
    otherRelease = releaseMutex(m) ? ERROR_SUCCESS : getLastError();
    step = 1;
    otherResult = waitForSingleObject(m, 10000);
    step = 2;
    releaseMutex(m);
  });
  while (step.load() < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(otherRelease, ERROR_NOT_OWNER);

  EXPECT_TRUE(releaseMutex(m));
  EXPECT_TRUE(releaseMutex(m));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(step.load(), 1) << "taken while the owner still held one level";
  EXPECT_TRUE(releaseMutex(m));
  other.join();
  EXPECT_EQ(otherResult, WAIT_OBJECT_0);
  EXPECT_FALSE(releaseMutex(m));
  EXPECT_EQ(getLastError(), ERROR_NOT_OWNER);
  closeHandle(m);
}

// The owner is killed while (a) the test already waits, on the mutex alone or among events,
// or (b) before anyone waits; the next wait takes the mutex and reports it abandoned.
TEST_F(KernelTest, MutexOfAKilledOwnerIsAbandonedToTheNextWaiter) {
  struct Case {
    const char* label;
    bool waitingAtKill;
    bool amongEvents;
  };
  const Case cases[] = {
      {"waiting, single", true, false},
      {"waiting, third of three", true, true},
      {"not yet waiting", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string mutexName = name(std::string("m.") + c.label);
    Pipe up;
    pid_t child = spawn([&] {
      HANDLE m = createMutex(true, mutexName);
      if (m == 0) return kChildSetupFailed;
      up.say('o');
      for (;;) ::pause();
    });
    ASSERT_EQ(up.hear(), 'o');
    HANDLE m = openMutex(mutexName);
    ASSERT_NE(m, 0u) << lastErrorMessage();
    HANDLE e1 = createEvent(true, false);
    HANDLE e2 = createEvent(true, false);
    HANDLE handles[] = {e1, e2, m};

    auto waitNow = [&] {
      return c.amongEvents ? waitForMultipleObjects(3, handles, false, 10000)
                           : waitForSingleObject(m, 10000);
    };
    DWORD expected = c.amongEvents ? WAIT_ABANDONED_0 + 2 : WAIT_ABANDONED_0;
    if (c.waitingAtKill) {
      DWORD result = 0;
      std::thread waiter([&] {
        result = waitNow();
        if (result == expected) releaseMutex(m);
      });
      std::this_thread::sleep_for(100ms);
      Clock::time_point killedAt = Clock::now();
      EXPECT_EQ(kill9(child), 128 + SIGKILL);
      waiter.join();
      EXPECT_EQ(result, expected);
      EXPECT_LT(Clock::now() - killedAt, 5s);
    } else {
      EXPECT_EQ(kill9(child), 128 + SIGKILL);
      EXPECT_EQ(waitNow(), expected);
      // The new owner holds it like any other: recursion and release.
      EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(releaseMutex(m));
      EXPECT_TRUE(releaseMutex(m));
    }
    // Once released it is an ordinary mutex again.
    EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(releaseMutex(m));
    closeHandle(e1);
    closeHandle(e2);
    closeHandle(m);
  }
}

TEST_F(KernelTest, MutexIsAbandonedWhenItsOwningThreadEnds) {
  HANDLE m = createMutex(false, name("m"));
  ASSERT_NE(m, 0u);
  DWORD tid = 0;
  HANDLE t = createThread(
      [m] {
        return waitForSingleObject(m, 0) == WAIT_OBJECT_0 ? DWORD{7} : DWORD{1};
      },
      &tid);
  ASSERT_NE(t, 0u);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, getCurrentThreadId());
  EXPECT_EQ(waitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(getExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  // The thread's handle is signalled only after its mutexes were abandoned.
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(releaseMutex(m));

  // The same for a thread not started through createThread.
  std::thread plain([m] { waitForSingleObject(m, 0); });
  plain.join();
  EXPECT_EQ(waitForSingleObject(m, 1000), WAIT_ABANDONED_0);
  EXPECT_TRUE(releaseMutex(m));
  closeHandle(t);
  closeHandle(m);
}

// ---- lifetime of named objects --------------------------------------------------------------

TEST_F(KernelTest, ObjectsOfAKilledLastHolderLeaveNoStaleName) {
  const std::string mutexName = name("m");
  const std::string eventName = name("e");
  Pipe up;
  pid_t child = spawn([&] {
    HANDLE m = createMutex(true, mutexName);
    HANDLE e = createEvent(true, true, eventName);
    if (m == 0 || e == 0) return kChildSetupFailed;
    up.say('o');
    for (;;) ::pause();
  });
  ASSERT_EQ(up.hear(), 'o');
  EXPECT_EQ(objectFiles().size(), 2u);
  EXPECT_EQ(kill9(child), 128 + SIGKILL);

  // Nobody holds them any more: opening finds nothing, creating makes new objects with the
  // state asked for (the event not signalled, the mutex owned and not abandoned).
  EXPECT_EQ(openMutex(mutexName), 0u);
  EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE e = createEvent(true, false, eventName);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);
  EXPECT_EQ(waitForSingleObject(e, 0), WAIT_TIMEOUT);
  HANDLE m = createMutex(true, mutexName);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(releaseMutex(m));
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(releaseMutex(m));

  // Closing the last handle removes the object at once.
  EXPECT_TRUE(closeHandle(m));
  EXPECT_TRUE(closeHandle(e));
  EXPECT_TRUE(objectFiles().empty());
  EXPECT_EQ(openEvent(eventName), 0u);
  EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(KernelTest, ObjectLivesWhileAnyProcessHoldsItAndOnlyThen) {
  const std::string eventName = name("e");
  HANDLE mine = createEvent(true, false, eventName);
  ASSERT_NE(mine, 0u);
  Pipe up, down;
  pid_t child = spawn([&] {
    HANDLE e = createEvent(true, false, eventName);
    if (e == 0 || getLastError() != ERROR_ALREADY_EXISTS) return kChildSetupFailed;
    up.say('o');
    if (down.hear() != 'c') return kChildSetupFailed;
    // The test has closed its handle: the object lives on through this one.
    HANDLE again = createEvent(true, false, eventName);
    if (again == 0 || getLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (waitForSingleObject(again, 0) != WAIT_OBJECT_0) return 2;  // set by the test
    return 0;
  });
  ASSERT_EQ(up.hear(), 'o');
  EXPECT_TRUE(setEvent(mine));
  EXPECT_TRUE(closeHandle(mine));
  down.say('c');
  EXPECT_EQ(join(child), 0);
  HANDLE fresh = createEvent(true, false, eventName);
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);
  closeHandle(fresh);
}

// A forked child starts with no handles; its parent's objects, and the parent's ownership,
// are untouched by the child and by its end.
TEST_F(KernelTest, ForkedChildInheritsNoHandles) {
  const std::string mutexName = name("m");
  HANDLE m = createMutex(true, mutexName);
  ASSERT_NE(m, 0u);
  pid_t child = spawn([&] {
    if (closeHandle(m) || getLastError() != ERROR_INVALID_HANDLE) return 1;
    HANDLE h = openMutex(mutexName);
    if (h == 0) return 2;
    if (waitForSingleObject(h, 0) != WAIT_TIMEOUT) return 3;  // the parent's thread owns it
    closeHandle(h);
    return 0;
  });
  EXPECT_EQ(join(child), 0);
  EXPECT_EQ(objectFiles().size(), 1u);
  EXPECT_TRUE(releaseMutex(m));
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(releaseMutex(m));
  closeHandle(m);
}

// ---- events -----------------------------------------------------------------------------

// A pulse wakes the threads waiting at that moment in two other processes (one of them
// waiting on several handles) and in this one, and leaves the event reset: a wait that
// begins afterwards is not let through.
TEST_F(KernelTest, PulseWakesEveryCurrentWaiterInEveryProcessAndLeavesTheEventReset) {
  const std::string eventName = name("pulse");
  const std::string otherName = name("other");
  HANDLE e = createEvent(true, false, eventName);
  HANDLE other = createEvent(true, false, otherName);
  ASSERT_NE(e, 0u);
  ASSERT_NE(other, 0u);

  Pipe upSingle, upMulti;
  pid_t single = spawn([&] {
    HANDLE h = openEvent(eventName);
    if (h == 0) return kChildSetupFailed;
    upSingle.say('w');
    return waitResultCode(waitForSingleObject(h, 10000));
  });
  pid_t multi = spawn([&] {
    HANDLE o = openEvent(otherName);
    HANDLE h = openEvent(eventName);
    HANDLE mine = createEvent(true, false);
    if (o == 0 || h == 0 || mine == 0) return kChildSetupFailed;
    HANDLE handles[] = {o, mine, h};
    upMulti.say('w');
    return waitResultCode(waitForMultipleObjects(3, handles, false, 10000));
  });
  ASSERT_EQ(upSingle.hear(), 'w');
  ASSERT_EQ(upMulti.hear(), 'w');
  DWORD localResult = 0;
  std::thread local([&] { localResult = waitForSingleObject(e, 10000); });
  std::this_thread::sleep_for(300ms);  // every waiter is asleep by now

  ASSERT_TRUE(pulseEvent(e));
  EXPECT_EQ(join(single), 0);
  EXPECT_EQ(join(multi), 2);
  local.join();
  EXPECT_EQ(localResult, WAIT_OBJECT_0);

  EXPECT_EQ(waitForSingleObject(e, 100), WAIT_TIMEOUT);
  pid_t late = spawn([&] {
    HANDLE h = openEvent(eventName);
    return h == 0 ? kChildSetupFailed : waitResultCode(waitForSingleObject(h, 0));
  });
  EXPECT_EQ(join(late), 100);
  // A pulse with nobody waiting changes nothing either.
  EXPECT_TRUE(pulseEvent(e));
  EXPECT_EQ(waitForSingleObject(e, 0), WAIT_TIMEOUT);
  closeHandle(e);
  closeHandle(other);
}

TEST_F(KernelTest, SetAndResetByResetMode) {
  struct Case {
    bool manualReset;
    DWORD secondWaiter;  // after one setEvent, a second wait
  };
  const Case cases[] = {{true, WAIT_OBJECT_0}, {false, WAIT_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
    const std::string eventName = name(c.manualReset ? "manual" : "auto");
    HANDLE e = createEvent(c.manualReset, false, eventName);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(waitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(setEvent(e));

    // The first waiter, in another process.
    pid_t child = spawn([&] {
      HANDLE h = openEvent(eventName);
      return h == 0 ? kChildSetupFailed : waitResultCode(waitForSingleObject(h, 0));
    });
    EXPECT_EQ(join(child), 0);
    EXPECT_EQ(waitForSingleObject(e, 0), c.secondWaiter);

    EXPECT_TRUE(setEvent(e));
    EXPECT_TRUE(resetEvent(e));
    EXPECT_EQ(waitForSingleObject(e, 0), WAIT_TIMEOUT);

    // A waiter asleep when the event is set from another process wakes.
    DWORD result = 0;
    std::thread waiter([&] { result = waitForSingleObject(e, 10000); });
    std::this_thread::sleep_for(50ms);
    pid_t setter = spawn([&] {
      HANDLE h = openEvent(eventName);
      return h != 0 && setEvent(h) ? 0 : kChildSetupFailed;
    });
    EXPECT_EQ(join(setter), 0);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    closeHandle(e);
  }
}

// Two processes hand a turn back and forth through two auto-reset events many times: a
// wake-up lost between a waiter's look and its sleep would stop the game.
TEST_F(KernelTest, AutoResetEventsPlayPingPongAcrossProcesses) {
  const std::string pingName = name("ping");
  const std::string pongName = name("pong");
  HANDLE ping = createEvent(false, false, pingName);
  HANDLE pong = createEvent(false, false, pongName);
  ASSERT_NE(ping, 0u);
  ASSERT_NE(pong, 0u);
  constexpr int kTurns = 500;
  pid_t child = spawn([&] {
    HANDLE in = openEvent(pingName);
    HANDLE out = openEvent(pongName);
    if (in == 0 || out == 0) return kChildSetupFailed;
    for (int i = 0; i < kTurns; ++i) {
      if (waitForSingleObject(in, 10000) != WAIT_OBJECT_0) return 1;
      setEvent(out);
    }
    return 0;
  });
  int turns = 0;
  for (; turns < kTurns; ++turns) {
    setEvent(ping);
    if (waitForSingleObject(pong, 10000) != WAIT_OBJECT_0) break;
  }
  EXPECT_EQ(turns, kTurns);
  EXPECT_EQ(join(child), 0);
  closeHandle(ping);
  closeHandle(pong);
}

TEST_F(KernelTest, PulseOfAnAutoResetEventLetsOneWaiterThrough) {
  HANDLE e = createEvent(false, false, name("e"));
  ASSERT_NE(e, 0u);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (waitForSingleObject(e, 1500) == WAIT_OBJECT_0) ++passed;
    });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pulseEvent(e));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(waitForSingleObject(e, 0), WAIT_TIMEOUT);
  closeHandle(e);
}

// A thread that loops on a wait for any of several manual-reset events (takes one, hands it
// on, waits again on the same handles) misses no pulse: neither those that come in a row while
// it waits, nor one that comes between two of its waits. Another set of handles, or a wait on
// one of them alone, is a new wait that a past pulse does not let through.
TEST_F(KernelTest, AThreadLoopingOnSeveralEventsMissesNoPulse) {
  HANDLE events[3];
  for (int i = 0; i < 3; ++i) {
    events[i] = createEvent(true, false, name("loop" + std::to_string(i)));
    ASSERT_NE(events[i], 0u);
  }
  struct Case {
    const char* what;
    std::vector<int> inARow;  // pulsed one right after the other while the thread waits
    int between;              // pulsed after its first wait returned, before the next; -1 none
  };
  const Case cases[] = {
      {"three in a row, highest first", {2, 1, 0}, -1},
      {"two in a row, lowest first", {0, 2}, -1},
      {"one, then one between two waits", {1}, 0},
      {"one, then the same one between two waits", {2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t expected = c.inARow.size() + (c.between >= 0 ? 1 : 0);
    Pipe asleep, out, again;
    std::vector<DWORD> got;
    DWORD last = 0;
    std::thread waiter([&] {
      asleep.say('w');
      got.push_back(waitForMultipleObjects(3, events, false, 10000));
      if (c.between >= 0) {
        out.say('o');
        again.hear();
      }
      while (got.size() < expected) got.push_back(waitForMultipleObjects(3, events, false, 10000));
      last = waitForMultipleObjects(3, events, false, 200);
    });
    ASSERT_EQ(asleep.hear(), 'w');
    std::this_thread::sleep_for(200ms);  // asleep in its wait by now
    for (int i : c.inARow) ASSERT_TRUE(pulseEvent(events[i]));
    if (c.between >= 0) {
      EXPECT_EQ(out.hear(), 'o');
      ASSERT_TRUE(pulseEvent(events[c.between]));
      again.say('a');
    }
    waiter.join();
    std::vector<DWORD> want;
    for (int i : c.inARow) want.push_back(WAIT_OBJECT_0 + static_cast<DWORD>(i));
    std::sort(want.begin(), want.end());
    std::vector<DWORD> first(got.begin(), got.begin() + static_cast<long>(c.inARow.size()));
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, want) << "each pulse of the row, one wait each";
    if (c.between >= 0) {
      EXPECT_EQ(got.back(), WAIT_OBJECT_0 + static_cast<DWORD>(c.between));
    }
    EXPECT_EQ(last, WAIT_TIMEOUT) << "no pulse is seen twice";
  }

  // The same thread, a pulse after its wait: a wait on other handles, or on the event alone,
  // does not see it; the wait on the same handles does.
  std::thread other([&] {
    EXPECT_EQ(waitForMultipleObjects(3, events, false, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(pulseEvent(events[1]));
    const HANDLE reordered[] = {events[1], events[0], events[2]};
    EXPECT_EQ(waitForMultipleObjects(3, reordered, false, 0), WAIT_TIMEOUT);
    EXPECT_EQ(waitForSingleObject(events[1], 0), WAIT_TIMEOUT);
  });
  other.join();
  std::thread same([&] {
    EXPECT_EQ(waitForMultipleObjects(3, events, false, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(pulseEvent(events[1]));
    EXPECT_EQ(waitForMultipleObjects(3, events, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(waitForMultipleObjects(3, events, false, 0), WAIT_TIMEOUT);
  });
  same.join();
  for (HANDLE e : events) closeHandle(e);
}

// ---- waits ------------------------------------------------------------------------------

TEST_F(KernelTest, WaitsEndAtTheirTimeLimit) {
  const std::string mutexName = name("m");
  HANDLE e = createEvent(true, false);
  HANDLE m = createMutex(false, mutexName);
  ASSERT_NE(e, 0u);
  ASSERT_NE(m, 0u);
  Pipe up;
  pid_t owner = spawn([&] {
    HANDLE h = openMutex(mutexName);
    if (h == 0 || waitForSingleObject(h, 0) != WAIT_OBJECT_0) return kChildSetupFailed;
    up.say('o');
    for (;;) ::pause();
  });
  ASSERT_EQ(up.hear(), 'o');
  HANDLE both[] = {e, m};
  struct Case {
    const char* label;
    std::function<DWORD(DWORD)> wait;
  };
  const Case cases[] = {
      {"event", [&](DWORD ms) { return waitForSingleObject(e, ms); }},
      {"mutex owned elsewhere", [&](DWORD ms) { return waitForSingleObject(m, ms); }},
      {"any of two", [&](DWORD ms) { return waitForMultipleObjects(2, both, false, ms); }},
      {"all of two", [&](DWORD ms) { return waitForMultipleObjects(2, both, true, ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto start = Clock::now();
    EXPECT_EQ(c.wait(0), WAIT_TIMEOUT);
    EXPECT_LT(Clock::now() - start, 50ms);
    start = Clock::now();
    EXPECT_EQ(c.wait(150), WAIT_TIMEOUT);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
  }
  kill9(owner);
  closeHandle(e);
  closeHandle(m);
}

TEST_F(KernelTest, SixtyFourHandlesAcrossProcesses) {
  std::vector<HANDLE> events;
  for (int i = 0; i < 64; ++i) {
    events.push_back(createEvent(true, false, name("e" + std::to_string(i))));
    ASSERT_NE(events.back(), 0u) << lastErrorMessage();
  }
  // Set by another process while this one waits: the last position.
  const std::string lastName = name("e63");
  Pipe down;
  pid_t setter = spawn([&] {
    if (down.hear() != 's') return kChildSetupFailed;
    HANDLE h = openEvent(lastName);
    return h != 0 && setEvent(h) ? 0 : kChildSetupFailed;
  });
  down.say('s');
  EXPECT_EQ(waitForMultipleObjects(64, events.data(), false, 10000), WAIT_OBJECT_0 + 63);
  EXPECT_EQ(join(setter), 0);
  // The lowest signalled position wins.
  EXPECT_TRUE(setEvent(events[5]));
  EXPECT_EQ(waitForMultipleObjects(64, events.data(), false, 0), WAIT_OBJECT_0 + 5);
  // All of them: only once every one is set.
  EXPECT_EQ(waitForMultipleObjects(64, events.data(), true, 0), WAIT_TIMEOUT);
  for (HANDLE h : events) setEvent(h);
  EXPECT_EQ(waitForMultipleObjects(64, events.data(), true, 0), WAIT_OBJECT_0);

  std::vector<HANDLE> tooMany = events;
  tooMany.push_back(events[0]);
  EXPECT_EQ(waitForMultipleObjects(65, tooMany.data(), false, 0), WAIT_FAILED);
  EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(waitForMultipleObjects(0, events.data(), false, 0), WAIT_FAILED);
  EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : events) closeHandle(h);
}

TEST_F(KernelTest, WaitForAllTakesEveryObjectAtOnce) {
  const std::string mutexName = name("m");
  HANDLE m = createMutex(false, mutexName);
  HANDLE autoEvent = createEvent(false, false, name("auto"));
  HANDLE manual = createEvent(true, true, name("manual"));
  ASSERT_NE(m, 0u);
  HANDLE all[] = {manual, m, autoEvent};

  // The mutex free but the auto-reset event not set: nothing is taken.
  EXPECT_EQ(waitForMultipleObjects(3, all, true, 0), WAIT_TIMEOUT);
  pid_t probe = spawn([&] {
    HANDLE h = openMutex(mutexName);
    if (h == 0) return kChildSetupFailed;
    int code = waitResultCode(waitForSingleObject(h, 0));
    releaseMutex(h);
    return code;
  });
  EXPECT_EQ(join(probe), 0) << "the mutex was kept by a wait that did not end";

  DWORD result = 0;
  std::thread waiter([&] { result = waitForMultipleObjects(3, all, true, 10000); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(setEvent(autoEvent));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // The waiter's thread took the mutex (and, having ended, abandoned it) and consumed the
  // auto-reset event; the manual-reset one stays set.
  EXPECT_EQ(waitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(waitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(waitForSingleObject(m, 0), WAIT_ABANDONED_0);
  releaseMutex(m);

  HANDLE twice[] = {m, m};
  EXPECT_EQ(waitForMultipleObjects(2, twice, true, 0), WAIT_FAILED);
  EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
  // Any-waits may name an object twice.
  EXPECT_EQ(waitForMultipleObjects(2, twice, false, 0), WAIT_OBJECT_0);
  releaseMutex(m);
  closeHandle(m);
  closeHandle(autoEvent);
  closeHandle(manual);
}

// ---- names --------------------------------------------------------------------------------

TEST_F(KernelTest, NamesStayInsideTheObjectDirectoryAndAreComparedByteForByte) {
  const std::string prefix = name("");
  const std::string names[] = {
      "..",
      ".",
      "../../escape",
      "/etc/passwd",
      "a/b",
      "a%2Fb",
      "..\\..\\escape",
      "%2e%2e",
      "Case",
      "case",
      "\xE5\x90\x8D\xE5\x89\x8D",          // UTF-8
      "\x95\x5C\x8E\xA6",                  // Shift-JIS, a trail byte that reads as '\'
      std::string(260, '/'),               // long: stored under a hashed file name
      std::string(259, '.') + "/",
  };
  std::vector<HANDLE> handles;
  for (const std::string& n : names) {
    SCOPED_TRACE(n.substr(0, 40));
    HANDLE h = createEvent(true, false, n);
    ASSERT_NE(h, 0u) << lastErrorMessage();
    EXPECT_EQ(getLastError(), ERROR_SUCCESS) << "the name is taken by another of the list";
    handles.push_back(h);
  }
  // Each name is its own object, found again by its own name only.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].substr(0, 40));
    ASSERT_TRUE(setEvent(handles[i]));
    for (std::size_t j = 0; j < std::size(names); ++j) {
      EXPECT_EQ(waitForSingleObject(handles[j], 0), i == j ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    }
    HANDLE again = openEvent(names[i]);
    EXPECT_EQ(waitForSingleObject(again, 0), WAIT_OBJECT_0);
    closeHandle(again);
    resetEvent(handles[i]);
  }
  // Nothing outside the object directory: the temporary root holds the runtime directory
  // only, which holds the object directory and its own entries.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(RuntimeDirEnvironment::root)) {
    top.insert(e.path().filename().string());
  }
  EXPECT_EQ(top, std::set<std::string>{"rt"});
  EXPECT_EQ(objectFiles().size(), std::size(names));
  for (const std::string& f : objectFiles()) {
    EXPECT_EQ(f.find('/'), std::string::npos);
    EXPECT_TRUE(f.rfind("n-", 0) == 0 || f.rfind("h-", 0) == 0) << f;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape"));
  for (HANDLE h : handles) closeHandle(h);
  EXPECT_TRUE(objectFiles().empty());

  // "Global\" and "Local\" name the one session's namespace.
  HANDLE plain = createMutex(false, prefix + "session");
  HANDLE global = createMutex(false, "Global\\" + prefix + "session");
  EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
  HANDLE local = openMutex("Local\\" + prefix + "session");
  EXPECT_NE(local, 0u);
  closeHandle(plain);
  closeHandle(global);
  closeHandle(local);

  EXPECT_EQ(createMutex(false, std::string(261, 'x')), 0u);
  EXPECT_EQ(getLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(openMutex(""), 0u);
  EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelTest, UnnamedObjectsAreDistinctAndLeaveNoFiles) {
  HANDLE a = createEvent(true, false);
  HANDLE b = createEvent(true, false, "");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(setEvent(a));
  EXPECT_EQ(waitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(objectFiles().empty());
  closeHandle(a);
  closeHandle(b);
}

// ---- handles ------------------------------------------------------------------------------

TEST_F(KernelTest, HandlesThatAreClosedOrOfTheWrongKindFail) {
  HANDLE e = createEvent(true, false);
  HANDLE m = createMutex(false);
  ASSERT_TRUE(closeHandle(e));
  EXPECT_FALSE(closeHandle(e));
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(setEvent(e));
  EXPECT_EQ(waitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
  HANDLE mixed[] = {m, e};
  EXPECT_EQ(waitForMultipleObjects(2, mixed, false, 0), WAIT_FAILED);
  EXPECT_NE(lastErrorMessage().find("position 1"), std::string::npos) << lastErrorMessage();
  EXPECT_FALSE(setEvent(m));
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(releaseMutex(0));
  closeHandle(m);
  // A new handle never reuses a closed one's number.
  HANDLE again = createEvent(true, false);
  EXPECT_NE(again, e);
  closeHandle(again);
}

TEST_F(KernelTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
  HANDLE go = createEvent(true, false);
  HANDLE never = createEvent(true, false);
  HANDLE t = createThread([go] {
    return waitForSingleObject(go, 10000) == WAIT_OBJECT_0 ? DWORD{42} : DWORD{1};
  });
  ASSERT_NE(t, 0u);
  DWORD code = 0;
  ASSERT_TRUE(getExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  HANDLE both[] = {never, t};
  EXPECT_EQ(waitForMultipleObjects(2, both, false, 50), WAIT_TIMEOUT);
  setEvent(go);
  EXPECT_EQ(waitForMultipleObjects(2, both, false, 10000), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(getExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_FALSE(getExitCodeThread(go, &code));
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
  closeHandle(t);
  closeHandle(go);
  closeHandle(never);
}

}  // namespace
}  // namespace qor::kernel
