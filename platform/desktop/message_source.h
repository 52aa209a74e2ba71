// The window layer (platform/winmsg) served inside the GLib main loop.
//
// A thread that runs a GTK (or plain GLib) main loop cannot also wait in getMessage. The
// source attached here makes the default main context watch the calling thread's message
// queue: whenever something arrives, the loop wakes, sent messages are served (their senders
// get their answers) and posted messages are dispatched to their window procedures. Between
// arrivals the loop sleeps in its own poll; nothing is checked on a timer.
//
// Automation objects handed out by the thread are served the same way, since their calls
// travel as messages to the thread's hidden apartment window.
#pragma once

#include <functional>

namespace qor::desktop {

// Called when the queue hands out a quit request (postQuitMessage) with its exit code.
using QuitHandler = std::function<void(int exitCode)>;

// Attaches the source to the default main context for the calling thread's queue (created
// when the thread has none). The calling thread must be the one that runs the default
// main context's loop. `onQuit` receives quit requests; without one, a quit request ends the
// innermost gtk_main when one runs (and is dropped otherwise).
// Window procedures may run nested main loops (a modal dialog): messages are served there
// too, as a modal loop serves them. Returns the source id, 0 when the thread's queue cannot
// be created (no usable runtime directory).
unsigned attachWindowMessages(QuitHandler onQuit = {});

// Removes a source attached above (on the thread that attached it). False for an unknown id.
bool detachWindowMessages(unsigned sourceId);

}  // namespace qor::desktop
