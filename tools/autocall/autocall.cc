/*
 * Parses autocall's command-line expressions and literals into Expression and Variant values, and
 * turns results, message-box styles and registration failures into text. parseExpression splits a
 * member chain into MemberStep parts and hands every argument and assigned value to parseLiteral.
 * parseLiteral tries strings, keywords, byte arrays, hexadecimal, decimal integers and finally
 * reals, in that order. formatResult and notRegisteredText build the text that main prints, and
 * isFailureBox classifies a box style. No function keeps state between calls.
 */
#include "tools/autocall/autocall.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "platform/text/text.h"

namespace qor::autocall {

namespace {

using com::Variant;

// Only space and tab count as blanks, so a newline or other whitespace left in the text makes a
// literal or expression malformed.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds case with toupper on unsigned char, so "TRUE", "true" and "True" all match; strings of
// different length never match.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Maps one hexadecimal digit to 0-15; any other character gives -1, which callers treat as a parse
// failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string starting at text[pos] == '"'; leaves pos after the closing quote.
bool readString(std::string_view text, std::size_t& pos, std::string& out) {
  // Skips the opening quote, which the caller has already checked.
  ++pos;
  out.clear();
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= text.size()) return false;
      char next = text[pos++];
      if (next != '"' && next != '\\') return false;
      out.push_back(next);
    } else {
      out.push_back(c);
    }
  }
  // Reaching the end without a closing quote fails, with pos left at text.size().
  return false;
}

// Values that fit 32 bits become a 4-byte integer Variant and larger ones an 8-byte one: 42 stays
// 32-bit, while 3000000000 exceeds 2147483647 and goes through Variant::i8.
Variant integerVariant(std::int64_t value) {
  if (value >= std::numeric_limits<std::int32_t>::min() &&
      value <= std::numeric_limits<std::int32_t>::max()) {
    return Variant(static_cast<std::int32_t>(value));
  }
  return Variant::i8(value);
}

// Bytes of 0x80 and above are accepted so that UTF-8 encoded member names pass through byte by
// byte.
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

bool parseLiteral(std::string_view text, Variant& value) {
  text = trim(text);
  if (text.empty()) return false;
  if (text.front() == '"') {
    std::size_t pos = 0;
    std::string content;
    // The closing quote must be the last character, so "\"a\" b" is refused rather than read as
    // "a".
    if (!readString(text, pos, content) || pos != text.size()) return false;
    value = Variant(text::utf8ToUtf16(content));
    return true;
  }
  // Keywords match without regard to case, so "false" gives false.
  if (equalsNoCase(text, "True") || equalsNoCase(text, "False")) {
    value = Variant(equalsNoCase(text, "True"));
    return true;
  }
  if (equalsNoCase(text, "Null")) {
    value = Variant::null();
    return true;
  }
  if (equalsNoCase(text, "Empty")) {
    value = Variant();
    return true;
  }
  // The prefix is compared without case, and an empty digit string gives an empty byte array.
  if (text.size() >= 6 && equalsNoCase(text.substr(0, 6), "bytes:")) {
    std::string_view digits = text.substr(6);
    // Each byte needs two digits, so an odd count such as bytes:123 is refused.
    if (digits.size() % 2 != 0) return false;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      int high = hexValue(digits[i]);
      int low = hexValue(digits[i + 1]);
      if (high < 0 || low < 0) return false;
      // The high digit comes first: "aB" gives 10*16+11 = 0xAB.
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    value = Variant(std::move(bytes));
    return true;
  }
  // The sign is split off only for the first-character check and the hexadecimal form; the decimal
  // and real parses below read the full text, sign included.
  bool negative = text.front() == '-';
  std::string_view body = negative ? text.substr(1) : text;
  // Requiring a digit or '.' first rejects words such as inf and nan, a doubled sign as in --1,
  // and a leading '+', even though from_chars would read some of them.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return false;
  }
  const char* end = body.data() + body.size();
  // The hexadecimal form needs at least one digit after 0x; a bare "0x" falls through to the
  // decimal parse, which stops at 'x' and fails.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    std::uint64_t magnitude = 0;
    auto [stop, error] = std::from_chars(body.data() + 2, end, magnitude, 16);
    if (error != std::errc() || stop != end) return false;
    // A negative value may reach one past INT64_MAX: -0x8000000000000000 gives INT64_MIN, while
    // 0x8000000000000000 without the sign is refused.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                        (negative ? 1u : 0u)) {
      return false;
    }
    // Negation is done in unsigned arithmetic: for -0x10, 0 - 16 wraps to 2^64 - 16, which
    // converts to -16.
    value = integerVariant(negative ? static_cast<std::int64_t>(0 - magnitude)
                                    : static_cast<std::int64_t>(magnitude));
    return true;
  }
  std::int64_t integer = 0;
  // A whole-text integer parse wins over a real; for "1.5" it stops at '.', so the text is read
  // again as a double.
  auto [intStop, intError] = std::from_chars(text.data(), text.data() + text.size(), integer);
  if (intError == std::errc() && intStop == text.data() + text.size()) {
    value = integerVariant(integer);
    return true;
  }
  double real = 0;
  auto [realStop, realError] = std::from_chars(text.data(), text.data() + text.size(), real);
  // Out-of-range reals and leftover text, as in "1.2.3", are refused.
  if (realError != std::errc() || realStop != text.data() + text.size()) return false;
  value = Variant(real);
  return true;
}

