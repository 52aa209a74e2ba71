// The provider library end to end: registered with `regsvr` into a private registry, created
// by ProgID, and driven only through its OLE DB interfaces against a real table server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/runtime.h"
#include "platform/oledb/oledb.h"
#include "platform/oledb/properties.h"
#include "tests/support/provider_client.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using namespace oledb;

// The ProgID under which the provider registers itself, as the support code defines it.
constexpr const char* kProgId = testing::kProviderProgId;

// Records whose ID order and NAME order differ, with a 4-byte float column.
const char* kCsv =
    "ID,NAME,PRICE\n"
    "3,apple,1.5\n"
    "1,cherry,2.25\n"
    "2,banana,-4\n";

// Suite setup runs once and fixes an order. It isolates the runtime directory and creates the work
// directory and the server. It sets QOR_DATA_DIR before the CSV is imported into FRUIT.DBF with an
// ID index and a NAME index. It sets QOR_REGISTRY before the provider is registered. Each test
// then opens its own session from the by_id directory.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::isolateRuntimeDir();
    // Raw pointers owned by the suite and deleted in TearDownTestSuite, which deletes the server
    // before the work directory.
    work_ = new testing::TempDir("qor-provider");
    ::setenv("QOR_REGISTRY", (work_->path() / "registry.ini").c_str(), 1);
    server_ = new testing::ServerProcess();
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    const fs::path csv = work_->path() / "fruit.csv";
    // The temporary ofstream is flushed and closed at the end of this statement, before the import
    // reads the file. Binary mode keeps the "\n" line ends exactly as written.
    std::ofstream(csv, std::ios::binary) << kCsv;
    auto r = testing::runProgram("tabur-admin",
                                 {"import", "FRUIT.DBF", csv.string(), "--fields",
                                  "ID:I:4,NAME:C:8,PRICE:F:4", "--index", "FID.NDX:ID",
                                  "--index", "FNAME.NDX:NAME"});
    // An ASSERT inside this static function only returns from it, so a failed import skips the
    // rest of the setup, including registration.
    ASSERT_EQ(r.status, 0) << r.err;
    // Two working directories whose configuration files choose different indexes.
    for (const char* dir : {"by_id", "by_name"}) fs::create_directories(work_->path() / dir);
    // Each directory's oledb.ini names the index for FRUIT as Ndx1, with CRLF line ends. These two
    // files are what the current-directory test switches between.
    std::ofstream(work_->path() / "by_id" / "oledb.ini") << "[FRUIT]\r\nNdx1=FID.NDX\r\n";
    std::ofstream(work_->path() / "by_name" / "oledb.ini") << "[FRUIT]\r\nNdx1=FNAME.NDX\r\n";
    r = testing::registerProvider();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete work_;
    work_ = nullptr;
  }

  // Every test starts in by_id, so scans follow the ID index unless a test changes directory.
  // TearDown restores the previous directory even after a test has moved elsewhere.
  void SetUp() override {
    previousDir_ = fs::current_path();
    fs::current_path(work_->path() / "by_id");
    ASSERT_EQ(provider_.open(), S_OK);
    // initialize_ holds the data source that open() has already initialised, which is why a second
    // Initialize is refused.
    initialize_ = provider_.dataSource;
  }
  void TearDown() override { fs::current_path(previousDir_); }

  ComPtr<ICommandText> command(const char16_t* text, bool bookmarks = true) {
    return provider_.command(text, bookmarks);
  }

  // Asks Execute for an IRowset directly. A SELECT is expected to report -1 rows affected.
  ComPtr<IRowset> execute(const char16_t* text, bool bookmarks = true) {
    auto cmd = command(text, bookmarks);
    ComPtr<IUnknown> rowset;
    DBROWCOUNT affected = 0;
    EXPECT_EQ(cmd->Execute(nullptr, IRowset::kIid, nullptr, &affected, rowset.put()), S_OK);
    EXPECT_EQ(affected, -1);
    return rowset.as<IRowset>();
  }

  // Reads one property through the first of IDBProperties, IRowsetInfo or ICommandProperties that
  // the object supports. If it supports none of them, hr stays E_FAIL and the EXPECT fails.
  static Variant property(IUnknown* object, const GUID& set, DBPROPID id) {
    std::vector<DBPROPSET> sets;
    const std::vector<DBPROPIDSET> ids = {DBPROPIDSET{{id}, set}};
    HRESULT hr = E_FAIL;
    if (auto props = ComPtr<IUnknown>(object).as<IDBProperties>()) {
      hr = props->GetProperties(ids, sets);
    } else if (auto info = ComPtr<IUnknown>(object).as<IRowsetInfo>()) {
      hr = info->GetProperties(ids, sets);
    } else if (auto cmd = ComPtr<IUnknown>(object).as<ICommandProperties>()) {
      hr = cmd->GetProperties(ids, sets);
    }
    EXPECT_TRUE(succeeded(hr));
    // Gives an empty Variant unless exactly one set holding exactly one property came back, so a
    // mismatch fails the caller's comparison.
    if (sets.size() != 1 || sets[0].rgProperties.size() != 1) return {};
    return sets[0].rgProperties[0].vValue;
  }

  // static inline members, so every test in the suite shares one server and one work directory.
  static inline testing::TempDir* work_ = nullptr;
  static inline testing::ServerProcess* server_ = nullptr;
  fs::path previousDir_;
  testing::ProviderSession provider_;
  ComPtr<IDBInitialize> initialize_;
};

