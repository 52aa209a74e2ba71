// Writes to plain tables end to end: INSERT and UPDATE statements and rowset edits
// (SetData, InsertRow, Update) through the provider's OLE DB interfaces, against a real
// table server. Every index is checked afterwards by reading the table through it with
// `tabur-admin dump` and by `tabur-admin check`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/automation/runtime.h"
#include "platform/automation/com.h"
#include "platform/oledb/oledb.h"
#include "platform/text/text.h"
#include "tests/support/provider_client.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using namespace oledb;

// Every test table has these fields; its two indexes are <T>ID.NDX on ID and <T>NM.NDX on
// NAME, both named in the table's section of oledb.ini. UPDTIME is a system field.
constexpr const char* kFields = "ID:I:4,NAME:C:8,AMT:N:8.2,PRICE:F:4,FLAGS:B:2,UPDTIME:B:4";
constexpr const char* kRows =
    "ID,NAME,AMT,PRICE,FLAGS,UPDTIME\n"
    "1,cherry,1.25,2.5,0x0000,0x00000000\n"
    "2,apple,10,1,0x0000,0x00000000\n"
    "3,banana,-3.5,0,0x0000,0x00000000\n";
constexpr const char* kTables[] = {"WINS", "WBAD", "WUPD", "WROW", "WNEW", "WRND", "DEALROW"};

class PlainWritesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::isolateRuntimeDir();
    work_ = new testing::TempDir("qor-plain-writes");
    ::setenv("QOR_REGISTRY", (work_->path() / "registry.ini").c_str(), 1);
    server_ = new testing::ServerProcess();
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    const fs::path csv = work_->path() / "rows.csv";
    std::ofstream(csv, std::ios::binary) << kRows;
    std::ofstream ini(work_->path() / "oledb.ini", std::ios::binary);
    for (const char* table : kTables) {
      const std::string t = table;
      auto r = testing::runProgram("tabur-admin", {"import", t + ".DBF", csv.string(), "--fields",
                                                   kFields, "--index", t + "ID.NDX:ID", "--index",
                                                   t + "NM.NDX:NAME"});
      ASSERT_EQ(r.status, 0) << r.err;
      ini << "[" << t << "]\r\nNdx1=" << t << "ID.NDX\r\nNdx2=" << t << "NM.NDX\r\n";
    }
    // The deal family's packed file, plain here: its fixed index DNUM.NDX on DIDNUM, and the
    // family section names one more index on DVISIT.
    const fs::path deal = work_->path() / "deal.csv";
    std::ofstream(deal, std::ios::binary) << "DIDNUM,DVISIT,NOTE\n5,100,first\n6,200,second\n";
    auto r = testing::runProgram("tabur-admin",
                                 {"import", "DEAL.DBF", deal.string(), "--fields",
                                  "DIDNUM:I:4,DVISIT:I:4,NOTE:C:10", "--index", "DNUM.NDX:DIDNUM",
                                  "--index", "DVIS.NDX:DVISIT"});
    ASSERT_EQ(r.status, 0) << r.err;
    ini << "[Deal]\r\nNdx1=DVIS.NDX\r\n";
    ini.close();
    r = testing::registerProvider();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    previousDir_ = fs::current_path();
    fs::current_path(work_->path());
    ASSERT_EQ(provider_.open(), S_OK);
    initialize_ = provider_.dataSource;
    session_ = provider_.session;
  }
  void TearDown() override { fs::current_path(previousDir_); }

  // Runs a statement; `rowset` receives its rowset (null for a write), `affected` the count.
  HRESULT run(const std::u16string& text, ComPtr<IRowset>* rowset = nullptr,
              DBROWCOUNT* affected = nullptr) {
    return provider_.run(text, rowset, affected);
  }

  // A write that must succeed; returns the records it reports.
  DBROWCOUNT write(const std::u16string& text) {
    ComPtr<IRowset> rowset;
    DBROWCOUNT affected = -2;
    EXPECT_EQ(run(text, &rowset, &affected), S_OK) << ::testing::PrintToString(text);
    EXPECT_FALSE(rowset) << "a write returns no rowset";
    return affected;
  }

  // The table read through one index, one CSV line per record (header first).
  static std::vector<std::string> dump(const std::string& table, const std::string& index) {
    std::vector<std::string> args = {"dump", table};
    if (!index.empty()) args.insert(args.end(), {"--index", index});
    const auto r = testing::runProgram("tabur-admin", args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Column `column` (0-based) of every record line of a dump.
  static std::vector<std::string> dumpColumn(const std::vector<std::string>& lines,
                                             std::size_t column) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string cell;
      for (std::size_t c = 0; c <= column && std::getline(in, cell, ','); ++c) {
      }
      out.push_back(cell);
    }
    return out;
  }

  // Both indexes of a test table hold exactly its records in key order.
  static void expectIndexesConsistent(const std::string& t) {
    const auto r = testing::runProgram(
        "tabur-admin", {"check", t + ".DBF", "--index", t + "ID.NDX", "--index", t + "NM.NDX"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto byNumber = dump(t + ".DBF", "");
    auto ids = dumpColumn(byNumber, 0);
    auto names = dumpColumn(byNumber, 1);
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); });
    std::stable_sort(names.begin(), names.end());
    auto throughId = dumpColumn(dump(t + ".DBF", t + "ID.NDX"), 0);
    EXPECT_EQ(throughId, ids) << t;
    EXPECT_EQ(dumpColumn(dump(t + ".DBF", t + "NM.NDX"), 1), names) << t;
  }

  static std::string fileBytes(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(server_->dataDir())) {
      std::string file = entry.path().filename().string();
      std::string upper = file;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == name) {
        std::ifstream in(entry.path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return {};
  }

  static inline testing::TempDir* work_ = nullptr;
  static inline testing::ServerProcess* server_ = nullptr;
  fs::path previousDir_;
  testing::ProviderSession provider_;
  ComPtr<IDBInitialize> initialize_;
  ComPtr<IDBCreateCommand> session_;
};

