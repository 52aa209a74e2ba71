// The record format's internal diagnostic sink: a title and a formatted text for conditions
// that are worth knowing about but are not failures of the caller's request (a day count
// continued past 127 days, a header of an unsupported format, an abandoned visit write).
// Nothing is shown to the user; the entries are kept in memory for tests and diagnostics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::record {

struct TraceEntry {
  std::string title;  // UTF-8
  std::string text;   // UTF-8, the format with its arguments substituted
};

// Records one entry (printf-style format).
void trace(const char* title, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Records one entry whose text is already formatted (for callers that trace often and
// format their few numbers themselves).
void traceText(const char* title, std::string_view text);

// The entries recorded so far, oldest first, and clearing them. The sink keeps at most the
// latest 1000 entries, so a long run cannot grow it without bound.
std::vector<TraceEntry> traceEntries();
void clearTrace();

}  // namespace qor::record
