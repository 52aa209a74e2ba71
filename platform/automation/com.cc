/*
 * Converts GUIDs to and from their braced hexadecimal text, hands out task memory through malloc
 * and free, and keeps one pending error description per thread. guidToString always writes the
 * same upper-case layout. guidFromString accepts that layout with or without braces, and it stores
 * into the caller's GUID only after every field has parsed, so a failed parse leaves that value
 * untouched. The error slot is a thread_local optional: setErrorInfo replaces any earlier error,
 * and takeErrorInfo moves it out and empties the slot.
 */
#include "platform/automation/com.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace qor::com {

std::string guidToString(const GUID& guid) {
  // The braced form is 38 characters, so with the terminator it fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.data1, guid.data2, guid.data3, guid.data4[0], guid.data4[1],
                guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6],
                guid.data4[7]);
  return text;
}

namespace {

// Reads exactly `count` leading hex digits of either case; any characters after them are ignored.
// It fails when the text is shorter or any of those digits is not hex, for example "1g".
bool hexDigits(std::string_view text, std::size_t count, std::uint64_t& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return true;
}

}  // namespace

bool guidFromString(std::string_view text, GUID& guid) {
  // Braces are stripped only as a pair around a 38-character text; one lone brace leaves 37
  // characters, which the size check rejects.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  std::uint64_t value = 0;
  GUID result;
  if (!hexDigits(text.substr(0), 8, value)) return false;
  result.data1 = static_cast<std::uint32_t>(value);
  if (!hexDigits(text.substr(9), 4, value)) return false;
  result.data2 = static_cast<std::uint16_t>(value);
  if (!hexDigits(text.substr(14), 4, value)) return false;
  result.data3 = static_cast<std::uint16_t>(value);
  // Offsets of the eight byte pairs: two in the fourth group (19 to 22), then six in the last
  // group (24 to 35), skipping the hyphen at 23.
  const std::size_t starts[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!hexDigits(text.substr(starts[i]), 2, value)) return false;
    result.data4[i] = static_cast<std::uint8_t>(value);
  }
  guid = result;
  return true;
}

// A zero-size request is passed to malloc as one byte rather than as malloc(0).
void* taskAlloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
void taskFree(void* block) { std::free(block); }

namespace {
thread_local std::optional<ErrorInfo> threadError;
}

void setErrorInfo(ErrorInfo info) { threadError = std::move(info); }

bool takeErrorInfo(ErrorInfo& info) {
  if (!threadError) return false;
  info = std::move(*threadError);
  threadError.reset();
  return true;
}

void clearErrorInfo() { threadError.reset(); }

}  // namespace qor::com