using testing::binding;

// A buffer for bindings made with binding(): one 64-byte slot per bound column.
struct Slots {
  explicit Slots(std::size_t n) : bytes(64 * n, 0) {}
  void text(std::size_t slot, const std::string& value) {
    std::memcpy(&bytes[64 * slot], value.data(), value.size());
    bytes[64 * slot + value.size()] = 0;
    setLength(slot, value.size());
  }
  void real(std::size_t slot, double value) {
    std::memcpy(&bytes[64 * slot], &value, sizeof value);
    setLength(slot, sizeof value);
  }
  void integer(std::size_t slot, std::int32_t value) {
    std::memcpy(&bytes[64 * slot], &value, sizeof value);
    setLength(slot, sizeof value);
  }
  void setLength(std::size_t slot, std::size_t length) {
    const DBLENGTH n = length;
    std::memcpy(&bytes[64 * slot + 40], &n, sizeof n);
    const DBSTATUS ok = DBSTATUS_S_OK;
    std::memcpy(&bytes[64 * slot + 48], &ok, sizeof ok);
  }
  std::string textAt(std::size_t slot) const { return std::string(&bytes[64 * slot]); }
  std::vector<char> bytes;
};

using testing::accessorFor;

// The ordinal of a named column of a rowset.
DBORDINAL ordinalOf(IRowset* rowset, const std::u16string& name) {
  std::vector<DBCOLUMNINFO> columns;
  EXPECT_EQ(ComPtr<IRowset>(rowset).as<IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  for (const auto& c : columns) {
    if (c.name == name) return c.iOrdinal;
  }
  ADD_FAILURE() << "no column " << ::testing::PrintToString(name);
  return 0;
}

HROW firstRow(IRowset* rowset) {
  std::vector<HROW> rows;
  EXPECT_EQ(rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows), S_OK);
  return rows.empty() ? DB_NULL_HROW : rows[0];
}

// One column of every row of a statement's rowset, as text.
std::vector<std::string> columnTexts(IRowset* rowset, const std::u16string& column) {
  const HACCESSOR accessor =
      accessorFor(rowset, {binding(ordinalOf(rowset, column), DBTYPE_STR, 0, 32)});
  EXPECT_EQ(rowset->RestartPosition(DB_NULL_HCHAPTER), S_OK);
  std::vector<std::string> out;
  for (;;) {
    std::vector<HROW> rows;
    rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows);
    if (rows.empty()) break;
    Slots slots(1);
    EXPECT_EQ(rowset->GetData(rows[0], accessor, slots.bytes.data()), S_OK);
    out.push_back(slots.textAt(0));
    rowset->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr);
  }
  return out;
}

