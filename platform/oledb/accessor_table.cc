/*
 * Keeps the accessors of one rowset or command. create checks a consumer's bindings against the
 * current column slots and stores a copy under a new handle. addRef and release count references
 * to that handle. getData and setData move values between a row buffer and the consumer's buffer
 * through convertValue. Both refuse an accessor without DBACCESSOR_ROWDATA and return S_OK at once
 * for one with no bindings. Both check every ordinal before touching any buffer, because bindings
 * made before setColumns were never checked. Per-binding outcomes are folded into one HRESULT by
 * summarize.
 */
#include "platform/oledb/accessor_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/oledb/convert.h"
#include "platform/text/text.h"

namespace qor::oledb {

namespace {

// create refuses any flag outside this set with DB_E_BADACCESSORFLAGS.
constexpr DBACCESSORFLAGS kKnownAccessorFlags =
    DBACCESSOR_PASSBYREF | DBACCESSOR_ROWDATA | DBACCESSOR_PARAMETERDATA | DBACCESSOR_OPTIMIZED;
// A binding that asks for no part, or for any part outside these three, gets
// DBBINDSTATUS_BADBINDINFO.
constexpr DBPART kKnownParts = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;

// OK, null, truncated, default and ignore count as success; every other status is a failure for
// summarize.
bool isFailure(DBSTATUS status) {
  return status != DBSTATUS_S_OK && status != DBSTATUS_S_ISNULL &&
         status != DBSTATUS_S_TRUNCATED && status != DBSTATUS_S_DEFAULT &&
         status != DBSTATUS_S_IGNORE;
}

// Length in bytes of the value in a slot (text without its terminator).
DBLENGTH slotLength(const ColumnSlot& slot, const std::uint8_t* value) {
  // Counts bytes up to the first zero but never past the slot, so an unterminated 10-byte slot
  // gives 10.
  if (slot.type == DBTYPE_STR) {
    std::size_t n = 0;
    while (n < slot.size && value[n] != 0) ++n;
    return n;
  }
  if (slot.type == DBTYPE_WSTR) {
    std::size_t n = 0;
    while (n + 1 < slot.size && (value[n] != 0 || value[n + 1] != 0)) n += 2;
    return n;
  }
  if (slot.type == DBTYPE_BYTES) return slot.size;
  return slot.size;
}

template <class T>
void putAt(void* base, std::size_t offset, T value) {
  // memcpy is used because consumer offsets need not be aligned for T.
  std::memcpy(static_cast<std::uint8_t*>(base) + offset, &value, sizeof value);
}

template <class T>
T getAt(const void* base, std::size_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof value);
  return value;
}

bool holdsVariant(DBTYPE type) {
  // BYREF is masked off, so a BSTR or VARIANT bound by reference is treated the same way.
  const DBTYPE base = static_cast<DBTYPE>(type & ~DBTYPE_BYREF);
  return base == DBTYPE_VARIANT || base == DBTYPE_BSTR;
}

HRESULT summarize(std::size_t failures, std::size_t total) {
  if (failures == 0) return S_OK;
  // For example, 2 failures out of 5 bindings give DB_S_ERRORSOCCURRED, and 5 out of 5 give
  // DB_E_ERRORSOCCURRED.
  return failures == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

}  // namespace

std::string boundValueText(const BoundValue& bound) {
  const Variant& v = bound.value.deref();
  char text[64];
  switch (v.type()) {
    case com::VT_EMPTY:
    case com::VT_NULL:
      return {};
    case com::VT_R4:
    case com::VT_R8:
      // With six decimals, 2.5 is written as 2.500000.
      std::snprintf(text, sizeof text, "%.6f", v.real());
      return text;
    case com::VT_BSTR:
      return text::utf16ToSjis(v.string());
    case com::VT_BOOL:
      return v.boolean() ? "1" : "0";
    case com::VT_I1:
    case com::VT_I2:
    case com::VT_I4:
    case com::VT_I8:
    case com::VT_UI1:
    case com::VT_UI2:
    case com::VT_UI4:
    case com::VT_UI8:
    case com::VT_INT:
    case com::VT_UINT:
      // Every integer variant is widened to long long before printing.
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.integer()));
      return text;
    default: {
      std::u16string wide;
      // Other types go through toString. If that fails, the text is empty, the same as for null.
      return v.toString(wide) ? text::utf16ToSjis(wide) : std::string();
    }
  }
}

AccessorTable::AccessorTable(bool parameterAccessors, bool nullAccessors)
    : parameterAccessors_(parameterAccessors), nullAccessors_(nullAccessors) {}

