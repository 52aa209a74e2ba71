/*
 * Converts one bound value from a source OLE DB type to a destination type. convertValue checks
 * the pair with canConvert, and readSource decodes the source bytes into a Value of one general
 * Kind. It follows a BYREF pointer, or a Variant for BSTR and VARIANT bindings. A helper for the
 * destination then shapes that Value: writeInteger, toReal, toBool, toText, toBytes or toVariant.
 * Variable-length results go through writeStr, writeWstr or writeBytes, which truncate or hand out
 * task memory. Text is carried as Shift-JIS or UTF-16 and transcoded only when the other form is
 * needed; the DBSTATUS reports success, null, truncation or the reason for failure.
 */
#include "platform/oledb/convert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/text/text.h"

namespace qor::oledb {
namespace {

using com::VARTYPE;

// A source value read into one of a few general shapes; every destination is written from
// this shape, so each conversion rule lives in one place.
enum class Kind { Null, Empty, Signed, Unsigned, Real, Bool, Text, Bytes };

// Only the fields that belong to `kind` carry meaning; the others keep their defaults: i for
// Signed, u for Unsigned, r for Real, b for Bool, the text fields for Text, bytes for Bytes.
struct Value {
  Kind kind = Kind::Empty;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double r = 0;
  bool single = false;  // a real that came from a 4-byte float (printed with float precision)
  bool b = false;
  bool wide = false;    // text held in `wideText` (UTF-16) rather than `narrow` (Shift-JIS)
  std::string narrow;
  std::u16string wideText;
  std::vector<std::uint8_t> bytes;
};

// DBTYPE_STR | DBTYPE_BYREF becomes DBTYPE_STR; isByRef tests the same flag.
constexpr DBTYPE baseType(DBTYPE type) { return static_cast<DBTYPE>(type & ~DBTYPE_BYREF); }
constexpr bool isByRef(DBTYPE type) { return (type & DBTYPE_BYREF) != 0; }

// canConvert and fixedSizeOf reject any base type missing from this list.
bool isKnownBase(DBTYPE type) {
  switch (type) {
    case DBTYPE_I1: case DBTYPE_I2: case DBTYPE_I4: case DBTYPE_I8:
    case DBTYPE_UI1: case DBTYPE_UI2: case DBTYPE_UI4: case DBTYPE_UI8:
    case DBTYPE_R4: case DBTYPE_R8: case DBTYPE_BOOL:
    case DBTYPE_STR: case DBTYPE_WSTR: case DBTYPE_BSTR: case DBTYPE_BYTES:
    case DBTYPE_VARIANT:
      return true;
    default:
      return false;
  }
}

// Only these three carry a length and may be BYREF; BSTR is not among them because here it travels
// inside a Variant.
bool isVariableLength(DBTYPE base) {
  return base == DBTYPE_STR || base == DBTYPE_WSTR || base == DBTYPE_BYTES;
}

bool isTextType(DBTYPE base) {
  return base == DBTYPE_STR || base == DBTYPE_WSTR || base == DBTYPE_BSTR;
}

// A type this module knows, with DBTYPE_BYREF only on the variable-length types.
bool isValidType(DBTYPE type) {
  DBTYPE base = baseType(type);
  if (!isKnownBase(base)) return false;
  return !isByRef(type) || isVariableLength(base);
}

// load and store copy through memcpy, so a value inside a row buffer needs no alignment for T.
template <class T>
T load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void store(void* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Maps each supported variant type to a Value kind. Any other variant type, including arrays other
// than byte arrays, gives DBSTATUS_E_CANTCONVERTVALUE.
DBSTATUS fromVariant(const Variant& variant, Value& out) {
  const Variant& v = variant.deref();
  switch (v.type()) {
    case com::VT_EMPTY:
      out.kind = Kind::Empty;
      return DBSTATUS_S_OK;
    case com::VT_NULL:
      out.kind = Kind::Null;
      return DBSTATUS_S_OK;
    case com::VT_I1: case com::VT_I2: case com::VT_I4: case com::VT_I8: case com::VT_INT:
      out.kind = Kind::Signed;
      out.i = v.integer();
      return DBSTATUS_S_OK;
    case com::VT_UI1: case com::VT_UI2: case com::VT_UI4: case com::VT_UI8: case com::VT_UINT:
      out.kind = Kind::Unsigned;
      out.u = static_cast<std::uint64_t>(v.integer());
      return DBSTATUS_S_OK;
    case com::VT_R4: case com::VT_R8:
      out.kind = Kind::Real;
      out.r = v.real();
      // single records a VT_R4 origin, so text and VARIANT output keep float precision.
      out.single = v.type() == com::VT_R4;
      return DBSTATUS_S_OK;
    case com::VT_BOOL:
      out.kind = Kind::Bool;
      out.b = v.boolean();
      return DBSTATUS_S_OK;
    case com::VT_BSTR:
      out.kind = Kind::Text;
      out.wide = true;
      out.wideText = v.string();
      return DBSTATUS_S_OK;
    case com::VT_ARRAY | com::VT_UI1:
      out.kind = Kind::Bytes;
      out.bytes = v.bytes();
      return DBSTATUS_S_OK;
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

// For a BYREF type the binding holds a pointer to the data. A null pointer is accepted only with
// length 0 and then reads as empty text or empty bytes.
DBSTATUS readSource(DBTYPE type, const void* source, DBLENGTH sourceLength, Value& out) {
  DBTYPE base = baseType(type);
  if (isByRef(type)) {
    source = load<const void*>(source);
    if (!source) {
      if (sourceLength != 0) return DBSTATUS_E_CANTCONVERTVALUE;
      sourceLength = 0;
    }
  }
  switch (base) {
    case DBTYPE_I1: out.kind = Kind::Signed; out.i = load<std::int8_t>(source); break;
    case DBTYPE_I2: out.kind = Kind::Signed; out.i = load<std::int16_t>(source); break;
    case DBTYPE_I4: out.kind = Kind::Signed; out.i = load<std::int32_t>(source); break;
    case DBTYPE_I8: out.kind = Kind::Signed; out.i = load<std::int64_t>(source); break;
    case DBTYPE_UI1: out.kind = Kind::Unsigned; out.u = load<std::uint8_t>(source); break;
    case DBTYPE_UI2: out.kind = Kind::Unsigned; out.u = load<std::uint16_t>(source); break;
    case DBTYPE_UI4: out.kind = Kind::Unsigned; out.u = load<std::uint32_t>(source); break;
    case DBTYPE_UI8: out.kind = Kind::Unsigned; out.u = load<std::uint64_t>(source); break;
    case DBTYPE_R4:
      out.kind = Kind::Real;
      out.r = load<float>(source);
      out.single = true;
      break;
    case DBTYPE_R8: out.kind = Kind::Real; out.r = load<double>(source); break;
    case DBTYPE_BOOL:
      out.kind = Kind::Bool;
      // DBTYPE_BOOL occupies two bytes; any non-zero value reads as true.
      out.b = load<std::int16_t>(source) != 0;
      break;
    case DBTYPE_STR: {
      // Text ends at its length or at a zero byte, whichever comes first: row buffers hold
      // fixed-width cells padded with zeros.
      const char* text = static_cast<const char*>(source);
      std::size_t n = 0;
      while (n < sourceLength && text[n] != '\0') ++n;
      out.kind = Kind::Text;
      out.narrow.assign(text, n);
      break;
    }
    case DBTYPE_WSTR: {
      const auto* bytes = static_cast<const unsigned char*>(source);
      // The length is in bytes and an odd last byte is ignored: length 5 yields at most two UTF-16
      // units, fewer if a zero unit comes first.
      std::size_t units = sourceLength / 2;
      out.kind = Kind::Text;
      out.wide = true;
      for (std::size_t k = 0; k < units; ++k) {
        char16_t unit = load<char16_t>(bytes + 2 * k);
        if (unit == u'\0') break;
        out.wideText.push_back(unit);
      }
      break;
    }
    case DBTYPE_BYTES: {
      const auto* bytes = static_cast<const std::uint8_t*>(source);
      out.kind = Kind::Bytes;
      // Unlike text, bytes keep every byte, zeros included.
      out.bytes.assign(bytes, bytes + sourceLength);
      break;
    }
    case DBTYPE_BSTR:
    case DBTYPE_VARIANT:
      // isValidType forbids BYREF on these types, so `source` points directly at a Variant.
      return fromVariant(*static_cast<const Variant*>(source), out);
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
  return DBSTATUS_S_OK;
}

// Each transcodes only when the value is held in the other encoding.
std::string sjisOf(const Value& v) { return v.wide ? text::utf16ToSjis(v.wideText) : v.narrow; }
std::u16string utf16Of(const Value& v) {
  return v.wide ? v.wideText : text::sjisToUtf16(v.narrow);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only ASCII space, tab, CR and LF are removed, from both ends.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z are folded, so non-ASCII bytes must match exactly.
bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k];
    char y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads a whole text (blanks around it allowed) as a number: a plain integer keeps its
// exact value, anything else is read as a real.
DBSTATUS parseNumber(const Value& textValue, Value& out) {
  std::string all = sjisOf(textValue);
  std::string_view s = trimmed(all);
  // Empty or all-blank text is not a number.
  if (s.empty()) return DBSTATUS_E_CANTCONVERTVALUE;
  bool negative = s.front() == '-';
  std::string_view body = s;
  if (s.front() == '+' || s.front() == '-') body.remove_prefix(1);
  // A lone sign or a second sign, as in "+-5", is refused.
  if (body.empty() || body.front() == '+' || body.front() == '-') {
    return DBSTATUS_E_CANTCONVERTVALUE;
  }

  std::uint64_t magnitude = 0;
  // The first attempt takes digits only. "12" parses whole, while "1.5" or "1e3" stop early and
  // fall to the real path, as does a value above 2^64-1, which reports out of range.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
  if (ec == std::errc() && end == body.data() + body.size()) {
    // 2^63 is the magnitude of INT64_MIN, which has no positive int64 partner.
    // "-9223372036854775808" gives INT64_MIN, and "-9223372036854775809" falls through to the real
    // path.
    constexpr std::uint64_t kMinMagnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // A non-negative integer is Unsigned however small it is: "+42" gives Unsigned 42.
    if (!negative) {
      out.kind = Kind::Unsigned;
      out.u = magnitude;
      return DBSTATUS_S_OK;
    }
    if (magnitude <= kMinMagnitude) {
      out.kind = Kind::Signed;
      out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return DBSTATUS_S_OK;
    }
    // Too large for an integer: fall through and read it as a real.
  }

  // from_chars takes no leading '+' and knows "inf" and "nan", which are not numbers here.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return DBSTATUS_E_CANTCONVERTVALUE;
    }
  }
  double real = 0;
  auto [realEnd, realEc] = std::from_chars(body.data(), body.data() + body.size(), real);
  // The whole body must be consumed: "1.2.3" or "1e" stop early and are refused.
  if (realEnd != body.data() + body.size()) return DBSTATUS_E_CANTCONVERTVALUE;
  if (realEc == std::errc::result_out_of_range) {
    // Beyond every real: read as infinity, which no destination takes. A tiny value that
    // underflows reads as zero.
    std::string_view mantissa = body.substr(0, body.find_first_of("eE"));
    // Without a negative exponent, an out-of-range result is an overflow unless the mantissa holds
    // only zeros and points. "1e999" becomes infinity, while "1e-999" becomes 0.
    bool hugeExponent = body.find("e-") == std::string_view::npos &&
                        body.find("E-") == std::string_view::npos;
    bool overflow = hugeExponent && mantissa.find_first_not_of("0.") != std::string_view::npos;
    real = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (realEc != std::errc()) {
    return DBSTATUS_E_CANTCONVERTVALUE;
  }
  out.kind = Kind::Real;
  // The sign was stripped from body before parsing, so it is applied here: "-1e999" gives negative
  // infinity.
  out.r = negative ? -real : real;
  return DBSTATUS_S_OK;
}

// A value as a sign and a magnitude, ready to be fitted into an integer type. Reals round
// to the nearest integer, halves to the even one. `huge` marks a real beyond every integer
// type (its sign still decides between overflow and sign mismatch).
DBSTATUS toInteger(const Value& v, bool& negative, std::uint64_t& magnitude, bool& huge) {
  // The outputs are reset first, so Empty gives a positive zero.
  negative = false;
  magnitude = 0;
  huge = false;
  switch (v.kind) {
    case Kind::Empty:
      return DBSTATUS_S_OK;
    case Kind::Signed:
      negative = v.i < 0;
      // Negating v.i + 1 avoids overflow on INT64_MIN. For -9223372036854775808, -(v.i+1) is
      // 9223372036854775807, and adding one gives 2^63 as an unsigned value.
      magnitude = negative ? static_cast<std::uint64_t>(-(v.i + 1)) + 1
                           : static_cast<std::uint64_t>(v.i);
      return DBSTATUS_S_OK;
    case Kind::Unsigned:
      magnitude = v.u;
      return DBSTATUS_S_OK;
    case Kind::Bool:
      // True counts as -1, negative with magnitude 1, so true into an unsigned destination reports
      // sign mismatch.
      negative = v.b;
      magnitude = v.b ? 1 : 0;
      return DBSTATUS_S_OK;
    case Kind::Real: {
      if (std::isnan(v.r)) return DBSTATUS_E_CANTCONVERTVALUE;
      // Under the default rounding mode, 2.5 gives 2 and 3.5 gives 4; NaN was refused above.
      double rounded = std::nearbyint(v.r);
      double size = std::fabs(rounded);
      negative = rounded < 0;
      // A finite double below 2^64 converts to uint64 without overflow; values at or beyond it,
      // infinity included, are marked huge.
      if (size >= 18446744073709551616.0) {  // 2^64, or infinity
        huge = true;
        magnitude = std::numeric_limits<std::uint64_t>::max();
        return DBSTATUS_S_OK;
      }
      magnitude = static_cast<std::uint64_t>(size);
      return DBSTATUS_S_OK;
    }
    case Kind::Text: {
      Value number;
      DBSTATUS status = parseNumber(v, number);
      if (status != DBSTATUS_S_OK) return status;
      // The parsed number is never Text, so this recursion goes only one level deep.
      return toInteger(number, negative, magnitude, huge);
    }
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

template <class T>
DBSTATUS fitInteger(bool negative, std::uint64_t magnitude, bool huge, T& out) {
  using Limits = std::numeric_limits<T>;
  // Sign is checked before size, so -1e30 into an unsigned type reports SIGNMISMATCH rather than
  // DATAOVERFLOW.
  if (!Limits::is_signed && negative && magnitude != 0) return DBSTATUS_E_SIGNMISMATCH;
  if (huge) return DBSTATUS_E_DATAOVERFLOW;
  if constexpr (Limits::is_signed) {
    if (negative) {
      // The limit is the magnitude of the type's minimum. For int8 it is 128: magnitude 128 gives
      // -128, and 129 overflows.
      std::uint64_t limit = static_cast<std::uint64_t>(Limits::max()) + 1;
      if (magnitude > limit) return DBSTATUS_E_DATAOVERFLOW;
      out = magnitude == limit ? Limits::min() : static_cast<T>(-static_cast<std::int64_t>(magnitude));
      return DBSTATUS_S_OK;
    }
  }
  // Example for uint8: magnitude 255 fits, 256 overflows.
  if (magnitude > static_cast<std::uint64_t>(Limits::max())) return DBSTATUS_E_DATAOVERFLOW;
  out = static_cast<T>(magnitude);
  return DBSTATUS_S_OK;
}

template <class T>
DBSTATUS writeInteger(const Value& v, void* destination) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool huge = false;
  DBSTATUS status = toInteger(v, negative, magnitude, huge);
  if (status != DBSTATUS_S_OK) return status;
  T result{};
  status = fitInteger(negative, magnitude, huge, result);
  // The destination is written only on success; a failed conversion leaves it untouched.
  if (status == DBSTATUS_S_OK) store(destination, result);
  return status;
}

DBSTATUS toReal(const Value& v, double& out) {
  switch (v.kind) {
    case Kind::Empty: out = 0; return DBSTATUS_S_OK;
    case Kind::Signed: out = static_cast<double>(v.i); return DBSTATUS_S_OK;
    case Kind::Unsigned: out = static_cast<double>(v.u); return DBSTATUS_S_OK;
    case Kind::Real: out = v.r; return DBSTATUS_S_OK;
    // True becomes -1.0, matching its integer form.
    case Kind::Bool: out = v.b ? -1.0 : 0.0; return DBSTATUS_S_OK;
    case Kind::Text: {
      Value number;
      DBSTATUS status = parseNumber(v, number);
      if (status != DBSTATUS_S_OK) return status;
      status = toReal(number, out);
      // Text that parseNumber read as infinity is reported here as an overflow.
      if (status == DBSTATUS_S_OK && !std::isfinite(out)) return DBSTATUS_E_DATAOVERFLOW;
      return status;
    }
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

// Null and Bytes have no boolean form and fail.
DBSTATUS toBool(const Value& v, bool& out) {
  switch (v.kind) {
    case Kind::Empty: out = false; return DBSTATUS_S_OK;
    case Kind::Signed: out = v.i != 0; return DBSTATUS_S_OK;
    case Kind::Unsigned: out = v.u != 0; return DBSTATUS_S_OK;
    case Kind::Real:
      if (std::isnan(v.r)) return DBSTATUS_E_CANTCONVERTVALUE;
      out = v.r != 0;
      return DBSTATUS_S_OK;
    case Kind::Bool: out = v.b; return DBSTATUS_S_OK;
    case Kind::Text: {
      std::string all = sjisOf(v);
      std::string_view s = trimmed(all);
      // "true" and "false" match in any ASCII case with blanks around. Other text is read as a
      // number, so "0" is false and "2.5" is true.
      if (equalsAsciiNoCase(s, "true")) {
        out = true;
        return DBSTATUS_S_OK;
      }
      if (equalsAsciiNoCase(s, "false")) {
        out = false;
        return DBSTATUS_S_OK;
      }
      Value number;
      DBSTATUS status = parseNumber(v, number);
      if (status != DBSTATUS_S_OK) return status;
      return toBool(number, out);
    }
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

template <class T>
std::string decimal(T value) {
  // 32 characters hold any 64-bit integer and the shortest form of any float or double.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The text form of a value in ASCII (numbers) or its own encoding (texts): what a text
// destination receives.
DBSTATUS toText(const Value& v, Value& out) {
  out.kind = Kind::Text;
  switch (v.kind) {
    case Kind::Empty: return DBSTATUS_S_OK;
    case Kind::Signed: out.narrow = decimal(v.i); return DBSTATUS_S_OK;
    case Kind::Unsigned: out.narrow = decimal(v.u); return DBSTATUS_S_OK;
    case Kind::Real:
      // The shortest text that reads back as the same value.
      out.narrow = v.single ? decimal(static_cast<float>(v.r)) : decimal(v.r);
      return DBSTATUS_S_OK;
    // toBool reads these words back, since it ignores case.
    case Kind::Bool: out.narrow = v.b ? "True" : "False"; return DBSTATUS_S_OK;
    // Text is copied as it stands, encoding flag included.
    case Kind::Text: out = v; return DBSTATUS_S_OK;
    case Kind::Bytes: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Each byte becomes two uppercase hex digits: {0x0A, 0xFF} becomes "0AFF".
      for (std::uint8_t byte : v.bytes) {
        out.narrow.push_back(kHex[byte >> 4]);
        out.narrow.push_back(kHex[byte & 0x0F]);
      }
      return DBSTATUS_S_OK;
    }
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes pass through; text is read as pairs of hexadecimal digits.
DBSTATUS toBytes(const Value& v, std::vector<std::uint8_t>& out) {
  switch (v.kind) {
    case Kind::Empty: out.clear(); return DBSTATUS_S_OK;
    case Kind::Bytes: out = v.bytes; return DBSTATUS_S_OK;
    case Kind::Text: {
      std::string s = sjisOf(v);
      if (s.size() % 2 != 0) return DBSTATUS_E_CANTCONVERTVALUE;
      out.clear();
      for (std::size_t k = 0; k < s.size(); k += 2) {
        int high = hexDigit(s[k]);
        int low = hexDigit(s[k + 1]);
        if (high < 0 || low < 0) return DBSTATUS_E_CANTCONVERTVALUE;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
      }
      return DBSTATUS_S_OK;
    }
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

// Hands a block of task memory to the consumer through a by-reference binding.
DBSTATUS writeByRef(const void* data, std::size_t size, std::size_t terminator,
                    void* destination) {
  // At least one byte is allocated, so an empty byte string still gets a block; the terminator
  // bytes are zeroed after the copy.
  void* block = com::taskAlloc(size + terminator + (size + terminator == 0 ? 1 : 0));
  if (!block) return DBSTATUS_E_CANTCREATE;
  if (size) std::memcpy(block, data, size);
  std::memset(static_cast<char*>(block) + size, 0, terminator);
  store(destination, block);
  return DBSTATUS_S_OK;
}

// Inline text fits only when s.size() < max, because one byte is kept for the terminator. With max
// 4, "abc" fits whole, but "abcd" becomes "abc" with S_TRUNCATED.
DBSTATUS writeStr(const std::string& s, bool byRef, void* destination, DBLENGTH max) {
  if (byRef) return writeByRef(s.data(), s.size(), 1, destination);
  char* out = static_cast<char*>(destination);
  if (s.size() < max) {
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return DBSTATUS_S_OK;
  }
  // This is reached only with max 0; nothing is written.
  if (s.empty()) return DBSTATUS_S_OK;  // nothing lost, only no room for the terminator
  // Cut before the terminator's byte, never between the two bytes of one character.
  std::size_t room = max == 0 ? 0 : max - 1;
  std::size_t kept = 0;
  while (kept < s.size()) {
    // A lead byte advances two bytes when a byte follows it; a lead byte at the very end counts as
    // one. With room 3 and two double-byte characters, only the first character is kept.
    std::size_t step =
        text::isLeadByte(static_cast<unsigned char>(s[kept])) && kept + 1 < s.size() ? 2 : 1;
    if (kept + step > room) break;
    kept += step;
  }
  // With max 0 nothing can be written, not even the terminator, yet the status is still
  // S_TRUNCATED.
  if (max > 0) {
    std::memcpy(out, s.data(), kept);
    out[kept] = '\0';
  }
  return DBSTATUS_S_TRUNCATED;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// max is in bytes and an odd last byte is unused; the rules match writeStr, counted in UTF-16
// units.
DBSTATUS writeWstr(const std::u16string& s, bool byRef, void* destination, DBLENGTH max) {
  if (byRef) return writeByRef(s.data(), s.size() * 2, 2, destination);
  auto* out = static_cast<unsigned char*>(destination);
  std::size_t roomUnits = max / 2;
  const char16_t zero = u'\0';
  if (s.size() < roomUnits) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size() * 2);
    std::memcpy(out + s.size() * 2, &zero, 2);
    return DBSTATUS_S_OK;
  }
  if (s.empty()) return DBSTATUS_S_OK;
  std::size_t room = roomUnits == 0 ? 0 : roomUnits - 1;
  std::size_t kept = room;
  // Keep a surrogate pair whole.
  if (kept > 0 && kept < s.size() && isHighSurrogate(s[kept - 1])) --kept;
  if (roomUnits > 0) {
    if (kept) std::memcpy(out, s.data(), kept * 2);
    std::memcpy(out + kept * 2, &zero, 2);
  }
  return DBSTATUS_S_TRUNCATED;
}

DBSTATUS writeBytes(const std::vector<std::uint8_t>& bytes, bool byRef, void* destination,
                    DBLENGTH max) {
  if (byRef) return writeByRef(bytes.data(), bytes.size(), 0, destination);
  // Bytes take no terminator, so exactly max bytes fit: four bytes into max 4 give S_OK.
  std::size_t kept = bytes.size() < max ? bytes.size() : max;
  if (kept) std::memcpy(destination, bytes.data(), kept);
  return kept < bytes.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
}

// The variant a value becomes in a VARIANT binding: the value keeps its own type where a
// variant has one (a 1-byte signed integer widens to VT_I2, a 2-byte unsigned one to VT_I4).
DBSTATUS toVariant(DBTYPE sourceBase, const Value& v, Variant& out) {
  switch (v.kind) {
    case Kind::Null: out = Variant::null(); return DBSTATUS_S_ISNULL;
    case Kind::Empty: out = Variant(); return DBSTATUS_S_OK;
    case Kind::Signed:
      if (sourceBase == DBTYPE_I8) {
        out = Variant::i8(v.i);
      } else if (sourceBase == DBTYPE_I1 || sourceBase == DBTYPE_I2) {
        out = Variant::i2(static_cast<std::int16_t>(v.i));
      } else {
        // DBTYPE_I4 sources land here as VT_I4.
        out = Variant(static_cast<std::int32_t>(v.i));
      }
      return DBSTATUS_S_OK;
    case Kind::Unsigned:
      if (sourceBase == DBTYPE_UI1) {
        out = Variant::ui1(static_cast<std::uint8_t>(v.u));
      } else if (sourceBase == DBTYPE_UI2) {
        out = Variant(static_cast<std::int32_t>(v.u));
      } else if (sourceBase == DBTYPE_UI4) {
        out = Variant::ui4(static_cast<std::uint32_t>(v.u));
      } else {
        // A DBTYPE_UI8 value is held as VT_I8, so anything above INT64_MAX cannot be represented.
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return DBSTATUS_E_DATAOVERFLOW;
        }
        out = Variant::i8(static_cast<std::int64_t>(v.u));
      }
      return DBSTATUS_S_OK;
    case Kind::Real:
      out = v.single ? Variant::r4(static_cast<float>(v.r)) : Variant(v.r);
      return DBSTATUS_S_OK;
    case Kind::Bool: out = Variant(v.b); return DBSTATUS_S_OK;
    case Kind::Text: out = Variant(utf16Of(v)); return DBSTATUS_S_OK;
    case Kind::Bytes: out = Variant(v.bytes); return DBSTATUS_S_OK;
  }
  return DBSTATUS_E_CANTCONVERTVALUE;
}

}  // namespace

// Bytes convert only to bytes, text or VARIANT, and only text or VARIANT converts to bytes. Every
// other valid pair is allowed: STR to BYTES is true, BYTES to I4 is false.
bool canConvert(DBTYPE from, DBTYPE to) {
  if (!isValidType(from) || !isValidType(to)) return false;
  DBTYPE f = baseType(from);
  DBTYPE t = baseType(to);
  if (f == DBTYPE_VARIANT || t == DBTYPE_VARIANT) return true;
  if (f == DBTYPE_BYTES) return t == DBTYPE_BYTES || isTextType(t);
  if (t == DBTYPE_BYTES) return isTextType(f);
  return true;
}

// A valid BYREF type occupies one pointer. STR, WSTR and BYTES without BYREF have no fixed size
// and give 0.
std::size_t fixedSizeOf(DBTYPE type) {
  if (isByRef(type)) return isValidType(type) ? sizeof(void*) : 0;
  switch (type) {
    case DBTYPE_I1: case DBTYPE_UI1: return 1;
    case DBTYPE_I2: case DBTYPE_UI2: case DBTYPE_BOOL: return 2;
    case DBTYPE_I4: case DBTYPE_UI4: case DBTYPE_R4: return 4;
    case DBTYPE_I8: case DBTYPE_UI8: case DBTYPE_R8: return 8;
    case DBTYPE_BSTR: case DBTYPE_VARIANT: return sizeof(Variant);
    default: return 0;
  }
}

DBSTATUS convertValue(DBTYPE sourceType, const void* source, DBLENGTH sourceLength,
                      DBTYPE destinationType, void* destination, DBLENGTH destinationMax,
                      DBLENGTH* length) {
  // *length starts at 0, so every early failure reports 0.
  if (length) *length = 0;
  if (!canConvert(sourceType, destinationType) || !destination) {
    return DBSTATUS_E_CANTCONVERTVALUE;
  }
  // Only an empty text or byte string may come without a pointer.
  bool emptyVariable = !isByRef(sourceType) && isVariableLength(sourceType) && sourceLength == 0;
  // A BYREF source with a null outer pointer is refused here; readSource handles a null inner
  // pointer.
  if (!source && !emptyVariable) return DBSTATUS_E_CANTCONVERTVALUE;
  Value value;
  DBSTATUS status = readSource(sourceType, source, sourceLength, value);
  if (status != DBSTATUS_S_OK) return status;

  DBTYPE base = baseType(destinationType);
  bool byRef = isByRef(destinationType);
  // Only Variant-shaped destinations receive a null; any other destination is left untouched and
  // *length stays 0.
  if (value.kind == Kind::Null) {
    if (base == DBTYPE_VARIANT || base == DBTYPE_BSTR) {
      *static_cast<Variant*>(destination) = Variant::null();
    }
    return DBSTATUS_S_ISNULL;
  }
  // A variant into a variant keeps everything it holds.
  if (base == DBTYPE_VARIANT && baseType(sourceType) == DBTYPE_VARIANT) {
    *static_cast<Variant*>(destination) = static_cast<const Variant*>(source)->deref();
    // *length reports the Variant's size.
    if (length) *length = sizeof(Variant);
    return DBSTATUS_S_OK;
  }

  switch (base) {
    case DBTYPE_I1: status = writeInteger<std::int8_t>(value, destination); break;
    case DBTYPE_I2: status = writeInteger<std::int16_t>(value, destination); break;
    case DBTYPE_I4: status = writeInteger<std::int32_t>(value, destination); break;
    case DBTYPE_I8: status = writeInteger<std::int64_t>(value, destination); break;
    case DBTYPE_UI1: status = writeInteger<std::uint8_t>(value, destination); break;
    case DBTYPE_UI2: status = writeInteger<std::uint16_t>(value, destination); break;
    case DBTYPE_UI4: status = writeInteger<std::uint32_t>(value, destination); break;
    case DBTYPE_UI8: status = writeInteger<std::uint64_t>(value, destination); break;
    case DBTYPE_R4: {
      double real = 0;
      status = toReal(value, real);
      if (status != DBSTATUS_S_OK) break;
      // A finite value beyond float range overflows. Infinity passes through the check, and the
      // cast rounds values within range.
      if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) {
        status = DBSTATUS_E_DATAOVERFLOW;
        break;
      }
      store(destination, static_cast<float>(real));
      break;
    }
    case DBTYPE_R8: {
      double real = 0;
      status = toReal(value, real);
      if (status == DBSTATUS_S_OK) store(destination, real);
      break;
    }
    case DBTYPE_BOOL: {
      bool flag = false;
      status = toBool(value, flag);
      if (status == DBSTATUS_S_OK) {
        // This stores the same two-byte form that readSource reads back for DBTYPE_BOOL.
        store(destination, flag ? com::VARIANT_TRUE : com::VARIANT_FALSE);
      }
      break;
    }
    case DBTYPE_STR: {
      Value textValue;
      status = toText(value, textValue);
      if (status != DBSTATUS_S_OK) return status;
      std::string s = sjisOf(textValue);
      // *length is the full converted byte count, without terminator and before truncation.
      // "hello" into max 3 reports 5, writes "he" and returns S_TRUNCATED.
      if (length) *length = s.size();
      return writeStr(s, byRef, destination, destinationMax);
    }
    case DBTYPE_WSTR: {
      Value textValue;
      status = toText(value, textValue);
      if (status != DBSTATUS_S_OK) return status;
      std::u16string s = utf16Of(textValue);
      // Two bytes for each UTF-16 unit, again before truncation.
      if (length) *length = s.size() * 2;
      return writeWstr(s, byRef, destination, destinationMax);
    }
    case DBTYPE_BYTES: {
      std::vector<std::uint8_t> bytes;
      status = toBytes(value, bytes);
      if (status != DBSTATUS_S_OK) return status;
      if (length) *length = bytes.size();
      return writeBytes(bytes, byRef, destination, destinationMax);
    }
    case DBTYPE_BSTR: {
      Value textValue;
      status = toText(value, textValue);
      // A BSTR destination takes the text form converted to UTF-16: I4 42 becomes "42", true
      // becomes "True".
      if (status == DBSTATUS_S_OK) {
        *static_cast<Variant*>(destination) = Variant(utf16Of(textValue));
      }
      break;
    }
    case DBTYPE_VARIANT: {
      Variant result;
      status = toVariant(baseType(sourceType), value, result);
      if (status == DBSTATUS_S_OK) *static_cast<Variant*>(destination) = std::move(result);
      break;
    }
    default:
      status = DBSTATUS_E_CANTCONVERTVALUE;
      break;
  }
  // Only fixed-size destinations reach this line, since text and bytes returned above: I4 reports
  // 4, and BSTR or VARIANT report sizeof(Variant).
  if (status == DBSTATUS_S_OK && length) *length = fixedSizeOf(base);
  return status;
}

}  // namespace qor::oledb
