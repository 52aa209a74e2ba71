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
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const fs::path& isolateRuntimeDir() {
  static TempDir dir("qor-rt");
  static const bool set = [] {
    ::setenv("QOR_RUNTIME_DIR", dir.path().c_str(), 1);
    return true;
  }();
  (void)set;
  return dir.path();
}

fs::path binDir() {
  if (const char* env = std::getenv("QOR_BIN_DIR"); env != nullptr && *env != '\0') return env;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

ServerProcess::ServerProcess() : ownData_(std::make_unique<TempDir>("qor-data")) {
  dataDir_ = ownData_->path();
  start();
}

ServerProcess::ServerProcess(const fs::path& dataDir) : dataDir_(dataDir) { start(); }

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::start() {
  isolateRuntimeDir();
  const std::string program = (binDir() / "tabur32").string();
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
    ::execl(program.c_str(), program.c_str(), "--data", dataDir_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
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

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input) {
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
    if ((input && !std::freopen(inPath.c_str(), "r", stdin)) ||
        !std::freopen(outPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr)) {
      ::_exit(126);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

}  // namespace qor::testing
