// SELECT and DESC on plain tables through the real link and table server.
#include <gtest/gtest.h>

#include <random>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/table_ops.h"
#include "sql/parser.h"
#include "sql/scan.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

using link::FieldDescriptor;

// NAME is 10 characters, ID a 4-byte integer, and AMOUNT numeric of width 8 with 2 decimals; each
// image below follows this order.
const std::vector<FieldDescriptor> kFields = {FieldDescriptor::of("NAME", 'C', 10), FieldDescriptor::of("ID", 'I', 4),
                                              FieldDescriptor::of("AMOUNT", 'N', 8, 2)};

class ScanTest : public ::testing::Test {
 protected:
  // Appends six records in the listed order, so "delta" is record 1 and the second "alpha" is
  // record 6. It builds TNAME.NDX, which a test selects only by passing it to run(); no ini file
  // is used here.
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
      // DESC rows have three cells; a SELECT row has the record number plus the visible columns.
      const std::size_t visible = statement_.kind == sql::StatementKind::Desc
                                      ? 3
                                      : 1 + context_.fetch.visible;
      for (std::size_t c = 0; c < visible; ++c) {
        // Cell 0 is written bare, ":" precedes cell 1 and "," precedes each later cell, giving for
        // example "4:100.00".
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
  // In index order the two alphas come in record order, 2 before 6, then the other names
  // alphabetically.
  EXPECT_EQ(rows, (Rows{"2:alpha", "6:alpha", "4:bravo", "3:charlie", "1:delta", "5:echo"}));
  // An index with no WHERE still reads every one of the six records.
  EXPECT_EQ(context_.recordsFetched, 6u);
}

TEST_F(ScanTest, WhereLimitAndOrderBy) {
  Rows rows;
  ASSERT_EQ(run("select name from t__dbf where id >= 7", &rows), S_OK);
  // The ids are 10, 9, -3, 10, 2 and 7, so id >= 7 keeps records 1, 2, 4 and 6.
  EXPECT_EQ(rows, (Rows{"1:delta", "2:alpha", "4:bravo", "6:alpha"}));
  // LIMIT 3: the first two matches are not returned; LIMIT 3, 2: the third and fourth.
  ASSERT_EQ(run("select name from t__dbf where id >= 7 limit 3", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"4:bravo", "6:alpha"}));
  ASSERT_EQ(run("select name from t__dbf limit 3, 2", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"3:charlie", "4:bravo"}));
  // Integers sort as numbers (9 before 10), numeric text too, texts by bytes.
  ASSERT_EQ(run("select id from t__dbf order by id", &rows), S_OK);
  ASSERT_EQ(rows.size(), 6u);
  // -3 is the smallest id. It is followed by 2 (record 5), 7 (record 6) and 9 (record 2), so index
  // 3 is record 2.
  EXPECT_EQ(rows.front(), "3:-3");
  EXPECT_EQ(rows[3], "2:9");  // equal ids 10 may come in either order after it
  ASSERT_EQ(run("select amount from t__dbf order by amount desc", &rows), S_OK);
  // The order is numeric: 100 > 10 > 9.5 > 3 > 0 > -2.25. Compared as text, "9.50" would sort
  // above "100.00".
  EXPECT_EQ(rows, (Rows{"4:100.00", "2:10.00", "1:9.50", "6:3.00", "5:0.00", "3:-2.25"}));
  // "*ha" matches both alphas and "d*" matches delta, which is three rows; descending by name puts
  // delta first, and only that position is fixed.
  ASSERT_EQ(run("select name from t__dbf where name like \"*ha\" or name like \"d*\" order by name desc", &rows), S_OK);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "1:delta");
}

TEST_F(ScanTest, ConditionsThatDoNotSuitTheTable) {
  Rows rows;
  EXPECT_EQ(run("select name from t__dbf where nosuch = 1", &rows), DB_E_BADCOLUMNID);
  // LIKE on the integer ID and an unquoted word compared with NAME are both refused with
  // DB_E_BADCOLUMNID.
  EXPECT_EQ(run("select name from t__dbf where id like \"1*\"", &rows), DB_E_BADCOLUMNID);
  EXPECT_EQ(run("select name from t__dbf where name = alpha", &rows), DB_E_BADCOLUMNID);
  // A well-formed condition that matches nothing succeeds with no rows.
  ASSERT_EQ(run("select name from t__dbf where id = 12345", &rows), S_OK);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(run("select name from nosuch", &rows), E_FAIL);
}

