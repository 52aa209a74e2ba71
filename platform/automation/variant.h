// Variants: the typed values that cross automation and property interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/com.h"

namespace qor::com {

struct IDispatch;

// Variant types (the Windows VARTYPE values).
using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
constexpr VARTYPE VT_ARRAY = 0x2000;
constexpr VARTYPE VT_BYREF = 0x4000;

using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);

// One value. Holds a copy of its string and byte array and a counted reference to its
// dispatch or unknown object. A by-reference variant (VT_BYREF | VT_VARIANT) points at
// another variant that the caller owns: the callee reads and writes through it.
// Byte arrays are VT_ARRAY | VT_UI1.
class Variant {
 public:
  Variant() = default;
  Variant(std::int32_t value);            // VT_I4
  Variant(double value);                  // VT_R8
  Variant(bool value);                    // VT_BOOL
  Variant(std::u16string value);          // VT_BSTR
  Variant(const char16_t* value);         // VT_BSTR
  Variant(IDispatch* value);              // VT_DISPATCH, adds a reference
  Variant(std::vector<std::uint8_t> bytes);  // VT_ARRAY | VT_UI1
  static Variant i2(std::int16_t value);
  static Variant i8(std::int64_t value);
  static Variant ui1(std::uint8_t value);
  static Variant ui4(std::uint32_t value);
  static Variant r4(float value);
  static Variant unknown(IUnknown* value);  // VT_UNKNOWN, adds a reference
  static Variant error(HRESULT code);       // VT_ERROR
  static Variant null();                    // VT_NULL
  static Variant byRef(Variant* target);    // VT_BYREF | VT_VARIANT

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  VARTYPE type() const { return type_; }
  bool isEmpty() const { return type_ == VT_EMPTY; }
  // The variant a by-reference variant points at (itself otherwise).
  const Variant& deref() const;
  Variant& deref();

  // Raw reads; each requires the matching type (after deref()).
  std::int64_t integer() const;  // any integer type or VT_BOOL (-1/0) or VT_ERROR
  double real() const;           // VT_R4 or VT_R8
  bool boolean() const;          // VT_BOOL
  const std::u16string& string() const;           // VT_BSTR
  const std::vector<std::uint8_t>& bytes() const;  // VT_ARRAY | VT_UI1
  IDispatch* dispatch() const;   // VT_DISPATCH (no reference added)
  IUnknown* unknownPtr() const;  // VT_UNKNOWN or VT_DISPATCH (no reference added)

  // VariantChangeType: converts between the number types, VT_BOOL, VT_BSTR (decimal
  // text, "True"/"False" for booleans, the number read from text) and VT_EMPTY (0, "" or
  // false). DISP_E_TYPEMISMATCH when the value cannot be read as the type, DISP_E_OVERFLOW
  // when it does not fit.
  HRESULT changeType(VARTYPE to, Variant& out) const;

  // Convenience forms of changeType; false when the conversion fails.
  bool toInt32(std::int32_t& out) const;
  bool toDouble(double& out) const;
  bool toString(std::u16string& out) const;
  bool toBool(bool& out) const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  void clear();
  void copyFrom(const Variant& other);

  VARTYPE type_ = VT_EMPTY;
  union Scalar {
    std::int64_t i;
    double r;
    IUnknown* unknown;
    Variant* ref;
  } scalar_{0};
  std::u16string string_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qor::com
