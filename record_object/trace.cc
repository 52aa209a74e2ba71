#include "record_object/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace qor::record {

namespace {

constexpr std::size_t kKeep = 1000;

// The latest entries in a ring: once it is full, the oldest entry is overwritten in place,
// so its strings keep their storage and a steady stream of entries (the decode traces every
// day count continued past 127 days) allocates nothing.
struct Sink {
  std::mutex mutex;
  std::vector<TraceEntry> ring;  // grows to kKeep, then wraps
  std::size_t oldest = 0;        // index of the oldest entry once the ring is full
};

Sink& sink() {
  static Sink s;
  return s;
}

void record(const char* title, const char* text, std::size_t length) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.ring.size() < kKeep) {
    s.ring.push_back(TraceEntry{title, std::string(text, length)});
    return;
  }
  TraceEntry& e = s.ring[s.oldest];
  e.title.assign(title);
  e.text.assign(text, length);
  s.oldest = (s.oldest + 1) % kKeep;
}

}  // namespace

void trace(const char* title, const char* format, ...) {
  // Entries are short: they are formatted once into a buffer on the stack, and only a longer
  // one is formatted a second time at its full length.
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n > 0 && static_cast<std::size_t>(n) >= sizeof buffer) {
    std::string text(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    record(title, text.data(), text.size());
  } else {
    record(title, buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  va_end(args);
}

void traceText(const char* title, std::string_view text) {
  record(title, text.data(), text.size());
}

std::vector<TraceEntry> traceEntries() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  std::vector<TraceEntry> out;
  out.reserve(s.ring.size());
  for (std::size_t i = 0; i < s.ring.size(); ++i) out.push_back(s.ring[(s.oldest + i) % s.ring.size()]);
  return out;
}

void clearTrace() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.ring.clear();
  s.oldest = 0;
}

}  // namespace qor::record
