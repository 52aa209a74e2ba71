// Test support: fresh temporary directories and a real table server process on them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing {

// A temporary directory removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points this process (and the programs it starts) at a runtime directory of its own, made
// once per process, so that tests never meet windows of other test processes.
const std::filesystem::path& isolateRuntimeDir();

// Where the built programs are ($QOR_BIN_DIR, else beside the running test).
std::filesystem::path binDir();

// A table server (`tabur32 --data DIR`) on a fresh data directory, stopped when the object
// dies. The constructor waits until the server window can be found.
class ServerProcess {
 public:
  ServerProcess();
  explicit ServerProcess(const std::filesystem::path& dataDir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& dataDir() const { return dataDir_; }
  pid_t pid() const { return pid_; }

  void start();
  // Stops with SIGTERM (clean) or SIGKILL (a crash) and reaps the process.
  void stop();
  void kill9();

 private:
  std::unique_ptr<TempDir> ownData_;
  std::filesystem::path dataDir_;
  pid_t pid_ = -1;
};

// Runs a program of the build with arguments; returns its exit status and what it printed.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// With `input`, the program reads it from its standard input (a file, not a terminal);
// without, it inherits this process's standard input.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt);

}  // namespace qor::testing
