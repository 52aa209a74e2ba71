/*
 * Implements the provider session over its DataSource. It opens table rowsets by running the table
 * name as command text in a ProviderRowset, creates commands tied to this session, and passes
 * schema rowset requests to openSchemaRowset and schemaList. It also holds the session property
 * store and an optional site. Construction and destruction report to the data source, and
 * OpenRowset passes the engine's config path back to the data source after each run.
 */
#include "provider/session.h"

#include "provider/command.h"
#include "provider/rowset.h"
#include "provider/schema_rowsets.h"

namespace qor::provider {

using namespace oledb;

// sessionOpened here and sessionClosed in the destructor keep the data source's count of open
// sessions in step with live sessions.
Session::Session(DataSource* dataSource)
    : dataSource_(dataSource), properties_(sessionProperties()) {
  dataSource_->sessionOpened();
}

Session::~Session() { dataSource_->sessionClosed(); }

HRESULT Session::GetDataSource(const com::IID& iid, com::IUnknown** dataSource) {
  if (!dataSource) return E_INVALIDARG;
  *dataSource = nullptr;
  return dataSource_->QueryInterface(iid, reinterpret_cast<void**>(dataSource));
}

HRESULT Session::OpenRowset(com::IUnknown* outer, const DBID* tableId, const DBID*,
                            const com::IID& iid, std::vector<DBPROPSET>* properties,
                            com::IUnknown** rowset) {
  // The out pointer is cleared before any argument check, so every early error leaves it null when
  // one was given.
  if (rowset) *rowset = nullptr;
  if (!tableId) return E_INVALIDARG;
  if (outer) return DB_E_NOAGGREGATION;
  // A null out pointer is allowed only with GUID_NULL, where no rowset is handed back.
  if (iid != com::GUID_NULL && !rowset) return E_INVALIDARG;
  // Only a non-empty name of kind DBKIND_NAME is accepted; every other DBID gets DB_E_NOTABLE.
  if (tableId->eKind != DBKIND_NAME || tableId->name.empty()) return DB_E_NOTABLE;

  PropertyStore store(rowsetProperties());
  HRESULT propertyResult = S_OK;
  if (properties && !properties->empty()) {
    propertyResult = store.setProperties(*properties);
    if (failed(propertyResult)) return propertyResult;
  }
  // Read after the caller's properties are applied, so a requested DBPROP_BOOKMARKS decides
  // whether the rowset gets bookmark column 0.
  const bool bookmarks = store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS);
  auto* made = new ProviderRowset(std::move(store));
  const HRESULT hr = made->execute(tableId->name, bookmarks);
  // The config path is passed on whether execute succeeded or failed.
  dataSource_->setConfigPath(made->engine().configPath());
  if (failed(hr)) {
    made->Release();
    return hr;
  }
  HRESULT result = hr;
  // With GUID_NULL the rowset is run and then released. On a successful QueryInterface the result
  // becomes execute's own code, so a success status from execute is kept.
  if (iid != com::GUID_NULL) {
    result = made->QueryInterface(iid, reinterpret_cast<void**>(rowset));
    if (succeeded(result)) result = hr;
  }
  made->Release();
  // A partial property failure is reported only when everything else succeeded.
  if (succeeded(result) && propertyResult == DB_S_ERRORSOCCURRED) result = propertyResult;
  return result;
}

HRESULT Session::GetProperties(const std::vector<DBPROPIDSET>& ids, std::vector<DBPROPSET>& sets) {
  return properties_.getProperties(ids, sets);
}

HRESULT Session::SetProperties(std::vector<DBPROPSET>& sets) {
  return properties_.setProperties(sets);
}

HRESULT Session::SetSite(com::IUnknown* site) {
  // The new site replaces the old one; a null site empties it, and GetSite then returns E_FAIL.
  site_ = com::ComPtr<com::IUnknown>(site);
  return S_OK;
}

HRESULT Session::GetSite(const com::IID& iid, void** site) {
  if (!site) return E_INVALIDARG;
  *site = nullptr;
  if (!site_) return E_FAIL;
  return site_->QueryInterface(iid, site);
}

HRESULT Session::CreateCommand(com::IUnknown* outer, const com::IID& iid,
                               com::IUnknown** command) {
  if (!command) return E_INVALIDARG;
  *command = nullptr;
  if (outer) return DB_E_NOAGGREGATION;
  // Command receives this session; creation and release follow the same
  // QueryInterface-then-Release pattern as the rowsets.
  auto* made = new Command(this);
  const HRESULT hr = made->QueryInterface(iid, reinterpret_cast<void**>(command));
  made->Release();
  return hr;
}

HRESULT Session::GetRowset(com::IUnknown* outer, const com::GUID& schema,
                           const std::vector<com::Variant>&, const com::IID& iid,
                           std::vector<DBPROPSET>* properties, com::IUnknown** rowset) {
  if (!rowset) return E_INVALIDARG;
  *rowset = nullptr;
  if (outer) return DB_E_NOAGGREGATION;
  // Restrictions are accepted and do not change the rows.
  return openSchemaRowset(schema, iid, properties, rowset);
}

HRESULT Session::GetSchemas(std::vector<com::GUID>& schemas,
                            std::vector<std::uint32_t>& restrictionSupport) {
  schemaList(schemas, restrictionSupport);
  return S_OK;
}

}  // namespace qor::provider
