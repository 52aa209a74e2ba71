// The window layer served by a GLib main loop: messages from another thread and from another
// process reach the window procedures while the loop runs, sent messages get their answers,
// nested loops inside a procedure keep serving, quit requests reach their handler, and an
// idle loop sleeps.
#include "platform/desktop/message_source.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/winmsg/winmsg.h"
#include "platform/winmsg/winmsg_internal.h"

namespace qor::desktop {
namespace {

using namespace std::chrono_literals;
using winmsg::HWND;
using winmsg::LPARAM;
using winmsg::LRESULT;
using winmsg::UINT;
using winmsg::WM_USER;
using winmsg::WPARAM;

constexpr UINT kAdd = WM_USER + 1;      // sent: answers wParam + lParam
constexpr UINT kCount = WM_USER + 2;    // posted: counted
constexpr UINT kDone = WM_USER + 3;     // posted: ends the loop
constexpr UINT kModal = WM_USER + 4;    // sent: runs a nested loop until kRelease arrives
constexpr UINT kRelease = WM_USER + 5;  // sent: ends the nested loop
constexpr UINT kQuitMe = WM_USER + 6;   // posted: asks for a quit with code wParam

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class MessageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qms-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QOR_RUNTIME_DIR", (root_ + "/rt").c_str(), 1);
    winmsg::internal::resetForTesting();
    loop_ = g_main_loop_new(nullptr, FALSE);
    winmsg::registerClass("GlibServed", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      switch (m) {
        case kAdd:
          return static_cast<LRESULT>(w) + l;
        case kCount:
          ++posted_;
          return 0;
        case kDone:
          g_main_loop_quit(loop_);
          return 0;
        case kModal: {
          // Ends by kRelease (77), or after 10 s when nothing is served meanwhile (-1).
          GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
          nested_ = nested;
          bool released = true;
          struct Limit {
            GMainLoop* loop;
            bool* released;
          } limit{nested, &released};
          guint timer = g_timeout_add(
              10000,
              [](gpointer p) -> gboolean {
                auto* limited = static_cast<Limit*>(p);
                *limited->released = false;
                g_main_loop_quit(limited->loop);
                return G_SOURCE_REMOVE;
              },
              &limit);
          g_main_loop_run(nested);
          if (released) g_source_remove(timer);
          nested_ = nullptr;
          g_main_loop_unref(nested);
          return released ? 77 : -1;
        }
        case kRelease:
          if (nested_ != nullptr) g_main_loop_quit(nested_);
          return nested_ != nullptr ? 1 : 0;
        case kQuitMe:
          winmsg::postQuitMessage(static_cast<int>(w));
          return 0;
        default:
          return winmsg::defWindowProc(h, m, w, l);
      }
    });
    window_ = winmsg::createWindow("GlibServed", "glib-served");
    ASSERT_NE(window_, 0u);
  }

  void TearDown() override {
    if (sourceId_ != 0) detachWindowMessages(sourceId_);
    // Let the context run the source's finalizer.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    winmsg::internal::resetForTesting();
    ::unsetenv("QOR_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs the loop until kDone or `limit`; false when the limit ended it.
  bool runLoop(std::chrono::milliseconds limit = 30s) {
    bool timedOut = false;
    struct Ctx {
      GMainLoop* loop;
      bool* timedOut;
    } ctx{loop_, &timedOut};
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Ctx*>(p);
          *c->timedOut = true;
          g_main_loop_quit(c->loop);
          return G_SOURCE_REMOVE;
        },
        &ctx);
    g_main_loop_run(loop_);
    if (!timedOut) g_source_remove(timer);
    return !timedOut;
  }

  std::string root_;
  GMainLoop* loop_ = nullptr;
  GMainLoop* nested_ = nullptr;
  HWND window_ = 0;
  unsigned sourceId_ = 0;
  std::atomic<int> posted_{0};
  pid_t child_ = 0;
};

