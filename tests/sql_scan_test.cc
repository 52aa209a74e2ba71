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

TEST_F(ScanTest, DescribesAPlainTable) {
  Rows rows;
  ASSERT_EQ(run("desc t__dbf", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"NAME:C,10", "ID:I,4", "AMOUNT:N,8"}));
}

}  // namespace
}  // namespace qor
