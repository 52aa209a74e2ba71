/*
 * Parses a record text of comma-separated NAME=VALUE entries into an ordered list of entries,
 * reads values back as number lists or quoted-string lists, and writes values in the same form.
 * load splits the text at commas outside quotes, and find locates the first entry with a given
 * name. The read methods pass a value through forEachNumber, which splits it at blanks and hands
 * each piece to readInteger or readReal before narrowing it to the target type. The write methods
 * format each value, join the pieces with one blank through joinNumbers, and then go through
 * write, which replaces the value in place or appends a new entry. text() rebuilds the record from
 * the entries in the order they are stored.
 */
#include "chart_bridge/tag_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qor::bridge {
namespace {

// Strips only the blank character ' ', not tabs or other white space; names, values and number
// pieces all pass through it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Walks the blank-separated values of `value` (trimmed) and hands each to `store`, at most
// `n` of them; an empty value hands over one empty text.
template <class Store>
int forEachNumber(std::string_view value, std::size_t n, Store store) {
  // The value is trimmed first and each tail is trimmed again after a split, so a run of blanks
  // such as "7   8" still gives exactly two pieces.
  std::string_view rest = trimBlanks(value);
  int count = 0;
  while (static_cast<std::size_t>(count) < n) {
    const std::size_t blank = rest.find(' ');
    // The last piece is handed over whole. An empty value therefore counts as one empty piece,
    // which the readers turn into 0. With n of 0 the loop never runs and 0 is returned.
    if (blank == std::string_view::npos) {
      store(static_cast<std::size_t>(count), rest);
      ++count;
      break;
    }
    store(static_cast<std::size_t>(count), rest.substr(0, blank));
    ++count;
    // Example: "7 8 9" with n = 2 stores "7" and then "8". The count then reaches 2, "9" is left
    // unread, and the return is 2.
    rest = trimBlanks(rest.substr(blank));
  }
  return count;
}

// An empty span gives an empty text. A piece may itself be empty (formatReal(0) is), which leaves
// two blanks in a row or a blank at the end.
template <class T, class Format>
std::string joinNumbers(std::span<const T> values, Format format) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += format(values[i]);
  }
  return text;
}

}  // namespace

// Reads an optional sign and then digits, stopping at the first other character; no digit reads as
// 0.
std::int32_t readInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::int64_t kCeiling = 0xFFFFFFFFLL;
  constexpr std::int64_t kFloor = 0x80000000LL;  // magnitude of the lowest value
  const std::int64_t limit = negative ? kFloor : kCeiling;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once magnitude reaches the limit, later digits are skipped. Before each multiply magnitude
    // is below 2^32, so the int64 arithmetic cannot overflow.
    if (magnitude < limit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  // Example: "99999999999" passes 4294967295 at its tenth digit, is capped here, and its 32 bits
  // then read as -1.
  if (magnitude > limit) magnitude = limit;
  const std::int64_t value = negative ? -magnitude : magnitude;
  // The negative side caps at 2^31, so "-99999999999" masks to 0x80000000, which is INT32_MIN.
  // "-1" masks to 0xFFFFFFFF and reads as -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFLL));
}