bool parseExpression(std::string_view text, Expression& expression, std::string& error) {
  // Resetting first means a reused Expression keeps no path, arguments or value from an earlier
  // parse.
  expression = Expression{};
  text = trim(text);
  std::size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
  };
  while (true) {
    // Each pass reads one member; a '.' after it turns that member into a path step and the loop
    // goes round again.
    const std::size_t nameStart = pos;
    while (pos < text.size() && isNameChar(text[pos])) ++pos;
    // Catches an empty expression, a leading '(' or '.', and the empty member in "A..B" or a
    // trailing "A.".
    if (pos == nameStart) {
      error = "a member name is expected";
      return false;
    }
    expression.name = std::string(text.substr(nameStart, pos - nameStart));
    skipBlanks();
    // Blanks may separate a name from its '('; without a '(' the member stays a non-call.
    if (pos < text.size() && text[pos] == '(') {
      expression.call = true;
      ++pos;
      skipBlanks();
      if (pos < text.size() && text[pos] == ')') {
        ++pos;
      } else {
        while (true) {
          skipBlanks();
          std::size_t start = pos;
          // A quoted argument is skipped as a unit, so commas, parentheses and dots inside it do
          // not end the argument; its quotes stay in the slice that parseLiteral reads.
          if (pos < text.size() && text[pos] == '"') {
            std::string ignored;
            if (!readString(text, pos, ignored)) {
              error = "unterminated string";
              return false;
            }
          } else {
            while (pos < text.size() && text[pos] != ',' && text[pos] != ')') ++pos;
          }
          // The slice runs from the argument start to the next ',' or ')', or to just after a
          // closing quote; an empty slice, as in "Add(1,)", fails in parseLiteral.
          Variant arg;
          std::string_view literal = text.substr(start, pos - start);
          if (!parseLiteral(literal, arg)) {
            error = "not a literal: " + std::string(trim(literal));
            return false;
          }
          expression.args.push_back(std::move(arg));
          skipBlanks();
          // Only ',' or ')' may follow an argument, so text after a quoted argument, as in ("a"
          // b), ends with "')' expected".
          if (pos < text.size() && text[pos] == ',') {
            ++pos;
            continue;
          }
          if (pos < text.size() && text[pos] == ')') {
            ++pos;
            break;
          }
          error = "')' expected";
          return false;
        }
      }
      skipBlanks();
    }
    // "A.B": B is a member of the object that A returns.
    if (pos < text.size() && text[pos] == '.') {
      // The member just read becomes a path step, and the next member is looked up on the object
      // it returns.
      expression.path.push_back(
          MemberStep{std::move(expression.name), expression.call, std::move(expression.args)});
      // The moved-from name and arguments are cleared because a moved-from string or vector is
      // left in an unspecified state.
      expression.name.clear();
      expression.call = false;
      expression.args.clear();
      ++pos;
      skipBlanks();
      continue;
    }
    break;
  }
  // Everything after '=' is one literal, so an '=' inside a quoted value, as in Name="x=y", is not
  // a second assignment, and no text may follow the literal.
  if (pos < text.size() && text[pos] == '=') {
    expression.put = true;
    std::string_view literal = text.substr(pos + 1);
    if (!parseLiteral(literal, expression.value)) {
      error = "not a literal: " + std::string(trim(literal));
      return false;
    }
    return true;
  }
  // Anything else left over, such as "Name extra" or "Add(1) 2", is an error.
  if (pos != text.size()) {
    error = "unexpected text: " + std::string(text.substr(pos));
    return false;
  }
  return true;
}

