// Another program's top-level window on the X11 display, by its window id: brought to the
// foreground with the focus, minimised, restored, placed.
//
// With a window manager that speaks the extended window-manager hints, the requests go to it
// as client messages (_NET_ACTIVE_WINDOW, _NET_MOVERESIZE_WINDOW, WM_CHANGE_STATE); without
// one the window is raised, focused, unmapped, mapped and configured directly.
//
// Every call opens its own short connection to the display named by DISPLAY, so it may be
// made from any thread and needs no toolkit. X errors (a window that has gone meanwhile) are
// caught and make the call answer false; with no display, a bad id or a window that is gone
// the calls do nothing and answer false.
#pragma once

#include <cstdint>
#include <optional>

namespace qor::desktop {

// Whether a display can be opened.
bool displayAvailable();

// Raises the window above the others and gives it the input focus (de-iconifying it first
// when it is minimised). False for a window that is hidden by its program (withdrawn), gone,
// or when there is no display.
bool bringWindowToFront(std::int64_t window);

// Minimises (iconifies) a shown window. False when it is not shown or gone.
bool minimizeWindow(std::int64_t window);

// Shows a minimised window again and brings it to the front (a shown window is just brought
// to the front). False for a withdrawn or gone window.
bool restoreWindow(std::int64_t window);

// Moves and sizes the window: `left`/`top` its position on the screen (that of its frame
// where a window manager draws one), `width`/`height` the size of the window itself (without
// the frame) in pixels, both above 0.
bool placeWindow(std::int64_t window, int left, int top, int width, int height);

// What the display says of a window now.
struct WindowState {
  bool viewable = false;   // mapped and on the screen
  bool minimized = false;  // iconic (by the window manager or by minimizeWindow)
  bool focused = false;    // the input focus is the window or inside it
  bool active = false;     // the window manager names it the active window
  int left = 0;            // position of the window itself in screen coordinates
  int top = 0;
  int width = 0;
  int height = 0;
};
std::optional<WindowState> queryWindow(std::int64_t window);

}  // namespace qor::desktop
