/*
 * Implements the provider's data source object. Its property store holds the initialisation and
 * data-source-information properties, an initialised flag gates both session creation and property
 * changes, and a session count holds off Uninitialize. Clients set properties, call Initialize
 * (which starts the table server and fills in a missing data source name), then create sessions.
 * The process-wide live-object count that DllCanUnloadNow reads is also defined here.
 */
#include "provider/data_source.h"

#include "platform/shell/shell.h"
#include "provider/session.h"

namespace qor::provider {

using namespace oledb;

// A function-local static gives every LiveObject in every translation unit the same counter,
// initialised on first use.
std::atomic<long>& liveObjects() {
  static std::atomic<long> count{0};
  return count;
}

namespace {

// The initialisation definitions come first, with the data-source-information definitions appended
// after them.
std::vector<PropertyDefinition> dataSourceDefinitions() {
  std::vector<PropertyDefinition> all = dbinitProperties();
  for (PropertyDefinition& info : dataSourceInfoProperties()) all.push_back(std::move(info));
  return all;
}

}  // namespace

DataSource::DataSource() : properties_(dataSourceDefinitions()) {}

HRESULT DataSource::CreateSession(com::IUnknown* outer, const com::IID& iid,
                                  com::IUnknown** session) {
  if (!session) return E_INVALIDARG;
  *session = nullptr;
  if (outer) return DB_E_NOAGGREGATION;
  if (!initialized_) return E_UNEXPECTED;
  auto* made = new Session(this);
  const HRESULT hr = made->QueryInterface(iid, reinterpret_cast<void**>(session));
  // The reference held by the creation is dropped here, so the session is kept only by what
  // QueryInterface handed back.
  made->Release();
  return hr;
}

HRESULT DataSource::Initialize() {
  if (initialized_) return DB_E_ALREADYINITIALIZED;
  // A server that already runs sees the second start and leaves; nothing is checked here.
  shell::startProgram(kServerProgram, shell::SW_SHOWMINNOACTIVE);
  // The data source names the server it started.
  const Variant* current = properties_.value(DBPROPSET_DBINIT, DBPROP_INIT_DATASOURCE);
  std::u16string name;
  // A name the client set before Initialize is kept. A missing, non-text or empty name takes the
  // server program's name instead.
  if (!current || !current->toString(name) || name.empty()) {
    properties_.setValue(DBPROPSET_DBINIT, DBPROP_INIT_DATASOURCE, Variant(u"tabur32.exe"));
  }
  initialized_ = true;
  return S_OK;
}

HRESULT DataSource::Uninitialize() {
  // sessions_ moves only through sessionOpened and sessionClosed.
  if (sessions_ > 0) return DB_E_OBJECTOPEN;
  initialized_ = false;
  return S_OK;
}

HRESULT DataSource::GetProperties(const std::vector<DBPROPIDSET>& ids,
                                  std::vector<DBPROPSET>& sets) {
  return properties_.getProperties(ids, sets);
}

HRESULT DataSource::GetPropertyInfo(const std::vector<DBPROPIDSET>& ids,
                                    std::vector<DBPROPINFOSET>& infos) {
  return properties_.getPropertyInfo(ids, infos);
}

HRESULT DataSource::SetProperties(std::vector<DBPROPSET>& sets) {
  // Once initialised, nothing is stored: every property of every set is marked not settable, and
  // the whole call fails.
  if (initialized_) {
    // Initialisation properties are fixed once the data source is initialised.
    for (DBPROPSET& set : sets) {
      for (DBPROP& prop : set.rgProperties) prop.dwStatus = DBPROPSTATUS_NOTSETTABLE;
    }
    return DB_E_ERRORSOCCURRED;
  }
  return properties_.setProperties(sets);
}

HRESULT DataSource::GetClassID(com::CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  *clsid = kProviderClsid;
  return S_OK;
}

}  // namespace qor::provider