float readReal(std::string_view text) {
  // Only the decimal form is read: sign, digits, point, digits, exponent.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign is taken off above and applied at the end because from_chars does not accept a
  // leading '+'. start marks the first digit or point.
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // A text with no digit on either side of the point, such as "abc", "." or "-", returns positive
  // zero before the sign is applied.
  if (digits == 0) return 0.0f;
  std::size_t end = i;
  // The exponent is taken only when a digit follows 'e' and its optional sign; "2e" and "2e+" end
  // at the 'e' and read as 2.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      end = j;
    }
  }
  double value = 0.0;
  const auto [ptr, error] =
      std::from_chars(text.data() + start, text.data() + end, value, std::chars_format::general);
  (void)ptr;
  // The sign of the exponent decides the out-of-range result: "1e400" becomes FLT_MAX and "1e-400"
  // becomes 0.
  if (error == std::errc::result_out_of_range) {
    // Too large: the largest float; too small: zero.
    const std::string_view digitsText = text.substr(start, end - start);
    const std::size_t e = digitsText.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < digitsText.size() &&
                      digitsText[e + 1] == '-';
    value = tiny ? 0.0 : static_cast<double>(FLT_MAX);
  } else if (error != std::errc()) {
    value = 0.0;
  }
  // A value that fits a double but not a float, such as 1e99, is capped here, so the cast below
  // never gives infinity.
  if (value > static_cast<double>(FLT_MAX)) value = static_cast<double>(FLT_MAX);
  const float result = static_cast<float>(value);
  return negative ? -result : result;
}

// "%lf" always prints six decimals, so zeros are popped before the point. The order matters: 1e7
// prints "10000000.000000" and must stop at "10000000" without eating the zeros before the point.
std::string formatReal(double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%lf", value);
  std::string text(buffer);
  const std::size_t point = text.find('.');
  if (point != std::string::npos && point > 0) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // Leading zeros and blanks are then dropped: "0.5" becomes ".5" and "0" becomes empty. A minus
  // sign stops the scan, so -0.5 stays "-0.5".
  std::size_t lead = 0;
  while (lead < text.size() && (text[lead] == '0' || text[lead] == ' ')) ++lead;
  return text.substr(lead);
}

// Example: say "hi" becomes "say ""hi""", which readStrings turns back into the original text.
std::string quoteString(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void TagText::load(std::string_view text) {
  entries_.clear();
  auto add = [this](std::string_view entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      entries_.push_back({std::string(), std::string(trimBlanks(entry))});
    } else {
      // The split is at the first '=', so "A==b" gives the name A and the value "=b".
      entries_.push_back({std::string(trimBlanks(entry.substr(0, equals))),
                          std::string(trimBlanks(entry.substr(equals + 1)))});
    }
  };
  // Each '"' toggles the state, so a doubled quote inside a string toggles twice and leaves it
  // unchanged. An unclosed quote keeps every later comma inside the same entry.
  bool outsideQuotes = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      outsideQuotes = !outsideQuotes;
    } else if (text[i] == ',' && outsideQuotes) {
      add(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last comma is added only when it is not empty. A trailing comma therefore
  // adds nothing and an empty text leaves no entries, while ",," in the middle still adds an empty
  // entry.
  if (start < text.size()) add(text.substr(start));
}

// Every entry gets an '=', even one loaded without it, so such an entry comes back as "=VALUE".
std::string TagText::text() const {
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ',';
    out += entries_[i].name;
    out += '=';
    out += entries_[i].value;
  }
  return out;
}

// A linear scan returns the first match, so a later entry with a duplicate name is never reached
// by the read methods or by write.
int TagText::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Example: "300" is stored as 44 and "-1" as 255.
int TagText::readBytes(std::string_view name, std::span<std::uint8_t> out) const {
  const int at = find(name);
  if (at < 0) return -1;
  return forEachNumber(entries_[at].value, out.size(), [&](std::size_t i, std::string_view t) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(readInteger(t)) & 0xFFu);
  });
}

// Example: "70000" is stored as 4464, while "-1" keeps all sixteen bits set and reads as -1.
int TagText::readShorts(std::string_view name, std::span<std::int16_t> out) const {
  const int at = find(name);
  if (at < 0) return -1;
  return forEachNumber(entries_[at].value, out.size(), [&](std::size_t i, std::string_view t) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<std::uint32_t>(readInteger(t)) & 0xFFFFu));
  });
}

int TagText::readLongs(std::string_view name, std::span<std::int32_t> out) const {
  const int at = find(name);
  if (at < 0) return -1;
  return forEachNumber(entries_[at].value, out.size(),
                       [&](std::size_t i, std::string_view t) { out[i] = readInteger(t); });
}