using testing::accessorFor;
using testing::binding;

// Every row's text of column `ordinal`, in fetch order.
std::vector<std::string> texts(IRowset* rowset, DBORDINAL ordinal) {
  // Binds the column as narrow text at offset 0 with a 32-byte value area. The zeroed 64-byte
  // buffer leaves room past that area, and the value is read as a C string up to its first zero.
  const HACCESSOR accessor = accessorFor(rowset, {binding(ordinal, DBTYPE_STR, 0, 32)});
  std::vector<std::string> out;
  for (;;) {
    std::vector<HROW> rows;
    const HRESULT hr = rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows);
    // The loop ends on the first fetch that returns no rows, which must come with
    // DB_S_ENDOFROWSET.
    if (rows.empty()) {
      EXPECT_EQ(hr, DB_S_ENDOFROWSET);
      break;
    }
    char buffer[64] = {};
    EXPECT_EQ(rowset->GetData(rows[0], accessor, buffer), S_OK);
    out.emplace_back(buffer);
    // Each row is released before the next fetch, so at most one row handle is held at a time.
    rowset->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr);
  }
  return out;
}

TEST_F(ProviderTest, PropertyDefaultsOfDataSourceAndRowset) {
  EXPECT_EQ(property(initialize_.get(), DBPROPSET_DATASOURCEINFO, DBPROP_DATASOURCEREADONLY),
            Variant(true));
  auto rowset = execute(u"SELECT * FROM FRUIT.DBF");
  ASSERT_TRUE(rowset);
  EXPECT_EQ(property(rowset.get(), DBPROPSET_ROWSET, DBPROP_UPDATABILITY), Variant(7));
  EXPECT_EQ(property(rowset.get(), DBPROPSET_ROWSET, DBPROP_BOOKMARKS), Variant(true));
  // Initialised once only; a session needs initialisation.
  EXPECT_EQ(initialize_->Initialize(), DB_E_ALREADYINITIALIZED);
  ComPtr<IDBCreateSession> fresh;
  ASSERT_EQ(com::createInstance(kProgId, fresh), S_OK);
  ComPtr<IUnknown> session;
  EXPECT_EQ(fresh->CreateSession(nullptr, IUnknown::kIid, session.put()), E_UNEXPECTED);
}

