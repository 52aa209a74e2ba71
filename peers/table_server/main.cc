// tabur32: the table server. Serves the dBASE tables of one data directory to every client of
// the runtime directory until its window is closed or it is told to stop (SIGTERM, SIGINT).
//
//   tabur32 [--data DIR]
//
// The data directory is DIR, else $QOR_DATA_DIR, else the current directory. A second server
// started for the same runtime directory leaves the first in charge and exits at once.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "peers/table_server/server.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr, "usage: tabur32 [--data DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg.rfind("--data=", 0) == 0) {
      dataDir = arg.substr(7);
    } else {
      return usage();
    }
  }
  if (dataDir.empty()) {
    const char* env = std::getenv("QOR_DATA_DIR");
    dataDir = env != nullptr && *env != '\0' ? env : ".";
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dataDir, ec)) {
    std::fprintf(stderr, "tabur32: data directory %s does not exist\n", dataDir.c_str());
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qor::tabur::Server server(std::filesystem::absolute(dataDir));
  bool alreadyRunning = false;
  std::string error;
  if (!server.start(&alreadyRunning, &error)) {
    if (alreadyRunning) return 0;
    std::fprintf(stderr, "tabur32: %s\n", error.c_str());
    return 1;
  }
  server.run(g_stop);
  return 0;
}
