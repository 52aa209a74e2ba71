/*
 * Shows a spinner on standard error from a thread that the constructor starts only when enabled.
 * The thread first waits out the delay, and if stop() comes first it prints nothing. Otherwise it
 * rewrites its line every 100 ms until stop(), then erases the line. stop() sets done_ under the
 * mutex, wakes the thread and joins it; the destructor calls stop().
 */
#include "tools/rowgate/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace qor::rowgate {
namespace {

void writeError(const std::string& s) {
  // Best effort: the indicator is decoration.
  const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
  (void)n;
}

}  // namespace

ProgressIndicator::ProgressIndicator(bool enabled, std::chrono::milliseconds delay) {
  if (enabled) thread_ = std::thread([this, delay] { run(delay); });
}

ProgressIndicator::~ProgressIndicator() { stop(); }

void ProgressIndicator::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressIndicator::run(std::chrono::milliseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, delay, [this] { return done_; })) return;
  static const char kSpinner[] = {'|', '/', '-', '\\'};
  for (std::size_t tick = 0;; ++tick) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[64];
    // \r returns to column 0, so each tick overwrites the last one, e.g. "/ 1.2 s".
    std::snprintf(line, sizeof line, "\r%c %.1f s", kSpinner[tick % 4], seconds);
    writeError(line);
    if (wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) break;
  }
  writeError("\r\x1b[K");
}

}  // namespace qor::rowgate