TEST_F(PlainWritesTest, InsertWithAndWithoutColumnList) {
  // Columns in any order and case; fields not named take the server's defaults.
  EXPECT_EQ(write(u"insert into WINS.DBF (name, ID, Amt, FLAGS) values (\"kiwi\", 7, \"3.456\", \"0x0102\")"), 1);
  // Without a column list the values name the written fields in order; the one for the
  // system field UPDTIME is not written.
  EXPECT_EQ(write(u"insert into wins.dbf values (8, \"fig\", 12, 2.5, \"0xA0B0\", \"0x01020304\")"), 1);

  ComPtr<IRowset> rowset;
  ASSERT_EQ(run(u"select * from WINS__DBF where ID >= 7", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  EXPECT_EQ(columnTexts(rowset.get(), u"NAME"), (std::vector<std::string>{"kiwi", "fig"}));
  EXPECT_EQ(columnTexts(rowset.get(), u"AMT"), (std::vector<std::string>{"3.46", "12.00"}));
  EXPECT_EQ(columnTexts(rowset.get(), u"FLAGS"),
            (std::vector<std::string>{"0x0102", "0xa0b0"}));
  EXPECT_EQ(columnTexts(rowset.get(), u"UPDTIME"),
            (std::vector<std::string>{"0x00000000", "0x00000000"}));
  EXPECT_EQ(columnTexts(rowset.get(), u"PRICE"),
            (std::vector<std::string>{"0", "2.5"}));

  // The stored forms: N as right-aligned text with its decimals, B as the bytes 01 02.
  const std::string file = fileBytes("WINS.DBF");
  EXPECT_NE(file.find("kiwi        3.46"), std::string::npos);
  EXPECT_NE(file.find("   12.00"), std::string::npos);
  const std::string flags("\x01\x02", 2);
  EXPECT_NE(file.find(std::string("kiwi    ") + "    3.46" + std::string(4, '\0') + flags),
            std::string::npos);
  expectIndexesConsistent("WINS");
}

TEST_F(PlainWritesTest, RefusedInsertsLeaveTheTableAsItWas) {
  struct Case {
    const char16_t* text;
    HRESULT expected;
  } cases[] = {
      {u"insert into NOSUCH.DBF (ID) values (1)", DB_E_NOTABLE},
      {u"insert into WBAD.DBF (ID, COLOR) values (1, \"red\")", E_FAIL},
      {u"insert into WBAD.DBF (ID, NAME) values (1, plum)", E_FAIL},            // C unquoted
      {u"insert into WBAD.DBF (ID, NAME) values (1, \"blackberry\")", E_FAIL},  // too long
      {u"insert into WBAD.DBF (ID, NAME) values (\"one\", \"plum\")", E_FAIL},  // I no number
      {u"insert into WBAD.DBF (AMT) values (\"1.2.3\")", E_FAIL},               // N no number
      {u"insert into WBAD.DBF (PRICE) values (abc)", E_FAIL},                   // F no number
      {u"insert into WBAD.DBF (FLAGS) values (\"0xZZ\")", E_FAIL},              // bad hex
      {u"insert into WBAD.DBF values (1, \"a\", 1, 1, \"0x00\", \"0x00\", 9)", E_FAIL},  // 7 values
      {u"insert into WBAD.DBF (ID, NAME) values (1, \"a\", \"b\")", E_FAIL},    // 3 values, 2 names
  };
  const auto before = dump("WBAD.DBF", "");
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text), c.expected) << ::testing::PrintToString(std::u16string(c.text));
  }
  EXPECT_EQ(dump("WBAD.DBF", ""), before);
}

