// The table server a benchmark starts for its run.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qor::bench {

// fork() for a child of the benchmark that must not outlive it: the child gets SIGKILL when
// the benchmark dies, however it dies. Ends the benchmark with a message when fork fails.
pid_t forkTiedToParent();

// `tabur32` serving `data`, started when the object is made and stopped (SIGTERM, then SIGKILL
// after five seconds) when it goes or stop() is called; the server also gets SIGKILL when the
// benchmark dies without stopping it, so no run leaves a server behind.
class ServerChild {
 public:
  ServerChild(const std::filesystem::path& program, const std::filesystem::path& data);
  ~ServerChild() { stop(); }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qor::bench
