#include "record_object/trace.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

namespace qor::record {

namespace {

constexpr std::size_t kKeep = 1000;

struct Sink {
  std::mutex mutex;
  std::deque<TraceEntry> entries;
};

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void trace(const char* title, const char* format, ...) {
  // Entries are short: they are formatted once into a buffer on the stack, and only a longer
  // one is formatted a second time at its full length. The decode traces every day count
  // continued past 127 days, so this runs once per such element.
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
    text.assign(buffer, static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.assign(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.entries.push_back(TraceEntry{title, std::move(text)});
  if (s.entries.size() > kKeep) s.entries.pop_front();
}

std::vector<TraceEntry> traceEntries() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  return {s.entries.begin(), s.entries.end()};
}

void clearTrace() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
}

}  // namespace qor::record
