/*
 * Gives tests temporary directories, a per-process runtime and settings directory set through the
 * environment, reversible environment changes, a running table server, and runs of other built
 * programs with their output captured. ServerProcess::start, privateWorkspace and runProgramFor
 * all call isolateRuntimeDir before starting anything, so every child inherits the same
 * $QOR_RUNTIME_DIR. ServerProcess forks tabur32 and returns only once its window appears; stop and
 * kill9 send a signal and reap the process. runProgramFor passes a program's input and output
 * through files in a scratch directory that is removed when it returns.
 */
#include "tests/support/server_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "link/conversation.h"
#include "platform/winmsg/winmsg.h"

namespace qor::testing {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place; without a directory the object cannot exist, hence the
  // throw.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec rather than being thrown, since an exception leaving a destructor would end
  // the program.
  fs::remove_all(path_, ec);
}

const fs::path& isolateRuntimeDir() {
  // Both statics are made on the first call only, so later calls return the same directory and
  // leave the environment untouched; both directories are removed when the program ends.
  static TempDir dir("qor-rt");
  static const bool set = [] {
    ::setenv("QOR_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", settingsDir().c_str(), 1);
    return true;
  }();
  (void)set;
  return dir.path();
}

std::unique_ptr<TempDir> privateWorkspace(const std::string& prefix) {
  // The runtime directory is set up first so that its one-time setting of $XDG_CONFIG_HOME cannot
  // later overwrite the config folder chosen here.
  isolateRuntimeDir();
  auto work = std::make_unique<TempDir>(prefix);
  ::setenv("QOR_REGISTRY", (work->path() / "registry.ini").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work->path() / "config").c_str(), 1);
  return work;
}

const fs::path& settingsDir() {
  static TempDir dir("qor-config");
  return dir.path();
}

ScopedEnvironment::~ScopedEnvironment() {
  // Restoring in reverse gives a name that was set twice its value from before the first set: with
  // X unset, setting it to a and then to b saves (X, none) and (X, a), and X ends up unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
  const char* previous = std::getenv(name.c_str());
  saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

fs::path binDir() {
  // An empty $QOR_BIN_DIR counts as unset; otherwise the directory of the running executable is
  // read from /proc/self/exe.
  if (const char* env = std::getenv("QOR_BIN_DIR"); env != nullptr && *env != '\0') return env;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

ServerProcess::ServerProcess() : ownData_(std::make_unique<TempDir>("qor-data")) {
  dataDir_ = ownData_->path();
  arguments_ = {"--data", dataDir_.string()};
  start();
}

ServerProcess::ServerProcess(const fs::path& dataDir)
    : dataDir_(dataDir), arguments_{"--data", dataDir.string()} {
  start();
}

// The bool only tells this constructor apart from the others; dataDir_ stays empty.
ServerProcess::ServerProcess(std::vector<std::string> arguments, bool)
    : arguments_(std::move(arguments)) {
  start();
}

std::unique_ptr<ServerProcess> ServerProcess::withArguments(std::vector<std::string> arguments) {
  return std::unique_ptr<ServerProcess>(new ServerProcess(std::move(arguments), true));
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::start() {
  isolateRuntimeDir();
  const std::string program = (binDir() / "tabur32").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server ends with the test, even when the test dies, and keeps its output to itself
    // so that a test runner waiting for the test's output is never held up by it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The server counts as started once a window with its title exists; a child that exits first, or
  // a wait of more than ten seconds, throws out of the constructor, so the destructor does not
  // run.
  const std::string& title = link::serverWindowTitle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (winmsg::findWindow("", title) == 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tabur32 exited at start");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tabur32 did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
void endProcess(pid_t pid, int sig) {
  // A pid of 0 or less does nothing, so calling stop after kill9, or twice, sends no signal.
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
}
}  // namespace

void ServerProcess::stop() {
  endProcess(pid_, SIGTERM);
  pid_ = -1;
}

void ServerProcess::kill9() {
  endProcess(pid_, SIGKILL);
  pid_ = -1;
}

namespace {

RunResult runProgramFor(const std::string& program, const std::vector<std::string>& args,
                        const std::optional<std::string>& input,
                        std::optional<std::chrono::milliseconds> limit) {
  isolateRuntimeDir();
  TempDir scratch("qor-run");
  const fs::path inPath = scratch.path() / "in";
  const fs::path outPath = scratch.path() / "out";
  const fs::path errPath = scratch.path() / "err";
  if (input) std::ofstream(inPath, std::ios::binary) << *input;
  const std::string exe = (binDir() / program).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Exit 126 marks a failed redirection and 127 a failed execv.
    if ((input && !std::freopen(inPath.c_str(), "r", stdin)) ||
        !std::freopen(outPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr)) {
      ::_exit(126);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  if (limit) {
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    // The child is polled every 10 ms; past the deadline it is killed and reaped, so status then
    // holds the signal and the result is -1 with timedOut set.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The output files are read only after the child has ended, and they are removed with the
  // scratch directory when the function returns.
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input) {
  return runProgramFor(program, args, input, std::nullopt);
}

RunResult runProgramWithin(std::chrono::milliseconds limit, const std::string& program,
                           const std::vector<std::string>& args) {
  return runProgramFor(program, args, std::nullopt, limit);
}

}  // namespace qor::testing