// A binary value must be 0x and pairs of hexadecimal digits: anything else would be written
// as other bytes. The refusal names the value and the field, and nothing is written.
TEST_F(PlainWritesTest, RefusedBinaryValuesNameTheirField) {
  struct Case {
    std::u16string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {u"insert into WBAD.DBF (ID, FLAGS) values (5, \"0xZZ\")", "0xZZ"},
      {u"insert into WBAD.DBF (ID, FLAGS) values (5, \"0x123\")", "0x123"},
      {u"insert into WBAD.DBF (ID, FLAGS) values (5, \"0x1\")", "0x1"},
      {u"update WBAD.DBF set FLAGS = \"0x12G4\" where ID = 1", "0x12G4"},
      {u"update WBAD.DBF set FLAGS = \"0x012\" where ID = 1", "0x012"},
      {u"update WBAD.DBF set FLAGS = \"12\" where ID = 1", "12"},
  };
  const auto before = dump("WBAD.DBF", "");
  for (const Case& c : cases) {
    com::clearErrorInfo();
    EXPECT_EQ(run(c.text), E_FAIL) << ::testing::PrintToString(c.text);
    com::ErrorInfo info;
    ASSERT_TRUE(com::takeErrorInfo(info));
    const std::string description = text::utf16ToUtf8(info.description);
    EXPECT_NE(description.find("\"" + c.value + "\""), std::string::npos) << description;
    EXPECT_NE(description.find("FLAGS"), std::string::npos) << description;
  }
  EXPECT_EQ(dump("WBAD.DBF", ""), before);
}

TEST_F(PlainWritesTest, UpdateWritesEveryMatchingRecord) {
  // Partial: AMT and FLAGS feed no index.
  EXPECT_EQ(write(u"update WUPD.DBF set AMT = 9.5, FLAGS = \"0x0102\" where ID >= 2"), 2);
  // No record matches: nothing written.
  EXPECT_EQ(write(u"update WUPD.DBF set AMT = 1 where ID = 99"), 0);
  // A system field may be set while no key field changes.
  EXPECT_EQ(write(u"update WUPD.DBF set UPDTIME = \"0x01020304\" where ID = 1"), 1);
  // A key field: the records are rewritten whole and both indexes follow.
  EXPECT_EQ(write(u"update WUPD.DBF set NAME = \"zucchini\", ID = 40 where NAME = \"apple\""), 1);
  EXPECT_EQ(write(u"update WUPD.DBF set NAME = \"aaa\" where ID = 3"), 1);

  const auto lines = dump("WUPD.DBF", "");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ID,NAME,AMT,PRICE,FLAGS,UPDTIME",
                       "1,cherry,1.25,2.500000,0x0000,0x01020304",
                       "40,zucchini,9.50,1.000000,0x0102,0x00000000",
                       "3,aaa,9.50,0.000000,0x0102,0x00000000",
                   }));
  expectIndexesConsistent("WUPD");

  // A key change together with a system field is refused, and so is a value that does not
  // suit its field; either leaves every record as it was.
  EXPECT_EQ(run(u"update WUPD.DBF set ID = 5, UPDTIME = \"0x00000001\" where ID = 1"),
            DB_E_SCHEMAVIOLATION);
  EXPECT_EQ(run(u"update WUPD.DBF set AMT = \"lots\""), E_FAIL);
  EXPECT_EQ(run(u"update WUPD.DBF set NAME = \"watermelon\" where ID = 1"), E_FAIL);
  EXPECT_EQ(run(u"update WUPD.DBF set COLOR = \"red\""), E_FAIL);
  EXPECT_EQ(dump("WUPD.DBF", ""), lines);
}

