// Window operations on a private Xvfb display: without a window manager (the direct
// fall-backs), with a small stand-in window manager that records the requests it receives
// (the extended-hints path), and the harmless answers for no display, bad ids and windows
// that are gone. Skipped when Xvfb is not installed.
#include "platform/desktop/x11_windows.h"
#include "platform/desktop/test_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib defines macros (None, Bool, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace qor::desktop {
namespace {

using namespace std::chrono_literals;

// Returning 0 lets Xlib carry on after a protocol error. Installed in SetUp as the process-wide
// handler, it becomes the handler that the library's connections pass other connections' errors on
// to.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The other program: a connection with one top-level window.
class OtherProgram {
 public:
  // Opens its own connection to the display named by DISPLAY and creates an unmapped 200×150
  // window at 50,60. XSync makes the window exist on the server before another connection is
  // handed its id. If the display cannot be opened, ok() is false and the window stays None.
  OtherProgram() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 50, 60, 200, 150, 0, 0,
                                  0xFFFFFF);
    XSync(display_, False);
  }
  // Closing the connection also frees its window on the server.
  ~OtherProgram() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  std::int64_t id() const { return static_cast<std::int64_t>(window_); }
  void map() {
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  void unmap() {
    XUnmapWindow(display_, window_);
    XSync(display_, False);
  }
  // After this the id names no window, which gives the "gone" cases.
  void destroy() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = None;
};