// With bookmarks on, ordinal 0 is an I4 Bookmark column and ordinal 1 is RecordID, so the table's
// own fields start at ordinal 2. PRICE, imported as a 4-byte float, is reported as an 8-byte R8.
TEST_F(ProviderTest, ColumnsAndTypedValuesWithBookmarks) {
  auto rowset = execute(u"SELECT * FROM FRUIT.DBF");
  ASSERT_TRUE(rowset);
  std::vector<DBCOLUMNINFO> columns;
  ASSERT_EQ(rowset.as<IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  ASSERT_GE(columns.size(), 5u);
  EXPECT_EQ(columns[0].name, u"Bookmark");
  EXPECT_EQ(columns[0].iOrdinal, 0u);
  EXPECT_EQ(columns[0].wType, DBTYPE_I4);
  EXPECT_EQ(columns[1].name, u"RecordID");
  EXPECT_EQ(columns[1].iOrdinal, 1u);
  EXPECT_EQ(columns[2].name, u"ID");
  EXPECT_EQ(columns[2].wType, DBTYPE_I4);
  EXPECT_EQ(columns[3].name, u"NAME");
  EXPECT_EQ(columns[3].wType, DBTYPE_STR);
  EXPECT_EQ(columns[4].name, u"PRICE");
  EXPECT_EQ(columns[4].wType, DBTYPE_R8);  // a float field of type code 3
  EXPECT_EQ(columns[4].ulColumnSize, 8u);
  EXPECT_EQ(columns[3].columnid.name, u"NAME");

  // Three bindings in one 200-byte buffer: the bookmark as I4 at 0, PRICE as R8 at 56, and NAME as
  // wide text at 112 with a 32-byte value area.
  const HACCESSOR accessor =
      accessorFor(rowset.get(), {binding(0, DBTYPE_I4, 0), binding(4, DBTYPE_R8, 56),
                                 binding(3, DBTYPE_WSTR, 112, 32)});
  std::vector<double> prices;
  std::int32_t expectedNumber = 1;
  for (;;) {
    std::vector<HROW> rows;
    rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows);
    if (rows.empty()) break;
    std::uint8_t buffer[200] = {};
    ASSERT_EQ(rowset->GetData(rows[0], accessor, buffer), S_OK);
    std::int32_t number = 0;
    std::memcpy(&number, buffer, 4);
    // Bookmarks count 1, 2, 3 in fetch order, whatever order the index gives the records.
    EXPECT_EQ(number, expectedNumber++);
    double price = 0;
    std::memcpy(&price, buffer + 56, 8);
    prices.push_back(price);
    DBLENGTH length = 0;
    // The length is read 40 bytes past NAME's value offset. It must be positive and even, as a
    // byte count of two-byte characters is; for example, "apple" would give 10.
    std::memcpy(&length, buffer + 112 + 40, sizeof length);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(length % 2, 0u);
    rowset->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr);
  }
  // Sorting makes the check independent of index order. -4, 1.5 and 2.25 are exact in binary, so
  // they survive the 4-byte float field and exact double equality holds.
  std::sort(prices.begin(), prices.end());
  EXPECT_EQ(prices, (std::vector<double>{-4.0, 1.5, 2.25}));
}

TEST_F(ProviderTest, WithoutBookmarksThereIsNoColumnZero) {
  auto rowset = execute(u"SELECT * FROM FRUIT.DBF", false);
  ASSERT_TRUE(rowset);
  std::vector<DBCOLUMNINFO> columns;
  ASSERT_EQ(rowset.as<IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  ASSERT_FALSE(columns.empty());
  EXPECT_EQ(columns[0].name, u"RecordID");
  EXPECT_EQ(columns[0].iOrdinal, 1u);
  // The preset handle value is not checked afterwards. Only the return code and the binding status
  // matter.
  HACCESSOR handle = 5;
  DBBINDSTATUS status = 0;
  const DBBINDING bookmark = binding(0, DBTYPE_I4, 0);
  // Without bookmarks there is no column 0, so binding ordinal 0 fails the whole accessor and
  // marks that binding DBBINDSTATUS_BADORDINAL.
  EXPECT_EQ(rowset.as<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 1, &bookmark, 0, &handle,
                                                   &status),
            DB_E_ERRORSOCCURRED);
  EXPECT_EQ(status, DBBINDSTATUS_BADORDINAL);
}

