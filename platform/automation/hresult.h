// HRESULT values that cross the provider's and the automation objects' boundaries.
#pragma once

#include <cstdint>

namespace qor {

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The unsigned literals are cast so that codes with the top bit set become negative int32 values,
// which is what failed() tests.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

constexpr HRESULT DB_E_SCHEMAVIOLATION = static_cast<HRESULT>(0x80040E03u);
constexpr HRESULT DB_E_NOCOMMAND = static_cast<HRESULT>(0x80040E0Cu);
constexpr HRESULT DB_E_BADCOLUMNID = static_cast<HRESULT>(0x80040E11u);
constexpr HRESULT DB_E_ERRORSINCOMMAND = static_cast<HRESULT>(0x80040E14u);
constexpr HRESULT DB_E_CANNOTRESTART = static_cast<HRESULT>(0x80040E18u);
constexpr HRESULT DB_E_NOTFOUND = static_cast<HRESULT>(0x80040E19u);
constexpr HRESULT DB_E_NOINDEX = static_cast<HRESULT>(0x80040E35u);
constexpr HRESULT DB_E_NOTABLE = static_cast<HRESULT>(0x80040E37u);
constexpr HRESULT DB_E_NULLACCESSORNOTSUPPORTED = static_cast<HRESULT>(0x80040E49u);
constexpr HRESULT DB_E_NOTSUPPORTED = static_cast<HRESULT>(0x80040E53u);

// Only the sign decides, so S_FALSE (1) counts as succeeded, and every code defined here from a
// 0x8 literal counts as failed.
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

}  // namespace qor
