// Test helpers of the automation tests: a temporary folder, a private registry file, and
// running a program of the build with its output captured.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qor::com::testing {

// The build's bin folder: $QOR_BIN_DIR, else the folder of the running test.
inline std::filesystem::path binDir() {
  if (const char* env = std::getenv("QOR_BIN_DIR"); env != nullptr && *env != '\0') return env;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A fresh folder holding the registry file that QOR_REGISTRY points at while the object
// lives; the folder goes with everything in it.
class TempRegistry {
 public:
  TempRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-reg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    path_ = (folder_ / "registry.ini").string();
    ::setenv("QOR_REGISTRY", path_.c_str(), 1);
  }
  ~TempRegistry() {
    ::unsetenv("QOR_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` (a name in the bin folder, or a path) with `args`; waits for its end.
// Its output goes through files in `scratch`; `workDir`, when given, is its current folder.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& scratch,
                            const std::filesystem::path& workDir = {}) {
  const std::filesystem::path exe =
      program.find('/') == std::string::npos ? binDir() / program : std::filesystem::path(program);
  const std::string outPath = (scratch / "stdout.txt").string();
  const std::string errPath = (scratch / "stderr.txt").string();
  RunResult result;
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(126);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(125);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

}  // namespace qor::com::testing