// Replaces the whole column set. Accessors made earlier are not checked again against it.
void AccessorTable::setColumns(std::vector<ColumnSlot> columns) { columns_ = std::move(columns); }

void AccessorTable::clearColumns() { columns_.clear(); }

// Linear search that returns the first slot with the ordinal.
const ColumnSlot* AccessorTable::column(DBORDINAL ordinal) const {
  for (const ColumnSlot& slot : columns_) {
    if (slot.ordinal == ordinal) return &slot;
  }
  return nullptr;
}

bool AccessorTable::convertible(DBTYPE from, DBTYPE to) {
  // GUID to GUID is accepted whatever canConvert says; getData and setData copy GUID slots byte
  // for byte instead of converting them.
  if (from == DBTYPE_GUID && to == DBTYPE_GUID) return true;
  return canConvert(from, to);
}

HRESULT AccessorTable::create(DBACCESSORFLAGS flags, DBCOUNTITEM count,
                              const DBBINDING* bindings, HACCESSOR* accessor,
                              DBBINDSTATUS* statuses) {
  // The handle is cleared before any other check, so every failure after this leaves
  // DB_NULL_HACCESSOR in it.
  if (!accessor) return E_INVALIDARG;
  *accessor = DB_NULL_HACCESSOR;
  if (count > 0 && !bindings) return E_INVALIDARG;
  // Flags must all be known and include row or parameter data. Parameter data is allowed only when
  // the table was built to allow it.
  if ((flags & ~kKnownAccessorFlags) != 0 ||
      (flags & (DBACCESSOR_ROWDATA | DBACCESSOR_PARAMETERDATA)) == 0 ||
      ((flags & DBACCESSOR_PARAMETERDATA) != 0 && !parameterAccessors_)) {
    return DB_E_BADACCESSORFLAGS;
  }
  if ((flags & DBACCESSOR_PASSBYREF) != 0) return DB_E_BYREFACCESSORNOTSUPPORTED;
  if (count == 0 && !nullAccessors_) return DB_E_NULLACCESSORNOTSUPPORTED;

  // Parameter accessors refer to parameters, which this kit's commands have none of; their
  // ordinals are therefore not checked against the columns.
  const bool checkOrdinals = !columns_.empty() && (flags & DBACCESSOR_ROWDATA) != 0;
  std::size_t failures = 0;
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    const DBBINDING& b = bindings[i];
    DBBINDSTATUS status = DBBINDSTATUS_OK;
    // Every binding is checked even after one fails, so a given statuses array gets an entry for
    // each.
    if (b.dwPart == 0 || (b.dwPart & ~kKnownParts) != 0) {
      status = DBBINDSTATUS_BADBINDINFO;
    } else if (checkOrdinals) {
      const ColumnSlot* slot = column(b.iOrdinal);
      if (!slot) {
        status = DBBINDSTATUS_BADORDINAL;
      } else if (!convertible(slot->type, b.wType)) {
        status = DBBINDSTATUS_UNSUPPORTEDCONVERSION;
      }
    }
    if (statuses) statuses[i] = status;
    if (status != DBBINDSTATUS_OK) ++failures;
  }
  // A single bad binding fails the whole create, and no handle is made.
  if (failures > 0) return DB_E_ERRORSOCCURRED;

  // Handles come from a counter that starts at 1 and advances only on a successful create.
  const HACCESSOR handle = next_++;
  Accessor& made = accessors_[handle];
  made.flags = flags;
  // The bindings are copied, so the consumer's array need not outlive the call.
  made.bindings.assign(bindings, bindings + count);
  made.refs = 1;
  *accessor = handle;
  return S_OK;
}

HRESULT AccessorTable::addRef(HACCESSOR accessor, DBREFCOUNT* refCount) {
  auto it = accessors_.find(accessor);
  if (it == accessors_.end()) return DB_E_BADACCESSORHANDLE;
  ++it->second.refs;
  if (refCount) *refCount = it->second.refs;
  return S_OK;
}

HRESULT AccessorTable::release(HACCESSOR accessor, DBREFCOUNT* refCount) {
  auto it = accessors_.find(accessor);
  if (it == accessors_.end()) return DB_E_BADACCESSORHANDLE;
  // At zero the entry is erased, so find then treats the handle as unknown.
  const DBREFCOUNT left = --it->second.refs;
  if (left == 0) accessors_.erase(it);
  if (refCount) *refCount = left;
  return S_OK;
}

