// The provider's data source object: initialisation (which starts the table server), the
// initialisation and data-source-information properties, and sessions.
#pragma once

#include <atomic>
#include <string>

#include "platform/oledb/oledb.h"
#include "platform/oledb/properties.h"

namespace qor::provider {

// The provider class and its registration.
inline constexpr com::CLSID kProviderClsid{
    0x17F5EBD2, 0xBCD3, 0x47D6, {0xB6, 0xC5, 0x55, 0x90, 0x11, 0x1D, 0x66, 0xF7}};
inline constexpr com::GUID kProviderTypeLib{
    0x63837997, 0xC57E, 0x4DFD, {0x96, 0x47, 0xF2, 0x7F, 0x31, 0x5C, 0xF5, 0x06}};
inline constexpr const char* kProgId = "OledbprovForTABUR.OledbprovForTABUR.1";
inline constexpr const char16_t* kProgId16 = u"OledbprovForTABUR.OledbprovForTABUR.1";
inline constexpr const char* kIndependentProgId = "OledbprovForTABUR.OledbprovForTABUR";
inline constexpr const char* kDisplayName = "OLE DB Provider For TABUR";
// The database server program that initialisation starts.
inline constexpr const char* kServerProgram = "tabur32.exe";

// The provider's objects alive in this process (DllCanUnloadNow answers S_OK at zero).
std::atomic<long>& liveObjects();
// Counts its holder among the live objects.
class LiveObject {
 public:
  LiveObject() { ++liveObjects(); }
  ~LiveObject() { --liveObjects(); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

class DataSource final : public com::Object<oledb::IDBCreateSession, oledb::IDBInitialize,
                                            oledb::IDBProperties, oledb::IPersist> {
 public:
  DataSource();

  // IDBCreateSession: E_UNEXPECTED before Initialize.
  HRESULT CreateSession(com::IUnknown* outer, const com::IID& iid,
                        com::IUnknown** session) override;
  // IDBInitialize: starts the table server program (shown minimised, not activated) without
  // looking whether one runs, then becomes usable. DB_E_ALREADYINITIALIZED the second time.
  HRESULT Initialize() override;
  // DB_E_OBJECTOPEN while sessions live.
  HRESULT Uninitialize() override;
  // IDBProperties over the initialisation and data source information sets.
  HRESULT GetProperties(const std::vector<oledb::DBPROPIDSET>& ids,
                        std::vector<oledb::DBPROPSET>& sets) override;
  HRESULT GetPropertyInfo(const std::vector<oledb::DBPROPIDSET>& ids,
                          std::vector<oledb::DBPROPINFOSET>& infos) override;
  HRESULT SetProperties(std::vector<oledb::DBPROPSET>& sets) override;
  // IPersist
  HRESULT GetClassID(com::CLSID* clsid) override;

  bool initialized() const { return initialized_; }
  // The data source's copy of the configuration path: the one the last execution formed.
  const std::string& configPath() const { return configPath_; }
  void setConfigPath(const std::string& path) { configPath_ = path; }
  void sessionOpened() { ++sessions_; }
  void sessionClosed() { --sessions_; }

 private:
  ~DataSource() override = default;

  LiveObject live_;
  oledb::PropertyStore properties_;
  bool initialized_ = false;
  int sessions_ = 0;
  std::string configPath_;
};

}  // namespace qor::provider
