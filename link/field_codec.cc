/*
 * Converts field values between three forms, chosen by a type letter: the text a user reads or
 * types, the bytes stored in a record, and the bytes of an index key. textToStored and
 * storedToText go between text and stored bytes, while searchKey builds key bytes from a typed
 * value and indexKeyOfStored builds them from stored bytes, so that a search value and a record's
 * key take the same form. Stored integers are little-endian and keys are big-endian; the four
 * byte-order helpers at the end do these conversions for every path. Decimal text goes through
 * parseDecimal. Bad input gives nullopt, and no state is kept between calls.
 */
#include "link/field_codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/text/text.h"

namespace qor::link {
namespace {

// Only ASCII a to z are changed. Every other byte, including the first byte of a two-byte
// character, is returned as it is.
char upperLetter(char letter) {
  return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - ('a' - 'A')) : letter;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Only space and tab count as blanks. For example, "  12\t" becomes "12".
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number as written: [blanks][+|-]digits[.digits][blanks], at least one digit.
struct Decimal {
  bool negative = false;
  std::string_view whole;     // digits before the point
  std::string_view fraction;  // digits after the point
};

// Exponents and blanks inside the number are rejected because any character left over fails the
// match. "-.5" gives negative, an empty whole part and fraction "5". "12." gives whole "12" and an
// empty fraction. "." alone fails because it has no digit.
std::optional<Decimal> parseDecimal(std::string_view text) {
  text = trimBlanks(text);
  Decimal d;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    d.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  d.whole = text.substr(0, i);
  if (i < text.size() && text[i] == '.') {
    std::size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    d.fraction = text.substr(start, i - start);
  }
  if (i != text.size() || (d.whole.empty() && d.fraction.empty())) return std::nullopt;
  return d;
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// The whole part of a decimal (the fraction cut off, so truncated toward zero), saturated
// to the 64-bit range; *saturated tells whether it was.
std::int64_t wholeValue(const Decimal& d, bool* saturated) {
  // The test runs before the multiply, so magnitude * 10 + digit can never go past INT64_MAX: it
  // is allowed only when magnitude ≤ (max − digit) / 10 in integer division. The limit is the
  // positive maximum for both signs. For example, "9223372036854775808" saturates at its last
  // digit.
  std::uint64_t magnitude = 0;
  *saturated = false;
  for (char c : d.whole) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (static_cast<std::uint64_t>(kInt64Max) - digit) / 10) {
      *saturated = true;
      return d.negative ? kInt64Min : kInt64Max;
    }
    magnitude = magnitude * 10 + digit;
  }
  auto value = static_cast<std::int64_t>(magnitude);
  return d.negative ? -value : value;
}

// An empty fraction counts as zero, so "12" and "12." both pass.
bool fractionIsZero(const Decimal& d) {
  for (char c : d.fraction) {
    if (c != '0') return false;
  }
  return true;
}

// The range of an integer field of `length` bytes: signed minimum, unsigned maximum (as far
// as 64 bits reach).
std::int64_t signedMin(std::size_t length) {
  // For length 2 this is −(1 << 15) = −32768. From 8 bytes on, the 64-bit minimum is used.
  return length >= 8 ? kInt64Min : -(std::int64_t{1} << (8 * length - 1));
}
std::int64_t signedMax(std::size_t length) {
  // For length 2 this is 32767.
  return length >= 8 ? kInt64Max : (std::int64_t{1} << (8 * length - 1)) - 1;
}
std::int64_t unsignedMax(std::size_t length) {
  // For length 2 this is 65535. From 8 bytes on, it is capped at INT64_MAX, because the unsigned
  // 64-bit maximum does not fit the return type.
  return length >= 8 ? kInt64Max : (std::int64_t{1} << (8 * length)) - 1;
}

// For example, 70000 written to a 2-byte field becomes 32767, and −70000 becomes −32768.
std::int64_t clampToSigned(std::int64_t value, std::size_t length) {
  if (value < signedMin(length)) return signedMin(length);
  if (value > signedMax(length)) return signedMax(length);
  return value;
}

// A real number as an index key value: truncated toward zero, NaN as 0, clamped to the
// signed range of the field (so that the key order still follows the number order).
std::int64_t realKeyValue(double value, std::size_t length) {
  // NaN has no order, so it maps to 0 before trunc and the comparisons below. For example, 3.9
  // becomes 3 and −3.9 becomes −3.
  if (std::isnan(value)) return 0;
  double truncated = std::trunc(value);
  // 2^63 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // −2^63 itself is exact, so it converts without saturating. Every value at or past +2^63 becomes
  // INT64_MAX, which a 4-byte field then clamps to 2147483647.
  std::int64_t whole = truncated >= kLimit    ? kInt64Max
                       : truncated < -kLimit  ? kInt64Min
                                              : static_cast<std::int64_t>(truncated);
  return clampToSigned(whole, length);
}

std::string reversed(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

// Reads at most the first four bytes as an unsigned value. A shorter input reads as if its high
// bytes were zero.
std::uint32_t load32(std::string_view bytes) {
  return static_cast<std::uint32_t>(fromLittleEndian(bytes.substr(0, 4), false));
}
std::uint64_t load64(std::string_view bytes) {
  return static_cast<std::uint64_t>(fromLittleEndian(bytes.substr(0, 8), false));
}

// A buffer of 512 characters holds any double in fixed notation with the small precisions used
// here. If to_chars still fails, the result is an empty string. For example, 1.5 with precision 6
// gives "1.500000".
std::string fixed(double value, int precision) {
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                              precision);
  if (result.ec != std::errc()) return std::string();
  return std::string(buffer, result.ptr);
}

// Two lowercase digits per byte, high nibble first. For example, bytes 0A FF give "0x0aff".
std::string hexText(std::string_view stored) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : stored) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and up to 2 × length hexadecimal digits, zero-padded on the right.
std::optional<std::string> hexToBytes(std::string_view text, std::size_t length) {
  // The prefix is "0x" or "0X". A longer run of digits than the field can hold is rejected rather
  // than cut.
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::string_view digits = text.substr(2);
  if (digits.size() > 2 * length) return std::nullopt;
  std::string out(length, '\0');
  // Digits fill the bytes from the left, and unused bytes stay zero. For example, "0xab" with
  // length 2 gives AB 00. An odd count leaves the last low nibble at zero, so "0xabc" gives AB C0.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int v = hexDigit(digits[i]);
    if (v < 0) return std::nullopt;
    auto& byte = reinterpret_cast<unsigned char&>(out[i / 2]);
    byte = static_cast<unsigned char>(byte | (i % 2 == 0 ? v << 4 : v));
  }
  return out;
}