HRESULT AccessorTable::bindings(HACCESSOR accessor, DBACCESSORFLAGS* flags,
                                std::vector<DBBINDING>& out) const {
  out.clear();
  // flags is set to invalid before the handle lookup. An unknown handle wins over a null flags
  // pointer, which gives E_INVALIDARG only for a known handle.
  if (flags) *flags = DBACCESSOR_INVALID;
  const Accessor* found = find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  if (!flags) return E_INVALIDARG;
  *flags = found->flags;
  out = found->bindings;
  return S_OK;
}

const Accessor* AccessorTable::find(HACCESSOR accessor) const {
  auto it = accessors_.find(accessor);
  return it == accessors_.end() ? nullptr : &it->second;
}

HRESULT AccessorTable::getData(HACCESSOR accessor, const std::uint8_t* rowBuffer,
                               void* data) const {
  const Accessor* found = find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  // An accessor made only for parameter data cannot read rows.
  if ((found->flags & DBACCESSOR_ROWDATA) == 0) return DB_E_BADACCESSORHANDLE;
  if (found->bindings.empty()) return S_OK;
  if (!data) return E_INVALIDARG;
  // Checking every ordinal first means an accessor with a stale ordinal leaves the consumer's
  // buffer untouched.
  for (const DBBINDING& b : found->bindings) {
    if (!column(b.iOrdinal)) return DB_E_BADORDINAL;
  }

  std::size_t failures = 0;
  for (const DBBINDING& b : found->bindings) {
    DBSTATUS status = DBSTATUS_S_OK;
    DBLENGTH length = 0;
    const ColumnSlot* slot = column(b.iOrdinal);
    if (!slot) {
      status = DBSTATUS_E_BADACCESSOR;
    } else {
      const std::uint8_t* source = rowBuffer + slot->offset;
      // The source length is measured in the slot: text up to its terminator, other types the
      // whole slot.
      const DBLENGTH sourceLength = slotLength(*slot, source);
      const bool wantValue = (b.dwPart & DBPART_VALUE) != 0;
      if (slot->type == DBTYPE_GUID) {
        if (b.wType != DBTYPE_GUID) {
          status = DBSTATUS_E_CANTCONVERTVALUE;
        } else {
          if (wantValue) std::memcpy(static_cast<std::uint8_t*>(data) + b.obValue, source, 16);
          // A GUID reports 16 bytes even when only the length or status part is bound.
          length = 16;
        }
      } else if (wantValue) {
        // Converts straight into the consumer's buffer at obValue, limited to cbMaxLen bytes.
        status = convertValue(slot->type, source, sourceLength, b.wType,
                              static_cast<std::uint8_t*>(data) + b.obValue, b.cbMaxLen, &length);
      } else if (holdsVariant(b.wType)) {
        Variant scratch;
        status = convertValue(slot->type, source, sourceLength, b.wType, &scratch, 0, &length);
      } else {
        // Only the length or the status is wanted: convert into scratch space, nothing of
        // the value reaches the consumer.
        std::uint8_t scratch[32] = {};
        status = convertValue(slot->type, source, sourceLength, b.wType, scratch, 0, &length);
        // A zero-length destination is expected to truncate, so truncation here is not reported.
        if (status == DBSTATUS_S_TRUNCATED) status = DBSTATUS_S_OK;
      }
    }
    // A failed binding reports length 0.
    if (isFailure(status)) {
      ++failures;
      length = 0;
    }
    // Length and status are written for each binding that binds them, whether it failed or not.
    if (b.dwPart & DBPART_LENGTH) putAt<DBLENGTH>(data, b.obLength, length);
    if (b.dwPart & DBPART_STATUS) putAt<DBSTATUS>(data, b.obStatus, status);
  }
  return summarize(failures, found->bindings.size());
}

