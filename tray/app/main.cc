// tolvar: the tray companion that follows the chart program on screen.
//
//   tolvar [/d]
//   tolvar --help | --version
//
// Everything after the program name is one command line; logging is on only when it is
// exactly "/d". "--help" or "--version" as the whole command line prints and ends at once,
// touching nothing. The settings "Tolvar.ini", the log "Tolvar.log" and "newPatients.txt" live
// beside the program. With a display (DISPLAY) it shows a tray icon and the settings dialog;
// without one it runs headless and its message boxes go to standard error. SIGTERM or SIGINT
// ends it as the Exit button does; during start-up (the first-run prompt open, say) they
// close the message boxes on screen and end it once start-up is through.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/message_boxes.h"
#include "platform/desktop/message_source.h"
#include "tray/app/gtk_tray_desktop.h"
#include "tray/tolvar.h"

namespace {

using namespace qor;

std::filesystem::path programFolder(const char* argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path();
}

// The words after the program name joined by single blanks, as the one command line the
// program was given.
std::string commandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

constexpr char kVersion[] = "1.0";

constexpr char kUsage[] =
    "usage: tolvar [/d]\n"
    "       tolvar --help | --version\n"
    "\n"
    "The tray companion beside the chart program: it follows the chart windows' status\n"
    "events, shows each loaded patient's page in a browser beside its chart window and\n"
    "appends new-patient records to the shared file.\n"
    "\n"
    "  /d         keep the log Tolvar.log beside the program (the command line must be\n"
    "             exactly \"/d\"); other diagnostics then go to standard error\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Tolvar.ini, Tolvar.log and newPatients.txt live in the program's folder. SIGTERM or\n"
    "SIGINT ends it as the Exit button of its settings dialog does.\n";

// Where start-up is: stop signals before the loop runs are kept until start() returns.
enum Phase : int { kStarting, kLooping };

// Answers every message box on screen as its window's close button would. Runs on the main
// thread (a glib source), also inside a box's own loop; keeps running while start-up lasts,
// so that a box that comes up after the signal is closed too.
gboolean closeMessageBoxes(gpointer data) {
  const auto* phase = static_cast<const std::atomic<int>*>(data);
  if (phase->load() != kStarting) return G_SOURCE_REMOVE;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data)) {
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
    }
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tolvar %s\n", kVersion);
    return 0;
  }

  // The stop signals are taken by one thread of ours: blocked here, before any thread
  // exists, so that every later thread inherits the block.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const bool onDesktop = desktop::init(argc, argv);
  const std::string line = commandLine(argc, argv);

  tray::GtkTrayDesktop gtkDesktop;
  tray::HeadlessTrayDesktop headlessDesktop;
  tray::TrayDesktop* ui = onDesktop ? static_cast<tray::TrayDesktop*>(&gtkDesktop)
                                    : static_cast<tray::TrayDesktop*>(&headlessDesktop);
  if (onDesktop) desktop::installMessageBoxes();

  tray::Tolvar tolvar({programFolder(argv[0]), line, ui});
  gtkDesktop.attach(&tolvar);

  // SIGTERM and SIGINT become the Exit request, handled on the main thread. The thread runs
  // from before start-up: a stop asked for while start-up waits on a message box (the
  // first-run prompt) closes the box, and the program ends once start() is back.
  static std::atomic<int> phase{kStarting};
  static std::atomic<bool> stopAsked{false};
  std::thread([&tolvar, stops, onDesktop] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stops, &signal) != 0) continue;
      const bool first = !stopAsked.exchange(true);
      if (phase.load() == kLooping) {
        tolvar.postExitRequest();
      } else if (first && onDesktop) {
        g_timeout_add(50, closeMessageBoxes, &phase);
      }
    }
  }).detach();

  const int started = tolvar.start();
  phase.store(kLooping);
  if (started != tray::kRunning) {
    std::fflush(stdout);
    return started;
  }
  if (stopAsked.load()) {
    tolvar.exitRequested();
    const int code = tolvar.shutdown();
    std::fflush(stdout);
    return code;
  }

  if (onDesktop) {
    const unsigned source = desktop::attachWindowMessages([](int) { desktop::quit(); });
    if (source == 0) {
      std::fprintf(stderr, "tolvar: the window layer cannot be served (runtime directory?)\n");
      tolvar.shutdown();
      return 1;
    }
    desktop::run();
    desktop::detachWindowMessages(source);
  } else {
    tolvar.runHeadlessLoop();
  }
  const int code = tolvar.shutdown();
  std::fflush(stdout);
  return code;
}