// LIMIT a, b keeps the matches numbered a to a + b - 1; every record counts without WHERE.
TEST_F(ScanTest, LimitCountsMatchesFromOneAndIsNeverIgnored) {
  // Worked cases: "limit 2, 2" keeps matches 2 and 3; "limit 6, 5" keeps matches 6 to 10, of which
  // only 6 exists; "limit 7" starts past the sixth record. With "id >= 7" the matches are records
  // 1, 2, 4 and 6, so "limit 2, 1" is record 2.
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
  // The column keeps its case from the statement (NOPE or nope), while the table is always
  // reported as its file name in capitals, T.DBF.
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
  // The table name from the statement, nosuch__dbf, is reported as NOSUCH.DBF.
  EXPECT_NE(context_.failure.find("table NOSUCH.DBF cannot be opened"), std::string::npos)
      << context_.failure;
}

// Binary values in conditions must be "0x" and pairs of hexadecimal digits; anything else
// would be compared as some other bytes.
TEST_F(ScanTest, BinaryConditionValuesMustBeHexadecimalPairs) {
  // CODE is 2 bytes of binary; NAME is 4 characters.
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
  // The query value 0xff selects record 1, which was stored from "0x00ff".
  EXPECT_EQ(rows, (Rows{"1:a"}));
  ASSERT_EQ(run("select name from k__dbf where code = 0x1234", &rows), S_OK);
  EXPECT_EQ(rows, (Rows{"2:b"}));
  // 0x123 would be read as 0x1230 or 0x0123, 0x12ZZ as 0x1200.
  for (const char* value : {"0xZZ", "0x123", "0x12ZZ", "0x1", "0x12g4"}) {
    // Each malformed value fails with DB_E_ERRORSINCOMMAND, and the failure text quotes both the
    // value and the column CODE.
    EXPECT_EQ(run(std::string("select name from k__dbf where code = ") + value, &rows),
              DB_E_ERRORSINCOMMAND)
        << value;
    EXPECT_NE(context_.failure.find(value), std::string::npos) << context_.failure;
    EXPECT_NE(context_.failure.find("CODE"), std::string::npos) << context_.failure;
  }
  // A value without the 0x prefix on a binary column is refused with DB_E_BADCOLUMNID instead.
  EXPECT_EQ(run("select name from k__dbf where code = 1234", &rows), DB_E_BADCOLUMNID);
}