std::string formatResult(const Variant& value) {
  // deref follows a by-reference Variant to the value it points to, so a reference to 7 prints as
  // 7.
  const Variant& v = value.deref();
  switch (v.type()) {
    case com::VT_EMPTY:
      return {};
    case com::VT_NULL:
      return "Null";
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN:
      // An object prints only as a marker, and none of its members are read.
      return v.unknownPtr() == nullptr ? "Nothing" : "[object]";
    case com::VT_ERROR: {
      char code[32];
      // Prints the stored integer as eight uppercase hexadecimal digits.
      std::snprintf(code, sizeof code, "Error 0x%08X", static_cast<unsigned>(v.integer()));
      return code;
    }
    case com::VT_BSTR: {
      std::string out = "\"";
      for (char c : text::utf16ToUtf8(v.string())) {
        // Quotes and backslashes are escaped the same way parseLiteral reads them, so a printed
        // string can be passed back as a literal.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    // Each byte prints as two uppercase digits, high nibble first, with no prefix: {0x00, 0x7F,
    // 0xFF} gives 007FFF.
    case com::VT_ARRAY | com::VT_UI1: {
      static const char kDigits[] = "0123456789ABCDEF";
      std::string out;
      for (std::uint8_t b : v.bytes()) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
      }
      return out;
    }
    default: {
      std::u16string text;
      // Every other type goes through Variant::toString, and "?" is printed when that conversion
      // fails.
      if (!v.toString(text)) return "?";
      return text::utf16ToUtf8(text);
    }
  }
}

bool isFailureBox(unsigned style) {
  // The icon is one value in bits 4-7; the stop icon (also called the error or hand icon) is
  // 0x10, and the warning icon 0x30 shares its bit.
  constexpr unsigned kIconMask = 0x00F0;
  constexpr unsigned kStopIcon = 0x0010;
  // 0x14 (yes/no with the stop icon) masks to 0x10 and counts; 0x30 and 0x40 mask to themselves
  // and do not.
  return (style & kIconMask) == kStopIcon;
}

std::string notRegisteredText(std::string_view progId, const std::string& programDirectory) {
  struct Library {
    std::string_view prefix;  // the ProgID up to its first '.'
    const char* file;
  };
  static constexpr Library kLibraries[] = {
      {"OledbprovForTABUR", "librowgate.so"},
      {"QorUtilCom", "libqorutilcom.so"},
  };
  // find returns npos when there is no '.', and substr then keeps the whole ProgID as the prefix.
  const std::string_view prefix = progId.substr(0, progId.find('.'));
  std::string library;
  for (const Library& l : kLibraries) {
    // The comparison ignores case; the loop has no break, but the listed prefixes differ, so at
    // most one matches.
    if (text::equalsNoCase(prefix, l.prefix)) library = l.file;
  }
  const std::filesystem::path dir(programDirectory);
  // The error_code form of exists does not throw; on an error it returns false, and the bare
  // command name is used.
  std::error_code ec;
  const std::filesystem::path regsvr = dir / "regsvr";
  // The regsvr beside the program is named by its full path only when that file exists; otherwise
  // the text says just "regsvr".
  const std::string command =
      std::filesystem::exists(regsvr, ec) ? regsvr.string() : std::string("regsvr");
  std::string text = "no class is registered under " + std::string(progId) + "; ";
  // An unlisted prefix leaves library empty, and the text then gives the LIBRARY.so placeholder
  // instead of a path.
  if (library.empty()) {
    return text + "register the library that provides it with: " + command + " LIBRARY.so";
  }
  return text + "register it with: " + command + " " + (dir / library).string();
}

}  // namespace qor::autocall
