#include "platform/automation/variant.h"

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/automation/dispatch.h"

namespace qor::com {

namespace {

// Returned by reference from string() when the variant holds no text, so callers always get a
// valid reference.
const std::u16string kEmptyString;
const std::vector<std::uint8_t> kEmptyBytes;

bool holdsInterface(VARTYPE type) { return type == VT_DISPATCH || type == VT_UNKNOWN; }

bool isIntegerType(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool isRealType(VARTYPE type) { return type == VT_R4 || type == VT_R8; }

// A number read from a variant on its way to another type. Unsigned 64-bit values beyond
// the signed range keep their own form so that they convert exactly.
struct Number {
  // Only the field that matches kind is meaningful. kUnsigned is used only for values above
  // INT64_MAX.
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double r = 0;
};

Number signedNumber(std::int64_t value) {
  Number n;
  n.i = value;
  return n;
}

Number realNumber(double value) {
  Number n;
  n.kind = Number::kReal;
  n.r = value;
  return n;
}

// The range of an integer type (UI8 is handled apart).
void integerRange(VARTYPE type, std::int64_t& low, std::int64_t& high) {
  // VT_I8 takes the default range; VT_UI8 is checked by its caller, because its upper bound does
  // not fit in int64.
  switch (type) {
    case VT_I1: low = INT8_MIN; high = INT8_MAX; break;
    case VT_UI1: low = 0; high = UINT8_MAX; break;
    case VT_I2: low = INT16_MIN; high = INT16_MAX; break;
    case VT_UI2: low = 0; high = UINT16_MAX; break;
    case VT_I4: case VT_INT: low = INT32_MIN; high = INT32_MAX; break;
    case VT_UI4: case VT_UINT: low = 0; high = UINT32_MAX; break;
    default: low = INT64_MIN; high = INT64_MAX; break;
  }
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool equalsAsciiNoCase(std::u16string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char w = word[i];
    if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
    if (c != static_cast<char16_t>(w)) return false;
  }
  return true;
}

// Reads a text as a number: blanks around it are ignored; "True" and "False" read as -1 and
// 0; otherwise an optional sign, digits with an optional fraction and exponent.
HRESULT parseNumber(const std::u16string& text, Number& number) {
  // Blanks are trimmed from both ends, so "  12 " reads as 12; an all-blank or empty text leaves
  // nothing and fails below.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  std::u16string_view body(text.data() + begin, end - begin);
  if (equalsAsciiNoCase(body, "True")) {
    number = signedNumber(-1);
    return S_OK;
  }
  if (equalsAsciiNoCase(body, "False")) {
    number = signedNumber(0);
    return S_OK;
  }
  std::string ascii;
  for (char16_t c : body) {
    // Any character above ASCII makes the text no number at all.
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(c));
  }
  bool negative = false;
  std::size_t pos = 0;
  if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) {
    negative = ascii[pos] == '-';
    ++pos;
  }
  std::string_view digits(ascii.data() + pos, ascii.size() - pos);
  // After the sign, the text must start with a digit or a point, so ".5" is accepted but "-", "e5"
  // and "inf" are not.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
    return DISP_E_TYPEMISMATCH;
  }
  // Whole numbers are read exactly; anything else as a real.
  std::uint64_t whole = 0;
  // The whole-number read succeeds only when it consumes everything; "1.5" stops at the point and
  // falls through to the real read.
  auto [wholeEnd, wholeError] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  if (wholeError == std::errc() && wholeEnd == digits.data() + digits.size()) {
    if (!negative) {
      if (whole <= static_cast<std::uint64_t>(INT64_MAX)) {
        number = signedNumber(static_cast<std::int64_t>(whole));
      } else {
        number.kind = Number::kUnsigned;
        number.u = whole;
      }
      return S_OK;
    }
    // Allows one more than INT64_MAX for negatives: "-9223372036854775808" wraps through 0 - whole
    // to INT64_MIN exactly. Larger magnitudes fall through to a real.
    if (whole <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      number = signedNumber(static_cast<std::int64_t>(0 - whole));
      return S_OK;
    }
  }
  double real = 0;
  auto [realEnd, realError] = std::from_chars(digits.data(), digits.data() + digits.size(), real);
  // Checked before the range error, since an out-of-range read still consumes all digits. "1e400"
  // therefore gives DISP_E_OVERFLOW rather than a mismatch.
  if (realEnd != digits.data() + digits.size()) return DISP_E_TYPEMISMATCH;
  if (realError == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (realError != std::errc()) return DISP_E_TYPEMISMATCH;
  number = realNumber(negative ? -real : real);
  return S_OK;
}

// The number a variant holds, for the conversions between numbers, booleans and text.
HRESULT readNumber(const Variant& value, Number& number) {
  VARTYPE type = value.type();
  if (type == VT_EMPTY) {
    number = signedNumber(0);
    return S_OK;
  }
  // UI8 bits are stored signed, so they are cast back; for example, the maximum reads back as
  // 18446744073709551615, not -1.
  if (type == VT_UI8) {
    number.kind = Number::kUnsigned;
    number.u = static_cast<std::uint64_t>(value.integer());
    return S_OK;
  }
  if (isIntegerType(type) || type == VT_BOOL) {
    number = signedNumber(value.integer());
    return S_OK;
  }
  if (isRealType(type)) {
    number = realNumber(value.real());
    return S_OK;
  }
  if (type == VT_BSTR) return parseNumber(value.string(), number);
  return DISP_E_TYPEMISMATCH;
}

std::u16string asciiToUtf16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string formatReal(double value, int digits) {
  // Zero of either sign answers "0", so a negative zero never prints as "-0".
  if (value == 0) return u"0";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
  return asciiToUtf16(buffer);
}

}  // namespace

