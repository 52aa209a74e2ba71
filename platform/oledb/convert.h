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
// for STR, WSTR and BYTES: the text without its terminator; ignored for fixed-size types).
// Source text also ends at its first zero character, so a zero-padded cell can be passed
// with its full width. A BSTR source, like a VARIANT source, is a com::Variant.
// Writes at most `destinationMax` bytes at `destination` for STR, WSTR and BYTES (text is
// terminated when room is left: STR with one zero byte, WSTR with two; a longer value is cut
// and reports DBSTATUS_S_TRUNCATED), the fixed size for the other types. STR is Shift-JIS,
// WSTR UTF-16 (its length is twice the character count), BSTR and VARIANT hold a
// com::Variant at `destination` (assigned, not constructed: the caller's variant must be
// alive). `length` receives the value's full length in bytes before any cut (may be null).
// Returns DBSTATUS_S_OK, DBSTATUS_S_TRUNCATED, DBSTATUS_E_CANTCONVERTVALUE (text that is not
// a number, an unsupported pair), DBSTATUS_E_DATAOVERFLOW (a number that does not fit) or
// DBSTATUS_E_SIGNMISMATCH (a negative number into an unsigned type); DBSTATUS_S_ISNULL for
// a null variant (nothing written but a VT_NULL into a BSTR or VARIANT destination).
//
// The rules: text read as a number has blanks around it trimmed and must be a number as a
// whole (an integer, or a real such as "1.5" or "2e3"); reals round to the nearest integer
// (halves to even). Numbers become decimal text, reals the shortest text that reads back
// as the same value ("1.5"). BOOL is VARIANT_BOOL (-1 / 0): as a number -1 or 0, as text
// "True" / "False"; from text "true" / "false" (any case) or a number (non-zero is true).
// BYTES become upper-case hexadecimal text and are read back from it. With DBTYPE_BYREF a
// STR, WSTR or BYTES destination receives a pointer to a new task-memory block
// (com::taskAlloc; the consumer frees it with com::taskFree) holding the whole value and
// its terminator, and a source is a pointer to the value. A STR cut never splits a
// double-byte character, a WSTR cut never splits a surrogate pair.
DBSTATUS convertValue(DBTYPE sourceType, const void* source, DBLENGTH sourceLength,
                      DBTYPE destinationType, void* destination, DBLENGTH destinationMax,
                      DBLENGTH* length);

// The size in bytes of a fixed-size type (0 for STR, WSTR, BYTES).
std::size_t fixedSizeOf(DBTYPE type);

}  // namespace qor::oledb
