// tolvar: the tray companion that follows the chart program on screen.
//
//   tolvar [/d]
//
// Everything after the program name is one command line; logging is on only when it is
// exactly "/d". The settings "Tolvar.ini", the log "Tolvar.log" and "newPatients.txt" live
// beside the program. With a display (DISPLAY) it shows a tray icon and the settings dialog;
// without one it runs headless and its message boxes go to standard error. SIGTERM or SIGINT
// ends it as the Exit button does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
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
  const int started = tolvar.start();
  if (started != tray::kRunning) {
    std::fflush(stdout);
    return started;
  }

  // SIGTERM and SIGINT become the Exit request, handled on the main thread.
  std::thread([&tolvar, stops] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stops, &signal) == 0) tolvar.postExitRequest();
    }
  }).detach();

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