Variant::Variant(std::int32_t value) : type_(VT_I4) { scalar_.i = value; }
Variant::Variant(double value) : type_(VT_R8) { scalar_.r = value; }
// Booleans store VARIANT_TRUE or VARIANT_FALSE in the integer slot, the form readNumber and
// operator== expect.
Variant::Variant(bool value) : type_(VT_BOOL) { scalar_.i = value ? VARIANT_TRUE : VARIANT_FALSE; }
Variant::Variant(std::u16string value) : type_(VT_BSTR), string_(std::move(value)) {}
Variant::Variant(const char16_t* value) : type_(VT_BSTR), string_(value ? value : u"") {}
// The variant takes its own reference, released by clear().
Variant::Variant(IDispatch* value) : type_(VT_DISPATCH) {
  scalar_.unknown = value;
  if (value) value->AddRef();
}
Variant::Variant(std::vector<std::uint8_t> bytes)
    : type_(VT_ARRAY | VT_UI1), bytes_(std::move(bytes)) {}

Variant Variant::i2(std::int16_t value) {
  Variant v(static_cast<std::int32_t>(value));
  v.type_ = VT_I2;
  return v;
}

Variant Variant::i8(std::int64_t value) {
  Variant v;
  v.type_ = VT_I8;
  v.scalar_.i = value;
  return v;
}

Variant Variant::ui1(std::uint8_t value) {
  Variant v(static_cast<std::int32_t>(value));
  v.type_ = VT_UI1;
  return v;
}

// The unsigned value widens into the signed slot without changing sign.
Variant Variant::ui4(std::uint32_t value) {
  Variant v;
  v.type_ = VT_UI4;
  v.scalar_.i = value;
  return v;
}

Variant Variant::r4(float value) {
  Variant v(static_cast<double>(value));
  v.type_ = VT_R4;
  return v;
}

Variant Variant::unknown(IUnknown* value) {
  Variant v;
  v.type_ = VT_UNKNOWN;
  v.scalar_.unknown = value;
  if (value) value->AddRef();
  return v;
}

Variant Variant::error(HRESULT code) {
  Variant v;
  v.type_ = VT_ERROR;
  v.scalar_.i = code;
  return v;
}

Variant Variant::null() {
  Variant v;
  v.type_ = VT_NULL;
  return v;
}

Variant Variant::byRef(Variant* target) {
  Variant v;
  v.type_ = VT_BYREF | VT_VARIANT;
  v.scalar_.ref = target;
  return v;
}

Variant::Variant(const Variant& other) { copyFrom(other); }

// Only the interface reference moves, with no AddRef; the source is reset to empty, so its
// destructor releases nothing.
Variant::Variant(Variant&& other) noexcept
    : type_(other.type_),
      scalar_(other.scalar_),
      string_(std::move(other.string_)),
      bytes_(std::move(other.bytes_)) {
  other.type_ = VT_EMPTY;
  other.scalar_.i = 0;
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy takes its new reference before the old value is released, so the order stays sound
    // when the values share an object.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    // Releases any interface held here before the other's state is taken over.
    clear();
    type_ = other.type_;
    scalar_ = other.scalar_;
    string_ = std::move(other.string_);
    bytes_ = std::move(other.bytes_);
    other.type_ = VT_EMPTY;
    other.scalar_.i = 0;
    other.string_.clear();
    other.bytes_.clear();
  }
  return *this;
}

Variant::~Variant() { clear(); }

void Variant::clear() {
  // Only interface types own a reference; other types keep nothing in the scalar that needs
  // releasing.
  if (holdsInterface(type_) && scalar_.unknown) scalar_.unknown->Release();
  type_ = VT_EMPTY;
  scalar_.i = 0;
  string_.clear();
  bytes_.clear();
}

