// The OLE DB interfaces that the provider answers and its consumers call, with their types
// and result codes.
//
// The interfaces keep their OLE DB names, members and results. Where OLE DB hands back
// arrays or strings allocated by the callee (column information, property sets, row handle
// arrays, command text), these declarations hand them back in standard containers that the
// caller owns, so nothing has to be freed by hand; row data still travels through the
// consumer's own buffer and bindings, exactly as in OLE DB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/variant.h"

namespace qor::oledb {

using com::GUID;
using com::IID;
using com::IUnknown;
using com::Variant;

using DBTYPE = std::uint16_t;
using DBORDINAL = std::size_t;
using DBLENGTH = std::size_t;
using DBBYTEOFFSET = std::size_t;
using DBCOUNTITEM = std::size_t;
using DBROWCOUNT = std::ptrdiff_t;
using DBROWOFFSET = std::ptrdiff_t;
using DBREFCOUNT = std::uint32_t;
using DBSTATUS = std::uint32_t;
using DBPART = std::uint32_t;
using DBPROPID = std::uint32_t;
using DBCOLUMNFLAGS = std::uint32_t;
using DBACCESSORFLAGS = std::uint32_t;
using DBBINDSTATUS = std::uint32_t;
using DBROWSTATUS = std::uint32_t;
using DBPENDINGSTATUS = std::uint32_t;
using HROW = std::uintptr_t;
using HACCESSOR = std::uintptr_t;
using HCHAPTER = std::uintptr_t;

// The zero handle of each kind stands for none. DB_NULL_HCHAPTER, for instance, is the chapter
// argument for a rowset without chapters.
constexpr HROW DB_NULL_HROW = 0;
constexpr HACCESSOR DB_NULL_HACCESSOR = 0;
constexpr HCHAPTER DB_NULL_HCHAPTER = 0;

// Data types.
constexpr DBTYPE DBTYPE_EMPTY = 0;
// Base type numbers. A binding's wType or a column's type is one of these, possibly with
// DBTYPE_BYREF added.
constexpr DBTYPE DBTYPE_NULL = 1;
constexpr DBTYPE DBTYPE_I2 = 2;
constexpr DBTYPE DBTYPE_I4 = 3;
constexpr DBTYPE DBTYPE_R4 = 4;
constexpr DBTYPE DBTYPE_R8 = 5;
constexpr DBTYPE DBTYPE_BSTR = 8;
constexpr DBTYPE DBTYPE_ERROR = 10;
constexpr DBTYPE DBTYPE_BOOL = 11;
constexpr DBTYPE DBTYPE_VARIANT = 12;
constexpr DBTYPE DBTYPE_I1 = 16;
constexpr DBTYPE DBTYPE_UI1 = 17;
constexpr DBTYPE DBTYPE_UI2 = 18;
constexpr DBTYPE DBTYPE_UI4 = 19;
constexpr DBTYPE DBTYPE_I8 = 20;
constexpr DBTYPE DBTYPE_UI8 = 21;
constexpr DBTYPE DBTYPE_GUID = 72;
constexpr DBTYPE DBTYPE_BYTES = 128;
constexpr DBTYPE DBTYPE_STR = 129;   // Shift-JIS text
constexpr DBTYPE DBTYPE_WSTR = 130;  // UTF-16 text
// A flag added to a base type rather than a type of its own: DBTYPE_STR | DBTYPE_BYREF is 0x4081
// (129 + 0x4000), a pointer to Shift-JIS text. Every base number is below 0x4000, so masking with
// ~DBTYPE_BYREF gives the base type back.
constexpr DBTYPE DBTYPE_BYREF = 0x4000;

// Parts of a binding.
constexpr DBPART DBPART_VALUE = 1;
// Parts are bits ORed into DBBINDING::dwPart. Value, length and status together make 7, and only
// the offsets of the parts that are set are used.
constexpr DBPART DBPART_LENGTH = 2;
constexpr DBPART DBPART_STATUS = 4;

// Value statuses.
constexpr DBSTATUS DBSTATUS_S_OK = 0;
// Statuses of single values, written to a binding's status part. The S_ values report a value
// returned, null, cut, defaulted or ignored; the E_ values report failure. They are plain numbers,
// not flags.
constexpr DBSTATUS DBSTATUS_E_BADACCESSOR = 1;
constexpr DBSTATUS DBSTATUS_E_CANTCONVERTVALUE = 2;
constexpr DBSTATUS DBSTATUS_S_ISNULL = 3;
constexpr DBSTATUS DBSTATUS_S_TRUNCATED = 4;
constexpr DBSTATUS DBSTATUS_E_SIGNMISMATCH = 5;
constexpr DBSTATUS DBSTATUS_E_DATAOVERFLOW = 6;
constexpr DBSTATUS DBSTATUS_E_CANTCREATE = 7;
constexpr DBSTATUS DBSTATUS_E_UNAVAILABLE = 8;
constexpr DBSTATUS DBSTATUS_E_PERMISSIONDENIED = 9;
constexpr DBSTATUS DBSTATUS_E_INTEGRITYVIOLATION = 10;
constexpr DBSTATUS DBSTATUS_E_SCHEMAVIOLATION = 11;
constexpr DBSTATUS DBSTATUS_E_BADSTATUS = 12;
constexpr DBSTATUS DBSTATUS_S_DEFAULT = 13;
constexpr DBSTATUS DBSTATUS_S_IGNORE = 15;

// Accessor flags and bind statuses.
constexpr DBACCESSORFLAGS DBACCESSOR_INVALID = 0;
// Accessor flags are bits, and DBACCESSOR_INVALID has none set. An optimized row accessor, for
// example, is ROWDATA | OPTIMIZED = 2 | 8 = 10.
constexpr DBACCESSORFLAGS DBACCESSOR_PASSBYREF = 1;
constexpr DBACCESSORFLAGS DBACCESSOR_ROWDATA = 2;
constexpr DBACCESSORFLAGS DBACCESSOR_PARAMETERDATA = 4;
constexpr DBACCESSORFLAGS DBACCESSOR_OPTIMIZED = 8;
// Results of CreateAccessor for single bindings, one entry per binding in its statuses array.
constexpr DBBINDSTATUS DBBINDSTATUS_OK = 0;
constexpr DBBINDSTATUS DBBINDSTATUS_BADORDINAL = 1;
constexpr DBBINDSTATUS DBBINDSTATUS_UNSUPPORTEDCONVERSION = 2;
constexpr DBBINDSTATUS DBBINDSTATUS_BADBINDINFO = 3;

// Column flags.
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISBOOKMARK = 0x1;
// Column flags are bits combined in DBCOLUMNINFO::dwFlags; a writable nullable column has 0x4 |
// 0x20 = 0x24.
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_MAYDEFER = 0x2;
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_WRITE = 0x4;
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_WRITEUNKNOWN = 0x8;
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10;
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISNULLABLE = 0x20;
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_MAYBENULL = 0x40;
constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISLONG = 0x80;

// Row and pending statuses.
constexpr DBROWSTATUS DBROWSTATUS_S_OK = 0;
// Row statuses are plain values, reported per row handle by calls such as AddRefRows, ReleaseRows
// and DeleteRows.
constexpr DBROWSTATUS DBROWSTATUS_E_CANCELED = 4;
constexpr DBROWSTATUS DBROWSTATUS_E_DELETED = 8;
constexpr DBROWSTATUS DBROWSTATUS_E_INVALID = 12;
// Pending statuses are bits, so a mask such as NEW | CHANGED (3) can select more than one kind in
// GetPendingRows.
constexpr DBPENDINGSTATUS DBPENDINGSTATUS_NEW = 0x1;
constexpr DBPENDINGSTATUS DBPENDINGSTATUS_CHANGED = 0x2;
constexpr DBPENDINGSTATUS DBPENDINGSTATUS_DELETED = 0x4;
constexpr DBPENDINGSTATUS DBPENDINGSTATUS_UNCHANGED = 0x8;
constexpr DBPENDINGSTATUS DBPENDINGSTATUS_INVALIDROW = 0x10;

// Bookmark comparison results and the standard one-byte bookmarks.
enum DBCOMPARE : std::uint32_t {
  // The outcomes that IRowsetLocate::Compare writes for two bookmarks.
  DBCOMPARE_LT = 0,
  DBCOMPARE_EQ = 1,
  DBCOMPARE_GT = 2,
  DBCOMPARE_NE = 3,
  DBCOMPARE_NOTCOMPARABLE = 4,
};
// One-byte standard bookmarks: a Bookmark holding just DBBMK_FIRST or DBBMK_LAST names the first
// or the last row.
constexpr std::uint8_t DBBMK_INVALID = 0;
constexpr std::uint8_t DBBMK_FIRST = 1;
constexpr std::uint8_t DBBMK_LAST = 2;

// Notification reasons and phases.
using DBREASON = std::uint32_t;
using DBEVENTPHASE = std::uint32_t;
// Reasons passed to IRowsetNotify, telling which kind of change an event is about.
constexpr DBREASON DBREASON_ROWSET_FETCHPOSITIONCHANGE = 0;
constexpr DBREASON DBREASON_ROWSET_RELEASE = 1;
constexpr DBREASON DBREASON_COLUMN_SET = 2;
constexpr DBREASON DBREASON_COLUMN_RECALCULATED = 3;
constexpr DBREASON DBREASON_ROW_ACTIVATE = 4;
constexpr DBREASON DBREASON_ROW_RELEASE = 5;
constexpr DBREASON DBREASON_ROW_DELETE = 6;
constexpr DBREASON DBREASON_ROW_FIRSTCHANGE = 7;
constexpr DBREASON DBREASON_ROW_INSERT = 8;
constexpr DBREASON DBREASON_ROW_RESYNCH = 9;
constexpr DBREASON DBREASON_ROW_UNDOCHANGE = 10;
constexpr DBREASON DBREASON_ROW_UNDOINSERT = 11;
constexpr DBREASON DBREASON_ROW_UNDODELETE = 12;
constexpr DBREASON DBREASON_ROW_UPDATE = 13;
constexpr DBREASON DBREASON_ROWSET_CHANGED = 14;
// Phases of one notified event. OKTODO and ABOUTTODO come before the change; SYNCHAFTER and
// DIDEVENT come after it; FAILEDTODO reports a change that did not happen.
constexpr DBEVENTPHASE DBEVENTPHASE_OKTODO = 0;
constexpr DBEVENTPHASE DBEVENTPHASE_ABOUTTODO = 1;
constexpr DBEVENTPHASE DBEVENTPHASE_SYNCHAFTER = 2;
constexpr DBEVENTPHASE DBEVENTPHASE_FAILEDTODO = 3;
constexpr DBEVENTPHASE DBEVENTPHASE_DIDEVENT = 4;

// Result codes (the OLE DB values).
constexpr HRESULT DB_S_ENDOFROWSET = 0x00040EC6;
// Success codes have the top bit clear. DB_S_ENDOFROWSET reports fewer rows than asked for;
// DB_S_ERRORSOCCURRED reports that some entries failed while the call as a whole succeeded.
constexpr HRESULT DB_S_ERRORSOCCURRED = 0x00040EDA;
constexpr HRESULT DB_S_BOOKMARKSKIPPED = 0x00040EC5;
// Error codes have the top bit set, so each is written as an unsigned literal and cast to HRESULT.
constexpr HRESULT DB_E_BADACCESSORHANDLE = static_cast<HRESULT>(0x80040E00u);
constexpr HRESULT DB_E_ROWLIMITEXCEEDED = static_cast<HRESULT>(0x80040E01u);
constexpr HRESULT DB_E_READONLYACCESSOR = static_cast<HRESULT>(0x80040E02u);
constexpr HRESULT DB_E_BADROWHANDLE = static_cast<HRESULT>(0x80040E04u);
constexpr HRESULT DB_E_OBJECTOPEN = static_cast<HRESULT>(0x80040E05u);
constexpr HRESULT DB_E_BADCHAPTER = static_cast<HRESULT>(0x80040E06u);
constexpr HRESULT DB_E_CANTCONVERTVALUE = static_cast<HRESULT>(0x80040E07u);
constexpr HRESULT DB_E_BADBINDINFO = static_cast<HRESULT>(0x80040E08u);
constexpr HRESULT DB_E_NOTAREFERENCECOLUMN = static_cast<HRESULT>(0x80040E0Au);
constexpr HRESULT DB_E_BADBOOKMARK = static_cast<HRESULT>(0x80040E0Eu);
constexpr HRESULT DB_E_BADRATIO = static_cast<HRESULT>(0x80040E12u);
constexpr HRESULT DB_E_ERRORSOCCURRED = static_cast<HRESULT>(0x80040E21u);
constexpr HRESULT DB_E_BADACCESSORFLAGS = static_cast<HRESULT>(0x80040E46u);
constexpr HRESULT DB_E_BADORDINAL = static_cast<HRESULT>(0x80040E55u);
constexpr HRESULT DB_E_UNSUPPORTEDCONVERSION = static_cast<HRESULT>(0x80040E1Du);
constexpr HRESULT DB_E_BADSTARTPOSITION = static_cast<HRESULT>(0x80040E1Eu);
// The COM code itself, so a comparison against either name matches the same value.
constexpr HRESULT DB_E_NOAGGREGATION = com::CLASS_E_NOAGGREGATION;
constexpr HRESULT DB_E_DELETEDROW = static_cast<HRESULT>(0x80040E23u);
constexpr HRESULT DB_E_CANTFETCHBACKWARDS = static_cast<HRESULT>(0x80040E24u);
constexpr HRESULT DB_E_CANTSCROLLBACKWARDS = static_cast<HRESULT>(0x80040E2Bu);
constexpr HRESULT DB_E_NOTREENTRANT = static_cast<HRESULT>(0x80040E25u);
constexpr HRESULT DB_E_BADCOMPAREOP = static_cast<HRESULT>(0x80040E2Cu);
constexpr HRESULT DB_E_BADTYPE = static_cast<HRESULT>(0x80040E30u);
constexpr HRESULT DB_E_BADCONVERTFLAG = static_cast<HRESULT>(0x80040E56u);
constexpr HRESULT DB_E_ALREADYINITIALIZED = static_cast<HRESULT>(0x80040E52u);
constexpr HRESULT DB_E_NOTPREPARED = static_cast<HRESULT>(0x80040E4Au);
constexpr HRESULT DB_E_CANCELED = static_cast<HRESULT>(0x80040E4Eu);
constexpr HRESULT DB_E_PENDINGCHANGES = static_cast<HRESULT>(0x80040E59u);
// Generic COM codes made available in this namespace under their usual names.
constexpr HRESULT E_UNEXPECTED = com::E_UNEXPECTED;
constexpr HRESULT E_NOINTERFACE = com::E_NOINTERFACE;
constexpr HRESULT E_NOTIMPL = com::E_NOTIMPL;

// Column and table identifiers. Only the kinds by name and by property id are used here.
enum DBKIND : std::uint32_t {
  // How a DBID names something. DBID's members carry a guid, a name and a property id, which the
  // different kinds combine.
  DBKIND_GUID_NAME = 0,
  DBKIND_GUID_PROPID = 1,
  DBKIND_NAME = 2,
  DBKIND_PGUID_NAME = 3,
  DBKIND_PGUID_PROPID = 4,
  DBKIND_PROPID = 5,
  DBKIND_GUID = 6,
};
// The defaulted == compares every member, whatever eKind is. Two ids that name a column by name
// must therefore also agree in guid and propid, which is why those are normally left at their
// defaults.
struct DBID {
  GUID guid{};
  DBKIND eKind = DBKIND_NAME;
  std::u16string name;
  std::uint32_t propid = 0;
  friend bool operator==(const DBID&, const DBID&) = default;
};

struct DBCOLUMNINFO {
  std::u16string name;
  // The column's position, by which bindings and MapColumnIDs refer to it.
  DBORDINAL iOrdinal = 0;
  DBCOLUMNFLAGS dwFlags = 0;
  // The column's maximum length of value.
  DBLENGTH ulColumnSize = 0;
  // The column's native type, which a binding's wType is converted from.
  DBTYPE wType = DBTYPE_EMPTY;
  std::uint8_t bPrecision = 0;
  std::uint8_t bScale = 0;
  DBID columnid;
};

// One binding of an accessor: where, in the consumer's buffer, the value, length and status
// of column iOrdinal go, and as which type.
struct DBBINDING {
  // The ordinal of the column this binding reads or writes.
  DBORDINAL iOrdinal = 0;
  // Offset of the value in the consumer's row buffer, used only when dwPart has DBPART_VALUE.
  // obLength and obStatus likewise need DBPART_LENGTH and DBPART_STATUS.
  DBBYTEOFFSET obValue = 0;
  DBBYTEOFFSET obLength = 0;
  DBBYTEOFFSET obStatus = 0;
  DBPART dwPart = 0;
  std::uint32_t dwMemOwner = 0;  // DBMEMOWNER_CLIENTOWNED
  // Room at obValue for a variable-length value. Text is cut, with DBSTATUS_S_TRUNCATED, to fit
  // it; fixed-size types do not use it.
  DBLENGTH cbMaxLen = 0;
  std::uint32_t dwFlags = 0;
  // The type the consumer wants at obValue, possibly with DBTYPE_BYREF.
  DBTYPE wType = DBTYPE_EMPTY;
  std::uint8_t bPrecision = 0;
  std::uint8_t bScale = 0;
};

// Properties.
using DBPROPOPTIONS = std::uint32_t;
using DBPROPSTATUS = std::uint32_t;
using DBPROPFLAGS = std::uint32_t;
constexpr DBPROPOPTIONS DBPROPOPTIONS_REQUIRED = 0;
constexpr DBPROPOPTIONS DBPROPOPTIONS_OPTIONAL = 1;
constexpr DBPROPSTATUS DBPROPSTATUS_OK = 0;
constexpr DBPROPSTATUS DBPROPSTATUS_NOTSUPPORTED = 1;
constexpr DBPROPSTATUS DBPROPSTATUS_BADVALUE = 2;
constexpr DBPROPSTATUS DBPROPSTATUS_BADOPTION = 3;
constexpr DBPROPSTATUS DBPROPSTATUS_BADCOLUMN = 4;
constexpr DBPROPSTATUS DBPROPSTATUS_NOTALLSETTABLE = 5;
constexpr DBPROPSTATUS DBPROPSTATUS_NOTSETTABLE = 6;
constexpr DBPROPSTATUS DBPROPSTATUS_NOTSET = 7;
constexpr DBPROPSTATUS DBPROPSTATUS_CONFLICTING = 8;
constexpr DBPROPFLAGS DBPROPFLAGS_NOTSUPPORTED = 0x0;
constexpr DBPROPFLAGS DBPROPFLAGS_COLUMN = 0x1;
constexpr DBPROPFLAGS DBPROPFLAGS_DATASOURCE = 0x2;
constexpr DBPROPFLAGS DBPROPFLAGS_DATASOURCECREATE = 0x4;
constexpr DBPROPFLAGS DBPROPFLAGS_DATASOURCEINFO = 0x8;
constexpr DBPROPFLAGS DBPROPFLAGS_DBINIT = 0x10;
constexpr DBPROPFLAGS DBPROPFLAGS_INDEX = 0x20;
constexpr DBPROPFLAGS DBPROPFLAGS_ROWSET = 0x40;
constexpr DBPROPFLAGS DBPROPFLAGS_TABLE = 0x80;
constexpr DBPROPFLAGS DBPROPFLAGS_COLUMNOK = 0x100;
constexpr DBPROPFLAGS DBPROPFLAGS_READ = 0x200;
constexpr DBPROPFLAGS DBPROPFLAGS_WRITE = 0x400;
constexpr DBPROPFLAGS DBPROPFLAGS_REQUIRED = 0x800;
constexpr DBPROPFLAGS DBPROPFLAGS_SESSION = 0x1000;

struct DBPROP {
  DBPROPID dwPropertyID = 0;
  // With REQUIRED, a property that cannot be set makes the call fail; with OPTIONAL it may be
  // skipped.
  DBPROPOPTIONS dwOptions = DBPROPOPTIONS_REQUIRED;
  // SetProperties writes each property's outcome here, for example DBPROPSTATUS_NOTSUPPORTED or
  // BADVALUE.
  DBPROPSTATUS dwStatus = DBPROPSTATUS_OK;
  DBID colid;
  Variant vValue;
};
// The properties of one set, named by guidPropertySet.
struct DBPROPSET {
  std::vector<DBPROP> rgProperties;
  GUID guidPropertySet{};
};
// Which properties to read: the listed ids of one set, or every property of the set when
// the list is empty.
struct DBPROPIDSET {
  std::vector<DBPROPID> rgPropertyIDs;
  GUID guidPropertySet{};
};
struct DBPROPINFO {
  std::u16string description;
  DBPROPID dwPropertyID = 0;
  // Bits from DBPROPFLAGS: the group combined with READ and WRITE. A readable, writable init
  // property is 0x10 | 0x200 | 0x400 = 0x610.
  DBPROPFLAGS dwFlags = 0;
  com::VARTYPE vtType = com::VT_EMPTY;
  // The values the property accepts, where it lists them.
  Variant vValues;
};
struct DBPROPINFOSET {
  std::vector<DBPROPINFO> rgPropertyInfos;
  GUID guidPropertySet{};
};

// Property sets, command dialect and schema rowsets.
constexpr GUID DBPROPSET_DATASOURCEINFO{0xc8b522bb, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
// Property-set identifiers used in DBPROPSET, DBPROPIDSET and DBPROPINFOSET. DBINIT holds the
// properties set before Initialize; ROWSET and SESSION hold those of rowsets and sessions.
constexpr GUID DBPROPSET_DBINIT{0xc8b522bc, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
constexpr GUID DBPROPSET_ROWSET{0xc8b522be, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
constexpr GUID DBPROPSET_SESSION{0xc8b522c6, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
// Command dialects, passed to SetCommandText and returned by GetCommandText.
constexpr GUID DBGUID_DEFAULT{0xc8b521fb, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
constexpr GUID DBGUID_SQL{0xc8b522d7, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
// Schemas that IDBSchemaRowset::GetRowset can open.
constexpr GUID DBSCHEMA_TABLES{0xc8b52229, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
constexpr GUID DBSCHEMA_COLUMNS{0xc8b52214, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
constexpr GUID DBSCHEMA_PROVIDER_TYPES{0xc8b5222c, 0x5cf3, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};

// Interface identifiers share one pattern: {0c733aXX-2a1c-11ce-ade5-00aa0044773d}.
constexpr IID oledbIid(std::uint32_t low) {
  // Adds low to the first field, so oledbIid(0x8b) starts with 0x0c733a8b. low must stay below
  // 0x100 to remain in the XX position.
  return IID{0x0c733a00u + low, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
}

// Declared ahead of its definition among the notification interfaces.
struct IRowsetNotify;

// ---- data source ----

struct IDBInitialize : IUnknown {
  static constexpr IID kIid = oledbIid(0x8b);
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Uninitialize() = 0;
 protected:
  // The destructor is protected and non-virtual, so code cannot delete an object through an
  // interface pointer and lifetime stays with IUnknown's reference counting. Every interface below
  // does the same.
  ~IDBInitialize() = default;
};

struct IDBProperties : IUnknown {
  static constexpr IID kIid = oledbIid(0x8a);
  virtual HRESULT GetProperties(const std::vector<DBPROPIDSET>& ids,
                                std::vector<DBPROPSET>& sets) = 0;
  // infos describes each property: its flags, its variant type and the values it allows.
  virtual HRESULT GetPropertyInfo(const std::vector<DBPROPIDSET>& ids,
                                  std::vector<DBPROPINFOSET>& infos) = 0;
  // Statuses are written back into `sets`.
  virtual HRESULT SetProperties(std::vector<DBPROPSET>& sets) = 0;
 protected:
  ~IDBProperties() = default;
};

struct IDBCreateSession : IUnknown {
  static constexpr IID kIid = oledbIid(0x5d);
  // A non-null outer asks for aggregation; DB_E_NOAGGREGATION answers when that is not supported.
  // session receives the new session's interface iid.
  virtual HRESULT CreateSession(IUnknown* outer, const IID& iid, IUnknown** session) = 0;
 protected:
  ~IDBCreateSession() = default;
};

struct IPersist : IUnknown {
  static constexpr IID kIid{0x0000010c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Reports the class id of the object.
  virtual HRESULT GetClassID(com::CLSID* clsid) = 0;
 protected:
  ~IPersist() = default;
};

// ---- session ----

struct IGetDataSource : IUnknown {
  static constexpr IID kIid = oledbIid(0x75);
  // Returns interface iid of the data source object that created this session.
  virtual HRESULT GetDataSource(const IID& iid, IUnknown** dataSource) = 0;
 protected:
  ~IGetDataSource() = default;
};

struct IOpenRowset : IUnknown {
  static constexpr IID kIid = oledbIid(0x69);
  // Opens the table named by tableId as a rowset and returns its interface iid; properties carries
  // the rowset properties asked for.
  virtual HRESULT OpenRowset(IUnknown* outer, const DBID* tableId, const DBID* indexId,
                             const IID& iid, std::vector<DBPROPSET>* properties,
                             IUnknown** rowset) = 0;
 protected:
  ~IOpenRowset() = default;
};

struct ISessionProperties : IUnknown {
  static constexpr IID kIid = oledbIid(0x85);
  virtual HRESULT GetProperties(const std::vector<DBPROPIDSET>& ids,
                                std::vector<DBPROPSET>& sets) = 0;
  virtual HRESULT SetProperties(std::vector<DBPROPSET>& sets) = 0;
 protected:
  ~ISessionProperties() = default;
};

struct IObjectWithSite : IUnknown {
  // SetSite hands the object its site; GetSite returns interface iid of that site.
  static constexpr IID kIid{0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(const IID& iid, void** site) = 0;
 protected:
  ~IObjectWithSite() = default;
};

struct IDBCreateCommand : IUnknown {
  static constexpr IID kIid = oledbIid(0x1d);
  // Creates a command in this session; outer works as in CreateSession.
  virtual HRESULT CreateCommand(IUnknown* outer, const IID& iid, IUnknown** command) = 0;
 protected:
  ~IDBCreateCommand() = default;
};

struct IDBSchemaRowset : IUnknown {
  static constexpr IID kIid = oledbIid(0x7b);
  // The restrictions filter the schema rowset by position, one Variant for each restriction
  // column. An empty Variant leaves that column unrestricted.
  virtual HRESULT GetRowset(IUnknown* outer, const GUID& schema,
                            const std::vector<Variant>& restrictions, const IID& iid,
                            std::vector<DBPROPSET>* properties, IUnknown** rowset) = 0;
  // The two vectors are parallel: restrictionSupport[i] has one bit for each restriction that
  // schemas[i] supports.
  virtual HRESULT GetSchemas(std::vector<GUID>& schemas,
                             std::vector<std::uint32_t>& restrictionSupport) = 0;
 protected:
  ~IDBSchemaRowset() = default;
};

// ---- command ----

struct DBPARAMS;

struct ICommand : IUnknown {
  static constexpr IID kIid = oledbIid(0x63);
  // Cancels the command's current execution.
  virtual HRESULT Cancel() = 0;
  // Runs the command; `rowset` receives the result's interface `iid` (null when the caller
  // wants none). `rowsAffected` may be null.
  virtual HRESULT Execute(IUnknown* outer, const IID& iid, DBPARAMS* params,
                          DBROWCOUNT* rowsAffected, IUnknown** rowset) = 0;
  // Returns interface iid of the session that created the command.
  virtual HRESULT GetDBSession(const IID& iid, IUnknown** session) = 0;
 protected:
  ~ICommand() = default;
};

// Derives from ICommand, so a pointer to this interface can Execute without another query.
struct ICommandText : ICommand {
  static constexpr IID kIid = oledbIid(0x27);
  // dialect receives the GUID the text was set with, such as DBGUID_SQL.
  virtual HRESULT GetCommandText(GUID* dialect, std::u16string& text) = 0;
  // A null `text` clears the command.
  virtual HRESULT SetCommandText(const GUID& dialect, const char16_t* text) = 0;
 protected:
  ~ICommandText() = default;
};

struct ICommandProperties : IUnknown {
  static constexpr IID kIid = oledbIid(0x79);
  virtual HRESULT GetProperties(const std::vector<DBPROPIDSET>& ids,
                                std::vector<DBPROPSET>& sets) = 0;
  virtual HRESULT SetProperties(std::vector<DBPROPSET>& sets) = 0;
 protected:
  ~ICommandProperties() = default;
};

// ---- shared by command and rowset ----

struct IAccessor : IUnknown {
  static constexpr IID kIid = oledbIid(0x8c);
  // Adds a reference to an accessor; refCount receives the new count. ReleaseAccessor takes one
  // away, and the accessor is gone once the count reaches zero.
  virtual HRESULT AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) = 0;
  // `statuses` may be null; otherwise it has `count` entries.
  virtual HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count,
                                 const DBBINDING* bindings, DBLENGTH rowSize,
                                 HACCESSOR* accessor, DBBINDSTATUS* statuses) = 0;
  // flags and bindings describe the accessor as it was created.
  virtual HRESULT GetBindings(HACCESSOR accessor, DBACCESSORFLAGS* flags,
                              std::vector<DBBINDING>& bindings) = 0;
  virtual HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) = 0;
 protected:
  ~IAccessor() = default;
};

struct IColumnsInfo : IUnknown {
  static constexpr IID kIid = oledbIid(0x11);
  // columns receives one description per column, with its ordinal, type, size and flags.
  virtual HRESULT GetColumnInfo(std::vector<DBCOLUMNINFO>& columns) = 0;
  // Ordinals of the named columns; DB_S_ERRORSOCCURRED / DB_E_ERRORSOCCURRED with
  // DB_INVALIDCOLUMN (~0) for the unknown ones.
  virtual HRESULT MapColumnIDs(const std::vector<DBID>& ids,
                               std::vector<DBORDINAL>& ordinals) = 0;
 protected:
  ~IColumnsInfo() = default;
};
// All bits set, a value that no real ordinal reaches.
constexpr DBORDINAL DB_INVALIDCOLUMN = ~DBORDINAL{0};

using DBCONVERTFLAGS = std::uint32_t;
// Tells CanConvert whether a column conversion or a parameter conversion is asked about.
constexpr DBCONVERTFLAGS DBCONVERTFLAGS_COLUMN = 0;
constexpr DBCONVERTFLAGS DBCONVERTFLAGS_PARAMETER = 1;

struct IConvertType : IUnknown {
  static constexpr IID kIid = oledbIid(0x88);
  // S_OK when values of `from` can be converted to `to`, S_FALSE otherwise.
  virtual HRESULT CanConvert(DBTYPE from, DBTYPE to, DBCONVERTFLAGS flags) = 0;
 protected:
  ~IConvertType() = default;
};

// ---- rowset ----

struct IRowset : IUnknown {
  static constexpr IID kIid = oledbIid(0x7c);
  // Adds a reference to each of count row handles; refCounts and statuses, when given, have count
  // entries.
  virtual HRESULT AddRefRows(DBCOUNTITEM count, const HROW* rows, DBREFCOUNT* refCounts,
                             DBROWSTATUS* statuses) = 0;
  // Writes the columns bound by accessor for row into data, at the offsets its bindings give.
  virtual HRESULT GetData(HROW row, HACCESSOR accessor, void* data) = 0;
  // Fetches up to |rowCount| rows after skipping `offset` from the next fetch position
  // (backwards when negative). DB_S_ENDOFROWSET when fewer rows were there.
  virtual HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT rowCount,
                              std::vector<HROW>& rows) = 0;
  // Takes one reference from each of count row handles; options has one entry per row.
  virtual HRESULT ReleaseRows(DBCOUNTITEM count, const HROW* rows, const std::uint32_t* options,
                              DBREFCOUNT* refCounts, DBROWSTATUS* statuses) = 0;
  // Moves the next fetch position back to the start, so GetNextRows begins with the first row
  // again.
  virtual HRESULT RestartPosition(HCHAPTER chapter) = 0;
 protected:
  ~IRowset() = default;
};

struct IRowsetInfo : IUnknown {
  static constexpr IID kIid = oledbIid(0x55);
  virtual HRESULT GetProperties(const std::vector<DBPROPIDSET>& ids,
                                std::vector<DBPROPSET>& sets) = 0;
  // Returns the rowset that the bookmark or reference column at ordinal points into.
  virtual HRESULT GetReferencedRowset(DBORDINAL ordinal, const IID& iid,
                                      IUnknown** rowset) = 0;
  // The object that created the rowset (its command); S_FALSE with null when there is none.
  virtual HRESULT GetCreator(const IID& iid, IUnknown** creator) = 0;
 protected:
  ~IRowsetInfo() = default;
};

struct IRowsetIdentity : IUnknown {
  static constexpr IID kIid = oledbIid(0x09);
  // S_OK for the same row, S_FALSE otherwise.
  virtual HRESULT IsSameRow(HROW a, HROW b) = 0;
 protected:
  ~IRowsetIdentity() = default;
};

// Bookmarks are byte strings: the provider's numeric bookmarks are 4 bytes (the row's
// number, little-endian as in memory); the one-byte DBBMK_FIRST and DBBMK_LAST are accepted
// where OLE DB accepts them.
using Bookmark = std::vector<std::uint8_t>;

struct IRowsetLocate : IRowset {
  static constexpr IID kIid = oledbIid(0x7d);
  // Writes the order of bookmarks a and b into result as a DBCOMPARE value.
  virtual HRESULT Compare(HCHAPTER chapter, const Bookmark& a, const Bookmark& b,
                          DBCOMPARE* result) = 0;
  // Fetches up to rowCount rows, starting offset rows from the row that start names; start
  // DBBMK_FIRST with offset 0 begins at the first row.
  virtual HRESULT GetRowsAt(std::uintptr_t watchRegion, HCHAPTER chapter,
                            const Bookmark& start, DBROWOFFSET offset, DBROWCOUNT rowCount,
                            std::vector<HROW>& rows) = 0;
  // rows and statuses are parallel to bookmarks: one handle and one status per bookmark.
  virtual HRESULT GetRowsByBookmark(HCHAPTER chapter, const std::vector<Bookmark>& bookmarks,
                                    std::vector<HROW>& rows,
                                    std::vector<DBROWSTATUS>& statuses) = 0;
  // hashes and statuses are parallel to bookmarks in the same way.
  virtual HRESULT Hash(HCHAPTER chapter, const std::vector<Bookmark>& bookmarks,
                       std::vector<std::uintptr_t>& hashes,
                       std::vector<DBROWSTATUS>& statuses) = 0;
 protected:
  ~IRowsetLocate() = default;
};

struct IRowsetScroll : IRowsetLocate {
  static constexpr IID kIid = oledbIid(0x7e);
  // `position` is 1-based; 0 for an empty rowset.
  virtual HRESULT GetApproximatePosition(HCHAPTER chapter, const Bookmark* bookmark,
                                         DBCOUNTITEM* position, DBCOUNTITEM* rowCount) = 0;
  // Starts about numerator/denominator of the way through the rowset, so 1 and 2 begin near the
  // middle. A numerator above the denominator is reported with DB_E_BADRATIO.
  virtual HRESULT GetRowsAtRatio(std::uintptr_t watchRegion, HCHAPTER chapter,
                                 DBCOUNTITEM numerator, DBCOUNTITEM denominator,
                                 DBROWCOUNT rowCount, std::vector<HROW>& rows) = 0;
 protected:
  ~IRowsetScroll() = default;
};

struct IRowsetChange : IUnknown {
  static constexpr IID kIid = oledbIid(0x05);
  // Deletes count rows; statuses, when given, gets one entry per row.
  virtual HRESULT DeleteRows(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                             DBROWSTATUS* statuses) = 0;
  // Reads the columns bound by accessor out of data into row, the reverse of GetData.
  virtual HRESULT SetData(HROW row, HACCESSOR accessor, void* data) = 0;
  // Inserts a row from data; row receives the new row's handle.
  virtual HRESULT InsertRow(HCHAPTER chapter, HACCESSOR accessor, void* data,
                            HROW* row) = 0;
 protected:
  ~IRowsetChange() = default;
};

struct IRowsetUpdate : IRowsetChange {
  static constexpr IID kIid = oledbIid(0x6d);
  // Reads a row as it was before its pending changes.
  virtual HRESULT GetOriginalData(HROW row, HACCESSOR accessor, void* data) = 0;
  // which is a mask of DBPENDINGSTATUS bits that selects the kinds of pending row returned.
  virtual HRESULT GetPendingRows(HCHAPTER chapter, DBPENDINGSTATUS which,
                                 std::vector<HROW>& rows,
                                 std::vector<DBPENDINGSTATUS>& statuses) = 0;
  virtual HRESULT GetRowStatus(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                               DBPENDINGSTATUS* statuses) = 0;
  // Discards the pending changes of the rows; undone and statuses receive the rows affected and
  // one status for each.
  virtual HRESULT Undo(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                       std::vector<HROW>& undone, std::vector<DBROWSTATUS>& statuses) = 0;
  // Writes the pending changes of the given rows (every pending row when count is 0).
  virtual HRESULT Update(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                         std::vector<HROW>& updated, std::vector<DBROWSTATUS>& statuses) = 0;
 protected:
  ~IRowsetUpdate() = default;
};

// ---- notifications ----

// The consumer's sink for rowset notifications. A sink that answers S_FALSE in the
// OKTODO or ABOUTTODO phase of a cancelable event vetoes it.
struct IRowsetNotify : IUnknown {
  static constexpr IID kIid = oledbIid(0x83);
  // columns lists the columnCount ordinals in row that the event concerns.
  virtual HRESULT OnFieldChange(IUnknown* rowset, HROW row, DBORDINAL columnCount,
                                const DBORDINAL* columns, DBREASON reason,
                                DBEVENTPHASE phase, bool cantDeny) = 0;
  // When cantDeny is true, the sink's S_FALSE does not stop the change.
  virtual HRESULT OnRowChange(IUnknown* rowset, DBCOUNTITEM rowCount, const HROW* rows,
                              DBREASON reason, DBEVENTPHASE phase, bool cantDeny) = 0;
  virtual HRESULT OnRowsetChange(IUnknown* rowset, DBREASON reason, DBEVENTPHASE phase,
                                 bool cantDeny) = 0;
 protected:
  ~IRowsetNotify() = default;
};

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  static constexpr IID kIid{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  // iid receives the sink interface this point calls, such as IRowsetNotify's.
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // cookie receives the number that Unadvise takes later to remove the sink.
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr IID kIid{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  // Finds the connection point for the sink interface iid.
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;
 protected:
  ~IConnectionPointContainer() = default;
};

// NOCONNECTION is returned for an unknown cookie in Unadvise, ADVISELIMIT when no further sinks
// are accepted, and CANNOTCONNECT when a sink lacks the interface.
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

}  // namespace qor::oledb
