// Data conversion between OLE DB types: how a column value of one type is written into a
// consumer's binding of another type (the value, length and status parts), and the reverse
// for values that a consumer sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/oledb/oledb.h"

namespace qor::oledb {

// Whether values of `from` can be converted to `to` (IConvertType::CanConvert). Covers
// DBTYPE_I1, I2, I4, I8, UI1, UI2, UI4, UI8, R4, R8, BOOL, STR, WSTR, BSTR, BYTES and
// VARIANT, each with and without DBTYPE_BYREF for the text and byte types.
bool canConvert(DBTYPE from, DBTYPE to);

// Converts one value. `source` points at a value of type `sourceType` (`sourceLength` bytes
// for STR and BYTES: the text without its terminator; ignored for fixed-size types).
// Writes at most `destinationMax` bytes at `destination` for STR, WSTR and BYTES (text is
// terminated when room is left: STR with one zero byte, WSTR with two; a longer value is cut
// and reports DBSTATUS_S_TRUNCATED), the fixed size for the other types. STR is Shift-JIS,
// WSTR UTF-16 (its length is twice the character count), BSTR and VARIANT hold a
// com::Variant at `destination` (assigned, not constructed: the caller's variant must be
// alive). `length` receives the value's full length in bytes before any cut (may be null).
// Returns DBSTATUS_S_OK, DBSTATUS_S_TRUNCATED, DBSTATUS_E_CANTCONVERTVALUE (text that is not
// a number, an unsupported pair), DBSTATUS_E_DATAOVERFLOW (a number that does not fit) or
// DBSTATUS_E_SIGNMISMATCH (a negative number into an unsigned type).
DBSTATUS convertValue(DBTYPE sourceType, const void* source, DBLENGTH sourceLength,
                      DBTYPE destinationType, void* destination, DBLENGTH destinationMax,
                      DBLENGTH* length);

// The size in bytes of a fixed-size type (0 for STR, WSTR, BYTES).
std::size_t fixedSizeOf(DBTYPE type);

}  // namespace qor::oledb
