// SELECT and DESC on plain tables through the real link and table server.
#include <gtest/gtest.h>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/table_ops.h"
#include "sql/parser.h"
#include "sql/scan.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

using link::FieldDescriptor;

const std::vector<FieldDescriptor> kFields = {FieldDescriptor::of("NAME", 'C', 10), FieldDescriptor::of("ID", 'I', 4),
                                              FieldDescriptor::of("AMOUNT", 'N', 8, 2)};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>();
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    w_ = link::providerWindow();
    ASSERT_EQ(link::createTable(w_, "T.DBF", kFields), link::kLinkOk);
    link::TableHandle h;
    std::vector<std::uint16_t> numbers;
    ASSERT_EQ(link::openTable(w_, "T.DBF", {}, &h, &numbers), link::kLinkOk);
    // Record numbers 1..6.
    const std::vector<std::tuple<std::string, int, std::string>> rows = {
        {"delta", 10, "9.50"}, {"alpha", 9, "10.00"}, {"charlie", -3, "-2.25"},
        {"bravo", 10, "100"},  {"echo", 2, "0"},      {"alpha", 7, "3"}};
    for (const auto& [name, id, amount] : rows) {
      const std::string image = *link::textToStored('C', name, 10) + link::littleEndian(id, 4) +
                                *link::textToStored('N', amount, 8, 2);
      ASSERT_EQ(link::writeRecord(w_, h, 0, 0, link::kWriteAppend, kFields, image, nullptr),
                link::kLinkOk);
    }
    ASSERT_EQ(link::closeTable(w_, &h), link::kLinkOk);
    ASSERT_EQ(link::createIndex(w_, "T.DBF", "TNAME.NDX", {kFields[0]}), link::kLinkOk);
  }
  void TearDown() override {
    link::closeLink();
    server_.reset();
  }

  // Runs a statement; returns the result rows as "recno:cell,cell".
  HRESULT run(const std::string& sql, std::vector<std::string>* out,
              const std::string& index = "") {
    if (sql::parseStatement(sql, statement_) != S_OK) return E_INVALIDARG;
    context_ = sql::ExecutionContext{};
    context_.statement = &statement_;
    context_.window = w_;
    context_.currentIndex = index;
    const HRESULT hr = statement_.kind == sql::StatementKind::Desc
                           ? sql::describePlainTable(context_)
                           : sql::scanPlainTable(context_);
    out->clear();
    for (std::size_t i = 1; i <= context_.rowIndex.count; ++i) {
      std::string row;
      const std::size_t visible = statement_.kind == sql::StatementKind::Desc
                                      ? 3
                                      : 1 + context_.fetch.visible;
      for (std::size_t c = 0; c < visible; ++c) {
        row += (c == 0 ? "" : c == 1 ? ":" : ",") + context_.rows.cell(context_.rowIndex.first[i], c);
      }
      out->push_back(row);
    }
    return hr;
  }

  std::unique_ptr<testing::ServerProcess> server_;
  winmsg::HWND w_ = 0;
  sql::ParsedStatement statement_;
  sql::ExecutionContext context_;
};

using Rows = std::vector<std::string>;

TEST_F(ScanTest, WithoutWhereInRecordOrderOrIndexOrder) {
  Rows rows;
  ASSERT_EQ(run("select name from t__dbf", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"1:delta", "2:alpha", "3:charlie", "4:bravo", "5:echo", "6:alpha"}));
  ASSERT_EQ(run("select name from t__dbf", &rows, "TNAME.NDX"), S_OK);
  EXPECT_EQ(rows, (Rows{"2:alpha", "6:alpha", "4:bravo", "3:charlie", "1:delta", "5:echo"}));
  EXPECT_EQ(context_.recordsFetched, 6u);
}

TEST_F(ScanTest, WhereLimitAndOrderBy) {
  Rows rows;
  ASSERT_EQ(run("select name from t__dbf where id >= 7", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"1:delta", "2:alpha", "4:bravo", "6:alpha"}));
  // LIMIT 3: the first two matches are not returned; LIMIT 3, 2: the third and fourth.
  ASSERT_EQ(run("select name from t__dbf where id >= 7 limit 3", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"4:bravo", "6:alpha"}));
  ASSERT_EQ(run("select name from t__dbf limit 3, 2", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"3:charlie", "4:bravo"}));
  // Integers sort as numbers (9 before 10), numeric text too, texts by bytes.
  ASSERT_EQ(run("select id from t__dbf order by id", &rows), S_OK);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front(), "3:-3");
  EXPECT_EQ(rows[3], "2:9");  // equal ids 10 may come in either order after it
  ASSERT_EQ(run("select amount from t__dbf order by amount desc", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"4:100.00", "2:10.00", "1:9.50", "6:3.00", "5:0.00", "3:-2.25"}));
  ASSERT_EQ(run("select name from t__dbf where name like \"*ha\" or name like \"d*\" order by name desc", &rows), S_OK);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "1:delta");
}

TEST_F(ScanTest, ConditionsThatDoNotSuitTheTable) {
  Rows rows;
  EXPECT_EQ(run("select name from t__dbf where nosuch = 1", &rows), DB_E_BADCOLUMNID);
  EXPECT_EQ(run("select name from t__dbf where id like \"1*\"", &rows), DB_E_BADCOLUMNID);
  EXPECT_EQ(run("select name from t__dbf where name = alpha", &rows), DB_E_BADCOLUMNID);
  ASSERT_EQ(run("select name from t__dbf where id = 12345", &rows), S_OK);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(run("select name from nosuch", &rows), E_FAIL);
}

