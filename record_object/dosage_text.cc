#include "record_object/dosage_text.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::record {
namespace {

constexpr int kMaxNumber = 255;  // widths and decimals are capped here

// One piece of a format: literal text, or a conversion.
struct FormatPiece {
  bool conversion = false;
  std::string literal;
  int width = -1;     // -1: none given
  int decimals = -1;  // -1: none given
  char letter = 0;
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `*i` (saturating at kMaxNumber).
int readNumber(std::string_view s, std::size_t* i) {
  int n = 0;
  while (*i < s.size() && isDigit(s[*i])) {
    n = std::min(kMaxNumber, n * 10 + (s[*i] - '0'));
    ++*i;
  }
  return n;
}

std::vector<FormatPiece> splitFormat(std::string_view format) {
  std::vector<FormatPiece> pieces;
  auto addText = [&pieces](std::string_view text) {
    if (pieces.empty() || pieces.back().conversion) pieces.emplace_back();
    pieces.back().literal.append(text);
  };
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      addText(format.substr(i, 1));
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      addText("%");
      i += 2;
      continue;
    }
    FormatPiece c;
    c.conversion = true;
    std::size_t j = i + 1;
    if (j < format.size() && isDigit(format[j])) c.width = readNumber(format, &j);
    if (j < format.size() && format[j] == '.') {
      ++j;
      c.decimals = readNumber(format, &j);  // "." alone means 0 decimals
    }
    if (j < format.size() &&
        (format[j] == 'c' || format[j] == 'f' || format[j] == 'i' || format[j] == 's')) {
      c.letter = format[j];
      pieces.push_back(std::move(c));
      i = j + 1;
    } else {
      // Not a conversion: the percent sign stays as text.
      addText("%");
      ++i;
    }
  }
  return pieces;
}

// `value` in fixed notation with `decimals` digits after the point.
std::string fixedText(double value, int decimals) {
  // The widest double in fixed notation has 309 digits before the point.
  std::string out(320 + static_cast<std::size_t>(std::max(decimals, 0)), '\0');
  const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value,
                                       std::chars_format::fixed, decimals);
  out.resize(ec == std::errc() ? static_cast<std::size_t>(end - out.data()) : 0);
  return out;
}

std::string padLeft(std::string s, int width) {
  if (width > 0 && s.size() < static_cast<std::size_t>(width)) {
    s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
  }
  return s;
}

std::string integerText(int value, int width) { return padLeft(std::to_string(value), width); }

// A decimal fraction: at least the decimals its magnitude needs, the fraction dropped when it
// is all zeros, right-aligned in width - 1 characters.
std::string fractionText(double value, int decimals, int width) {
  const double magnitude = std::fabs(value);
  std::string body;
  if (magnitude < 0.00001) {
    body = "0";
  } else {
    int needed = magnitude >= 0.1    ? 1
                 : magnitude >= 0.01  ? 2
                 : magnitude >= 0.001 ? 3
                 : magnitude >= 0.0001 ? 4
                                       : 5;
    const int shown = std::max(needed, decimals);
    body = fixedText(magnitude, shown);
    const std::size_t point = body.find('.');
    if (point != std::string::npos &&
        body.find_first_not_of('0', point + 1) == std::string::npos) {
      body.resize(point);
    }
    if (value < 0) body.insert(0, "-");
  }
  return padLeft(std::move(body), width - 1);
}

std::string formatValue(const DosageValue& v, const FormatPiece& c) {
  switch (v.size) {
    case 1:
      return integerText(static_cast<std::int8_t>(v.bits & 0xFF), c.width);
    case 2: {
      const auto value = static_cast<std::int16_t>(v.bits & 0xFFFF);
      if (c.width >= 0 && c.decimals >= 0) {
        return fractionText(value / std::pow(10.0, c.decimals), c.decimals, c.width);
      }
      return integerText(value, c.width);
    }
    default: {
      float f;
      const std::uint32_t bits = v.bits;
      std::memcpy(&f, &bits, sizeof f);
      if (c.width < 0) return fractionText(f, 2, 5);
      return fractionText(f, c.decimals >= 0 ? c.decimals : 2, c.width);
    }
  }
}

// The leading integer of a piece, as atoi reads it (saturating at the long range).
long leadingInteger(const std::string& piece) {
  errno = 0;
  return std::strtol(piece.c_str(), nullptr, 10);
}

// The leading number of a piece, as atof reads it.
double leadingNumber(const std::string& piece) { return std::strtod(piece.c_str(), nullptr); }

bool packSingle(double number, std::vector<DosageValue>* values) {
  if (!std::isfinite(number) || number < 0 || number > 3.4028234663852886e38) return false;
  const float f = static_cast<float>(number);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  values->push_back(DosageValue{4, bits});
  return true;
}