TEST_F(PlainWritesTest, SetDataThenUpdateWritesTheRow) {
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run(u"select * from WROW__DBF where ID = 2", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  auto change = rowset.as<IRowsetChange>();
  auto update = rowset.as<IRowsetUpdate>();
  ASSERT_TRUE(change && update);
  const DBORDINAL amt = ordinalOf(rowset.get(), u"AMT");
  const DBORDINAL price = ordinalOf(rowset.get(), u"PRICE");
  const DBORDINAL name = ordinalOf(rowset.get(), u"NAME");

  HROW row = firstRow(rowset.get());
  ASSERT_NE(row, DB_NULL_HROW);
  // Not a key field: AMT as text, PRICE as a double (written as "1.500000").
  const HACCESSOR partial = accessorFor(
      rowset.get(), {binding(amt, DBTYPE_STR, 0, 32), binding(price, DBTYPE_R8, 64)});
  Slots values(2);
  values.text(0, "7.125");
  values.real(1, 1.5);
  ASSERT_EQ(change->SetData(row, partial, values.bytes.data()), S_OK);
  DBPENDINGSTATUS status = 0;
  ASSERT_EQ(update->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_CHANGED);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  ASSERT_EQ(update->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses), S_OK);
  ASSERT_EQ(update->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_UNCHANGED);
  std::vector<HROW> pending;
  std::vector<DBPENDINGSTATUS> pendingStatuses;
  EXPECT_EQ(update->GetPendingRows(DB_NULL_HCHAPTER, 0, pending, pendingStatuses), S_FALSE);

  // A key field: the record is rewritten and both indexes follow.
  const HACCESSOR key = accessorFor(rowset.get(), {binding(name, DBTYPE_STR, 0, 32)});
  Slots newName(1);
  newName.text(0, "apricot");
  ASSERT_EQ(change->SetData(row, key, newName.bytes.data()), S_OK);
  ASSERT_EQ(update->Update(DB_NULL_HCHAPTER, 1, &row, updated, statuses), S_OK);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);

  EXPECT_EQ(dump("WROW.DBF", ""), (std::vector<std::string>{
                                      "ID,NAME,AMT,PRICE,FLAGS,UPDTIME",
                                      "1,cherry,1.25,2.500000,0x0000,0x00000000",
                                      "2,apricot,7.13,1.500000,0x0000,0x00000000",
                                      "3,banana,-3.50,0.000000,0x0000,0x00000000",
                                  }));
  expectIndexesConsistent("WROW");
  // The rowset's own row shows what was written, as a fresh read shows it.
  EXPECT_EQ(columnTexts(rowset.get(), u"NAME"), std::vector<std::string>{"apricot"});
  EXPECT_EQ(columnTexts(rowset.get(), u"AMT"), std::vector<std::string>{"7.13"});

  // A value the field cannot take: Update fails, the row stays pending, the record stays.
  ASSERT_EQ(rowset->RestartPosition(DB_NULL_HCHAPTER), S_OK);
  row = firstRow(rowset.get());
  Slots tooLong(1);
  tooLong.text(0, "pomegranate");
  ASSERT_EQ(change->SetData(row, key, tooLong.bytes.data()), S_OK);
  EXPECT_EQ(update->Update(DB_NULL_HCHAPTER, 1, &row, updated, statuses), E_FAIL);
  ASSERT_EQ(update->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_CHANGED);
  EXPECT_EQ(dumpColumn(dump("WROW.DBF", ""), 1),
            (std::vector<std::string>{"cherry", "apricot", "banana"}));
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
}

TEST_F(PlainWritesTest, InsertRowThenUpdateAppends) {
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run(u"select * from WNEW__DBF", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  auto change = rowset.as<IRowsetChange>();
  auto update = rowset.as<IRowsetUpdate>();
  const HACCESSOR accessor = accessorFor(
      rowset.get(), {binding(ordinalOf(rowset.get(), u"ID"), DBTYPE_I4, 0),
                     binding(ordinalOf(rowset.get(), u"NAME"), DBTYPE_STR, 64, 32),
                     binding(ordinalOf(rowset.get(), u"FLAGS"), DBTYPE_STR, 128, 32)});
  Slots values(3);
  values.integer(0, 9);
  values.text(1, "damson");
  values.text(2, "0x0102");
  HROW row = DB_NULL_HROW;
  ASSERT_EQ(change->InsertRow(DB_NULL_HCHAPTER, accessor, values.bytes.data(), &row), S_OK);
  DBPENDINGSTATUS status = 0;
  ASSERT_EQ(update->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_NEW);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  ASSERT_EQ(update->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses), S_OK);
  ASSERT_EQ(update->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_UNCHANGED);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);

  const auto lines = dump("WNEW.DBF", "");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "9,damson,,0.000000,0x0102,0x00000000");
  expectIndexesConsistent("WNEW");
}

