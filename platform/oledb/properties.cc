/*
 * Keeps one object's OLE DB properties as a table of definitions with a parallel vector of current
 * values, where a property's position in `definitions_` is also its position in `values_`. Lookups
 * scan that table by (set, id). The three request methods first expand the request into id sets,
 * then fill a status or value for each property named. They count successes and failures, and the
 * counts decide the overall HRESULT. Writes pass each value through `normalizedValue` before
 * storing it. The four free functions build the definition lists that a store is constructed from.
 */
#include "platform/oledb/properties.h"

#include <limits>
#include <utility>

namespace qor::oledb {
namespace {

using com::VARTYPE;

// True for signed and unsigned integer variant types of every width, including VT_INT and VT_UINT;
// `normalizedValue` uses it to decide whether a VT_I2 property may take a converted value.
bool isIntegerType(VARTYPE type) {
  switch (type) {
    case com::VT_I1: case com::VT_I2: case com::VT_I4: case com::VT_I8: case com::VT_INT:
    case com::VT_UI1: case com::VT_UI2: case com::VT_UI4: case com::VT_UI8: case com::VT_UINT:
      return true;
    default:
      return false;
  }
}

// The value that a property of `definition` takes for `given`: the default for VT_EMPTY,
// the value itself when its type is the property's, a 2-byte integer read from any
// integer that fits (consumers commonly pass 4-byte integers). False when the value does
// not suit the property.
bool normalizedValue(const PropertyDefinition& definition, const Variant& given, Variant& out) {
  const Variant& value = given.deref();
  // The property's type is the type of its default value, so whatever default a definition is
  // built with fixes the only type a write may use.
  VARTYPE wanted = definition.defaultValue.type();
  if (value.isEmpty()) {
    out = definition.defaultValue;
    return true;
  }
  if (value.type() == wanted) {
    out = value;
    return true;
  }
  // Example: a VT_I4 holding 300 becomes VT_I2 300, while 40000 or -40000 falls outside
  // -32768..32767 and is refused.
  if (wanted == com::VT_I2 && isIntegerType(value.type())) {
    std::int64_t number = value.integer();
    // A VT_UI8 whose `integer()` comes back negative is refused here, so it is not stored as a
    // small negative number.
    if (value.type() == com::VT_UI8 && number < 0) return false;
    if (number < std::numeric_limits<std::int16_t>::min() ||
        number > std::numeric_limits<std::int16_t>::max()) {
      return false;
    }
    out = Variant::i2(static_cast<std::int16_t>(number));
    return true;
  }
  return false;
}

// Example: 3 succeeded and 0 failed gives S_OK; 3 and 1 gives DB_S_ERRORSOCCURRED; 0 and 1 gives
// DB_E_ERRORSOCCURRED, as for a request whose only set is unknown.
HRESULT resultOf(std::size_t succeeded, std::size_t failed) {
  if (failed == 0) return S_OK;
  return succeeded == 0 ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

PropertyDefinition define(const GUID& set, DBPROPID id, const char16_t* name, DBPROPFLAGS flags,
                          Variant value) {
  return PropertyDefinition{set, id, name, flags, std::move(value)};
}

}  // namespace

// `values_` gets one entry per definition at the same index, starting at the defaults, so indices
// from `indexOf` address both vectors. A default-constructed store has no definitions, and every
// lookup on it fails.
PropertyStore::PropertyStore(std::vector<PropertyDefinition> definitions)
    : definitions_(std::move(definitions)) {
  values_.reserve(definitions_.size());
  for (const PropertyDefinition& definition : definitions_) {
    values_.push_back(definition.defaultValue);
  }
}

// Linear scan; if a (set, id) pair were defined twice, only the first entry could ever be found or
// changed.
std::size_t PropertyStore::indexOf(const GUID& set, DBPROPID id) const {
  for (std::size_t k = 0; k < definitions_.size(); ++k) {
    if (definitions_[k].id == id && definitions_[k].set == set) return k;
  }
  return kNotFound;
}

bool PropertyStore::hasSet(const GUID& set) const {
  for (const PropertyDefinition& definition : definitions_) {
    if (definition.set == set) return true;
  }
  return false;
}

// Sets come back in the order they first appear, without duplicates. Example: definitions in sets
// A, A, B, A give {A, B}.
std::vector<GUID> PropertyStore::setsInOrder() const {
  std::vector<GUID> sets;
  for (const PropertyDefinition& definition : definitions_) {
    bool seen = false;
    for (const GUID& set : sets) seen = seen || set == definition.set;
    if (!seen) sets.push_back(definition.set);
  }
  return sets;
}

// A non-empty request is returned as it stands, unknown sets included. An empty one becomes one id
// set per known set with no ids, which the callers read as every property of that set.
std::vector<DBPROPIDSET> PropertyStore::expand(const std::vector<DBPROPIDSET>& ids) const {
  if (!ids.empty()) return ids;
  std::vector<DBPROPIDSET> all;
  for (const GUID& set : setsInOrder()) {
    DBPROPIDSET idSet;
    idSet.guidPropertySet = set;
    all.push_back(std::move(idSet));
  }
  return all;
}

HRESULT PropertyStore::getProperties(const std::vector<DBPROPIDSET>& ids,
                                     std::vector<DBPROPSET>& sets) const {
  // Output is cleared first, so it holds exactly one entry per expanded id set, in request order.
  sets.clear();
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  for (const DBPROPIDSET& idSet : expand(ids)) {
    DBPROPSET out;
    out.guidPropertySet = idSet.guidPropertySet;
    if (idSet.rgPropertyIDs.empty()) {
      // Every property of the set; a set this object does not have is an error of its own.
      if (!hasSet(idSet.guidPropertySet)) ++failed;
      for (std::size_t k = 0; k < definitions_.size(); ++k) {
        if (!(definitions_[k].set == idSet.guidPropertySet)) continue;
        DBPROP prop;
        prop.dwPropertyID = definitions_[k].id;
        // Reports the current value, which may differ from the default after a write.
        prop.vValue = values_[k];
        out.rgProperties.push_back(std::move(prop));
        ++succeeded;
      }
    } else {
      for (DBPROPID id : idSet.rgPropertyIDs) {
        DBPROP prop;
        prop.dwPropertyID = id;
        std::size_t k = indexOf(idSet.guidPropertySet, id);
        if (k == kNotFound) {
          // An unknown id keeps a default-constructed value, and its status alone marks it.
          prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
          ++failed;
        } else {
          prop.vValue = values_[k];
          ++succeeded;
        }
        out.rgProperties.push_back(std::move(prop));
      }
    }
    sets.push_back(std::move(out));
  }
  return resultOf(succeeded, failed);
}

// Statuses are written back into `sets` in place. Checks run in a fixed order (option, known
// property, value, write flag), so a bad option is reported even for an unsupported property.
HRESULT PropertyStore::setProperties(std::vector<DBPROPSET>& sets) {
  std::size_t succeeded = 0;
  std::size_t failedRequired = 0;
  std::size_t failedOptional = 0;
  for (DBPROPSET& set : sets) {
    for (DBPROP& prop : set.rgProperties) {
      bool optional = prop.dwOptions == DBPROPOPTIONS_OPTIONAL;
      std::size_t k = indexOf(set.guidPropertySet, prop.dwPropertyID);
      Variant wanted;
      if (prop.dwOptions != DBPROPOPTIONS_REQUIRED && !optional) {
        prop.dwStatus = DBPROPSTATUS_BADOPTION;
      } else if (k == kNotFound) {
        prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
      } else if (!normalizedValue(definitions_[k], prop.vValue, wanted)) {
        prop.dwStatus = DBPROPSTATUS_BADVALUE;
      } else if (!(definitions_[k].flags & DBPROPFLAGS_WRITE) && !(wanted == values_[k])) {
        prop.dwStatus = optional ? DBPROPSTATUS_NOTSET : DBPROPSTATUS_NOTSETTABLE;
      } else {
        // Each accepted value is stored at once and not undone when a later property fails.
        values_[k] = std::move(wanted);
        prop.dwStatus = DBPROPSTATUS_OK;
        ++succeeded;
        continue;
      }
      // Every failure lands in exactly one of the two counters, picked by the property's option.
      ++(optional ? failedOptional : failedRequired);
    }
  }
  // Example: 1 success and 2 optional failures, or 0 successes and only optional failures, give
  // DB_S_ERRORSOCCURRED; 0 successes with any required failure give DB_E_ERRORSOCCURRED.
  if (failedRequired + failedOptional == 0) return S_OK;
  // Optional properties that could not be set never fail the call as a whole.
  return succeeded == 0 && failedRequired > 0 ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

HRESULT PropertyStore::getPropertyInfo(const std::vector<DBPROPIDSET>& ids,
                                       std::vector<DBPROPINFOSET>& infos) const {
  infos.clear();
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  // The reported type is the default value's type, the same one `normalizedValue` enforces on
  // writes.
  auto describe = [](const PropertyDefinition& definition) {
    DBPROPINFO info;
    info.description = definition.name;
    info.dwPropertyID = definition.id;
    info.dwFlags = definition.flags;
    info.vtType = definition.defaultValue.type();
    return info;
  };
  for (const DBPROPIDSET& idSet : expand(ids)) {
    DBPROPINFOSET out;
    out.guidPropertySet = idSet.guidPropertySet;
    if (idSet.rgPropertyIDs.empty()) {
      // As in `getProperties`, an unknown set counts one failure and still yields an empty info
      // set.
      if (!hasSet(idSet.guidPropertySet)) ++failed;
      for (const PropertyDefinition& definition : definitions_) {
        if (!(definition.set == idSet.guidPropertySet)) continue;
        out.rgPropertyInfos.push_back(describe(definition));
        ++succeeded;
      }
    } else {
      for (DBPROPID id : idSet.rgPropertyIDs) {
        std::size_t k = indexOf(idSet.guidPropertySet, id);
        if (k == kNotFound) {
          DBPROPINFO info;
          info.dwPropertyID = id;
          // An unknown id is marked through its flags, with no name and no type.
          info.dwFlags = DBPROPFLAGS_NOTSUPPORTED;
          out.rgPropertyInfos.push_back(std::move(info));
          ++failed;
        } else {
          out.rgPropertyInfos.push_back(describe(definitions_[k]));
          ++succeeded;
        }
      }
    }
    infos.push_back(std::move(out));
  }
  return resultOf(succeeded, failed);
}

// The pointer refers into `values_`, which no member resizes after construction, so it stays valid
// while the store is neither moved nor assigned; later writes change what it reads.
const Variant* PropertyStore::value(const GUID& set, DBPROPID id) const {
  std::size_t k = indexOf(set, id);
  return k == kNotFound ? nullptr : &values_[k];
}

// Skips the option and write-flag checks of `setProperties` but still normalizes, so VT_EMPTY
// restores the default and a value of the wrong type is refused.
bool PropertyStore::setValue(const GUID& set, DBPROPID id, Variant value) {
  std::size_t k = indexOf(set, id);
  if (k == kNotFound) return false;
  Variant wanted;
  if (!normalizedValue(definitions_[k], value, wanted)) return false;
  values_[k] = std::move(wanted);
  return true;
}

// False also when the value is present but not VT_BOOL.
bool PropertyStore::boolValue(const GUID& set, DBPROPID id) const {
  const Variant* v = value(set, id);
  return v && v->type() == com::VT_BOOL && v->boolean();
}

// Every entry is readable and writable. Prompt is the only property in these four lists built as a
// 2-byte integer, so it alone accepts other integer types.
std::vector<PropertyDefinition> dbinitProperties() {
  const GUID& set = DBPROPSET_DBINIT;
  constexpr DBPROPFLAGS rw = DBPROPFLAGS_DBINIT | DBPROPFLAGS_READ | DBPROPFLAGS_WRITE;
  return {
      define(set, DBPROP_AUTH_PASSWORD, u"Password", rw, Variant(u"")),
      define(set, DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, u"Persist Security Info", rw,
             Variant(false)),
      define(set, DBPROP_AUTH_USERID, u"User ID", rw, Variant(u"")),
      define(set, DBPROP_INIT_DATASOURCE, u"Data Source", rw, Variant(u"")),
      define(set, DBPROP_INIT_HWND, u"Window Handle", rw, Variant(std::int32_t{0})),
      define(set, DBPROP_INIT_LCID, u"Locale Identifier", rw, Variant(std::int32_t{0})),
      define(set, DBPROP_INIT_LOCATION, u"Location", rw, Variant(u"")),
      define(set, DBPROP_INIT_MODE, u"Mode", rw, Variant(std::int32_t{0})),
      define(set, DBPROP_INIT_PROMPT, u"Prompt", rw, Variant::i2(DBPROMPT_COMPLETE)),
      define(set, DBPROP_INIT_PROVIDERSTRING, u"Extended Properties", rw, Variant(u"")),
      define(set, DBPROP_INIT_TIMEOUT, u"Connect Timeout", rw, Variant(std::int32_t{0})),
  };
}

// Every entry is read-only, so `setProperties` can only confirm the current values here.
std::vector<PropertyDefinition> dataSourceInfoProperties() {
  const GUID& set = DBPROPSET_DATASOURCEINFO;
  constexpr DBPROPFLAGS r = DBPROPFLAGS_DATASOURCEINFO | DBPROPFLAGS_READ;
  return {
      define(set, DBPROP_ACTIVESESSIONS, u"Active Sessions", r, Variant(std::int32_t{0})),
      define(set, DBPROP_DATASOURCEREADONLY, u"Read-Only Data Source", r, Variant(true)),
      define(set, DBPROP_BYREFACCESSORS, u"Pass By Ref Accessors", r, Variant(false)),
      define(set, DBPROP_OUTPUTPARAMETERAVAILABILITY, u"Output Parameter Availability", r,
             Variant(std::int32_t{0})),
      define(set, DBPROP_PROVIDEROLEDBVER, u"OLE DB Version", r, Variant(u"2.0")),
      define(set, DBPROP_DSOTHREADMODEL, u"Data Source Object Threading Model", r,
             Variant(DBPROPVAL_RT_APTMTTHREAD)),
      define(set, DBPROP_SUPPORTEDTXNISOLEVELS, u"Isolation Levels", r, Variant(std::int32_t{0})),
      define(set, DBPROP_USERNAME, u"User Name", r, Variant(u"")),
  };
}

std::vector<PropertyDefinition> sessionProperties() {
  return {
      define(DBPROPSET_SESSION, DBPROP_SESS_AUTOCOMMITISOLEVELS, u"Autocommit Isolation Levels",
             DBPROPFLAGS_SESSION | DBPROPFLAGS_READ, Variant(std::int32_t{0})),
  };
}

// DBPROP_IRowsetChange and DBPROP_IConnectionPointContainer have no entry in this list, so a store
// built from it reports them as not supported. Updatability defaults to 1|2|4 = 7.
std::vector<PropertyDefinition> rowsetProperties() {
  const GUID& set = DBPROPSET_ROWSET;
  constexpr DBPROPFLAGS r = DBPROPFLAGS_ROWSET | DBPROPFLAGS_READ;
  constexpr DBPROPFLAGS rw = r | DBPROPFLAGS_WRITE;
  const Variant yes(true);
  return {
      define(set, DBPROP_IAccessor, u"IAccessor", r, yes),
      define(set, DBPROP_IColumnsInfo, u"IColumnsInfo", r, yes),
      define(set, DBPROP_IConvertType, u"IConvertType", r, yes),
      define(set, DBPROP_IRowset, u"IRowset", r, yes),
      define(set, DBPROP_IRowsetIdentity, u"IRowsetIdentity", r, yes),
      define(set, DBPROP_IRowsetInfo, u"IRowsetInfo", r, yes),
      define(set, DBPROP_IRowsetUpdate, u"IRowsetUpdate", rw, yes),
      define(set, DBPROP_IRowsetScroll, u"IRowsetScroll", rw, yes),
      define(set, DBPROP_IRowsetLocate, u"IRowsetLocate", rw, yes),
      // Reported only: the rowset does not answer IColumnsRowset, and the value cannot be
      // changed.
      define(set, DBPROP_IColumnsRowset, u"IColumnsRowset", r, yes),
      define(set, DBPROP_UPDATABILITY, u"Updatability", rw,
             Variant(DBPROPVAL_UP_CHANGE | DBPROPVAL_UP_DELETE | DBPROPVAL_UP_INSERT)),
      define(set, DBPROP_OWNINSERT, u"Own Inserts Visible", rw, yes),
      define(set, DBPROP_OWNUPDATEDELETE, u"Own Changes Visible", rw, yes),
      define(set, DBPROP_REMOVEDELETED, u"Remove Deleted Rows", rw, yes),
      define(set, DBPROP_CANFETCHBACKWARDS, u"Fetch Backwards", rw, yes),
      define(set, DBPROP_CANHOLDROWS, u"Hold Rows", rw, yes),
      define(set, DBPROP_CANSCROLLBACKWARDS, u"Scroll Backwards", r, yes),
      define(set, DBPROP_BOOKMARKSKIPPED, u"Skip Deleted Bookmarks", r, yes),
      define(set, DBPROP_STRONGIDENTITY, u"Strong Row Identity", r, yes),
      define(set, DBPROP_SERVERCURSOR, u"Server Cursor", r, yes),
      define(set, DBPROP_BOOKMARKS, u"Use Bookmarks", rw, yes),
      define(set, DBPROP_LITERALBOOKMARKS, u"Literal Bookmarks", rw, yes),
      define(set, DBPROP_ORDEREDBOOKMARKS, u"Bookmarks Ordered", rw, yes),
      define(set, DBPROP_BOOKMARKTYPE, u"Bookmark Type", r, Variant(DBPROPVAL_BMK_NUMERIC)),
      define(set, DBPROP_LITERALIDENTITY, u"Literal Row Identity", r, yes),
      define(set, DBPROP_DELAYSTORAGEOBJECTS, u"Delay Storage Object Updates", r, yes),
      define(set, DBPROP_NOTIFICATIONPHASES, u"Notification Phases", r,
             Variant(DBPROPVAL_NP_ALL)),
      define(set, DBPROP_NOTIFYROWDELETE, u"Row Delete Notification", r,
             Variant(DBPROPVAL_NP_ALL)),
      define(set, DBPROP_NOTIFYROWINSERT, u"Row Insert Notification", r,
             Variant(DBPROPVAL_NP_ALL)),
      define(set, DBPROP_NOTIFYCOLUMNSET, u"Column Set Notification", r,
             Variant(DBPROPVAL_NP_ALL)),
      define(set, DBPROP_NOTIFYROWSETFETCHPOSITIONCHANGE,
             u"Rowset Fetch Position Change Notification", r, Variant(DBPROPVAL_NP_ALL)),
  };
}

}  // namespace qor::oledb