TEST_F(ProviderTest, ErrorsOfExecuteAndOfDataRequests) {
  // No text, or an empty one.
  for (const char16_t* text : {static_cast<const char16_t*>(nullptr), u""}) {
    auto cmd = command(text);
    ComPtr<IUnknown> rowset;
    // A null or an empty text both fail with DB_E_NOCOMMAND, produce no rowset, and leave error
    // info that names ICommand and the provider's ProgID as the source.
    EXPECT_EQ(cmd->Execute(nullptr, IRowset::kIid, nullptr, nullptr, rowset.put()),
              DB_E_NOCOMMAND);
    EXPECT_FALSE(rowset);
    com::ErrorInfo info;
    ASSERT_TRUE(com::takeErrorInfo(info));
    EXPECT_EQ(info.code, DB_E_NOCOMMAND);
    EXPECT_EQ(info.iid, ICommand::kIid);
    EXPECT_EQ(info.source, u"OledbprovForTABUR.OledbprovForTABUR.1");
    EXPECT_EQ(info.description, u"the command has no text");
  }
  // Columns of a command are known once it ran.
  auto fresh = command(u"SELECT * FROM FRUIT.DBF");
  std::vector<DBCOLUMNINFO> columns;
  // Column info is refused with DB_E_NOTPREPARED until the command has run. Executing with
  // GUID_NULL and no output pointer runs it without returning a rowset, which is enough.
  EXPECT_EQ(fresh.as<IColumnsInfo>()->GetColumnInfo(columns), DB_E_NOTPREPARED);
  ASSERT_EQ(fresh->Execute(nullptr, com::GUID_NULL, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(fresh.as<IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  EXPECT_FALSE(columns.empty());

  // A statement the parser refuses comes back with the parser's failure code.
  auto broken = command(u"SELECT FROM WHERE");
  ComPtr<IUnknown> none;
  const HRESULT hr = broken->Execute(nullptr, IRowset::kIid, nullptr, nullptr, none.put());
  // The parser's own failure code is passed through unchanged, and the error info repeats that
  // same code.
  EXPECT_TRUE(failed(hr));
  EXPECT_NE(hr, DB_E_NOCOMMAND);
  com::ErrorInfo info;
  ASSERT_TRUE(com::takeErrorInfo(info));
  EXPECT_EQ(info.code, hr);
  EXPECT_EQ(info.description, u"the command is incomplete: it ends with \"WHERE\"");

  // A column the table lacks, in the select list or in ORDER BY, is named with its table.
  for (const char16_t* text : {u"SELECT NOPE FROM FRUIT__DBF", u"SELECT NOPE, NAME FROM FRUIT__DBF",
                               u"SELECT NAME FROM FRUIT__DBF ORDER BY NOPE"}) {
    ComPtr<IUnknown> nothing;
    // Each statement writes the table as FRUIT__DBF, but the error message names it FRUIT.DBF. A
    // missing column fails the same way in the select list and in ORDER BY.
    EXPECT_EQ(command(text)->Execute(nullptr, IRowset::kIid, nullptr, nullptr, nothing.put()),
              DB_E_BADCOLUMNID);
    EXPECT_FALSE(nothing);
    ASSERT_TRUE(com::takeErrorInfo(info));
    EXPECT_EQ(info.description, u"no column NOPE in FRUIT.DBF");
  }

  auto rowset = execute(u"SELECT * FROM FRUIT.DBF");
  ASSERT_TRUE(rowset);
  const HACCESSOR accessor = accessorFor(rowset.get(), {binding(2, DBTYPE_I4, 0)});
  std::vector<HROW> rows;
  ASSERT_EQ(rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows), S_OK);
  std::uint8_t buffer[64] = {};
  // A null buffer, a handle that was never made (accessor + 100) and a row handle already released
  // are each rejected with their own code.
  EXPECT_EQ(rowset->GetData(rows[0], accessor, nullptr), E_INVALIDARG);
  EXPECT_EQ(rowset->GetData(rows[0], accessor + 100, buffer), DB_E_BADACCESSORHANDLE);
  EXPECT_EQ(rowset->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(rowset->GetData(rows[0], accessor, buffer), DB_E_BADROWHANDLE);
}

TEST_F(ProviderTest, SchemaRowsetsHaveTheirFixedRows) {
  auto schemas = provider_.session.as<IDBSchemaRowset>();
  ASSERT_TRUE(schemas);
  std::vector<GUID> list;
  std::vector<std::uint32_t> restrictions;
  ASSERT_EQ(schemas->GetSchemas(list, restrictions), S_OK);
  // Exactly three schemas are reported, in this order.
  EXPECT_EQ(list, (std::vector<GUID>{DBSCHEMA_TABLES, DBSCHEMA_COLUMNS, DBSCHEMA_PROVIDER_TYPES}));

  auto open = [&](const GUID& schema, const std::vector<Variant>& restrict) {
    ComPtr<IUnknown> rowset;
    EXPECT_EQ(schemas->GetRowset(nullptr, schema, restrict, IRowset::kIid, nullptr, rowset.put()),
              S_OK);
    return rowset.as<IRowset>();
  };
  // Fetches at most 10 rows in a single call, which is enough for the fixed rows checked here, and
  // releases them all together.
  auto wideTexts = [](IRowset* rowset, DBORDINAL ordinal) {
    std::vector<std::u16string> out;
    HACCESSOR accessor = DB_NULL_HACCESSOR;
    const DBBINDING b = binding(ordinal, DBTYPE_WSTR, 0, 260);
    EXPECT_EQ(ComPtr<IRowset>(rowset).as<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 1, &b,
                                                                      0, &accessor, nullptr),
              S_OK);
    std::vector<HROW> rows;
    rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 10, rows);
    for (HROW row : rows) {
      char16_t buffer[200] = {};
      EXPECT_EQ(rowset->GetData(row, accessor, buffer), S_OK);
      out.emplace_back(buffer);
    }
    rowset->ReleaseRows(rows.size(), rows.data(), nullptr, nullptr, nullptr);
    return out;
  };

  auto tables = open(DBSCHEMA_TABLES, {});
  ASSERT_TRUE(tables);
  // The tables schema holds one row whose column 3 is "TABUR Table". It is neither locatable nor
  // changeable.
  EXPECT_EQ(wideTexts(tables.get(), 3), std::vector<std::u16string>{u"TABUR Table"});
  EXPECT_FALSE(tables.as<IRowsetLocate>());
  EXPECT_FALSE(tables.as<IRowsetChange>());

  // A restriction to a real table name changes nothing.
  for (const std::vector<Variant>& restrict :
       {std::vector<Variant>{}, std::vector<Variant>{Variant(), Variant(), Variant(u"DEAL")}}) {
    auto columns = open(DBSCHEMA_COLUMNS, restrict);
    ASSERT_TRUE(columns);
    // The columns schema returns four fixed names, whatever the table. The trailing space in
    // "ItemName " is part of the expected value.
    EXPECT_EQ(wideTexts(columns.get(), 4),
              (std::vector<std::u16string>{u"CustomerID", u"CustomerName", u"ItemName ", u"Sale"}));
    std::vector<DBCOLUMNINFO> info;
    ASSERT_EQ(columns.as<IColumnsInfo>()->GetColumnInfo(info), S_OK);
    // The columns schema rowset has 28 columns. COLUMN_NAME, at index 3, is a 128-wide wide
    // string.
    ASSERT_EQ(info.size(), 28u);
    EXPECT_EQ(info[3].name, u"COLUMN_NAME");
    EXPECT_EQ(info[3].wType, DBTYPE_WSTR);
    EXPECT_EQ(info[3].ulColumnSize, 128u);
    EXPECT_EQ(info[4].wType, DBTYPE_GUID);
    EXPECT_EQ(info[7].wType, DBTYPE_BOOL);
  }

  auto types = open(DBSCHEMA_PROVIDER_TYPES, {});
  ASSERT_TRUE(types);
  std::vector<HROW> rows;
  // The provider-types schema opens but holds no rows.
  EXPECT_EQ(types->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows), DB_S_ENDOFROWSET);
  EXPECT_TRUE(rows.empty());

  ComPtr<IUnknown> other;
  // A property-set GUID is not one of the listed schemas, so GetRowset rejects it with
  // E_INVALIDARG.
  EXPECT_EQ(schemas->GetRowset(nullptr, DBPROPSET_ROWSET, {}, IRowset::kIid, nullptr, other.put()),
            E_INVALIDARG);
}

