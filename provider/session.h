// The provider's session: opens rowsets by table name, makes commands, answers the schema
// rowsets and carries the session properties.
#pragma once

#include "platform/oledb/oledb.h"
#include "platform/oledb/properties.h"
#include "provider/data_source.h"

namespace qor::provider {

class Session final : public com::Object<oledb::IGetDataSource, oledb::IOpenRowset,
                                         oledb::ISessionProperties, oledb::IObjectWithSite,
                                         oledb::IDBCreateCommand, oledb::IDBSchemaRowset> {
 public:
  explicit Session(DataSource* dataSource);

  // IGetDataSource
  HRESULT GetDataSource(const com::IID& iid, com::IUnknown** dataSource) override;
  // IOpenRowset: a table named by a DBID of kind DBKIND_NAME is opened by running its name as
  // the command text. An IID of GUID_NULL runs it without handing back a rowset.
  HRESULT OpenRowset(com::IUnknown* outer, const oledb::DBID* tableId,
                     const oledb::DBID* indexId, const com::IID& iid,
                     std::vector<oledb::DBPROPSET>* properties,
                     com::IUnknown** rowset) override;
  // ISessionProperties / IDBProperties-like access (the session set).
  HRESULT GetProperties(const std::vector<oledb::DBPROPIDSET>& ids,
                        std::vector<oledb::DBPROPSET>& sets) override;
  HRESULT SetProperties(std::vector<oledb::DBPROPSET>& sets) override;
  // IObjectWithSite
  HRESULT SetSite(com::IUnknown* site) override;
  HRESULT GetSite(const com::IID& iid, void** site) override;
  // IDBCreateCommand
  HRESULT CreateCommand(com::IUnknown* outer, const com::IID& iid,
                        com::IUnknown** command) override;
  // IDBSchemaRowset: the fixed TABLES, COLUMNS and PROVIDER_TYPES rowsets.
  HRESULT GetRowset(com::IUnknown* outer, const com::GUID& schema,
                    const std::vector<com::Variant>& restrictions, const com::IID& iid,
                    std::vector<oledb::DBPROPSET>* properties,
                    com::IUnknown** rowset) override;
  HRESULT GetSchemas(std::vector<com::GUID>& schemas,
                     std::vector<std::uint32_t>& restrictionSupport) override;

  DataSource& dataSource() { return *dataSource_.get(); }

 private:
  ~Session() override;

  LiveObject live_;
  com::ComPtr<DataSource> dataSource_;
  oledb::PropertyStore properties_;
  com::ComPtr<com::IUnknown> site_;
};

}  // namespace qor::provider
