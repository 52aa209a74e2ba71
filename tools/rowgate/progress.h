// A spinner with the elapsed seconds on standard error while a statement runs longer than a
// moment. It runs on a thread of its own: the statement keeps the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qor::rowgate {

class ProgressIndicator {
 public:
  // Shows nothing when `enabled` is false (standard error is not a terminal).
  explicit ProgressIndicator(bool enabled,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(500));
  ~ProgressIndicator();
  ProgressIndicator(const ProgressIndicator&) = delete;
  ProgressIndicator& operator=(const ProgressIndicator&) = delete;

  // Ends the indicator and erases its line; later calls do nothing.
  void stop();

 private:
  void run(std::chrono::milliseconds delay);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace qor::rowgate
