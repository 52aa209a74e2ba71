// The desktop session of a program: GTK 3 on an X11 display, its main loop, and the way other
// threads hand work to the main thread. Only the thread that called init() touches GTK; the
// other pieces of this folder (tray icon, dialogs, message boxes) expect to run on it.
#pragma once

#include <functional>

namespace qor::desktop {

// Opens the display named by DISPLAY with GTK (X11 only: the window operations of this
// folder speak X11). False when there is no display: the program then runs without a
// desktop. The calling thread becomes the main thread. Safe to call again (answers the
// first result).
bool init(int& argc, char**& argv);
// Whether init() succeeded.
bool available();
// Whether the caller is the thread that called init() (false before init()).
bool onMainThread();

// Runs the main loop until quit(). Main thread only.
void run();
// Ends run() (any thread); a quit before run() makes the next run() return at once.
void quit();

// Runs `work` on the main thread and waits until it is done: at once when called on the main
// thread, else handed to the main loop (which must be running or about to run, or the caller
// waits for ever).
void runOnMainThread(const std::function<void()>& work);

}  // namespace qor::desktop
