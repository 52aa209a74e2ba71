// tabur32: the table server. Serves the dBASE tables of one data directory to every client of
// the runtime directory until its window is closed or it is told to stop (SIGTERM, SIGINT).
//
//   tabur32 [--data DIR]
//
// The data directory is DIR, else $QOR_DATA_DIR, else DataDir in section [Tabur] of the
// settings file ($XDG_CONFIG_HOME/qor/tabur32.ini). Without one, or when it is missing or
// cannot be read, the server says so and exits without taking anything (no lock, no
// window), so that no client is ever served an empty directory in its place.
//
// A second server started for the same runtime directory leaves the first in charge and exits
// at once: quietly when it was asked for nothing else, with a message and status 1 when it
// was asked to serve another directory than the one served.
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

void onSignal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr,
               "usage: tabur32 [--data DIR]\n"
               "Serves the tables (.DBF and .NDX files) of DIR, else of $QOR_DATA_DIR, else of\n"
               "DataDir in section [Tabur] of %s.\n",
               qor::link::serverSettingsPath().c_str());
  return 2;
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      commandLineDir = argv[++i];
    } else if (arg.rfind("--data=", 0) == 0) {
      commandLineDir = arg.substr(7);
    } else {
      return usage();
    }
    if (commandLineDir.empty()) return usage();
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

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qor::tabur::Server server(std::filesystem::absolute(choice.dir));
  bool alreadyRunning = false;
  std::string error;
  if (!server.start(&alreadyRunning, &error)) {
    if (alreadyRunning) return leaveToRunningServer(choice);
    std::fprintf(stderr, "tabur32: %s\n", error.c_str());
    return 1;
  }
  server.run(g_stop);
  return 0;
}