// Packs one piece by its conversion's letter; false when the piece is refused.
bool pack(const std::string& piece, const FormatPiece& c, std::vector<DosageValue>* values) {
  switch (c.letter) {
    case 'c': {
      const long n = leadingInteger(piece);
      if (n < 0 || n > 127) return false;
      values->push_back(DosageValue{1, static_cast<std::uint32_t>(n)});
      return true;
    }
    case 'i': {
      if (c.decimals >= 0) {
        const double scaled = std::trunc(leadingNumber(piece) * std::pow(10.0, c.decimals) + 0.1);
        if (!(scaled >= 0 && scaled <= 32767)) return false;
        values->push_back(DosageValue{2, static_cast<std::uint32_t>(scaled)});
        return true;
      }
      const long n = leadingInteger(piece);
      if (n < 0 || n > 32767) return false;
      values->push_back(DosageValue{2, static_cast<std::uint32_t>(n)});
      return true;
    }
    case 'f':
      return packSingle(leadingNumber(piece), values);
    default: {  // 's'
      if (piece.find('.') != std::string::npos) return packSingle(leadingNumber(piece), values);
      const long n = leadingInteger(piece);
      if (n >= 0 && n <= 127) {
        values->push_back(DosageValue{1, static_cast<std::uint32_t>(n)});
        return true;
      }
      if (n >= -127 && n <= -1) return false;
      if (n < -32768 || n > 32767) return false;
      values->push_back(DosageValue{2, static_cast<std::uint16_t>(static_cast<std::int16_t>(n))});
      return true;
    }
  }
}

// The first word (up to a blank) of the format text that follows conversion `c`; empty when
// another conversion or the end follows.
std::string_view nextWord(const std::vector<FormatPiece>& pieces, const FormatPiece* c) {
  const FormatPiece* next = c + 1;
  if (next == pieces.data() + pieces.size() || next->conversion) return {};
  std::string_view word = next->literal;
  std::size_t i = 0;
  while (i < word.size() && isBlank(word[i])) ++i;
  std::size_t j = i;
  while (j < word.size() && !isBlank(word[j])) ++j;
  return word.substr(i, j - i);
}

// The length of a run of non-blank characters up to where `word` starts in it (after its
// first character, on a character boundary), or the whole run.
std::size_t runBeforeNextText(std::string_view run, std::string_view word) {
  if (word.empty() || run.empty()) return run.size();
  std::size_t i = text::isLeadByte(static_cast<unsigned char>(run[0])) ? 2 : 1;
  while (i < run.size()) {
    if (run.substr(i, word.size()) == word) return i;
    i += text::isLeadByte(static_cast<unsigned char>(run[i])) ? 2 : 1;
  }
  return run.size();
}

}  // namespace

std::string formatDosageText(const Packet& p, std::string_view format) {
  const std::vector<DosageValue> values = decodeDosageValues(p);
  std::string out;
  std::size_t n = 0;
  for (const FormatPiece& piece : splitFormat(format)) {
    if (!piece.conversion) {
      out += piece.literal;
      continue;
    }
    if (n < values.size() && n < kMaxDosageValues) out += formatValue(values[n], piece);
    ++n;
  }
  return out;
}

bool parseDosageText(std::string_view text, std::string_view format, Packet* p) {
  const std::vector<FormatPiece> pieces = splitFormat(format);
  std::size_t conversionsLeft = 0;
  for (const FormatPiece& piece : pieces) conversionsLeft += piece.conversion ? 1 : 0;

  std::vector<DosageValue> values;
  std::size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
  };
  bool ended = false;
  for (const FormatPiece& piece : pieces) {
    if (ended) break;
    if (!piece.conversion) {
      if (conversionsLeft == 0) break;  // the rest of the text is not looked at
      for (char f : piece.literal) {
        skipBlanks();
        if (isBlank(f)) continue;
        if (pos >= text.size()) {
          ended = true;
          break;
        }
        if (text[pos] != f) return false;  // the text does not follow the format
        ++pos;
      }
      continue;
    }
    --conversionsLeft;
    skipBlanks();
    if (pos >= text.size()) break;  // the text ends: so does the list
    const std::size_t start = pos;
    while (pos < text.size() && !isBlank(text[pos])) ++pos;
    pos = start + runBeforeNextText(text.substr(start, pos - start), nextWord(pieces, &piece));
    if (values.size() == kMaxDosageValues) return false;  // a ninth value
    if (!pack(std::string(text.substr(start, pos - start)), piece, &values)) return false;
  }
  Packet packed = *p;
  if (!encodeDosageValues(values, &packed)) return false;
  *p = packed;
  return true;
}

bool setDosageText(std::string_view text, std::string_view format, Packet* p) {
  if (parseDosageText(text, format, p)) return true;
  shell::messageBox(text::utf8ToSjis(kDosageTextMismatchUtf8), kDosageTextMismatchTitle,
                    shell::MB_OK);
  return false;
}

}  // namespace qor::record