TEST_F(ProviderTest, OpenRowsetByTableName) {
  auto open = provider_.session.as<IOpenRowset>();
  ASSERT_TRUE(open);
  DBID table;
  // A table is opened by its file name, FRUIT.DBF, and its three records come back.
  table.name = u"FRUIT.DBF";
  ComPtr<IUnknown> rowset;
  ASSERT_EQ(open->OpenRowset(nullptr, &table, nullptr, IRowset::kIid, nullptr, rowset.put()),
            S_OK);
  EXPECT_EQ(texts(rowset.as<IRowset>().get(), 3).size(), 3u);
  // A null table ID is rejected with E_INVALIDARG.
  EXPECT_EQ(open->OpenRowset(nullptr, nullptr, nullptr, IRowset::kIid, nullptr, rowset.put()),
            E_INVALIDARG);
}

TEST_F(ProviderTest, EachExecutionRunsInTheCurrentDirectoryOfThatMoment) {
  // One command run from two directories whose configuration files name different indexes:
  // each run reads the file of the directory it runs in, and the scan reads the table in
  // the order of that file's index.
  auto cmd = command(u"SELECT * FROM FRUIT__DBF WHERE ID >= 1 AND ID <= 3");
  // The command is created once and only the directory changes between runs. The fixture's
  // TearDown restores the starting directory.
  auto run = [&](const char* dir) {
    fs::current_path(work_->path() / dir);
    ComPtr<IUnknown> rowset;
    EXPECT_EQ(cmd->Execute(nullptr, IRowset::kIid, nullptr, nullptr, rowset.put()), S_OK);
    return texts(rowset.as<IRowset>().get(), 3);
  };
  // By ID the order is 1, 2, 3, that is cherry, banana, apple. By NAME it is alphabetical. The
  // third run returns to by_id to show that the by_name run left nothing behind.
  const std::vector<std::string> byId = {"cherry", "banana", "apple"};
  const std::vector<std::string> byName = {"apple", "banana", "cherry"};
  EXPECT_EQ(run("by_id"), byId);
  EXPECT_EQ(run("by_name"), byName);
  EXPECT_EQ(run("by_id"), byId);
}

// A plain test with its own registry file. It saves QOR_REGISTRY first and puts it back at the
// end, so the suite's setting is left as it was.
TEST(ProviderUnregistered, CreateFailsOnceTheLibraryIsUnregistered) {
  testing::TempDir dir("qor-provider-unreg");
  const char* previous = std::getenv("QOR_REGISTRY");
  // A copy is kept because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = previous ? previous : "";
  ::setenv("QOR_REGISTRY", (dir.path() / "registry.ini").c_str(), 1);
  const std::string library = (testing::binDir() / "librowgate.so").string();
  ASSERT_EQ(testing::runProgram("regsvr", {"-s", library}).status, 0);
  ComPtr<IDBInitialize> source;
  EXPECT_EQ(com::createInstance(kProgId, source), S_OK);
  // The created object is released before the library is unregistered.
  source.reset();
  ASSERT_EQ(testing::runProgram("regsvr", {"-s", "-u", library}).status, 0);
  EXPECT_EQ(com::createInstance(kProgId, source), com::CO_E_CLASSSTRING);
  if (previous) ::setenv("QOR_REGISTRY", saved.c_str(), 1);
  else ::unsetenv("QOR_REGISTRY");
}

}  // namespace
}  // namespace qor