// Longer text is cut to the length, and shorter text is padded with blanks. For example, "ab" with
// length 4 gives "ab  ".
std::string blankPadded(std::string_view text, std::size_t length) {
  std::string out(text.substr(0, length));
  out.resize(length, ' ');
  return out;
}

// An integer field written from text: a decimal integer (no fraction) within
// [minimum, maximum], little-endian.
std::optional<std::string> integerToStored(std::string_view text, std::size_t length,
                                           std::int64_t minimum, std::int64_t maximum) {
  // Only a plain whole number is accepted. "12." passes because its fraction is empty, but "12.0"
  // and ".5" fail. A value that saturates or falls outside the caller's bounds fails as well.
  std::optional<Decimal> d = parseDecimal(text);
  if (!d || d->whole.empty() || !d->fraction.empty() || length == 0) return std::nullopt;
  bool saturated = false;
  std::int64_t value = wholeValue(*d, &saturated);
  if (saturated || value < minimum || value > maximum) return std::nullopt;
  // The bytes are two's complement. For example, −1 in 2 bytes is FF FF.
  return littleEndian(value, length);
}

std::optional<double> parseReal(std::string_view text) {
  text = trimBlanks(text);
  // The '+' is removed here because from_chars does not take a leading plus sign. from_chars does
  // accept exponents, "inf" and "nan", but the finiteness check below turns the last two away.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" fails.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Numeric text: the number rounded (half away from zero) to `decimals` decimals, right-aligned.
std::optional<std::string> numericToStored(std::string_view text, std::size_t length,
                                           int decimals) {
  // Blank text stores a field that is all blanks, which numericKeyValue later reads as 0.
  if (trimBlanks(text).empty()) return std::string(length, ' ');  // a blank number
  std::optional<Decimal> d = parseDecimal(text);
  if (!d) return std::nullopt;
  // A negative decimals value is treated as 0.
  std::size_t places = decimals > 0 ? static_cast<std::size_t>(decimals) : 0;
  // All digits of the result, without the point, before rounding.
  std::string digits(d->whole);
  std::string fraction(d->fraction.substr(0, std::min(places, d->fraction.size())));
  fraction.resize(places, '0');
  digits += fraction;
  // For example, "12.345" with 2 decimals has digits "1234" and next digit '4', so there is no
  // rounding and the result is "12.34". For "9.995", the digits "999" meet a '5', the carry turns
  // them into "000", and a '1' is put in front, giving "1000" and then "10.00".
  if (places < d->fraction.size() && d->fraction[places] >= '5') {
    // Round up: add one to the last digit, carrying.
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  // Whole part without leading zeros, at least one digit.
  std::size_t wholeLength = digits.size() - places;
  std::size_t firstNonZero = 0;
  while (firstNonZero + 1 < wholeLength && digits[firstNonZero] == '0') ++firstNonZero;
  std::string whole = digits.substr(firstNonZero, wholeLength - firstNonZero);
  if (whole.empty()) whole = "0";
  std::string result = whole;
  if (places > 0) result += "." + digits.substr(wholeLength);
  // A value that rounds to zero loses its minus sign. For example, "-0.001" with 2 decimals gives
  // "0.00", not "-0.00".
  bool zero = result.find_first_not_of("0.") == std::string::npos;
  if (d->negative && !zero) result.insert(result.begin(), '-');
  // Text that is too wide fails rather than being cut. Otherwise the result is right-aligned with
  // leading blanks, so "12.34" in a field of 7 is "  12.34".
  if (result.size() > length) return std::nullopt;
  return std::string(length - result.size(), ' ') + result;
}

// The key value of numeric text (N): the number truncated toward zero, clamped to the field.
std::int64_t numericKeyValue(std::string_view stored) {
  // Trailing NULs and blanks are removed here, and parseDecimal drops leading blanks. Unreadable
  // text gives 0. For example, " -12.7" in a 4-byte field gives −12.
  std::string_view text = stored;
  while (!text.empty() && (text.back() == '\0' || isBlank(text.back()))) text.remove_suffix(1);
  std::optional<Decimal> d = parseDecimal(text);
  if (!d) return 0;
  bool saturated = false;
  return clampToSigned(wholeValue(*d, &saturated), stored.size());
}

}  // namespace

TypeCode typeCodeOf(char letter, std::size_t length) {
  // Lowercase letters map the same as uppercase. 'I' gives a 16-bit type below 3 bytes, so a
  // 3-byte field is 32-bit. 'F' is single precision only at exactly 4 bytes.
  switch (upperLetter(letter)) {
    case 'C':
      return kTypeText;
    case 'Y':
      return kTypeCompressed;
    case 'I':
      return length < 3 ? kTypeInt16 : kTypeInt32;
    case 'F':
      return length == 4 ? kTypeFloat : kTypeDouble;
    case 'B':
      return kTypeBinary;
    case 'P':
      return kTypePacked;
    case 'N':
      return kTypeNumeric;
    default:
      return kTypeNone;
  }
}

// Decoding stops at the first NUL or blank, and encodeCompressed pads with blanks. A byte in
// either of the two ranges gets the matching lead byte put in front, so it becomes two bytes. Any
// other byte is copied as it is.
std::string decodeCompressed(std::string_view stored) {
  std::string out;
  out.reserve(stored.size() * 2);
  for (unsigned char c : stored) {
    if (c == 0 || c == ' ') break;
    if (c >= 0x40 && c <= 0x4E) {
      out.push_back(static_cast<char>(0x81));
    } else if (c >= 0x4F && c <= 0xF1) {
      out.push_back(static_cast<char>(0x82));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Only the trail byte of a two-byte character is kept, and decodeCompressed adds a lead byte back.
// A blank (0x20) or a control byte anywhere in the text is rejected. The result is padded with
// blanks to the length.
std::optional<std::string> encodeCompressed(std::string_view text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (text::isLeadByte(c)) {
      if (c != 0x81 && c != 0x82) return std::nullopt;
      if (i + 1 >= text.size()) return std::nullopt;
      auto trail = static_cast<unsigned char>(text[++i]);
      if (trail < 0x40 || trail > 0xFC || trail == 0x7F) return std::nullopt;
      out.push_back(static_cast<char>(trail));
    } else if ((c >= 0x21 && c <= 0x7E) || (c >= 0xA7 && c <= 0xDE)) {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  if (out.size() > length) return std::nullopt;
  out.resize(length, ' ');
  return out;
}

// Each byte holds two nibbles, high nibble first. 0 to 9 are digits, 0xE is a blank, 0xF ends the
// text, and 0xA to 0xD read as '-'. For example, bytes 12 3F give "123".
std::string decodePacked(std::string_view stored) {
  std::string out;
  out.reserve(stored.size() * 2);
  for (unsigned char c : stored) {
    for (unsigned nibble : {static_cast<unsigned>(c >> 4), static_cast<unsigned>(c & 0x0F)}) {
      if (nibble == 0xF) return out;
      out.push_back(nibble == 0xE ? ' ' : nibble <= 9 ? static_cast<char>('0' + nibble) : '-');
    }
  }
  return out;
}

std::optional<std::string> encodePacked(std::string_view text, std::size_t length) {
  // Any character other than a digit or blank is stored as 0xD. For example, "-1" in 2 bytes gives
  // D1 FF, which decodes back to "-1". Text that fills every nibble has no 0xF ending, so decoding
  // runs to the field's end.
  if (text.size() > 2 * length) return std::nullopt;
  // Every nibble after the text is 0xF: the first one ends the text, the rest fill.
  std::string out(length, static_cast<char>(0xFF));
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    unsigned nibble = (c >= '0' && c <= '9') ? static_cast<unsigned>(c - '0') : c == ' ' ? 0xEu : 0xDu;
    auto& byte = reinterpret_cast<unsigned char&>(out[i / 2]);
    byte = i % 2 == 0 ? static_cast<unsigned char>((nibble << 4) | (byte & 0x0F))
                      : static_cast<unsigned char>((byte & 0xF0) | nibble);
  }
  return out;
}

// Lowercase letters are handled like uppercase. 'C' stops at the first NUL but keeps trailing
// blanks, while 'N' also trims blanks. A letter not listed here gives empty text.
std::string storedToText(char letter, std::string_view stored) {
  switch (upperLetter(letter)) {
    case 'C':
      return std::string(stored.substr(0, stored.find('\0')));
    case 'Y':
      return decodeCompressed(stored);
    case 'P':
      return decodePacked(stored);
    case 'I':
      // The stored bytes are the low bytes of a 16-bit (below 3 bytes) or 32-bit signed
      // integer; the missing high bytes are zero.
      if (stored.size() < 3) {
        // A sign only comes from a 1- or 2-byte field. For example, FF FF gives "-1".
        return std::to_string(static_cast<std::int16_t>(fromLittleEndian(stored, false)));
      }
      // With 3 bytes, the fourth byte reads as zero, so FF FF FF gives "16777215" and never a
      // negative value.
      return std::to_string(static_cast<std::int32_t>(load32(stored)));
    case 'F':
      if (stored.size() == 4) return fixed(std::bit_cast<float>(load32(stored)), 6);
      if (stored.size() == 8) return fixed(std::bit_cast<double>(load64(stored)), 8);
      // No floating-point format has this size: such a field holds a little-endian integer.
      return fixed(static_cast<double>(fromLittleEndian(stored, true)), 8);
    case 'B':
    case 'X':
    case 'M':
      return hexText(stored);
    case 'N': {
      std::string_view text = stored.substr(0, stored.find('\0'));
      return std::string(trimBlanks(text));
    }
    case 'V':
    case 'H':
      return std::to_string(static_cast<std::uint64_t>(fromLittleEndian(stored, false)));
    default:
      return std::string();
  }
}

std::optional<std::string> textToStored(char letter, std::string_view text, std::size_t length,
                                        int decimals) {
  switch (upperLetter(letter)) {
    // Text that is too long is rejected here, whereas blankPadded on its own would cut it.
    case 'C':
      if (text.size() > length) return std::nullopt;
      return blankPadded(text, length);
    case 'Y':
      return encodeCompressed(text, length);
    case 'P':
      return encodePacked(text, length);
    case 'I':
      // The accepted range runs from the signed minimum to the unsigned maximum. For a 2-byte
      // field that is −32768 to 65535, and both −1 and 65535 store FF FF.
      return integerToStored(text, length, signedMin(length), unsignedMax(length));
    case 'V':
    case 'H':
      return integerToStored(text, length, 0, unsignedMax(length));
    case 'F': {
      std::optional<double> value = parseReal(text);
      if (!value) return std::nullopt;
      if (length == 4) {
        if (std::fabs(*value) > std::numeric_limits<float>::max()) return std::nullopt;
        // A float that would overflow is rejected instead of being stored as infinity.
        return littleEndian(std::bit_cast<std::uint32_t>(static_cast<float>(*value)), 4);
      }
      if (length == 8) {
        // The double's bit pattern is reinterpreted as a 64-bit integer so that littleEndian
        // writes all eight bytes unchanged.
        return littleEndian(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(*value)), 8);
      }
      // Other sizes hold a signed integer, so the value must be whole. "12.00" stores 12, "12.5"
      // fails, and ".0" becomes "0". Exponent forms that parseReal accepted fail here in
      // parseDecimal.
      std::optional<Decimal> d = parseDecimal(text);
      if (!d || !fractionIsZero(*d)) return std::nullopt;
      std::string whole = d->negative ? "-" : "";
      whole += d->whole.empty() ? std::string_view("0") : d->whole;
      return integerToStored(whole, length, signedMin(length), signedMax(length));
    }
    case 'B':
    case 'X':
    case 'M':
      return hexToBytes(text, length);
    case 'N':
      return numericToStored(text, length, decimals);
    default:
      return std::nullopt;
  }
}

// Numeric letters share one path, and any fraction is truncated. 'N' and 'F' clamp instead of
// failing, because indexKeyOfStored clamps their stored values the same way. For 'I', 'V' and 'H',
// a value outside signedMin to unsignedMax is rejected. For example, "300" fails for 1 byte, "200"
// gives C8, and "-5" in 2 bytes gives FF FB.
std::optional<std::string> searchKey(char letter, std::string_view value, std::size_t length) {
  char upper = upperLetter(letter);
  switch (upper) {
    case 'B':
    case 'X':
    case 'M':
      return hexToBytes(value, length);
    case 'Y':
      return encodeCompressed(value, length);
    case 'P':
      return encodePacked(value, length);
    case 'I':
    case 'V':
    case 'H':
    case 'N':
    case 'F': {
      // A zero length is turned away before signedMin and unsignedMax are used.
      if (length == 0) return std::nullopt;
      std::optional<Decimal> d = parseDecimal(value);
      if (!d) return std::nullopt;
      bool saturated = false;
      std::int64_t whole = wholeValue(*d, &saturated);
      if (upper == 'N' || upper == 'F') {
        // Any number suits a real field; the key follows the stored value's key.
        return bigEndian(clampToSigned(whole, length), length);
      }
      if (saturated || whole < signedMin(length) || whole > unsignedMax(length)) {
        return std::nullopt;
      }
      return bigEndian(whole, length);
    }
    default:
      // C and any letter without a numeric form: the bytes, blank-padded.
      return blankPadded(value, length);
  }
}

std::string indexKeyOfStored(char letter, std::string_view stored) {
  switch (upperLetter(letter)) {
    // A little-endian integer of n bytes becomes the same n bytes, most significant first. For
    // example, stored 34 12 gives 12 34.
    case 'I':
    case 'V':
    case 'H':
      // A little-endian integer of n bytes, as n bytes most significant first.
      return reversed(stored);
    case 'N':
      return bigEndian(numericKeyValue(stored), stored.size());
    case 'F':
      // Real values are truncated and clamped to the field's signed range, so the key is the same
      // as searchKey's for the same number.
      if (stored.size() == 4) {
        return bigEndian(realKeyValue(std::bit_cast<float>(load32(stored)), 4), 4);
      }
      if (stored.size() == 8) {
        return bigEndian(realKeyValue(std::bit_cast<double>(load64(stored)), 8), 8);
      }
      // This matches storedToText, which reads other 'F' sizes as little-endian integers.
      return reversed(stored);
    default:
      return std::string(stored);
  }
}

// Writes the low `length` bytes of the two's-complement value, most significant first. Bytes past
// 8 are filled with the sign. For example, −2 in 3 bytes gives FF FF FE, and 300 in 1 byte keeps
// only 2C.
std::string bigEndian(std::int64_t value, std::size_t length) {
  auto bits = static_cast<std::uint64_t>(value);
  char fill = value < 0 ? static_cast<char>(0xFF) : '\0';
  std::string out(length, fill);
  for (std::size_t i = 0; i < length && i < 8; ++i) {
    out[length - 1 - i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return out;
}

std::int64_t fromBigEndian(std::string_view bytes, bool isSigned) {
  // Only the last eight bytes, which are the least significant, are kept. A signed value shorter
  // than 8 bytes is sign-extended from its first byte. For example, FF FE reads as −2 when signed
  // and 65534 when unsigned.
  if (bytes.size() > 8) bytes = bytes.substr(bytes.size() - 8);
  std::uint64_t bits = 0;
  for (unsigned char c : bytes) bits = (bits << 8) | c;
  if (isSigned && !bytes.empty() && bytes.size() < 8 &&
      (static_cast<unsigned char>(bytes.front()) & 0x80) != 0) {
    bits |= ~std::uint64_t{0} << (8 * bytes.size());
  }
  return static_cast<std::int64_t>(bits);
}

std::int64_t fromLittleEndian(std::string_view bytes, bool isSigned) {
  // The first eight bytes are kept, because those are the least significant here. The sign comes
  // from the last byte, and empty input gives 0.
  if (bytes.size() > 8) bytes = bytes.substr(0, 8);
  std::uint64_t bits = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    bits = (bits << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  if (isSigned && !bytes.empty() && bytes.size() < 8 &&
      (static_cast<unsigned char>(bytes.back()) & 0x80) != 0) {
    bits |= ~std::uint64_t{0} << (8 * bytes.size());
  }
  return static_cast<std::int64_t>(bits);
}

std::string littleEndian(std::int64_t value, std::size_t length) {
  // For example, 258 in 2 bytes is 01 02 big-endian and becomes 02 01.
  std::string out = bigEndian(value, length);
  return std::string(out.rbegin(), out.rend());
}

std::string visitKey(std::uint32_t patient, std::size_t patientLength, std::uint32_t visit,
                     std::size_t visitLength) {
  // Patient comes first and visit second, each big-endian. For example, patient 1 and visit 2 with
  // lengths 4 and 2 give 00 00 00 01 00 02.
  return bigEndian(patient, patientLength) + bigEndian(visit, visitLength);
}

}  // namespace qor::link
