// IDispatch: late-bound calls by member name or number.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/automation/com.h"
#include "platform/automation/variant.h"

namespace qor::com {

using DISPID = std::int32_t;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

// Invoke flags (the Windows values).
constexpr std::uint16_t DISPATCH_METHOD = 1;
constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
constexpr std::uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr std::uint16_t DISPATCH_PROPERTYPUTREF = 8;

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

// What a member reports when it fails with DISP_E_EXCEPTION.
struct EXCEPINFO {
  std::uint16_t wCode = 0;
  std::u16string source;
  std::u16string description;
  HRESULT scode = S_OK;
};

struct IDispatch : IUnknown {
  static constexpr IID kIid{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // The member number of `name` (compared without regard to case); DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) = 0;
  // Calls member `id`. `args` are in the order they are written (first argument first);
  // a property put passes the new value as the last argument. By-reference arguments are
  // VT_BYREF | VT_VARIANT variants pointing at the caller's values. `result` may be null.
  // `argError` receives the index of an argument that could not be coerced.
  virtual HRESULT Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args,
                         Variant* result, EXCEPINFO* exception,
                         std::uint32_t* argError) = 0;

 protected:
  ~IDispatch() = default;
};

}  // namespace qor::com