// A rowset write the table cannot take leaves its reason in the error object, as a failing
// command does, and writes nothing.
TEST_F(PlainWritesTest, ARefusedRowsetWriteSaysWhy) {
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run(u"select * from WNEW__DBF", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  const auto before = dump("WNEW.DBF", "");
  const HACCESSOR accessor = accessorFor(
      rowset.get(), {binding(ordinalOf(rowset.get(), u"ID"), DBTYPE_I4, 0),
                     binding(ordinalOf(rowset.get(), u"FLAGS"), DBTYPE_STR, 64, 32)});
  Slots values(2);
  values.integer(0, 11);
  values.text(1, "0x01Z2");
  HROW row = DB_NULL_HROW;
  ASSERT_EQ(rowset.as<IRowsetChange>()->InsertRow(DB_NULL_HCHAPTER, accessor,
                                                 values.bytes.data(), &row),
            S_OK);
  com::clearErrorInfo();
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  EXPECT_TRUE(failed(rowset.as<IRowsetUpdate>()->Update(DB_NULL_HCHAPTER, 0, nullptr, updated,
                                                         statuses)));
  com::ErrorInfo info;
  ASSERT_TRUE(com::takeErrorInfo(info));
  EXPECT_EQ(text::utf16ToUtf8(info.description),
            "\"0x01Z2\" for the binary field FLAGS is not 0x and pairs of hexadecimal digits");
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  EXPECT_EQ(dump("WNEW.DBF", ""), before);
}

TEST_F(PlainWritesTest, ChangesTheTableCannotTakeAreRefused) {
  // Columns kept by the server or the provider cannot be set on a plain table.
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run(u"select * from WROW__DBF where ID = 1", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  auto change = rowset.as<IRowsetChange>();
  HROW row = firstRow(rowset.get());
  for (const char16_t* column : {u"RecordID", u"UPDTIME"}) {
    const HACCESSOR accessor =
        accessorFor(rowset.get(), {binding(ordinalOf(rowset.get(), column), DBTYPE_STR, 0, 32)});
    Slots value(1);
    value.text(0, "1");
    EXPECT_EQ(change->SetData(row, accessor, value.bytes.data()), DB_E_UNSUPPORTEDCONVERSION)
        << ::testing::PrintToString(std::u16string(column));
  }
  DBPENDINGSTATUS status = 0;
  ASSERT_EQ(rowset.as<IRowsetUpdate>()->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_UNCHANGED);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);

  // No changes at all on a row-table name or on an inner join. (In upper case, as written,
  // DEALROW__DBF is the packet-row table of DEAL.DBF, whose refusals the clinical tables'
  // tests cover; in lower case it names this plain table.)
  for (const char16_t* text :
       {u"select * from dealrow__dbf",
        u"select wrow__dbf.name, wnew__dbf.name from wrow__dbf inner join wnew__dbf on "
        u"wrow__dbf.id = wnew__dbf.id"}) {
    ComPtr<IRowset> refused;
    ASSERT_EQ(run(text, &refused), S_OK) << ::testing::PrintToString(std::u16string(text));
    ASSERT_TRUE(refused);
    auto refusedChange = refused.as<IRowsetChange>();
    const HACCESSOR accessor = accessorFor(
        refused.get(), {binding(ordinalOf(refused.get(), u"NAME"), DBTYPE_STR, 0, 32)});
    Slots value(1);
    value.text(0, "x");
    HROW fetched = firstRow(refused.get());
    EXPECT_EQ(refusedChange->SetData(fetched, accessor, value.bytes.data()), DB_E_NOTSUPPORTED);
    HROW inserted = DB_NULL_HROW;
    EXPECT_EQ(refusedChange->InsertRow(DB_NULL_HCHAPTER, accessor, value.bytes.data(), &inserted),
              DB_E_NOTSUPPORTED);
    refused->ReleaseRows(1, &fetched, nullptr, nullptr, nullptr);
  }
}

TEST_F(PlainWritesTest, RawTableNameWritesTheFamilyFileDirectly) {
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run(u"select * from dealreal__dbf where DIDNUM = 6", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  auto change = rowset.as<IRowsetChange>();
  auto update = rowset.as<IRowsetUpdate>();
  HROW row = firstRow(rowset.get());
  ASSERT_NE(row, DB_NULL_HROW);
  // NOTE feeds no index; DVISIT is the key of the family section's index; DIDNUM the key of
  // the fixed index.
  const HACCESSOR accessor = accessorFor(
      rowset.get(), {binding(ordinalOf(rowset.get(), u"NOTE"), DBTYPE_STR, 0, 32),
                     binding(ordinalOf(rowset.get(), u"DVISIT"), DBTYPE_I4, 64)});
  Slots values(2);
  values.text(0, "changed");
  values.integer(1, 50);
  ASSERT_EQ(change->SetData(row, accessor, values.bytes.data()), S_OK);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  ASSERT_EQ(update->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses), S_OK);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);

  EXPECT_EQ(dump("DEAL.DBF", "DVIS.NDX"),
            (std::vector<std::string>{"DIDNUM,DVISIT,NOTE", "6,50,changed", "5,100,first"}));
  const auto r = testing::runProgram("tabur-admin",
                                     {"check", "DEAL.DBF", "--index", "DNUM.NDX", "--index", "DVIS.NDX"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The rowset over the raw-table name keeps every column of the file.
  EXPECT_EQ(columnTexts(rowset.get(), u"NOTE"), std::vector<std::string>{"changed"});
}

// More configured indexes than one open of the table takes: every one is still kept current.
TEST_F(PlainWritesTest, EveryOneOfManyIndexesIsKeptCurrent) {
  const fs::path csv = work_->path() / "many.csv";
  std::ofstream(csv, std::ios::binary) << kRows;
  std::vector<std::string> import = {"import", "WMANY.DBF", csv.string(), "--fields", kFields};
  // One check opens at most eight indexes: two checks of five.
  std::vector<std::string> checks[2] = {{"check", "WMANY.DBF"}, {"check", "WMANY.DBF"}};
  std::string section = "[WMANY]\r\n";
  for (int i = 1; i <= 10; ++i) {
    const std::string file = "WM" + std::to_string(i) + ".NDX";
    import.insert(import.end(), {"--index", file + (i % 2 ? ":ID" : ":NAME")});
    checks[(i - 1) / 5].insert(checks[(i - 1) / 5].end(), {"--index", file});
    section += "Ndx" + std::to_string(i) + "=" + file + "\r\n";
  }
  auto r = testing::runProgram("tabur-admin", import);
  ASSERT_EQ(r.status, 0) << r.err;
  std::ofstream(work_->path() / "oledb.ini", std::ios::binary | std::ios::app) << section;

  EXPECT_EQ(write(u"insert into WMANY.DBF (ID, NAME) values (0, \"zebra\")"), 1);
  EXPECT_EQ(write(u"update WMANY.DBF set NAME = \"aardvark\", ID = 99 where ID = 2"), 1);
  for (const auto& check : checks) {
    r = testing::runProgram("tabur-admin", check);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(dumpColumn(dump("WMANY.DBF", "WM10.NDX"), 1),
            (std::vector<std::string>{"aardvark", "banana", "cherry", "zebra"}));
  EXPECT_EQ(dumpColumn(dump("WMANY.DBF", "WM9.NDX"), 0),
            (std::vector<std::string>{"0", "1", "3", "99"}));
}

// After any sequence of writes every index lists exactly the live records in key order.
TEST_F(PlainWritesTest, RandomWritesKeepEveryIndexConsistent) {
  std::mt19937 random(20261213);
  const std::vector<std::string> names = {"ash", "birch", "cedar", "elm", "fir", "oak", "yew"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int nextId = 10;
  for (int step = 0; step < 40; ++step) {
    const std::string name = names[pick(names.size())];
    const int id = static_cast<int>(pick(30));
    std::string sql;
    switch (pick(4)) {
      case 0:
        sql = "insert into WRND.DBF (ID, NAME, AMT) values (" + std::to_string(nextId++) + ", \"" +
              name + "\", " + std::to_string(id) + ")";
        break;
      case 1:
        sql = "update WRND.DBF set NAME = \"" + name + "\" where ID <= " + std::to_string(id);
        break;
      case 2:
        sql = "update WRND.DBF set ID = " + std::to_string(id) + " where NAME = \"" + name + "\"";
        break;
      default:
        sql = "update WRND.DBF set AMT = " + std::to_string(id) + " where ID > " + std::to_string(id);
        break;
    }
    const std::u16string text(sql.begin(), sql.end());
    ASSERT_GE(write(text), 0) << sql;
  }
  expectIndexesConsistent("WRND");
}

}  // namespace
}  // namespace qor
