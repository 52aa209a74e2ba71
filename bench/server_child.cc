/*
 * Starts the table server as a child process that the kernel kills along with the benchmark, and
 * stops it with SIGTERM, then SIGKILL.
 */
#include "bench/server_child.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <thread>

namespace qor::bench {

pid_t forkTiedToParent() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("benchmark: cannot start a child process");
    std::exit(1);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the benchmark died before the line above
  }
  return pid;
}

ServerChild::ServerChild(const std::filesystem::path& program, const std::filesystem::path& data) {
  pid_ = forkTiedToParent();
  // Only the child runs this branch: execl replaces it with the server, and exit code 127 marks a
  // failed exec.
  if (pid_ == 0) {
    ::execl(program.c_str(), "tabur32", "--data", data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

void ServerChild::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Clearing pid_ first makes a second stop(), such as the destructor's after an explicit call, do
  // nothing.
  pid_ = -1;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    // Polling with WNOHANG reaps the server as soon as it exits, without blocking past the grace
    // period.
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace qor::bench
