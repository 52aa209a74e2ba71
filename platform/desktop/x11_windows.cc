// Window operations through plain Xlib, each on a connection of its own.
//
// Errors: Xlib reports protocol errors to one process-wide handler. While a call runs, a
// handler of ours records the errors of its own connection and passes any other connection's
// errors on to the handler that was installed before (the toolkit's), so the toolkit's error
// handling is left as it was.
#include "platform/desktop/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace qor::desktop {
namespace {

// ICCCM WM_STATE values.
constexpr long kIconicState = 3;
// _NET_ACTIVE_WINDOW / _NET_MOVERESIZE_WINDOW source indication: a pager or taskbar, which
// window managers honour without focus-stealing checks (the request comes from another
// program than the window's own).
constexpr long kSourcePager = 2;
// The mark left on a window minimised without a window manager (by unmapping it), so that
// restoring can tell it from a window its program hid.
constexpr const char* kMinimizedMark = "_QOR_DESKTOP_MINIMIZED";

std::mutex gCallMutex;  // one call at a time owns the error handler
std::atomic<Display*> gTrapped{nullptr};
std::atomic<int> gErrors{0};
XErrorHandler gPrevious = nullptr;

int trapErrors(Display* display, XErrorEvent* event) {
  if (display == gTrapped.load()) {
    ++gErrors;
    return 0;
  }
  return gPrevious != nullptr ? gPrevious(display, event) : 0;
}

// A connection for one call, with its errors caught.
class Connection {
 public:
  Connection() : lock_(gCallMutex) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    display_ = XOpenDisplay(name);
    if (display_ == nullptr) return;
    gErrors = 0;
    gTrapped = display_;
    gPrevious = XSetErrorHandler(trapErrors);
    root_ = DefaultRootWindow(display_);
  }
  ~Connection() {
    if (display_ == nullptr) return;
    XSync(display_, False);
    XSetErrorHandler(gPrevious);
    gPrevious = nullptr;
    gTrapped = nullptr;
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }

  // Sends what is queued and tells whether any request failed since the last check.
  bool syncOk() {
    XSync(display_, False);
    return gErrors.exchange(0) == 0;
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The values of a 32-bit property (CARDINAL, ATOM or WINDOW); empty when absent.
  std::vector<long> longs(Window window, Atom property) {
    std::vector<long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + count);
      }
      XFree(data);
    }
    gErrors = 0;  // a window that went meanwhile reads as no property
    return out;
  }

  // Whether a window manager that speaks the extended hints runs.
  bool wmRunning() {
    const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
    std::vector<long> child = longs(root_, check);
    if (child.empty()) return false;
    // A stale property of a window manager that has ended names a window that is gone or no
    // longer points at itself.
    std::vector<long> self = longs(static_cast<Window>(child[0]), check);
    return !self.empty() && self[0] == child[0];
  }

  // Whether such a window manager runs and supports `hint`.
  bool wmSupports(const char* hint) {
    if (!wmRunning()) return false;
    const Atom wanted = atom(hint);
    for (long supported : longs(root_, atom("_NET_SUPPORTED"))) {
      if (static_cast<Atom>(supported) == wanted) return true;
    }
    return false;
  }

  void clientMessage(Window window, const char* type, long l0, long l1 = 0, long l2 = 0,
                     long l3 = 0, long l4 = 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = display_;
    event.xclient.window = window;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }

 private:
  std::unique_lock<std::mutex> lock_;
  Display* display_ = nullptr;
  Window root_ = None;
};

enum class Shown { kGone, kWithdrawn, kMinimizedByWm, kMinimizedByUs, kShown };

// What state a top-level window is in; kGone for no window (or the root).
Shown shownState(Connection& c, Window window) {
  if (window == None || window == c.root()) return Shown::kGone;
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(c.display(), window, &attributes);
  if (!c.syncOk() || got == 0) return Shown::kGone;
  if (!c.longs(window, c.atom(kMinimizedMark)).empty()) return Shown::kMinimizedByUs;
  std::vector<long> wmState = c.longs(window, c.atom("WM_STATE"));
  if (!wmState.empty() && wmState[0] == kIconicState) return Shown::kMinimizedByWm;
  if (attributes.map_state == IsUnmapped) return Shown::kWithdrawn;
  return Shown::kShown;
}

Window windowOf(std::int64_t id) {
  return id <= 0 || static_cast<std::uint64_t>(id) > 0x1FFFFFFFu ? None : static_cast<Window>(id);
}

