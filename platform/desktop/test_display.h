// For tests: a private X display (Xvfb) for the lifetime of the object, with DISPLAY set to
// it, and programs started on it (a tray host, say). Header only: the desktop library takes
// every source file of this folder, and this is no part of it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qor::desktop::test_support {

inline pid_t spawnQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

class TestDisplay {
 public:
  // Starts Xvfb on a free display number; ok() tells whether it runs. `why()` says why not.
  TestDisplay() {
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "no pipe";
      return;
    }
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Its output must not keep the test runner's pipes open.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      why_ = "Xvfb is not installed";
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (pid_ > 0) {
      std::string number;
      char c;
      while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
      if (number.empty()) {
        why_ = "Xvfb did not start";
        stopProcess(pid_);
      } else {
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
      }
    }
    close(fds[0]);
  }
  ~TestDisplay() {
    for (pid_t& p : programs_) stopProcess(p);
    stopProcess(pid_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return display_; }

  // Starts a program on the display; it is stopped with the display.
  bool start(const std::vector<std::string>& args) {
    pid_t pid = spawnQuiet(args);
    if (pid > 0) programs_.push_back(pid);
    return pid > 0;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
  std::vector<pid_t> programs_;
};

}  // namespace qor::desktop::test_support