class X11WindowsTest : public ::testing::Test {
 protected:
  // The tests unset and repoint DISPLAY, so its value is saved here and put back in TearDown.
  // hadDisplay_ tells an unset variable from an empty one.
  void SetUp() override {
    const char* old = std::getenv("DISPLAY");
    savedDisplay_ = old != nullptr ? old : "";
    hadDisplay_ = old != nullptr;
    // Replaces the process-wide handler, so errors on the test's own connections are ignored
    // instead of ending the process.
    XSetErrorHandler(ignoreXErrors);  // the stand-in window manager must not end the test
  }
  void TearDown() override {
    if (hadDisplay_) {
      ::setenv("DISPLAY", savedDisplay_.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  std::string savedDisplay_;
  bool hadDisplay_ = false;
};

// Every operation answers false (and changes nothing) when it cannot act.
void expectAllRefused(std::int64_t id, const char* why) {
  // Attaches `why` to any failure below, so it shows which refusal case broke.
  SCOPED_TRACE(why);
  EXPECT_FALSE(bringWindowToFront(id));
  EXPECT_FALSE(minimizeWindow(id));
  EXPECT_FALSE(restoreWindow(id));
  EXPECT_FALSE(placeWindow(id, 1, 2, 30, 40));
  EXPECT_FALSE(queryWindow(id).has_value());
}

TEST_F(X11WindowsTest, NothingHappensWithoutDisplayOrWindow) {
  ::unsetenv("DISPLAY");
  // With DISPLAY unset, Connection returns before calling XOpenDisplay.
  EXPECT_FALSE(displayAvailable());
  expectAllRefused(0x400001, "no DISPLAY");
  ::setenv("DISPLAY", ":987", 1);
  // No server answers on this display name, so XOpenDisplay fails and every call answers false.
  EXPECT_FALSE(displayAvailable());
  expectAllRefused(0x400001, "a display that is not there");

  test_support::TestDisplay xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb could not be started";
  ASSERT_TRUE(displayAvailable());
  OtherProgram other;
  ASSERT_TRUE(other.ok());
  // A live, mapped window exists while the bad ids are tried.
  other.map();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The root id comes from a separate connection; shownState treats the root as kGone.
  const auto root = static_cast<std::int64_t>(DefaultRootWindow(d));
  XCloseDisplay(d);
  expectAllRefused(0, "window 0");
  expectAllRefused(-7, "a negative id");
  expectAllRefused(root, "the root window");
  // This is above the 0x1FFFFFFF bound in windowOf, so it becomes None before any request is sent.
  expectAllRefused(0x7FFFFFFFFF, "an id beyond the X11 range");
  const std::int64_t gone = other.id();
  other.destroy();
  expectAllRefused(gone, "a window that is gone");
  // XGetWindowAttributes fails here, the trapped error makes syncOk false, and the window reads as
  // kGone.
  expectAllRefused(gone + 12345, "an id no window has");
}

// No client selects SubstructureRedirect on the root here and no check property is set, so
// wmRunning is false and every call takes the direct Xlib path.
TEST_F(X11WindowsTest, WithoutWindowManagerTheWindowIsHandledDirectly) {
  test_support::TestDisplay xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb could not be started";
  OtherProgram other;
  ASSERT_TRUE(other.ok());
  const std::int64_t id = other.id();

  // Hidden by its program: not shown by anyone else.
  EXPECT_FALSE(bringWindowToFront(id));
  EXPECT_FALSE(restoreWindow(id));
  EXPECT_FALSE(minimizeWindow(id));
  // The window exists but is unmapped and carries no mark or WM_STATE, so it is kWithdrawn. The
  // three calls above refuse it, yet queryWindow still answers, with viewable false.
  ASSERT_TRUE(queryWindow(id).has_value());
  EXPECT_FALSE(queryWindow(id)->viewable);

  other.map();
  // This is the kShown case: activate raises the window and calls XSetInputFocus on it, so the
  // focus walk in queryWindow finds the window itself.
  ASSERT_TRUE(bringWindowToFront(id));
  auto state = queryWindow(id);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->viewable);
  EXPECT_TRUE(state->focused);
  EXPECT_FALSE(state->minimized);

  // XMoveResizeWindow is applied directly. With no frame around the window, XTranslateCoordinates
  // reports exactly 15,25.
  ASSERT_TRUE(placeWindow(id, 15, 25, 320, 240));
  state = queryWindow(id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->left, 15);
  EXPECT_EQ(state->top, 25);
  EXPECT_EQ(state->width, 320);
  EXPECT_EQ(state->height, 240);
  // A zero width is refused before any connection is opened.
  EXPECT_FALSE(placeWindow(id, 0, 0, 0, 240));  // no size

  // Minimised and restored, by restore and by bringing to the front.
  for (auto show : {&restoreWindow, &bringWindowToFront}) {
    // With no manager, the window is marked with _QOR_DESKTOP_MINIMIZED and unmapped. The mark is
    // what makes `minimized` true, while `viewable` turns false.
    ASSERT_TRUE(minimizeWindow(id));
    state = queryWindow(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->viewable);
    EXPECT_TRUE(state->minimized);
    // A window that is already kMinimizedByUs answers true and is left unchanged.
    EXPECT_TRUE(minimizeWindow(id));  // already minimised
    // Deletes the mark, maps the window and focuses it. Both pointers take the same path, because
    // restoreWindow calls bringWindowToFront.
    ASSERT_TRUE(show(id));
    state = queryWindow(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->viewable);
    EXPECT_FALSE(state->minimized);
    EXPECT_TRUE(state->focused);
  }

  // Hidden again by its program: restoring does not show it.
  other.unmap();
  // Unmapped by its own program, the window carries no mark and no WM_STATE, so it reads as
  // withdrawn and is not shown again.
  EXPECT_FALSE(restoreWindow(id));
  EXPECT_FALSE(queryWindow(id)->viewable);
}

// A window manager stand-in that speaks just enough of the hints: it records the client
// messages it receives and carries them out.
class StandInWindowManager {
 public:
  // Selecting SubstructureRedirect on the root makes this client the window manager. Map and
  // configure requests for top-level windows of other clients arrive here as events instead of
  // taking effect. The check window's property names itself, as the root's does, which passes the
  // self-check in wmRunning. _NET_SUPPORTED lists just the two hints that wmSupports looks for.
  StandInWindowManager() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    XSelectInput(display_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    // A 1×1 window that is never mapped; it exists only to carry the check property.
    check_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
    const Atom checkAtom = atom("_NET_SUPPORTING_WM_CHECK");
    XChangeProperty(display_, root_, checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_), 1);
    XChangeProperty(display_, check_, checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_), 1);
    const long supported[] = {static_cast<long>(atom("_NET_ACTIVE_WINDOW")),
                              static_cast<long>(atom("_NET_MOVERESIZE_WINDOW"))};
    XChangeProperty(display_, root_, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 2);
    XSync(display_, False);
    // The thread starts last, after XSync, so run() sees the properties and event mask already
    // set. From here on only that thread uses display_ until the destructor.
    thread_ = std::thread([this] { run(); });
  }
  // The thread is stopped and joined before the connection is closed, so run() is never left using
  // a closed display. The 20 ms poll timeout bounds the wait for the join.
  ~StandInWindowManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  struct Request {
    std::string type;
    Window window;
    long data[5];
  };
  // Returns a copy taken under the lock, because handle() appends to the list from the manager
  // thread.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int mapRequests() const { return mapRequests_.load(); }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Writes WM_STATE as {state, icon window None}. shownState reads the first value, where 3
  // (IconicState) means minimised by the window manager.
  void setWmState(Window w, long value) {
    const long state[2] = {value, None};
    const Atom wmState = atom("WM_STATE");
    XChangeProperty(display_, w, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
  }

  void run() {
    while (!stop_) {
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      // XPending comes first because Xlib may already hold read events that poll would not report
      // on the socket. The 20 ms timeout lets the loop notice stop_ without any events arriving.
      if (XPending(display_) == 0 && ::poll(&p, 1, 20) <= 0) continue;
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        handle(e);
      }
      // Flushes the requests that handle() queued, so their effects reach the server before the
      // next wait.
      XSync(display_, False);
    }
  }

