// The provider's command: holds an SQL text and the rowset properties, executes the text
// into a new rowset, and reports the columns of its last execution.
#pragma once

#include <string>
#include <vector>

#include "platform/oledb/accessor_table.h"
#include "platform/oledb/oledb.h"
#include "platform/oledb/properties.h"
#include "platform/oledb/rowset_kit.h"
#include "provider/session.h"

namespace qor::provider {

constexpr HRESULT DB_E_DIALECTNOTSUPPORTED = static_cast<HRESULT>(0x80040E16u);

class Command final
    : public com::Object<oledb::ICommandText, oledb::ICommandProperties, oledb::IAccessor,
                         oledb::IColumnsInfo, oledb::IConvertType, oledb::IObjectWithSite> {
 public:
  explicit Command(Session* session);

  // ICommand
  HRESULT Cancel() override;
  // Runs the text in a new rowset. DB_E_NOCOMMAND without text; otherwise the engine's
  // result. An INSERT or UPDATE hands back no rowset (`*rowset` stays null) and reports the
  // records it appended or changed in `rowsAffected`; every other statement reports -1 (not
  // known). An IID of GUID_NULL runs the command without handing back a rowset. A failure
  // leaves an error object on the thread: the code, ICommand, the provider's ProgID and the
  // engine's step label or the write's reason in words (when it has one).
  HRESULT Execute(com::IUnknown* outer, const com::IID& iid, oledb::DBPARAMS* params,
                  oledb::DBROWCOUNT* rowsAffected, com::IUnknown** rowset) override;
  HRESULT GetDBSession(const com::IID& iid, com::IUnknown** session) override;
  // ICommandText
  HRESULT GetCommandText(com::GUID* dialect, std::u16string& text) override;
  HRESULT SetCommandText(const com::GUID& dialect, const char16_t* text) override;
  // ICommandProperties: the rowset properties the next execution's rowset starts with.
  HRESULT GetProperties(const std::vector<oledb::DBPROPIDSET>& ids,
                        std::vector<oledb::DBPROPSET>& sets) override;
  HRESULT SetProperties(std::vector<oledb::DBPROPSET>& sets) override;
  // IAccessor (the command's own accessors).
  HRESULT AddRefAccessor(oledb::HACCESSOR accessor, oledb::DBREFCOUNT* refCount) override;
  HRESULT CreateAccessor(oledb::DBACCESSORFLAGS flags, oledb::DBCOUNTITEM count,
                         const oledb::DBBINDING* bindings, oledb::DBLENGTH rowSize,
                         oledb::HACCESSOR* accessor, oledb::DBBINDSTATUS* statuses) override;
  HRESULT GetBindings(oledb::HACCESSOR accessor, oledb::DBACCESSORFLAGS* flags,
                      std::vector<oledb::DBBINDING>& bindings) override;
  HRESULT ReleaseAccessor(oledb::HACCESSOR accessor, oledb::DBREFCOUNT* refCount) override;
  // IColumnsInfo: the last execution's columns; DB_E_NOTPREPARED before any.
  HRESULT GetColumnInfo(std::vector<oledb::DBCOLUMNINFO>& columns) override;
  HRESULT MapColumnIDs(const std::vector<oledb::DBID>& ids,
                       std::vector<oledb::DBORDINAL>& ordinals) override;
  // IConvertType
  HRESULT CanConvert(oledb::DBTYPE from, oledb::DBTYPE to, oledb::DBCONVERTFLAGS flags) override;
  // IObjectWithSite
  HRESULT SetSite(com::IUnknown* site) override;
  HRESULT GetSite(const com::IID& iid, void** site) override;

 protected:
  bool queryOther(const com::IID& iid, void** object) override;

 private:
  ~Command() override = default;
  HRESULT fail(HRESULT code, const std::string& stepLabel);

  LiveObject live_;
  com::ComPtr<Session> session_;
  oledb::PropertyStore properties_;
  oledb::AccessorTable accessors_{true, true};
  bool hasText_ = false;
  std::u16string text_;
  com::GUID dialect_ = oledb::DBGUID_DEFAULT;
  bool executed_ = false;
  std::vector<oledb::RowsetColumn> lastColumns_;
  com::ComPtr<com::IUnknown> site_;
};

}  // namespace qor::provider
