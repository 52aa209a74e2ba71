/*
 * Holds an SQL text and dialect set through SetCommandText, and runs it in Execute by building a
 * new ProviderRowset from the command's rowset properties. Execute either hands that rowset back
 * through QueryInterface or reports the number of records written. A successful run records the
 * rowset's columns, so GetColumnInfo and MapColumnIDs answer only after it; SetCommandText clears
 * them again. Failures go through fail, which posts an error object before returning the code.
 * Properties, accessors and the site are kept in member objects that the interface methods forward
 * to.
 */
#include "provider/command.h"

#include "platform/text/text.h"
#include "provider/rowset.h"

namespace qor::provider {

using namespace oledb;

Command::Command(Session* session) : session_(session), properties_(rowsetProperties()) {}

bool Command::queryOther(const com::IID& iid, void** object) {
  // Only ICommand is answered here; any other IID returns false. The cast passes through
  // ICommandText so the ICommand pointer is the one reached through that interface.
  if (iid != ICommand::kIid) return false;
  *object = static_cast<ICommand*>(static_cast<ICommandText*>(this));
  return true;
}

HRESULT Command::fail(HRESULT code, const std::string& stepLabel) {
  com::ErrorInfo info;
  info.code = code;
  info.iid = ICommand::kIid;
  info.source = kProgId16;
  // An empty label leaves the description unset; a non-empty one is converted by
  // text::sjisToUtf16.
  if (!stepLabel.empty()) info.description = text::sjisToUtf16(stepLabel);
  com::setErrorInfo(std::move(info));
  return code;
}

HRESULT Command::Cancel() { return S_OK; }

HRESULT Command::Execute(com::IUnknown* outer, const com::IID& iid, DBPARAMS*,
                         DBROWCOUNT* rowsAffected, com::IUnknown** rowset) {
  // Both outputs are reset before any check, so every early return leaves a null rowset and -1
  // rows.
  if (rowset) *rowset = nullptr;
  if (rowsAffected) *rowsAffected = -1;
  const bool wantRowset = iid != com::GUID_NULL;
  // A caller asking for a rowset must give somewhere to put it.
  if (wantRowset && !rowset) return fail(E_INVALIDARG, {});
  if (outer) return fail(DB_E_NOAGGREGATION, {});
  if (!hasText_ || text_.empty()) return fail(DB_E_NOCOMMAND, "the command has no text");

  const bool bookmarks = properties_.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS);
  auto* made = new ProviderRowset(properties_);
  made->setCreator(static_cast<ICommandText*>(this));
  const HRESULT hr = made->execute(text_, bookmarks);
  // The engine's config path is copied to the data source even when execution failed.
  session_->dataSource().setConfigPath(made->engine().configPath());
  if (failed(hr)) {
    // The label is read before Release, because the rowset may not outlive that call.
    const std::string label = made->engine().failureText();
    made->Release();
    return fail(hr, label);
  }
  executed_ = true;
  lastColumns_ = made->columns();
  // The accessor table is given an empty column list after each run.
  accessors_.setColumns({});
  HRESULT result = hr;
  if (made->engine().wroteRecords()) {
    // An INSERT or UPDATE returns no rowset, only the number of records it wrote.
    if (rowsAffected) *rowsAffected = made->engine().recordsAffected();
  } else if (wantRowset) {
    const HRESULT asked = made->QueryInterface(iid, reinterpret_cast<void**>(rowset));
    // A failed QueryInterface still leaves executed_ and lastColumns_ set from this run.
    if (failed(asked)) result = fail(asked, {});
  }
  made->Release();
  return result;
}

HRESULT Command::GetDBSession(const com::IID& iid, com::IUnknown** session) {
  if (!session) return E_INVALIDARG;
  *session = nullptr;
  return session_->QueryInterface(iid, reinterpret_cast<void**>(session));
}

HRESULT Command::GetCommandText(com::GUID* dialect, std::u16string& text) {
  text.clear();
  if (!hasText_) {
    if (dialect) *dialect = com::GUID_NULL;
    return DB_E_NOCOMMAND;
  }
  if (dialect) *dialect = dialect_;
  text = text_;
  return S_OK;
}