// Raise and focus a window that is shown (or being shown).
bool activate(Connection& c, Window window, bool justMapped) {
  if (c.wmSupports("_NET_ACTIVE_WINDOW")) {
    c.clientMessage(window, "_NET_ACTIVE_WINDOW", kSourcePager, CurrentTime, None);
    return c.syncOk();
  }
  XRaiseWindow(c.display(), window);
  if (justMapped) {
    // Without a window manager the map is done once the server has the request.
    XSync(c.display(), False);
  }
  XSetInputFocus(c.display(), window, RevertToParent, CurrentTime);
  return c.syncOk();
}

}  // namespace

bool displayAvailable() {
  Connection c;
  return c.display() != nullptr;
}

bool bringWindowToFront(std::int64_t id) {
  Connection c;
  if (c.display() == nullptr) return false;
  const Window window = windowOf(id);
  switch (shownState(c, window)) {
    case Shown::kGone:
    case Shown::kWithdrawn:
      return false;
    case Shown::kMinimizedByUs:
      XDeleteProperty(c.display(), window, c.atom(kMinimizedMark));
      XMapWindow(c.display(), window);
      return activate(c, window, true);
    case Shown::kMinimizedByWm:
      XMapWindow(c.display(), window);  // asks the window manager to de-iconify it
      return activate(c, window, true);
    case Shown::kShown:
      return activate(c, window, false);
  }
  return false;
}

bool restoreWindow(std::int64_t id) { return bringWindowToFront(id); }

bool minimizeWindow(std::int64_t id) {
  Connection c;
  if (c.display() == nullptr) return false;
  const Window window = windowOf(id);
  switch (shownState(c, window)) {
    case Shown::kGone:
    case Shown::kWithdrawn:
      return false;
    case Shown::kMinimizedByUs:
    case Shown::kMinimizedByWm:
      return true;
    case Shown::kShown:
      break;
  }
  // A window manager present: ask it (ICCCM WM_CHANGE_STATE). None: unmap the window and
  // mark it, as no one else will.
  if (c.wmRunning()) {
    XIconifyWindow(c.display(), window, DefaultScreen(c.display()));
    return c.syncOk();
  }
  const long mark = 1;
  XChangeProperty(c.display(), window, c.atom(kMinimizedMark), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&mark), 1);
  XUnmapWindow(c.display(), window);
  return c.syncOk();
}

bool placeWindow(std::int64_t id, int left, int top, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  Connection c;
  if (c.display() == nullptr) return false;
  const Window window = windowOf(id);
  if (shownState(c, window) == Shown::kGone) return false;
  if (c.wmSupports("_NET_MOVERESIZE_WINDOW")) {
    // Gravity north-west; x, y, width and height given; from a pager.
    const long flags =
        NorthWestGravity | (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11) | (kSourcePager << 12);
    c.clientMessage(window, "_NET_MOVERESIZE_WINDOW", flags, left, top, width, height);
    return c.syncOk();
  }
  XMoveResizeWindow(c.display(), window, left, top, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
  return c.syncOk();
}

std::optional<WindowState> queryWindow(std::int64_t id) {
  Connection c;
  if (c.display() == nullptr) return std::nullopt;
  const Window window = windowOf(id);
  const Shown shown = shownState(c, window);
  if (shown == Shown::kGone) return std::nullopt;
  XWindowAttributes attributes{};
  XGetWindowAttributes(c.display(), window, &attributes);
  int x = 0;
  int y = 0;
  Window child = None;
  XTranslateCoordinates(c.display(), window, c.root(), 0, 0, &x, &y, &child);
  if (!c.syncOk()) return std::nullopt;
  WindowState state;
  state.viewable = attributes.map_state == IsViewable;
  state.minimized = shown == Shown::kMinimizedByUs || shown == Shown::kMinimizedByWm;
  state.left = x;
  state.top = y;
  state.width = attributes.width;
  state.height = attributes.height;
  std::vector<long> active = c.longs(c.root(), c.atom("_NET_ACTIVE_WINDOW"));
  state.active = !active.empty() && static_cast<Window>(active[0]) == window;
  // The focus is the window or one of its descendants.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.display(), &focus, &revert);
  for (int depth = 0; depth < 64 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == window) {
      state.focused = true;
      break;
    }
    if (focus == c.root()) break;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(c.display(), focus, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  c.syncOk();
  return state;
}

}  // namespace qor::desktop
