// tabur32: the table server. Serves the dBASE tables of one data directory to every client of
// the runtime directory until its window is closed or it is told to stop (SIGTERM, SIGINT),
// and ends by itself when its runtime directory disappears.
//
//   tabur32 [--data DIR] [--idle-exit SECONDS]
//
// A server started on demand by another program (the provider, the record object and
// tabur-admin start it as Windows programs start one another, with a show mode, which arrives
// in QOR_SHOW_MODE) ends after IdleExit seconds of the settings file (300 when absent) without
// a conversation; one started by hand runs until it is asked to stop. --idle-exit sets the
// idle time for either (0: never).
//
// The data directory is DIR, else $QOR_DATA_DIR, else DataDir in section [Tabur] of the
// settings file ($XDG_CONFIG_HOME/qor/tabur32.ini). Without one, or when it is missing or
// cannot be read, the server says so and exits without taking anything (no lock, no
// window), so that no client is ever served an empty directory in its place.
//
// A second server started for the same runtime directory leaves the first in charge and exits
// at once: quietly when it was asked for nothing else, with a message and status 1 when it
// was asked to serve another directory than the one served.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "link/conversation.h"
#include "link/server_settings.h"
#include "peers/table_server/server.h"
#include "platform/winmsg/winmsg.h"

namespace {

std::atomic<bool> g_stop{false};
int g_wakeWrite = -1;

void onSignal(int) {
  g_stop.store(true);
  // Wakes the server's wait at once; a full pipe means it is awake already.
  if (g_wakeWrite >= 0) {
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(g_wakeWrite, "x", 1);
    errno = saved;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: tabur32 [--data DIR] [--idle-exit SECONDS]\n"
               "Serves the tables (.DBF and .NDX files) of DIR, else of $QOR_DATA_DIR, else of\n"
               "DataDir in section [Tabur] of %s.\n"
               "Started by another program, it ends after IdleExit seconds in that section\n"
               "(default %d) without a conversation; --idle-exit sets it (0: never).\n",
               qor::link::serverSettingsPath().c_str(), qor::link::kDefaultIdleExitSeconds);
  return 2;
}

// --idle-exit's value; a bad one is named before the usage.
bool idleSecondsArgument(const std::string& text, int* seconds) {
  if (qor::link::parseIdleSeconds(text, seconds)) return true;
  std::fprintf(stderr, "tabur32: --idle-exit %s is not a number of seconds up to a year\n",
               text.c_str());
  return false;
}

// A server runs already: fine when it serves what was asked for (or nothing was asked).
int leaveToRunningServer(const qor::link::DataDirChoice& choice) {
  const std::string served = qor::link::servedDataDir();
  if (choice.dir.empty() || served.empty() || qor::link::sameDirectory(choice.dir, served)) {
    return 0;
  }
  std::fprintf(stderr,
               "tabur32: the table server already running for this user (runtime directory "
               "%s) serves %s, not %s (from %s); stop it with `tabur-admin stop` to serve %s\n",
               qor::winmsg::runtimeDir().c_str(), served.c_str(), choice.dir.c_str(),
               choice.source.c_str(), choice.dir.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string commandLineDir;
  int idleSeconds = -1;  // not given
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      commandLineDir = argv[++i];
      if (commandLineDir.empty()) return usage();
    } else if (arg.rfind("--data=", 0) == 0) {
      commandLineDir = arg.substr(7);
      if (commandLineDir.empty()) return usage();
    } else if (arg == "--idle-exit" && i + 1 < argc) {
      if (!idleSecondsArgument(argv[++i], &idleSeconds)) return usage();
    } else if (arg.rfind("--idle-exit=", 0) == 0) {
      if (!idleSecondsArgument(arg.substr(12), &idleSeconds)) return usage();
    } else {
      return usage();
    }
  }
  if (idleSeconds < 0) {
    const bool startedByAProgram = std::getenv("QOR_SHOW_MODE") != nullptr;
    idleSeconds = startedByAProgram ? qor::link::configuredIdleExitSeconds() : 0;
  }
  const qor::link::DataDirChoice choice = qor::link::chooseDataDir(commandLineDir);
  if (const std::string problem = qor::link::runtimeDirProblem(); !problem.empty()) {
    std::fprintf(stderr, "tabur32: %s\n", problem.c_str());
    return 2;
  }

  // Clients start a server whenever they find none answering; one that answers is enough.
  if (qor::winmsg::findWindow("", qor::link::serverWindowTitle()) != 0) {
    return leaveToRunningServer(choice);
  }
  if (choice.dir.empty()) {
    std::fprintf(stderr, "tabur32: no data directory to serve: %s\n",
                 qor::link::noDataDirAdvice().c_str());
    return 2;
  }
  if (const std::string problem = qor::link::dataDirProblem(choice.dir); !problem.empty()) {
    std::fprintf(stderr, "tabur32: the data directory %s (from %s) %s; %s\n", choice.dir.c_str(),
                 choice.source.c_str(), problem.c_str(),
                 qor::link::badDataDirAdvice(choice).c_str());
    return 2;
  }

  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) g_wakeWrite = wake[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file grown to the process's size limit is refused like a full disk (EFBIG), not the
  // end of the server.
  std::signal(SIGXFSZ, SIG_IGN);

  qor::tabur::Server server(std::filesystem::absolute(choice.dir));
  bool alreadyRunning = false;
  std::string error;
  if (!server.start(&alreadyRunning, &error)) {
    if (alreadyRunning) return leaveToRunningServer(choice);
    std::fprintf(stderr, "tabur32: %s\n", error.c_str());
    return 1;
  }
  server.setIdleExit(std::chrono::seconds(idleSeconds));
  server.setWakeDescriptor(wake[0]);
  if (server.run(g_stop) == qor::tabur::Server::Ending::kRuntimeDirGone) {
    std::fprintf(stderr, "tabur32: the runtime directory %s is gone; no client can reach this "
                 "server any more, so it ended\n", qor::winmsg::runtimeDir().c_str());
  }
  return 0;
}