HRESULT Command::SetCommandText(const com::GUID& dialect, const char16_t* text) {
  if (dialect != DBGUID_DEFAULT && dialect != DBGUID_SQL) return DB_E_DIALECTNOTSUPPORTED;
  // New text invalidates the last run, so column queries return DB_E_NOTPREPARED until Execute
  // succeeds again. A null text keeps the previous dialect_.
  executed_ = false;
  lastColumns_.clear();
  if (!text) {
    hasText_ = false;
    text_.clear();
    return S_OK;
  }
  hasText_ = true;
  text_ = text;
  dialect_ = dialect;
  return S_OK;
}

HRESULT Command::GetProperties(const std::vector<DBPROPIDSET>& ids, std::vector<DBPROPSET>& sets) {
  return properties_.getProperties(ids, sets);
}

HRESULT Command::SetProperties(std::vector<DBPROPSET>& sets) {
  return properties_.setProperties(sets);
}

HRESULT Command::AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) {
  return accessors_.addRef(accessor, refCount);
}

HRESULT Command::CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count,
                                const DBBINDING* bindings, DBLENGTH, HACCESSOR* accessor,
                                DBBINDSTATUS* statuses) {
  // The columns of a command are known only once it ran; its accessors are checked against
  // a rowset's columns when they are used there.
  return accessors_.create(flags, count, bindings, accessor, statuses);
}

HRESULT Command::GetBindings(HACCESSOR accessor, DBACCESSORFLAGS* flags,
                             std::vector<DBBINDING>& bindings) {
  return accessors_.bindings(accessor, flags, bindings);
}

HRESULT Command::ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) {
  return accessors_.release(accessor, refCount);
}

HRESULT Command::GetColumnInfo(std::vector<DBCOLUMNINFO>& columns) {
  columns.clear();
  if (!executed_) return DB_E_NOTPREPARED;
  for (const RowsetColumn& c : lastColumns_) columns.push_back(c.info);
  return S_OK;
}

HRESULT Command::MapColumnIDs(const std::vector<DBID>& ids, std::vector<DBORDINAL>& ordinals) {
  ordinals.clear();
  if (!executed_) return DB_E_NOTPREPARED;
  std::size_t failures = 0;
  for (const DBID& id : ids) {
    // Each ID gets one slot, holding DB_INVALIDCOLUMN when no column matches.
    DBORDINAL found = DB_INVALIDCOLUMN;
    for (const RowsetColumn& c : lastColumns_) {
      if (c.info.columnid == id) {
        found = c.info.iOrdinal;
        break;
      }
    }
    if (found == DB_INVALIDCOLUMN) ++failures;
    ordinals.push_back(found);
  }
  if (failures == 0) return S_OK;
  // For 3 IDs with 1 unmatched, the result is DB_S_ERRORSOCCURRED; with all 3 unmatched it is
  // DB_E_ERRORSOCCURRED. An empty ID list gives S_OK.
  return failures == ids.size() ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

HRESULT Command::CanConvert(DBTYPE from, DBTYPE to, DBCONVERTFLAGS flags) {
  // Parameters and columns convert alike (the command has no parameters of its own).
  if ((flags & ~(DBCONVERTFLAGS_PARAMETER | 0x2u | 0x4u | 0x8u)) != 0) {
    return DB_E_BADCONVERTFLAG;
  }
  return AccessorTable::convertible(from, to) ? S_OK : S_FALSE;
}

HRESULT Command::SetSite(com::IUnknown* site) {
  // Passing null clears the stored site.
  site_ = com::ComPtr<com::IUnknown>(site);
  return S_OK;
}

HRESULT Command::GetSite(const com::IID& iid, void** site) {
  if (!site) return E_INVALIDARG;
  *site = nullptr;
  // With no site stored, GetSite fails and *site stays null.
  if (!site_) return E_FAIL;
  return site_->QueryInterface(iid, site);
}

}  // namespace qor::provider