// The same exchange from a thread of this process and from another process: sends answered
// (one of them while the procedure sits in a nested loop), posts dispatched in order.
TEST_F(MessageSourceTest, ServesSendsAndPostsFromAnotherThreadAndProcess) {
  sourceId_ = attachWindowMessages();
  ASSERT_NE(sourceId_, 0u);
  // Returns 0 when every answer was right, else the number of the step that failed.
  auto client = [](HWND target) -> int {
    if (winmsg::sendMessage(target, kAdd, 40, 2) != 42) return 1;
    for (int i = 0; i < 50; ++i) {
      if (!winmsg::postMessage(target, kCount, 0, 0)) return 2;
    }
    if (winmsg::sendMessage(target, kAdd, 1, 1) != 2) return 3;
    // The procedure answers kModal only after kRelease reached it inside its nested loop.
    LRESULT modal = 0;
    std::thread releaser([target] {
      std::this_thread::sleep_for(50ms);
      winmsg::sendMessage(target, kRelease, 0, 0);
    });
    bool answered = winmsg::sendMessageTimeout(target, kModal, 0, 0, 20000, &modal);
    releaser.join();
    if (!answered || modal != 77) return 4;
    if (!winmsg::postMessage(target, kDone, 0, 0)) return 5;
    return 0;
  };

  struct Case {
    const char* name;
    bool otherProcess;
  };
  for (const Case& c : {Case{"thread", false}, Case{"process", true}}) {
    SCOPED_TRACE(c.name);
    posted_ = 0;
    int result = -1;
    std::thread thread;
    if (c.otherProcess) {
      child_ = ::fork();
      ASSERT_GE(child_, 0);
      if (child_ == 0) ::_exit(client(window_));
    } else {
      thread = std::thread([&] { result = client(window_); });
    }
    const bool finished = runLoop();
    if (c.otherProcess) {
      int status = 0;
      ASSERT_EQ(::waitpid(child_, &status, 0), child_);
      child_ = 0;
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    } else {
      thread.join();
    }
    EXPECT_TRUE(finished) << "the loop never saw the last post";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(posted_.load(), 50);
  }
}

TEST_F(MessageSourceTest, IdleLoopSleepsAndWakesForAMessage) {
  sourceId_ = attachWindowMessages();
  ASSERT_NE(sourceId_, 0u);
  std::thread late([this] {
    std::this_thread::sleep_for(600ms);
    winmsg::postMessage(window_, kDone, 0, 0);
  });
  const double before = threadCpuMs();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runLoop());
  const auto waited = std::chrono::steady_clock::now() - started;
  const double cpu = threadCpuMs() - before;
  late.join();
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(cpu, 150.0) << "the loop used the processor while it had nothing to do";
}

TEST_F(MessageSourceTest, QuitRequestsReachTheHandlerAndDetachStopsServing) {
  int quitCode = -1;
  sourceId_ = attachWindowMessages([&](int code) {
    quitCode = code;
    g_main_loop_quit(loop_);
  });
  ASSERT_NE(sourceId_, 0u);
  ASSERT_TRUE(winmsg::postMessage(window_, kQuitMe, 5, 0));
  EXPECT_TRUE(runLoop(10s));
  EXPECT_EQ(quitCode, 5);

  // Once detached, the loop no longer serves the queue: a post stays queued.
  EXPECT_TRUE(detachWindowMessages(sourceId_));
  EXPECT_FALSE(detachWindowMessages(sourceId_));
  sourceId_ = 0;
  ASSERT_TRUE(winmsg::postMessage(window_, kCount, 0, 0));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(posted_.load(), 0);
  winmsg::MSG m;
  ASSERT_TRUE(winmsg::peekMessage(m, 0, 0, 0, winmsg::PM_REMOVE));
  EXPECT_EQ(m.message, kCount);
}

}  // namespace
}  // namespace qor::desktop