  void handle(XEvent& e) {
    switch (e.type) {
      // Sets NormalState before mapping; this is what clears `minimized` after a restore. The
      // counter lets the test see that restoreWindow went through a map. The manager's own map is
      // not redirected back to itself.
      case MapRequest:
        ++mapRequests_;
        setWmState(e.xmaprequest.window, NormalState);
        XMapWindow(display_, e.xmaprequest.window);
        break;
      // Only the position and size bits are honoured. With no frame drawn, the window ends up
      // exactly where it was asked to be.
      case ConfigureRequest: {
        XWindowChanges changes{};
        changes.x = e.xconfigurerequest.x;
        changes.y = e.xconfigurerequest.y;
        changes.width = e.xconfigurerequest.width;
        changes.height = e.xconfigurerequest.height;
        XConfigureWindow(display_, e.xconfigurerequest.window,
                         static_cast<unsigned>(e.xconfigurerequest.value_mask) &
                             (CWX | CWY | CWWidth | CWHeight),
                         &changes);
        break;
      }
      // XIconifyWindow and the library's clientMessage send to the root with
      // SubstructureRedirect|SubstructureNotify, and this client's root mask catches both kinds.
      case ClientMessage: {
        char* name = XGetAtomName(display_, e.xclient.message_type);
        Request r{name != nullptr ? name : "", e.xclient.window, {}};
        if (name != nullptr) XFree(name);
        for (int i = 0; i < 5; ++i) r.data[i] = e.xclient.data.l[i];
        {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
        }
        // WM_STATE is set to iconic before the unmap, so queryWindow reports the window as
        // minimised and not viewable.
        if (r.type == "WM_CHANGE_STATE" && r.data[0] == IconicState) {
          setWmState(r.window, IconicState);
          XUnmapWindow(display_, r.window);
        } else if (r.type == "_NET_ACTIVE_WINDOW") {
          // The root's _NET_ACTIVE_WINDOW property is what queryWindow reads to set `active`.
          XChangeProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                          PropModeReplace, reinterpret_cast<const unsigned char*>(&r.window), 1);
          XRaiseWindow(display_, r.window);
          XSetInputFocus(display_, r.window, RevertToParent, CurrentTime);
        } else if (r.type == "_NET_MOVERESIZE_WINDOW") {
          // data[1..4] carry x, y, width and height; the flags in data[0] are recorded but not
          // applied.
          XMoveResizeWindow(display_, r.window, static_cast<int>(r.data[1]),
                            static_cast<int>(r.data[2]), static_cast<unsigned>(r.data[3]),
                            static_cast<unsigned>(r.data[4]));
        }
        break;
      }
      default:
        break;
    }
  }

  Display* display_ = nullptr;
  Window root_ = None;
  Window check_ = None;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> mapRequests_{0};
  std::mutex mu_;
  std::vector<Request> requests_;
};