HRESULT AccessorTable::setData(HACCESSOR accessor, void* data, std::uint8_t* rowBuffer,
                               std::vector<BoundValue>& values,
                               std::vector<DBORDINAL>& failedOrdinals) const {
  values.clear();
  failedOrdinals.clear();
  const Accessor* found = find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  if ((found->flags & DBACCESSOR_ROWDATA) == 0) return DB_E_BADACCESSORHANDLE;
  if (found->bindings.empty()) return S_OK;
  if (!data) return E_INVALIDARG;
  for (const DBBINDING& b : found->bindings) {
    if (!column(b.iOrdinal)) return DB_E_BADORDINAL;
  }

  std::size_t failures = 0;
  for (const DBBINDING& b : found->bindings) {
    DBSTATUS status = DBSTATUS_S_OK;
    // Without a status part, the consumer's value is taken as S_OK.
    if (b.dwPart & DBPART_STATUS) status = getAt<DBSTATUS>(data, b.obStatus);
    // Skipped bindings count neither as failures nor as values, so they fall outside summarize's
    // total.
    if (status == DBSTATUS_S_IGNORE || status == DBSTATUS_S_DEFAULT) continue;

    const ColumnSlot* slot = column(b.iOrdinal);
    DBSTATUS outcome = DBSTATUS_S_OK;
    BoundValue bound;
    bound.ordinal = b.iOrdinal;
    bound.boundType = static_cast<DBTYPE>(b.wType & ~DBTYPE_BYREF);
    std::vector<std::uint8_t> converted;

    if (!slot) {
      outcome = DBSTATUS_E_BADACCESSOR;
    } else if (status == DBSTATUS_S_ISNULL) {
      bound.value = Variant::null();
      // A null value empties the slot, because converted becomes slot->size zero bytes.
      converted.assign(slot->size, 0);
    } else if (status != DBSTATUS_S_OK) {
      outcome = DBSTATUS_E_BADSTATUS;
    } else if ((b.dwPart & DBPART_VALUE) == 0) {
      outcome = DBSTATUS_E_UNAVAILABLE;
    } else {
      const void* source = static_cast<const std::uint8_t*>(data) + b.obValue;
      // With BYREF, the bytes at obValue hold a pointer to the value rather than the value itself.
      if (b.wType & DBTYPE_BYREF) source = getAt<const void*>(data, b.obValue);
      const DBTYPE type = bound.boundType;
      DBLENGTH sourceLength = fixedSizeOf(type);
      // Text and bytes take their length from the length part when it is bound. Otherwise STR uses
      // strlen, WSTR uses its code-unit count times 2, and BYTES uses cbMaxLen.
      if (type == DBTYPE_STR || type == DBTYPE_WSTR || type == DBTYPE_BYTES) {
        if (b.dwPart & DBPART_LENGTH) {
          sourceLength = getAt<DBLENGTH>(data, b.obLength);
        } else if (type == DBTYPE_STR) {
          sourceLength = source ? std::strlen(static_cast<const char*>(source)) : 0;
        } else if (type == DBTYPE_WSTR) {
          sourceLength = source ? std::char_traits<char16_t>::length(
                                      static_cast<const char16_t*>(source)) * 2
                                : 0;
        } else {
          sourceLength = b.cbMaxLen;
        }
      }
      // A null pointer read for a BYREF binding makes the value unavailable.
      if (!source) {
        outcome = DBSTATUS_E_UNAVAILABLE;
      } else if (slot->type == DBTYPE_GUID) {
        if (type != DBTYPE_GUID) {
          outcome = DBSTATUS_E_CANTCONVERTVALUE;
        } else {
          // The 16 GUID bytes fill the slot and are also kept as a byte-vector Variant for values.
          converted.assign(static_cast<const std::uint8_t*>(source),
                           static_cast<const std::uint8_t*>(source) + 16);
          bound.value = Variant(std::vector<std::uint8_t>(converted));
        }
      } else {
        // The value is converted twice: first into a Variant for values, then, only if that
        // succeeded, into the slot's type for the row buffer.
        outcome = convertValue(b.wType, source, sourceLength, DBTYPE_VARIANT, &bound.value,
                               sizeof(Variant), nullptr);
        if (!isFailure(outcome)) {
          converted.assign(slot->size, 0);
          outcome = convertValue(b.wType, source, sourceLength, slot->type, converted.data(),
                                 slot->size, nullptr);
          // Text longer than the slot is kept cut; the slot is what later reads serve.
          if (outcome == DBSTATUS_S_TRUNCATED) outcome = DBSTATUS_S_OK;
        }
      }
    }

    // A failed binding writes its status back, leaves its slot alone and adds nothing to values.
    if (isFailure(outcome)) {
      ++failures;
      failedOrdinals.push_back(b.iOrdinal);
      if (b.dwPart & DBPART_STATUS) putAt<DBSTATUS>(data, b.obStatus, outcome);
      continue;
    }
    // rowBuffer may be null, in which case only values and failedOrdinals are filled.
    if (rowBuffer && slot) {
      // The slot is zeroed before the copy, and min keeps the copy within the slot.
      std::memset(rowBuffer + slot->offset, 0, slot->size);
      std::memcpy(rowBuffer + slot->offset, converted.data(),
                  std::min(converted.size(), slot->size));
    }
    values.push_back(std::move(bound));
  }
  // For example, with one binding ignored, one failed and one stored, 1 failure out of 2 gives
  // DB_S_ERRORSOCCURRED; if every binding is skipped, the result is S_OK.
  return summarize(failures, failures + values.size());
}

}  // namespace qor::oledb