int TagText::readFloats(std::string_view name, std::span<float> out) const {
  const int at = find(name);
  if (at < 0) return -1;
  return forEachNumber(entries_[at].value, out.size(),
                       [&](std::size_t i, std::string_view t) { out[i] = readReal(t); });
}

int TagText::readStrings(std::string_view name, std::span<std::string> out) const {
  const int at = find(name);
  if (at < 0) return -1;
  // Unlike the number readers, an empty value stores nothing here and returns 0. Text outside
  // quotes, including the commas between strings, is skipped by the search for the next opening
  // quote.
  std::string_view rest = trimBlanks(entries_[at].value);
  int count = 0;
  while (static_cast<std::size_t>(count) < out.size()) {
    const std::size_t open = rest.find('"');
    // A quote that is the last character opens no string and ends the reading.
    if (open == std::string_view::npos || open + 1 >= rest.size()) break;
    std::string text;
    std::size_t i = open + 1;
    bool closed = false;
    while (i < rest.size()) {
      if (rest[i] == '"') {
        if (i + 1 < rest.size() && rest[i + 1] == '"') {
          text += '"';  // a doubled quote stands for one
          i += 2;
          continue;
        }
        closed = true;
        break;
      }
      text += rest[i];
      ++i;
    }
    // An unclosed string is not stored and ends the reading; the strings stored before it still
    // count.
    if (!closed) break;
    out[static_cast<std::size_t>(count)] = std::move(text);
    ++count;
    // i sits on the closing quote, so reading resumes after it.
    if (i + 1 >= rest.size()) break;
    rest = trimBlanks(rest.substr(i + 1));
  }
  return count;
}

// The value is stored exactly as given, neither quoted nor trimmed. An existing entry keeps its
// position, and text() follows that position.
void TagText::write(std::string_view name, std::string_view value) {
  const int at = find(name);
  if (at >= 0) {
    entries_[static_cast<std::size_t>(at)].value = std::string(value);
  } else {
    entries_.push_back({std::string(name), std::string(value)});
  }
}

// Each value is widened to int or unsigned so it prints as a decimal number; -1 prints as "-1"
// here and 255 prints as "255" in writeBytes.
void TagText::writeSignedBytes(std::string_view name, std::span<const std::int8_t> values) {
  write(name, joinNumbers(values, [](std::int8_t v) { return std::to_string(int{v}); }));
}
void TagText::writeBytes(std::string_view name, std::span<const std::uint8_t> values) {
  write(name, joinNumbers(values, [](std::uint8_t v) { return std::to_string(unsigned{v}); }));
}
void TagText::writeShorts(std::string_view name, std::span<const std::int16_t> values) {
  write(name, joinNumbers(values, [](std::int16_t v) { return std::to_string(int{v}); }));
}
void TagText::writeUnsignedShorts(std::string_view name, std::span<const std::uint16_t> values) {
  write(name, joinNumbers(values, [](std::uint16_t v) { return std::to_string(unsigned{v}); }));
}
void TagText::writeLongs(std::string_view name, std::span<const std::int32_t> values) {
  write(name, joinNumbers(values, [](std::int32_t v) { return std::to_string(v); }));
}
void TagText::writeUnsignedLongs(std::string_view name, std::span<const std::uint32_t> values) {
  write(name, joinNumbers(values, [](std::uint32_t v) { return std::to_string(v); }));
}
// formatReal(0) is empty, so {0.5, 12, 0} is written as ".5 12 " with a blank at the end.
void TagText::writeReals(std::string_view name, std::span<const double> values) {
  write(name, joinNumbers(values, [](double v) { return formatReal(v); }));
}
void TagText::writeStrings(std::string_view name, std::span<const std::string> values) {
  write(name, joinNumbers(values, [](const std::string& v) { return quoteString(v); }));
}

}  // namespace qor::bridge
