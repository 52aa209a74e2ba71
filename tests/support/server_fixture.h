// Test support: fresh temporary directories and a real table server process on them.
#pragma once

#include <sys/types.h>

#include <chrono>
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
// once per process, so that tests never meet windows of other test processes; and at a
// settings directory of its own ($XDG_CONFIG_HOME), so that the servers and tools they start
// never read or write the user's own settings (the table server's data directory among them).
const std::filesystem::path& isolateRuntimeDir();

// The settings directory that isolateRuntimeDir set as $XDG_CONFIG_HOME.
const std::filesystem::path& settingsDir();

// A workspace of a test process's own: its runtime directory isolated, and a new temporary
// directory (returned) that holds the class registry ($QOR_REGISTRY, registry.ini) and the
// settings ($XDG_CONFIG_HOME, config/) of this process and of the programs it starts.
std::unique_ptr<TempDir> privateWorkspace(const std::string& prefix);

// Environment variables changed for a while: each is given back its earlier value (or
// removed again) when the object dies.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  // Sets `name` to `value`, or removes it when there is no value.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Where the built programs are ($QOR_BIN_DIR, else beside the running test).
std::filesystem::path binDir();

// A table server (`tabur32 --data DIR`) on a fresh data directory, stopped when the object
// dies. The constructor waits until the server window can be found.
class ServerProcess {
 public:
  ServerProcess();
  explicit ServerProcess(const std::filesystem::path& dataDir);
  // A server started with exactly `arguments` (none: it finds its data directory itself,
  // from the environment or the settings file); dataDir() is then empty.
  static std::unique_ptr<ServerProcess> withArguments(std::vector<std::string> arguments);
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
  ServerProcess(std::vector<std::string> arguments, bool);

  std::unique_ptr<TempDir> ownData_;
  std::filesystem::path dataDir_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
};

// Runs a program of the build with arguments; returns its exit status and what it printed.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};
// With `input`, the program reads it from its standard input (a file, not a terminal);
// without, it inherits this process's standard input.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt);
// The same for a program that must end by itself within `limit`: one still running then is
// killed and reported with status -1 and `timedOut` set.
RunResult runProgramWithin(std::chrono::milliseconds limit, const std::string& program,
                           const std::vector<std::string>& args);

}  // namespace qor::testing