void Variant::copyFrom(const Variant& other) {
  type_ = other.type_;
  scalar_ = other.scalar_;
  string_ = other.string_;
  bytes_ = other.bytes_;
  // Copies add a reference, balancing the Release in clear().
  if (holdsInterface(type_) && scalar_.unknown) scalar_.unknown->AddRef();
}

const Variant& Variant::deref() const {
  // Follows by-reference chains to the final value; a reference with a null target answers itself.
  const Variant* v = this;
  while (v->type_ == (VT_BYREF | VT_VARIANT) && v->scalar_.ref) v = v->scalar_.ref;
  return *v;
}

Variant& Variant::deref() {
  Variant* v = this;
  while (v->type_ == (VT_BYREF | VT_VARIANT) && v->scalar_.ref) v = v->scalar_.ref;
  return *v;
}

std::int64_t Variant::integer() const {
  const Variant& v = deref();
  // Any other type reads as 0, as does a UI8 above INT64_MAX, which comes back as negative bits.
  if (isIntegerType(v.type_) || v.type_ == VT_BOOL || v.type_ == VT_ERROR) return v.scalar_.i;
  return 0;
}

double Variant::real() const {
  const Variant& v = deref();
  return isRealType(v.type_) ? v.scalar_.r : 0.0;
}

bool Variant::boolean() const {
  const Variant& v = deref();
  // Only VT_BOOL can be true; an integer 1 reads as false here, unlike toBool.
  return v.type_ == VT_BOOL && v.scalar_.i != 0;
}

const std::u16string& Variant::string() const {
  const Variant& v = deref();
  return v.type_ == VT_BSTR ? v.string_ : kEmptyString;
}

const std::vector<std::uint8_t>& Variant::bytes() const {
  const Variant& v = deref();
  return v.type_ == (VT_ARRAY | VT_UI1) ? v.bytes_ : kEmptyBytes;
}

IDispatch* Variant::dispatch() const {
  const Variant& v = deref();
  return v.type_ == VT_DISPATCH ? static_cast<IDispatch*>(v.scalar_.unknown) : nullptr;
}

IUnknown* Variant::unknownPtr() const {
  const Variant& v = deref();
  return holdsInterface(v.type_) ? v.scalar_.unknown : nullptr;
}