// The size of the key reads' batches decides only how many exchanges a scan takes: the same
// statements read with the old fixed batch of 30, with the growing batches, and with tiny
// batches (a continuation after nearly every record) give the same rows in the same order
// and hand the same records to the WHERE test. The table has many equal keys (continuations
// inside a run of one key), deleted records and three indexes.
TEST_F(ScanTest, BatchSizesChangeNoRowAndNoOrder) {
  const std::vector<FieldDescriptor> fields = {FieldDescriptor::of("NAME", 'C', 6),
                                               FieldDescriptor::of("ID", 'I', 4),
                                               FieldDescriptor::of("AMOUNT", 'N', 8, 2)};
  // The empty name and the prefix pairs "ab"/"abc" and "b"/"bb" give many equal keys and shared
  // prefixes for NAME and LIKE.
  const std::vector<std::string> names = {"ab", "abc", "b", "bb", "c", "", "zz", "m"};
  // A fixed seed makes the table, the deletions and the 80 statements the same on every run.
  std::mt19937 random(1717);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  ASSERT_EQ(link::createTable(w_, "R.DBF", fields), link::kLinkOk);
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "R.DBF", {}, &h, &numbers), link::kLinkOk);
  constexpr int kRecords = 400;
  for (int i = 0; i < kRecords; ++i) {
    // Amounts run from -1000 to 2999 with a fraction from 0 to 99; ids run from -20 to 20.
    const std::string amount = std::to_string(pick(4000) - 1000) + "." + std::to_string(pick(100));
    const std::string image = *link::textToStored('C', names[pick(8)], 6) +
                              link::littleEndian(pick(41) - 20, 4) +
                              *link::textToStored('N', amount, 8, 2);
    ASSERT_EQ(link::writeRecord(w_, h, 0, 0, link::kWriteAppend, fields, image, nullptr),
              link::kLinkOk);
  }
  for (int i = 0; i < 20; ++i) {
    // Record numbers are drawn with repetition, so up to 20 distinct records end up deleted.
    const auto recno = static_cast<std::uint32_t>(1 + pick(kRecords));
    ASSERT_EQ(link::writeRecord(w_, h, 0, recno, link::kWriteDelete, {}, "", nullptr),
              link::kLinkOk);
  }
  ASSERT_EQ(link::closeTable(w_, &h), link::kLinkOk);
  struct Index {
    std::string file;
    std::vector<std::string> keys;
  };
  // The empty entry means no index: it is skipped when indexes are created and gives an unindexed
  // scan when picked.
  const std::vector<Index> indexes = {
      {"", {}}, {"RNAME.NDX", {"NAME"}}, {"RID.NDX", {"ID"}}, {"RNI.NDX", {"NAME", "ID"}}};
  for (const Index& index : indexes) {
    if (index.file.empty()) continue;
    std::vector<FieldDescriptor> keys;
    // Each key name maps to its field: NAME is fields[0], and anything else is ID, fields[1].
    for (const auto& k : index.keys) keys.push_back(k == "NAME" ? fields[0] : fields[1]);
    ASSERT_EQ(link::createIndex(w_, "R.DBF", index.file, keys), link::kLinkOk);
  }

  // Comparison values reach a little past the stored ranges. LIKE draws from the first seven
  // names, so the empty name yields the pattern "*".
  const auto condition = [&]() -> std::string {
    static const char* const kOps[] = {"=", ">", ">=", "<", "<="};
    const std::string op = kOps[pick(5)];
    switch (pick(4)) {
      case 0: return "name " + op + " \"" + names[pick(8)] + "\"";
      case 1: return "id " + op + " " + std::to_string(pick(45) - 22);
      case 2: return "amount " + op + " " + std::to_string(pick(3000) - 800);
      default: return "name like \"" + names[pick(7)] + "*\"";
    }
  };
  struct Result {
    HRESULT hr = S_OK;
    Rows rows;
    std::size_t fetched = 0;
    char strategy = 0;
  };
  // Parses the statement afresh and, since no ini supplies them, copies the index's key names into
  // the first FROM entry's keyFields. It sets the batch size and calls scanPlainTable. Rows stay
  // in a vector, so their order is compared as well as their content.
  const auto read = [&](const std::string& sql, const Index& index, std::size_t batch) {
    Result out;
    statement_ = sql::ParsedStatement{};
    if (sql::parseStatement(sql, statement_) != S_OK) {
      out.hr = E_INVALIDARG;
      return out;
    }
    for (std::size_t k = 0; k < index.keys.size(); ++k) statement_.from[0].keyFields[k] = index.keys[k];
    context_ = sql::ExecutionContext{};
    context_.statement = &statement_;
    context_.window = w_;
    context_.currentIndex = index.file;
    context_.keyReadBatch = batch;
    out.hr = sql::scanPlainTable(context_);
    for (std::size_t i = 1; i <= context_.rowIndex.count; ++i) {
      std::string row;
      for (std::size_t c = 0; c < 1 + context_.fetch.visible; ++c) {
        row += context_.rows.cell(context_.rowIndex.first[i], c) + "|";
      }
      out.rows.push_back(row);
    }
    out.fetched = context_.recordsFetched;
    out.strategy = context_.strategy;
    return out;
  };

  std::size_t longest = 0;
  for (int run = 0; run < 80; ++run) {
    std::string sql = "select name, id, amount from r__dbf";
    const int conditions = pick(4);
    for (int c = 0; c < conditions; ++c) {
      // The first condition opens WHERE; each later one joins with OR one time in three, and with
      // AND otherwise.
      sql += c == 0 ? " where " : (pick(3) == 0 ? " or " : " and ");
      sql += condition();
    }
    if (pick(3) == 0) sql += " order by " + std::string(pick(2) == 0 ? "id" : "amount desc");
    switch (pick(4)) {
      case 0: sql += " limit " + std::to_string(pick(30)); break;
      case 1: sql += " limit " + std::to_string(pick(20)) + ", " + std::to_string(pick(200)); break;
      default: break;
    }
    const Index& index = indexes[static_cast<std::size_t>(pick(4))];
    // The baseline read uses sql::kRecordsPerKeyRead; the same statement and index are then read
    // with batch sizes 0 and 3.
    const Result old = read(sql, index, sql::kRecordsPerKeyRead);
    ASSERT_EQ(old.hr, S_OK) << sql;
    longest = std::max(longest, old.rows.size());
    for (std::size_t batch : {std::size_t{0}, std::size_t{3}}) {
      const Result now = read(sql, index, batch);
      const std::string what = sql + " [" + index.file + ", batch " + std::to_string(batch) + "]";
      ASSERT_EQ(now.hr, S_OK) << what;
      EXPECT_EQ(now.strategy, old.strategy) << what;
      // Equal fetched counts show that batching does not change which records reach the WHERE
      // test, not only which rows come out.
      EXPECT_EQ(now.fetched, old.fetched) << what;
      ASSERT_EQ(now.rows, old.rows) << what;
    }
  }
  // The statements reached past several batches of the old size.
  EXPECT_GT(longest, 4u * sql::kRecordsPerKeyRead);
}

TEST_F(ScanTest, DescribesAPlainTable) {
  Rows rows;
  ASSERT_EQ(run("desc t__dbf", &rows), S_OK);
  // Each DESC row is name:type,length; AMOUNT shows its width 8 without its decimals.
  EXPECT_EQ(rows, (Rows{"NAME:C,10", "ID:I,4", "AMOUNT:N,8"}));
}

}  // namespace
}  // namespace qor
