// Properties: the standard property identifiers and names, and the property-set store that
// answers GetProperties, SetProperties and GetPropertyInfo for one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/oledb/oledb.h"

namespace qor::oledb {

// Standard property identifiers (the OLE DB values) used by the provider. Initialization:
// DBPROP_AUTH_PASSWORD, DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, DBPROP_AUTH_USERID,
// DBPROP_INIT_DATASOURCE, DBPROP_INIT_HWND, DBPROP_INIT_LCID, DBPROP_INIT_LOCATION,
// DBPROP_INIT_MODE, DBPROP_INIT_PROMPT, DBPROP_INIT_PROVIDERSTRING, DBPROP_INIT_TIMEOUT.
// Data source information: DBPROP_ACTIVESESSIONS, DBPROP_DATASOURCEREADONLY,
// DBPROP_BYREFACCESSORS, DBPROP_OUTPUTPARAMETERAVAILABILITY, DBPROP_PROVIDEROLEDBVER,
// DBPROP_DSOTHREADMODEL, DBPROP_SUPPORTEDTXNISOLEVELS, DBPROP_USERNAME. Session:
// DBPROP_SESS_AUTOCOMMITISOLEVELS. Rowset: DBPROP_IAccessor, DBPROP_IColumnsInfo,
// DBPROP_IColumnsRowset, DBPROP_IConnectionPointContainer, DBPROP_IConvertType,
// DBPROP_IRowset, DBPROP_IRowsetChange, DBPROP_IRowsetIdentity, DBPROP_IRowsetInfo,
// DBPROP_IRowsetLocate, DBPROP_IRowsetScroll, DBPROP_IRowsetUpdate, DBPROP_UPDATABILITY,
// DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE, DBPROP_REMOVEDELETED, DBPROP_CANFETCHBACKWARDS,
// DBPROP_CANHOLDROWS, DBPROP_CANSCROLLBACKWARDS, DBPROP_BOOKMARKSKIPPED,
// DBPROP_STRONGIDENTITY, DBPROP_SERVERCURSOR, DBPROP_BOOKMARKS, DBPROP_LITERALBOOKMARKS,
// DBPROP_ORDEREDBOOKMARKS, DBPROP_BOOKMARKTYPE, DBPROP_LITERALIDENTITY,
// DBPROP_DELAYSTORAGEOBJECTS, DBPROP_NOTIFICATIONPHASES, DBPROP_NOTIFYROWDELETE,
// DBPROP_NOTIFYROWINSERT, DBPROP_NOTIFYCOLUMNSET, DBPROP_NOTIFYROWSETFETCHPOSITIONCHANGE.
// (Declared below with their values.)
//
// Further values: DBPROPVAL_UP_CHANGE 1, DBPROPVAL_UP_DELETE 2, DBPROPVAL_UP_INSERT 4;
// DBPROPVAL_BMK_NUMERIC 1; DBPROPVAL_NP_* phases (all 31); DBPROPVAL_RT_APTMTTHREAD 2;
// DBPROMPT_COMPLETE 2.

// Initialization (DBPROPSET_DBINIT).
constexpr DBPROPID DBPROP_AUTH_PASSWORD = 0x09;
constexpr DBPROPID DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO = 0x0B;
constexpr DBPROPID DBPROP_AUTH_USERID = 0x0C;
constexpr DBPROPID DBPROP_INIT_DATASOURCE = 0x3B;
constexpr DBPROPID DBPROP_INIT_HWND = 0x3C;
constexpr DBPROPID DBPROP_INIT_LCID = 0xBA;
constexpr DBPROPID DBPROP_INIT_LOCATION = 0x3E;
constexpr DBPROPID DBPROP_INIT_MODE = 0x3F;
constexpr DBPROPID DBPROP_INIT_PROMPT = 0x40;
constexpr DBPROPID DBPROP_INIT_PROVIDERSTRING = 0xA0;
constexpr DBPROPID DBPROP_INIT_TIMEOUT = 0x42;

// Data source information (DBPROPSET_DATASOURCEINFO).
constexpr DBPROPID DBPROP_ACTIVESESSIONS = 0x03;
constexpr DBPROPID DBPROP_DATASOURCEREADONLY = 0x27;
constexpr DBPROPID DBPROP_BYREFACCESSORS = 0x78;
constexpr DBPROPID DBPROP_OUTPUTPARAMETERAVAILABILITY = 0xB8;
constexpr DBPROPID DBPROP_PROVIDEROLEDBVER = 0x61;
constexpr DBPROPID DBPROP_DSOTHREADMODEL = 0xA9;
constexpr DBPROPID DBPROP_SUPPORTEDTXNISOLEVELS = 0x71;
constexpr DBPROPID DBPROP_USERNAME = 0x76;

// Session (DBPROPSET_SESSION).
constexpr DBPROPID DBPROP_SESS_AUTOCOMMITISOLEVELS = 0xBE;

// Rowset (DBPROPSET_ROWSET).
constexpr DBPROPID DBPROP_IAccessor = 0x79;
constexpr DBPROPID DBPROP_IColumnsInfo = 0x7A;
constexpr DBPROPID DBPROP_IColumnsRowset = 0x7B;
constexpr DBPROPID DBPROP_IConnectionPointContainer = 0x7C;
constexpr DBPROPID DBPROP_IConvertType = 0xC2;
constexpr DBPROPID DBPROP_IRowset = 0x7E;
constexpr DBPROPID DBPROP_IRowsetChange = 0x7F;
constexpr DBPROPID DBPROP_IRowsetIdentity = 0x80;
constexpr DBPROPID DBPROP_IRowsetInfo = 0x81;
constexpr DBPROPID DBPROP_IRowsetLocate = 0x82;
constexpr DBPROPID DBPROP_IRowsetScroll = 0x85;
constexpr DBPROPID DBPROP_IRowsetUpdate = 0x86;
constexpr DBPROPID DBPROP_UPDATABILITY = 0x75;
constexpr DBPROPID DBPROP_OWNINSERT = 0x59;
constexpr DBPROPID DBPROP_OWNUPDATEDELETE = 0x5A;
constexpr DBPROPID DBPROP_REMOVEDELETED = 0x66;
constexpr DBPROPID DBPROP_CANFETCHBACKWARDS = 0x12;
constexpr DBPROPID DBPROP_CANHOLDROWS = 0x13;
constexpr DBPROPID DBPROP_CANSCROLLBACKWARDS = 0x15;
constexpr DBPROPID DBPROP_BOOKMARKSKIPPED = 0x0F;
constexpr DBPROPID DBPROP_STRONGIDENTITY = 0x77;
constexpr DBPROPID DBPROP_SERVERCURSOR = 0x6C;
constexpr DBPROPID DBPROP_BOOKMARKS = 0x0E;
constexpr DBPROPID DBPROP_LITERALBOOKMARKS = 0x43;
constexpr DBPROPID DBPROP_ORDEREDBOOKMARKS = 0x56;
constexpr DBPROPID DBPROP_BOOKMARKTYPE = 0x10;
constexpr DBPROPID DBPROP_LITERALIDENTITY = 0x44;
constexpr DBPROPID DBPROP_DELAYSTORAGEOBJECTS = 0x2B;
constexpr DBPROPID DBPROP_NOTIFICATIONPHASES = 0x52;
constexpr DBPROPID DBPROP_NOTIFYROWDELETE = 0xAD;
constexpr DBPROPID DBPROP_NOTIFYROWINSERT = 0xAF;
constexpr DBPROPID DBPROP_NOTIFYCOLUMNSET = 0xAB;
constexpr DBPROPID DBPROP_NOTIFYROWSETFETCHPOSITIONCHANGE = 0xB3;

// Property values.
constexpr std::int32_t DBPROPVAL_UP_CHANGE = 0x1;
constexpr std::int32_t DBPROPVAL_UP_DELETE = 0x2;
constexpr std::int32_t DBPROPVAL_UP_INSERT = 0x4;
constexpr std::int32_t DBPROPVAL_BMK_NUMERIC = 0x1;
constexpr std::int32_t DBPROPVAL_BMK_KEY = 0x2;
constexpr std::int32_t DBPROPVAL_NP_OKTODO = 0x1;
constexpr std::int32_t DBPROPVAL_NP_ABOUTTODO = 0x2;
constexpr std::int32_t DBPROPVAL_NP_SYNCHAFTER = 0x4;
constexpr std::int32_t DBPROPVAL_NP_FAILEDTODO = 0x8;
constexpr std::int32_t DBPROPVAL_NP_DIDEVENT = 0x10;
constexpr std::int32_t DBPROPVAL_NP_ALL = DBPROPVAL_NP_OKTODO | DBPROPVAL_NP_ABOUTTODO |
                                          DBPROPVAL_NP_SYNCHAFTER | DBPROPVAL_NP_FAILEDTODO |
                                          DBPROPVAL_NP_DIDEVENT;
constexpr std::int32_t DBPROPVAL_RT_FREETHREAD = 0x1;
constexpr std::int32_t DBPROPVAL_RT_APTMTTHREAD = 0x2;
constexpr std::int32_t DBPROPVAL_RT_SINGLETHREAD = 0x4;
constexpr std::int16_t DBPROMPT_PROMPT = 1;
constexpr std::int16_t DBPROMPT_COMPLETE = 2;
constexpr std::int16_t DBPROMPT_COMPLETEREQUIRED = 3;
constexpr std::int16_t DBPROMPT_NOPROMPT = 4;

// One property as a store knows it: its set, id, standard name, flags (DBPROPFLAGS_READ,
// DBPROPFLAGS_WRITE, and the group flag) and default value.
struct PropertyDefinition {
  GUID set;
  DBPROPID id;
  const char16_t* name;
  DBPROPFLAGS flags;
  Variant defaultValue;
};

// The properties of one object (or of several sets of it). Reads answer every supported
// property with its current value; writes check that the property is known (else
// DBPROPSTATUS_NOTSUPPORTED), writable (else DBPROPSTATUS_NOTSETTABLE unless the value is
// the current one) and of the property's type (else DBPROPSTATUS_BADVALUE), and report
// DB_S_ERRORSOCCURRED when some properties failed and DB_E_ERRORSOCCURRED when all did.
// Optional properties that fail report DBPROPSTATUS_NOTSET instead and do not count as
// errors in the OLE DB way.
//
// Details of the requests:
// - An empty id-set list names every set of the store (in definition order); an id set
//   with no ids names every property of its set. A set the store does not have gives an
//   empty set back and counts as one failure; listed ids of an unknown set or property come
//   back with DBPROPSTATUS_NOTSUPPORTED (GetPropertyInfo: DBPROPFLAGS_NOTSUPPORTED).
// - A value of VT_EMPTY resets the property to its default. A VT_I2 property also takes any
//   integer variant whose value fits; every other property takes only its own type.
// - An option other than required or optional gives DBPROPSTATUS_BADOPTION. A read-only
//   property asked for with DBPROPOPTIONS_OPTIONAL gives DBPROPSTATUS_NOTSET. Failures of
//   optional properties alone never make the call DB_E_ERRORSOCCURRED.
// - Each property is checked on its own: the valid ones of a partly failing call are set.
class PropertyStore {
 public:
  PropertyStore() = default;
  explicit PropertyStore(std::vector<PropertyDefinition> definitions);