// LIMIT a, b keeps the matches numbered a to a + b - 1; every record counts without WHERE.
TEST_F(ScanTest, LimitCountsMatchesFromOneAndIsNeverIgnored) {
  const Rows all = {"1:delta", "2:alpha", "3:charlie", "4:bravo", "5:echo", "6:alpha"};
  struct Case {
    std::string tail;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"limit 1, 0", {}},
      {"limit 0, 0", {}},
      {"limit 0, 2", {"1:delta"}},
      {"limit 1, 1", {"1:delta"}},
      {"limit 0", all},
      {"limit 2, 2", {"2:alpha", "3:charlie"}},
      {"limit 6, 5", {"6:alpha"}},
      {"limit 7", {}},
      {"where id >= 7 limit 1, 0", {}},
      {"where id >= 7 limit 0, 2", {"1:delta"}},
      {"where id >= 7 limit 2, 1", {"2:alpha"}},
  };
  for (const Case& c : cases) {
    Rows rows;
    ASSERT_EQ(run("select name from t__dbf " + c.tail, &rows), S_OK) << c.tail;
    EXPECT_EQ(rows, c.rows) << c.tail;
  }
  // A limit that admits nothing ends the read at the first match.
  Rows rows;
  ASSERT_EQ(run("select name from t__dbf limit 1, 0", &rows), S_OK);
  EXPECT_LE(context_.recordsFetched, 15u);
}

// A column the table lacks fails the statement wherever it is named, and the failure names
// the column and the table.
TEST_F(ScanTest, ColumnsTheTableLacksFailWithTheirNames) {
  struct Case {
    std::string sql;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"select NOPE from T__DBF", "no column NOPE in T.DBF"},
      {"select NOPE, NAME from T__DBF", "no column NOPE in T.DBF"},
      {"select name, t__dbf.nope from t__dbf", "no column nope in T.DBF"},
      {"select name from t__dbf order by nope", "no column nope in T.DBF"},
      {"select * from t__dbf order by id, nope desc", "no column nope in T.DBF"},
      {"select name from t__dbf where nope = 1", "no column nope in T.DBF"},
      {"select u.name from t__dbf", "u is not a table of the statement"},
      {"select name from t__dbf order by u.name", "u is not a table of the statement"},
  };
  for (const Case& c : cases) {
    Rows rows;
    EXPECT_EQ(run(c.sql, &rows), DB_E_BADCOLUMNID) << c.sql;
    EXPECT_NE(context_.failure.find(c.words), std::string::npos) << c.sql << " -> " << context_.failure;
  }
  Rows rows;
  EXPECT_EQ(run("select name from nosuch__dbf", &rows), E_FAIL);
  EXPECT_NE(context_.failure.find("table NOSUCH.DBF cannot be opened"), std::string::npos)
      << context_.failure;
}

// Binary values in conditions must be "0x" and pairs of hexadecimal digits; anything else
// would be compared as some other bytes.
TEST_F(ScanTest, BinaryConditionValuesMustBeHexadecimalPairs) {
  const std::vector<FieldDescriptor> fields = {FieldDescriptor::of("CODE", 'B', 2),
                                               FieldDescriptor::of("NAME", 'C', 4)};
  ASSERT_EQ(link::createTable(w_, "K.DBF", fields), link::kLinkOk);
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "K.DBF", {}, &h, &numbers), link::kLinkOk);
  for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
           {"0x00ff", "a"}, {"0x1234", "b"}, {"0x0012", "c"}}) {
    const std::string image = *link::textToStored('B', code, 2) + *link::textToStored('C', name, 4);
    ASSERT_EQ(link::writeRecord(w_, h, 0, 0, link::kWriteAppend, fields, image, nullptr),
              link::kLinkOk);
  }
  ASSERT_EQ(link::closeTable(w_, &h), link::kLinkOk);

  Rows rows;
  ASSERT_EQ(run("select name from k__dbf where code = 0xff", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"1:a"}));
  ASSERT_EQ(run("select name from k__dbf where code = 0x1234", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"2:b"}));
  // 0x123 would be read as 0x1230 or 0x0123, 0x12ZZ as 0x1200.
  for (const char* value : {"0xZZ", "0x123", "0x12ZZ", "0x1", "0x12g4"}) {
    EXPECT_EQ(run(std::string("select name from k__dbf where code = ") + value, &rows),
              DB_E_ERRORSINCOMMAND)
        << value;
    EXPECT_NE(context_.failure.find(value), std::string::npos) << context_.failure;
    EXPECT_NE(context_.failure.find("CODE"), std::string::npos) << context_.failure;
  }
  EXPECT_EQ(run("select name from k__dbf where code = 1234", &rows), DB_E_BADCOLUMNID);
}

TEST_F(ScanTest, DescribesAPlainTable) {
  Rows rows;
  ASSERT_EQ(run("desc t__dbf", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"NAME:C,10", "ID:I,4", "AMOUNT:N,8"}));
}

}  // namespace
}  // namespace qor
