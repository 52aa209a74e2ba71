// Text conversions between Shift-JIS (code page 932), UTF-16 and UTF-8, and the
// multibyte-aware comparisons the system uses for names.
//
// Inside the system every text is a Shift-JIS byte string; automation strings are UTF-16;
// source files and terminals speak UTF-8. Conversions are strict about what they cannot
// map: the *Checked forms report failure, the plain forms replace an unmappable character
// with '?' (to Shift-JIS) or U+FFFD (from Shift-JIS).
//
// One replacement stands for one character: a UTF-16 surrogate pair, or a Shift-JIS lead
// byte with a well-formed trail byte (0x40-0xFC except 0x7F), gives a single '?' / U+FFFD;
// a lead byte followed by anything else is replaced alone and the next byte is read afresh.
// Malformed UTF-8 (overlong, encoded surrogates, beyond U+10FFFF, cut sequences) and lone
// surrogates become U+FFFD in the UTF-8/UTF-16 conversions. The user-defined area
// (0xF040-0xF9FC) maps to the private use area (U+E000-U+E757) and back, so such
// characters survive a round trip. All functions are safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::text {

// True when `c` is a Shift-JIS lead byte (0x81-0x9F, 0xE0-0xFC).
constexpr bool isLeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

std::u16string sjisToUtf16(std::string_view sjis);
std::string utf16ToSjis(std::u16string_view wide);
std::string sjisToUtf8(std::string_view sjis);
std::string utf8ToSjis(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view wide);
std::u16string utf8ToUtf16(std::string_view utf8);

std::optional<std::string> utf8ToSjisChecked(std::string_view utf8);
std::optional<std::string> sjisToUtf8Checked(std::string_view sjis);

// Upper-cases ASCII letters, leaving both bytes of every double-byte character alone (a
// trail byte may look like a lower-case letter). A lead byte always takes the byte after
// it as its trail byte, whatever that byte is.
std::string toUpperSjis(std::string_view sjis);

// Case-insensitive comparison of Shift-JIS texts: ASCII letters compare without regard to
// case, double-byte characters compare as their two bytes. Returns <0, 0, >0 like strcmp.
// Letters compare as their upper-case form ('_' sorts after letters), so the result has
// the sign of compareSjis(toUpperSjis(a), toUpperSjis(b)).
int compareNoCase(std::string_view a, std::string_view b);
inline bool equalsNoCase(std::string_view a, std::string_view b) { return compareNoCase(a, b) == 0; }

// Byte-wise comparison that keeps double-byte characters whole (a lead byte and its trail
// byte are one unit); used for sorting texts. Bytes compare unsigned and a text sorts
// before any longer text that begins with it; since both texts split into the same units
// up to their first difference, the order is that of the plain unsigned bytes.
int compareSjis(std::string_view a, std::string_view b);

}  // namespace qor::text
