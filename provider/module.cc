// The entry points of the provider library: registration of the provider class and the
// class factory that makes its data source objects.
#include "platform/automation/member_table.h"
#include "platform/automation/runtime.h"
#include "provider/data_source.h"

namespace {

using qor::provider::DataSource;

qor::com::Module module({
    {qor::provider::kProviderClsid,
     qor::provider::kProgId,
     qor::provider::kIndependentProgId,
     qor::provider::kDisplayName,
     &qor::com::createObject<DataSource>,
     {{"OLE DB Provider", qor::provider::kDisplayName}, {"OLEDB_SERVICES", "4294967295"}},
     "Apartment",
     qor::provider::kProviderTypeLib},
});

}  // namespace

QOR_EXPORT qor::HRESULT DllRegisterServer() { return module.registerServer(); }
QOR_EXPORT qor::HRESULT DllUnregisterServer() { return module.unregisterServer(); }
QOR_EXPORT qor::HRESULT DllGetClassObject(const qor::com::CLSID& clsid, const qor::com::IID& iid,
                                          void** object) {
  return module.getClassObject(clsid, iid, object);
}
// The library may go when neither the class factory is locked nor any provider object lives.
QOR_EXPORT qor::HRESULT DllCanUnloadNow() {
  if (module.canUnloadNow() != qor::S_OK) return qor::S_FALSE;
  return qor::provider::liveObjects().load() == 0 ? qor::S_OK : qor::S_FALSE;
}
