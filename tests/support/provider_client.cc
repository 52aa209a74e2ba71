/*
 * Drives the provider as a client would: registerProvider runs regsvr on the built library,
 * ProviderSession::open creates and initialises the data source and opens a session, and command
 * and run build and execute commands on that session. binding and accessorFor describe a fixed
 * buffer layout for reading or writing one column. open must succeed before command or run, since
 * both use session.
 */
#include "tests/support/provider_client.h"

#include <gtest/gtest.h>

#include "platform/automation/runtime.h"
#include "platform/oledb/properties.h"

namespace qor::testing {

using com::ComPtr;
using namespace oledb;

RunResult registerProvider(bool unregister) {
  std::vector<std::string> args = {"-s"};
  // The arguments go as "-s", then "-u" when unregistering, then the library path.
  if (unregister) args.push_back("-u");
  args.push_back((binDir() / "librowgate.so").string());
  return runProgram("regsvr", args);
}

HRESULT ProviderSession::open() {
  HRESULT hr = com::createInstance(kProviderProgId, dataSource);
  // Each step returns the code of the first call that fails, leaving dataSource and session as far
  // as they got.
  if (failed(hr)) return hr;
  if (failed(hr = dataSource->Initialize())) return hr;
  auto create = dataSource.as<IDBCreateSession>();
  if (!create) return com::E_NOINTERFACE;
  ComPtr<IUnknown> made;
  if (failed(hr = create->CreateSession(nullptr, IDBCreateCommand::kIid, made.put()))) return hr;
  session = made.as<IDBCreateCommand>();
  return session ? S_OK : com::E_NOINTERFACE;
}

ComPtr<ICommandText> ProviderSession::command(const char16_t* text, bool bookmarks) {
  ComPtr<IUnknown> made;
  EXPECT_EQ(session->CreateCommand(nullptr, ICommandText::kIid, made.put()), S_OK);
  auto cmd = made.as<ICommandText>();
  if (text) {
    EXPECT_EQ(cmd->SetCommandText(DBGUID_DEFAULT, text), S_OK);
  }
  // Bookmarks are turned off by setting DBPROP_BOOKMARKS to false in the rowset property set of
  // the command.
  if (!bookmarks) {
    std::vector<DBPROPSET> sets(1);
    sets[0].guidPropertySet = DBPROPSET_ROWSET;
    DBPROP prop;
    prop.dwPropertyID = DBPROP_BOOKMARKS;
    prop.vValue = com::Variant(false);
    sets[0].rgProperties.push_back(prop);
    EXPECT_EQ(cmd.as<ICommandProperties>()->SetProperties(sets), S_OK);
  }
  return cmd;
}

HRESULT ProviderSession::run(const std::u16string& text, ComPtr<IRowset>* rowset,
                             DBROWCOUNT* affected) {
  auto cmd = command(text.c_str());
  ComPtr<IUnknown> result;
  // -2 stays in *affected when Execute reports no count.
  DBROWCOUNT count = -2;
  const HRESULT hr = cmd->Execute(nullptr, IRowset::kIid, nullptr, &count, result.put());
  if (affected) *affected = count;
  if (rowset) *rowset = result ? result.as<IRowset>() : ComPtr<IRowset>();
  return hr;
}

DBBINDING binding(DBORDINAL ordinal, DBTYPE type, std::size_t offset, DBLENGTH maxLength) {
  DBBINDING b;
  b.iOrdinal = ordinal;
  b.wType = type;
  b.obValue = offset;
  // With offset 0 the value takes bytes 0-39, the length sits at 40 and the status at 48, so a
  // 64-byte buffer holds one column; a cbMaxLen above 40 would let the value reach the length.
  b.obLength = offset + 40;
  b.obStatus = offset + 48;
  b.cbMaxLen = maxLength;
  b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
  return b;
}

HACCESSOR accessorFor(IRowset* rowset, const std::vector<DBBINDING>& bindings) {
  HACCESSOR handle = DB_NULL_HACCESSOR;
  EXPECT_EQ(ComPtr<IRowset>(rowset).as<IAccessor>()->CreateAccessor(
                DBACCESSOR_ROWDATA, bindings.size(), bindings.data(), 0, &handle, nullptr),
            S_OK);
  return handle;
}

}  // namespace qor::testing
