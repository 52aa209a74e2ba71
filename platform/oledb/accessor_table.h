// Accessors of a rowset or command: the consumer's bindings checked against a column set,
// kept with reference counts, and used to move values between a row buffer (one slot per
// column) and the consumer's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/oledb/oledb.h"

namespace qor::oledb {

constexpr HRESULT DB_E_BYREFACCESSORNOTSUPPORTED = static_cast<HRESULT>(0x80040E4Cu);

// Where one column's value lives in a row buffer. STR slots hold zero-terminated Shift-JIS
// text, WSTR slots zero-terminated UTF-16 text, the other types their fixed-size value.
struct ColumnSlot {
  DBORDINAL ordinal = 0;
  DBTYPE type = DBTYPE_EMPTY;
  std::size_t size = 0;    // bytes of the slot
  std::size_t offset = 0;  // of the slot in the row buffer
};

// A value that the consumer set through one binding (SetData, InsertRow). `value` keeps
// the binding's own type (VT_I2 for DBTYPE_I2, VT_R8 for DBTYPE_R8, text as VT_BSTR, ...);
// VT_NULL when the consumer's status said the value is null.
struct BoundValue {
  DBORDINAL ordinal = 0;
  DBTYPE boundType = DBTYPE_EMPTY;
  Variant value;
};

// The text a bound value is written as: 16- and 32-bit integers in decimal, single and
// double floats with six decimals ("%.6f"), text as it is (Shift-JIS), other integers in
// decimal, booleans as 1 or 0, null as empty text.
std::string boundValueText(const BoundValue& value);

// One accessor: its flags and bindings.
struct Accessor {
  DBACCESSORFLAGS flags = DBACCESSOR_INVALID;
  std::vector<DBBINDING> bindings;
  DBREFCOUNT refs = 0;
};

class AccessorTable {
 public:
  // `parameterAccessors`: whether DBACCESSOR_PARAMETERDATA may be asked for (a command).
  // `nullAccessors`: whether an accessor without bindings may be made (only where rows can
  // be inserted with default values).
  explicit AccessorTable(bool parameterAccessors = false, bool nullAccessors = true);

  // The columns that bindings refer to. Until columns are known (a command before its first
  // execution) ordinals are not checked.
  void setColumns(std::vector<ColumnSlot> columns);
  void clearColumns();
  const std::vector<ColumnSlot>& columns() const { return columns_; }
  const ColumnSlot* column(DBORDINAL ordinal) const;

  // IAccessor.
  HRESULT create(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING* bindings,
                 HACCESSOR* accessor, DBBINDSTATUS* statuses);
  HRESULT addRef(HACCESSOR accessor, DBREFCOUNT* refCount);
  HRESULT release(HACCESSOR accessor, DBREFCOUNT* refCount);
  HRESULT bindings(HACCESSOR accessor, DBACCESSORFLAGS* flags,
                   std::vector<DBBINDING>& bindings) const;
  // Null for an unknown (or fully released) handle.
  const Accessor* find(HACCESSOR accessor) const;

  // Serves GetData: converts each bound column of `rowBuffer` into the consumer's buffer
  // (value, length and status parts). DB_E_BADORDINAL, before anything is written, when a
  // binding names no column (an accessor made before the columns were known);
  // DB_S_ERRORSOCCURRED when some bindings failed, DB_E_ERRORSOCCURRED when all did; S_OK
  // for a null accessor.
  HRESULT getData(HACCESSOR accessor, const std::uint8_t* rowBuffer, void* data) const;

  // Takes the consumer's values (SetData, InsertRow): each bound value is read in its
  // binding's type into `values` and converted into its column's slot of `rowBuffer`.
  // Bindings whose status part says DBSTATUS_S_IGNORE or DBSTATUS_S_DEFAULT are skipped;
  // DBSTATUS_S_ISNULL gives a null value and an emptied slot. A binding that fails gets its
  // status written back (when bound), leaves its slot alone and is listed in `failedOrdinals`.
  // DB_E_BADORDINAL when a binding names no column (nothing is read then);
  // DB_S_ERRORSOCCURRED when some failed, DB_E_ERRORSOCCURRED when all did.
  HRESULT setData(HACCESSOR accessor, void* data, std::uint8_t* rowBuffer,
                  std::vector<BoundValue>& values,
                  std::vector<DBORDINAL>& failedOrdinals) const;

  // Whether a value of type `from` can be served as `to` (the conversion table, plus GUIDs
  // to GUIDs).
  static bool convertible(DBTYPE from, DBTYPE to);

 private:
  bool parameterAccessors_;
  bool nullAccessors_;
  std::vector<ColumnSlot> columns_;
  std::map<HACCESSOR, Accessor> accessors_;
  HACCESSOR next_ = 1;
};

}  // namespace qor::oledb
