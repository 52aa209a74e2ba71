// Test support for driving the provider as a client does: registration with the `regsvr`
// program, a data source created by ProgID with a session, commands, and bindings.
#pragma once

#include <string>
#include <vector>

#include "platform/automation/com.h"
#include "platform/oledb/oledb.h"
#include "tests/support/server_fixture.h"

namespace qor::testing {

inline constexpr const char* kProviderProgId = "OledbprovForTABUR.OledbprovForTABUR.1";

// Registers (or unregisters) the built librowgate.so into the current $QOR_REGISTRY.
RunResult registerProvider(bool unregister = false);

// A data source created by ProgID and initialised, with a session that makes commands.
class ProviderSession {
 public:
  // S_OK, or the code of the call that failed.
  HRESULT open();

  // A new command holding `text` (none when null); with `bookmarks` false its rowsets have
  // no bookmark column.
  com::ComPtr<oledb::ICommandText> command(const char16_t* text, bool bookmarks = true);

  // Executes `text` asking for IRowset: `rowset` receives the rowset (empty for a write),
  // `affected` the records the command reports.
  HRESULT run(const std::u16string& text, com::ComPtr<oledb::IRowset>* rowset = nullptr,
              oledb::DBROWCOUNT* affected = nullptr);

  com::ComPtr<oledb::IDBInitialize> dataSource;
  com::ComPtr<oledb::IDBCreateCommand> session;
};

// A binding of column `ordinal` as `type`: the value at `offset`, its length 40 bytes and its
// status 48 bytes after it.
oledb::DBBINDING binding(oledb::DBORDINAL ordinal, oledb::DBTYPE type, std::size_t offset,
                         oledb::DBLENGTH maxLength = 0);

// A row accessor of a rowset over `bindings` (expects success).
oledb::HACCESSOR accessorFor(oledb::IRowset* rowset,
                             const std::vector<oledb::DBBINDING>& bindings);

}  // namespace qor::testing
