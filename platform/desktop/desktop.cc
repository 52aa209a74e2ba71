#include "platform/desktop/desktop.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qor::desktop {
namespace {

std::once_flag gInitOnce;
bool gAvailable = false;
std::thread::id gMainThread;
std::mutex gLoopMutex;
GMainLoop* gLoop = nullptr;
bool gQuitEarly = false;

// One piece of work handed to the main thread, and the caller waiting for it.
struct Handoff {
  const std::function<void()>* work;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

gboolean runHandoff(gpointer data) {
  auto* handoff = static_cast<Handoff*>(data);
  (*handoff->work)();
  {
    std::lock_guard lock(handoff->mutex);
    handoff->finished = true;
  }
  handoff->done.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool init(int& argc, char**& argv) {
  std::call_once(gInitOnce, [&] {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    // The window operations speak X11: never let GTK pick another backend.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return;
    gAvailable = true;
    gMainThread = std::this_thread::get_id();
  });
  return gAvailable;
}

bool available() { return gAvailable; }

bool onMainThread() { return gAvailable && std::this_thread::get_id() == gMainThread; }

void run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(gLoopMutex);
    if (gQuitEarly) {
      gQuitEarly = false;
      g_main_loop_unref(loop);
      return;
    }
    gLoop = loop;
  }
  g_main_loop_run(loop);
  {
    std::lock_guard lock(gLoopMutex);
    gLoop = nullptr;
  }
  g_main_loop_unref(loop);
}

void quit() {
  std::lock_guard lock(gLoopMutex);
  if (gLoop != nullptr) {
    g_main_loop_quit(gLoop);
  } else {
    gQuitEarly = true;
  }
}

void runOnMainThread(const std::function<void()>& work) {
  if (!gAvailable || onMainThread()) {
    work();
    return;
  }
  Handoff handoff{&work, {}, {}, false};
  // An idle source, not g_main_context_invoke: that one runs the work on the calling thread
  // whenever the main thread is not inside the loop at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, runHandoff, &handoff, nullptr);
  std::unique_lock lock(handoff.mutex);
  handoff.done.wait(lock, [&] { return handoff.finished; });
}

}  // namespace qor::desktop

// GTK, fontconfig and D-Bus keep per-process caches that they never free; with the leak
// checker of a sanitizer build they would be reported at every exit of a desktop program.
// Weak: a program that names its own suppressions keeps them.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n";
}

// Without the list of suppressions used at every exit (the program's standard error is its
// own).
extern "C" __attribute__((weak)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