  HRESULT getProperties(const std::vector<DBPROPIDSET>& ids, std::vector<DBPROPSET>& sets) const;
  HRESULT setProperties(std::vector<DBPROPSET>& sets);
  HRESULT getPropertyInfo(const std::vector<DBPROPIDSET>& ids,
                          std::vector<DBPROPINFOSET>& infos) const;

  // Direct access for the object itself.
  const Variant* value(const GUID& set, DBPROPID id) const;
  bool setValue(const GUID& set, DBPROPID id, Variant value);  // ignores the write flag
  bool boolValue(const GUID& set, DBPROPID id) const;           // false when absent

 private:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
  std::size_t indexOf(const GUID& set, DBPROPID id) const;
  bool hasSet(const GUID& set) const;
  std::vector<GUID> setsInOrder() const;
  // The id sets a request names; an empty request names every set of the store.
  std::vector<DBPROPIDSET> expand(const std::vector<DBPROPIDSET>& ids) const;

  std::vector<PropertyDefinition> definitions_;
  std::vector<Variant> values_;
};

// The standard definitions of the provider's property sets with the defaults and flags it
// reports.
std::vector<PropertyDefinition> dbinitProperties();
std::vector<PropertyDefinition> dataSourceInfoProperties();
std::vector<PropertyDefinition> sessionProperties();
std::vector<PropertyDefinition> rowsetProperties();

}  // namespace qor::oledb
