// Properties: the standard property identifiers and names, and the property-set store that
// answers GetProperties, SetProperties and GetPropertyInfo for one object.
#pragma once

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