HRESULT Variant::changeType(VARTYPE to, Variant& out) const {
  const Variant& from = deref();
  // A by-reference target type is never produced; the source itself is dereferenced first.
  if (to & VT_BYREF) return DISP_E_BADVARTYPE;
  // Same-type and VT_VARIANT requests copy the value, which is how NULL, error or byte-array
  // values still convert to themselves.
  if (to == VT_VARIANT || to == from.type_) {
    out = from;
    return S_OK;
  }
  if (to == VT_EMPTY) {
    out = Variant();
    return S_OK;
  }
  // Only an empty value turns into NULL; every other source fails.
  if (to == VT_NULL) {
    if (from.type_ != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out = Variant::null();
    return S_OK;
  }
  // Objects, byte arrays, error codes and NULL convert to nothing but their own type (a
  // dispatch reference is also an unknown one).
  if (to == VT_UNKNOWN && from.type_ == VT_DISPATCH) {
    // A dispatch pointer can be rewrapped as an unknown one, taking a new reference.
    out = Variant::unknown(from.scalar_.unknown);
    return S_OK;
  }
  // Any other pair involving objects, errors, byte arrays or a NULL source fails here, before
  // numbers are read.
  if (holdsInterface(to) || holdsInterface(from.type_) || to == VT_ERROR ||
      from.type_ == VT_ERROR || to == (VT_ARRAY | VT_UI1) ||
      from.type_ == (VT_ARRAY | VT_UI1) || from.type_ == VT_NULL) {
    return DISP_E_TYPEMISMATCH;
  }

  if (to == VT_BSTR) {
    std::u16string text;
    switch (from.type_) {
      case VT_EMPTY: break;
      // Booleans become "True" or "False", the words parseNumber reads back.
      case VT_BOOL: text = from.scalar_.i != 0 ? u"True" : u"False"; break;
      // Seven significant digits for VT_R4 and fifteen for VT_R8, in %G form: 0.1 gives "0.1",
      // 1e20 gives "1E+20".
      case VT_R4: text = formatReal(from.scalar_.r, 7); break;
      case VT_R8: text = formatReal(from.scalar_.r, 15); break;
      case VT_UI8: text = asciiToUtf16(std::to_string(static_cast<std::uint64_t>(from.scalar_.i))); break;
      default:
        if (!isIntegerType(from.type_)) return DISP_E_TYPEMISMATCH;
        text = asciiToUtf16(std::to_string(from.scalar_.i));
        break;
    }
    out = Variant(std::move(text));
    return S_OK;
  }

  Number number;
  if (HRESULT hr = readNumber(from, number); failed(hr)) return hr;

  if (to == VT_BOOL) {
    // Any nonzero number is true, so "2" and 0.5 both become true, and "False" reads as 0 and
    // becomes false.
    bool value = number.kind == Number::kReal ? number.r != 0
                 : number.kind == Number::kUnsigned ? number.u != 0
                                                    : number.i != 0;
    out = Variant(value);
    return S_OK;
  }
  if (isRealType(to)) {
    double value = number.kind == Number::kReal       ? number.r
                   : number.kind == Number::kUnsigned ? static_cast<double>(number.u)
                                                      : static_cast<double>(number.i);
    if (to == VT_R4) {
      // Only finite values beyond FLT_MAX fail: 1e39 gives DISP_E_OVERFLOW, while infinities pass
      // through unchanged.
      if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return DISP_E_OVERFLOW;
      out = Variant::r4(static_cast<float>(value));
    } else {
      out = Variant(value);
    }
    return S_OK;
  }
  // Targets that are neither text, boolean, real nor integer are unsupported types.
  if (!isIntegerType(to)) return DISP_E_BADVARTYPE;

  // Reals round to the nearest integer, halves to the even one.
  if (number.kind == Number::kReal) {
    if (!std::isfinite(number.r)) return DISP_E_OVERFLOW;
    // Rounds with the current rounding mode, which by default sends halves to even: 2.5 gives 2,
    // 3.5 gives 4.
    double rounded = std::nearbyint(number.r);
    // The bounds are 2^63 and 2^64. Only VT_UI8 takes values from 2^63 up, and anything at or past
    // 2^64 overflows.
    if (rounded >= 9223372036854775808.0) {
      if (to != VT_UI8 || rounded >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      number.kind = Number::kUnsigned;
      number.u = static_cast<std::uint64_t>(rounded);
    } else if (rounded < -9223372036854775808.0) {
      return DISP_E_OVERFLOW;
    } else {
      number = signedNumber(static_cast<std::int64_t>(rounded));
    }
  }
  std::int64_t bits = 0;
  // Negative values never fit VT_UI8: -1 fails instead of wrapping.
  if (to == VT_UI8) {
    if (number.kind == Number::kUnsigned) {
      bits = static_cast<std::int64_t>(number.u);
    } else {
      if (number.i < 0) return DISP_E_OVERFLOW;
      bits = number.i;
    }
  } else {
    // Unsigned numbers exceed INT64_MAX and so fit no other integer type. Otherwise the range
    // check applies: "300" to VT_UI1 fails, since 300 > 255.
    if (number.kind == Number::kUnsigned) return DISP_E_OVERFLOW;
    std::int64_t low = 0;
    std::int64_t high = 0;
    integerRange(to, low, high);
    if (number.i < low || number.i > high) return DISP_E_OVERFLOW;
    bits = number.i;
  }
  Variant result;
  result.type_ = to;
  result.scalar_.i = bits;
  out = std::move(result);
  return S_OK;
}

bool Variant::toInt32(std::int32_t& out) const {
  Variant converted;
  if (failed(changeType(VT_I4, converted))) return false;
  // changeType has already checked the range, so the narrowing keeps the value.
  out = static_cast<std::int32_t>(converted.scalar_.i);
  return true;
}

bool Variant::toDouble(double& out) const {
  Variant converted;
  if (failed(changeType(VT_R8, converted))) return false;
  out = converted.scalar_.r;
  return true;
}

bool Variant::toString(std::u16string& out) const {
  Variant converted;
  if (failed(changeType(VT_BSTR, converted))) return false;
  out = std::move(converted.string_);
  return true;
}

bool Variant::toBool(bool& out) const {
  Variant converted;
  if (failed(changeType(VT_BOOL, converted))) return false;
  out = converted.scalar_.i != 0;
  return true;
}

bool operator==(const Variant& a, const Variant& b) {
  // Types must match exactly, so I4 1 and I2 1 differ; no conversion is tried.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_R4:
    case VT_R8:
      return a.scalar_.r == b.scalar_.r;
    case VT_BSTR:
      return a.string_ == b.string_;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return a.scalar_.unknown == b.scalar_.unknown;
    case VT_BYREF | VT_VARIANT:
      // By-reference variants compare the targets' addresses, not their values.
      return a.scalar_.ref == b.scalar_.ref;
    case VT_ARRAY | VT_UI1:
      return a.bytes_ == b.bytes_;
    default:
      return a.scalar_.i == b.scalar_.i;
  }
}

}  // namespace qor::com
