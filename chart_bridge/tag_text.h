// Tag text: the record form in which the chart program hands over and takes back a whole
// record at a time, as a list of NAME=VALUE entries joined by commas.
//
// Values are number lists (decimal numbers separated by one blank) or lists of strings in
// double quotes (a quote inside a string is written twice). A comma inside quotes belongs to
// the value. Texts are Shift-JIS byte strings; an entry may be of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::bridge {

class TagText {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  TagText() = default;
  explicit TagText(std::string_view text) { load(text); }

  // Replaces the entries by those of `text`. Entries are split at commas outside double
  // quotes; the name is what comes before the first '=', the value what follows it, both
  // without leading and trailing blanks. An entry without '=' has an empty name and the whole
  // entry as its value.
  void load(std::string_view text);
  // The entries as NAME=VALUE joined by commas.
  std::string text() const;

  // The position of the first entry named exactly `name` (letter case counts), or -1.
  int find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

  // Reads up to out.size() numbers from the value of `name` into `out`; the count stored, or
  // -1 when there is no such entry. An empty value stores one 0. Each number is read from
  // an optional sign and the digits that follow (what comes after them is ignored; no digit
  // reads as 0). Integers beyond the 32-bit range stop at its ends; bytes keep the low 8
  // bits and shorts the low 16 bits of what was read.
  int readBytes(std::string_view name, std::span<std::uint8_t> out) const;
  int readShorts(std::string_view name, std::span<std::int16_t> out) const;
  int readLongs(std::string_view name, std::span<std::int32_t> out) const;
  int readFloats(std::string_view name, std::span<float> out) const;
  // Reads up to out.size() quoted strings; each doubled quote inside comes back as one.
  // The count of complete strings read, or -1 when there is no such entry.
  int readStrings(std::string_view name, std::span<std::string> out) const;

  // Replaces the value of the first entry named `name`, or appends a new entry.
  void write(std::string_view name, std::string_view value);
  // Writes the values joined by one blank.
  void writeSignedBytes(std::string_view name, std::span<const std::int8_t> values);
  void writeBytes(std::string_view name, std::span<const std::uint8_t> values);
  void writeShorts(std::string_view name, std::span<const std::int16_t> values);
  void writeUnsignedShorts(std::string_view name, std::span<const std::uint16_t> values);
  void writeLongs(std::string_view name, std::span<const std::int32_t> values);
  void writeUnsignedLongs(std::string_view name, std::span<const std::uint32_t> values);
  void writeReals(std::string_view name, std::span<const double> values);
  void writeStrings(std::string_view name, std::span<const std::string> values);

 private:
  std::vector<Entry> entries_;
};

// The number readers and writers of a single value, shared with the record classes.
// The integer at the start of `text` (optional sign, digits), held to -2^31 ... 2^32-1 and
// kept in 32 bits, so that a value written with "%lu" reads back as the same 32 bits.
std::int32_t readInteger(std::string_view text);
// The decimal real at the start of `text` (optional sign, digits, point, exponent), held to
// the float range.
float readReal(std::string_view text);
// "%lf" shortened: trailing zeros after the point and a point left at the end are dropped,
// then leading zeros: 0.5 is ".5", 12.0 is "12", 0.0 is empty.
std::string formatReal(double value);
// A string in double quotes with every quote inside it doubled.
std::string quoteString(std::string_view text);

}  // namespace qor::bridge
