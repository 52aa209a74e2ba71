// For tests: another process that holds a file with the lock that files opened without
// sharing take (an exclusive flock on its own open), for a while or until the holder goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace qor::kernel::testing {

class FileHolder {
 public:
  // Forks a child that opens `path` (creating it when `create`), locks it and keeps it
  // locked for `hold` (zero: until the holder is destroyed or release() is called).
  // held() is false when the child could not take the lock.
  explicit FileHolder(const std::filesystem::path& path, std::chrono::milliseconds hold = {},
                      bool create = true) {
    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const std::string name = path.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
      const char answer = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1 || answer != 'y') ::_exit(1);
      pollfd p{stop[0], POLLIN, 0};
      ::poll(&p, 1, hold.count() > 0 ? static_cast<int>(hold.count()) : -1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char answer = 'n';
    if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) held_ = answer == 'y';
    ::close(ready[0]);
  }
  ~FileHolder() { release(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  bool held() const { return held_; }

  // Ends the hold now and waits for the child.
  void release() {
    if (stop_ >= 0) ::close(std::exchange(stop_, -1));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool held_ = false;
};

}  // namespace qor::kernel::testing