TEST_F(X11WindowsTest, WithWindowManagerRequestsGoToIt) {
  test_support::TestDisplay xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb could not be started";
  StandInWindowManager wm;
  ASSERT_TRUE(wm.ok());
  OtherProgram other;
  ASSERT_TRUE(other.ok());
  const std::int64_t id = other.id();
  other.map();
  ASSERT_TRUE(eventually([&] { return queryWindow(id) && queryWindow(id)->viewable; }));

  // Returns the earliest recorded request of that type for this window. Each type is checked
  // before any second request of that type is sent.
  auto lastRequest = [&](const std::string& type) -> std::optional<StandInWindowManager::Request> {
    for (const auto& r : wm.requests()) {
      if (r.type == type && static_cast<std::int64_t>(r.window) == id) return r;
    }
    return std::nullopt;
  };

  ASSERT_TRUE(bringWindowToFront(id));
  ASSERT_TRUE(eventually([&] { return lastRequest("_NET_ACTIVE_WINDOW").has_value(); }));
  // 2 is kSourcePager, the source indication sent with the request.
  EXPECT_EQ(lastRequest("_NET_ACTIVE_WINDOW")->data[0], 2);  // from a pager, not the program
  ASSERT_TRUE(eventually([&] { return queryWindow(id)->active && queryWindow(id)->focused; }));

  ASSERT_TRUE(placeWindow(id, 30, 40, 250, 180));
  ASSERT_TRUE(eventually([&] { return lastRequest("_NET_MOVERESIZE_WINDOW").has_value(); }));
  const auto move = *lastRequest("_NET_MOVERESIZE_WINDOW");
  // For example, flags = 1 (NorthWestGravity) | 0xF00 (bits 8–11) | 2<<12 = 0x2F01. The low byte
  // is then 1, and bits 8–11 read 0xF.
  EXPECT_EQ(move.data[0] & 0xFF, NorthWestGravity);
  EXPECT_EQ((move.data[0] >> 8) & 0xF, 0xF);  // x, y, width and height all given
  EXPECT_EQ(move.data[1], 30);
  EXPECT_EQ(move.data[2], 40);
  EXPECT_EQ(move.data[3], 250);
  EXPECT_EQ(move.data[4], 180);
  ASSERT_TRUE(eventually([&] {
    auto s = queryWindow(id);
    return s && s->left == 30 && s->top == 40 && s->width == 250 && s->height == 180;
  }));

  // The manager runs, so XIconifyWindow sends WM_CHANGE_STATE with IconicState (3) instead of the
  // window being marked.
  ASSERT_TRUE(minimizeWindow(id));
  ASSERT_TRUE(eventually([&] { return lastRequest("WM_CHANGE_STATE").has_value(); }));
  EXPECT_EQ(lastRequest("WM_CHANGE_STATE")->data[0], IconicState);
  ASSERT_TRUE(eventually([&] { return queryWindow(id)->minimized; }));
  EXPECT_FALSE(queryWindow(id)->viewable);

  // The first map already produced one MapRequest, so the count is taken here to see a new one.
  const int mapsBefore = wm.mapRequests();
  ASSERT_TRUE(restoreWindow(id));
  ASSERT_TRUE(eventually([&] { return wm.mapRequests() > mapsBefore; }));
  ASSERT_TRUE(eventually([&] {
    auto s = queryWindow(id);
    return s && s->viewable && !s->minimized && s->focused;
  }));
}

}  // namespace
}  // namespace qor::desktop
