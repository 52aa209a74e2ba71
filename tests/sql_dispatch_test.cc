// Statements through the dispatcher, the index choice from oledb.ini and the access paths,
// against the real table server: each path fetches what it should and the rows agree with a
// full scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "clinical_tables/routing.h"
#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/table_ops.h"
#include "sql/join.h"
#include "sql/parser.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using link::FieldDescriptor;

const std::vector<FieldDescriptor> kFields = {FieldDescriptor::of("ID", 'I', 4), FieldDescriptor::of("NAME", 'C', 8),
                                              FieldDescriptor::of("GRP", 'I', 2)};
// Three fields in this order: a 4-byte integer ID, 8 characters of NAME and a 2-byte integer GRP.
// Each record image built in SetUp concatenates its bytes in exactly this order, 4 + 8 + 2.
constexpr int kRecords = 300;

class DispatchTest : public ::testing::Test {
 protected:
  // Starts a table server, opens the link, creates T.DBF with kRecords appended records and then
  // builds two indexes on it. The indexes are only chosen when with.ini names them under [T]; this
  // fixture never writes a none.ini, so run(sql, false) dispatches without that list.
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>();
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    w_ = link::providerWindow();
    ASSERT_EQ(link::createTable(w_, "T.DBF", kFields), link::kLinkOk);
    link::TableHandle h;
    std::vector<std::uint16_t> numbers;
    ASSERT_EQ(link::openTable(w_, "T.DBF", {}, &h, &numbers), link::kLinkOk);
    for (int i = 0; i < kRecords; ++i) {
      // Record i gets id i % 50 - 10, name "r" + i and grp i % 7. For example, i = 57 gives id -3,
      // name r57 and grp 1. Over 300 records each id from -10 to 39 therefore occurs 300 / 50 = 6
      // times.
      const std::string image = link::littleEndian(i % 50 - 10, 4) +
                                *link::textToStored('C', "r" + std::to_string(i), 8) +
                                link::littleEndian(i % 7, 2);
      // Record number 0 with kWriteAppend adds the record at the end, so record numbers follow i +
      // 1.
      ASSERT_EQ(link::writeRecord(w_, h, 0, 0, link::kWriteAppend, kFields, image, nullptr),
                link::kLinkOk);
    }
    ASSERT_EQ(link::closeTable(w_, &h), link::kLinkOk);
    // TID.NDX keys on ID then GRP, so a condition on id alone uses its leading key; TNAME.NDX
    // serves conditions on name.
    ASSERT_EQ(link::createIndex(w_, "T.DBF", "TID.NDX", {kFields[0], kFields[2]}), link::kLinkOk);
    ASSERT_EQ(link::createIndex(w_, "T.DBF", "TNAME.NDX", {kFields[1]}), link::kLinkOk);
    std::ofstream(configDir_.path() / "with.ini") << "[T]\r\nNdx1=TID.NDX\r\nNdx2=TNAME.NDX\r\n";
  }
  void TearDown() override {
    link::closeLink();
    server_.reset();
  }

  // hr starts as E_FAIL, so a statement that fails to parse in run() reports E_FAIL without
  // reaching dispatch. rows is a set, so keyed and full results compare regardless of the order
  // each access path returns.
  struct Result {
    HRESULT hr = E_FAIL;
    std::set<std::string> rows;  // "recno:cells"
    std::size_t fetched = 0;
    char strategy = 0;
    std::string index;
  };

  // Parses the statement, dispatches it with routing built from with.ini or none.ini, and flattens
  // each result row as record number, then the visible cells, each followed by a comma. rowIndex
  // is read from 1 to count, and cell 0 holds the record number, hence 1 + visible cells.
  Result run(const std::string& sql, bool withIndexes) {
    Result r;
    sql::ParsedStatement st;
    if (sql::parseStatement(sql, st) != S_OK) return r;
    sql::ExecutionContext context;
    context.statement = &st;
    context.window = w_;
    tables::PlainRouting routing(
        sql::Configuration{(configDir_.path() / (withIndexes ? "with.ini" : "none.ini")).string()});
    r.hr = sql::dispatch(context, routing);
    for (std::size_t i = 1; i <= context.rowIndex.count; ++i) {
      std::string row;
      for (std::size_t c = 0; c < 1 + context.fetch.visible; ++c) {
        row += context.rows.cell(context.rowIndex.first[i], c) + ",";
      }
      r.rows.insert(row);
    }
    r.fetched = context.recordsFetched;
    r.strategy = context.strategy;
    r.index = context.currentIndex;
    return r;
  }

  std::unique_ptr<testing::ServerProcess> server_;
  testing::TempDir configDir_{"qor-ini"};
  winmsg::HWND w_ = 0;
};

// Each keyed read must return the same rows as a full scan while fetching at most maxFetched
// records; the full scan must fetch all 300.
TEST_F(DispatchTest, KeyedPathsFetchOnlyWhatTheyNeed) {
  struct Case {
    const char* sql;
    std::size_t maxFetched;
  };
  // With id = 7 the records are i = 17, 67, 117, 167, 217 and 267, whose grp values are 3, 4, 5,
  // 6, 0 and 1. So "grp = 3" leaves one row, but the bound of 6 only asks that the ID key narrows
  // the read. Ids 10 to 12 give 3 x 6 = 18 matches under a bound of 30.
  const Case cases[] = {
      {"select name from t__dbf where id = 7", 6},                // 6 records have id 7
      {"select name from t__dbf where id = 7 and grp = 3", 6},
      {"select name from t__dbf where id >= 10 and id <= 12", 30},
      {"select id from t__dbf where name = \"r42\"", 1},
  };
  for (const auto& c : cases) {
    const Result keyed = run(c.sql, true);
    const Result full = run(c.sql, false);
    ASSERT_EQ(keyed.hr, S_OK) << c.sql;
    ASSERT_EQ(full.hr, S_OK) << c.sql;
    EXPECT_EQ(keyed.rows, full.rows) << c.sql;
    EXPECT_FALSE(keyed.rows.empty()) << c.sql;
    EXPECT_LE(keyed.fetched, c.maxFetched) << c.sql << " strategy " << keyed.strategy;
    EXPECT_EQ(full.fetched, static_cast<std::size_t>(kRecords)) << c.sql;
    // A non-empty index shows the dispatcher took an index from with.ini rather than scanning.
    EXPECT_FALSE(keyed.index.empty()) << c.sql;
  }
}

// Seed 11 makes the 25 statements the same on every run. Each has one to three conditions joined
// by and/or, with values from -15 to 44, so some lie outside the stored ids (-10..39) and grp
// (0..6). Only the row sets are compared, whichever strategy is chosen.
TEST_F(DispatchTest, RandomWhereClausesAgreeWithAFullScan) {
  std::mt19937 rng(11);
  const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
  const char* columns[] = {"id", "grp"};
  for (int round = 0; round < 25; ++round) {
    std::string where;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) where += rng() % 2 ? " and " : " or ";
      where += std::string(columns[rng() % 2]) + " " + ops[rng() % 6] + " " +
               std::to_string(static_cast<int>(rng() % 60) - 15);
    }
    const std::string sql = "select id, grp from t__dbf where " + where;
    const Result keyed = run(sql, true);
    const Result full = run(sql, false);
    ASSERT_EQ(keyed.hr, S_OK) << sql;
    EXPECT_EQ(keyed.rows, full.rows) << sql << " strategy " << keyed.strategy;
  }
}

// grp 3 appears twice, so each T record with grp 3 joins to two rows; T records with grp 1, 2, 4
// or 5 have no partner and drop out of the inner join.
const std::vector<std::pair<int, std::string>> kLabels = {{0, "g0"}, {3, "g3"}, {3, "g3b"},
                                                          {6, "g6"}, {9, "g9"}};

// U.DBF: GRP and LABEL, one record per entry of kLabels.
void createGroupsTable(winmsg::HWND w) {
  // The field order GRP then LABEL fixes the image layout below: 2 bytes, then 8 characters.
  const std::vector<FieldDescriptor> groups = {FieldDescriptor::of("GRP", 'I', 2), FieldDescriptor::of("LABEL", 'C', 8)};
  ASSERT_EQ(link::createTable(w, "U.DBF", groups), link::kLinkOk);
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w, "U.DBF", {}, &h, &numbers), link::kLinkOk);
  for (const auto& [grp, label] : kLabels) {
    const std::string image = link::littleEndian(grp, 2) + *link::textToStored('C', label, 8);
    ASSERT_EQ(link::writeRecord(w, h, 0, 0, link::kWriteAppend, groups, image, nullptr),
              link::kLinkOk);
  }
  ASSERT_EQ(link::closeTable(w, &h), link::kLinkOk);
}

TEST_F(DispatchTest, InnerJoinCombinesEqualPairsAndTestsTheWholeWhere) {
  createGroupsTable(w_);
  const auto& labels = kLabels;

  // Brute force over the rows of SetUp: record i has id i % 50 - 10 and grp i % 7.
  auto expected = [&](auto keep) {
    std::multiset<std::string> out;
    for (int i = 0; i < kRecords; ++i) {
      for (const auto& [grp, label] : labels) {
        if (grp == i % 7 && keep(i % 50 - 10, label)) out.insert("r" + std::to_string(i) + "," + label);
      }
    }
    return out;
  };
  // Dispatches the statement with with.ini and returns NAME,LABEL for each result row. Cells 1 and
  // 2 are read because cell 0 is RecordID.
  auto got = [&](const std::string& sql) {
    sql::ParsedStatement st;
    EXPECT_EQ(sql::parseStatement(sql, st), S_OK) << sql;
    sql::ExecutionContext context;
    context.statement = &st;
    context.window = w_;
    tables::PlainRouting routing(sql::Configuration{(configDir_.path() / "with.ini").string()});
    std::multiset<std::string> out;
    const HRESULT hr = sql::dispatch(context, routing);
    EXPECT_EQ(hr, S_OK) << sql;
    // Returning early when there are fewer than three column names keeps the begin() + 3 below in
    // range; the comparison then fails on an empty result.
    if (hr != S_OK || context.columnNames.size() < 3) return out;
    EXPECT_EQ(context.resultName, "JoinTable");
    // Only the listed columns are visible: the first table's NAME, then the second's
    // LABEL. The join columns and the WHERE clause's follow them, hidden.
    EXPECT_EQ(std::vector<std::string>(context.columnNames.begin(), context.columnNames.begin() + 3),
              (std::vector<std::string>{"RecordID", "NAME", "LABEL"}));
    EXPECT_EQ(context.fetch.visible, 2u);
    for (std::size_t i = 1; i <= context.rowIndex.count; ++i) {
      const std::size_t r = context.rowIndex.first[i];
      out.insert(context.rows.cell(r, 1) + "," + context.rows.cell(r, 2));
    }
    return out;
  };
  // The six id-7 records have grp 3, 4, 5, 6, 0 and 1, which gives four rows: r17 with g3 and with
  // g3b, r167 with g6, and r217 with g0.
  EXPECT_EQ(got("select t__dbf.name, u__dbf.label from t__dbf inner join u__dbf on t__dbf.grp = u__dbf.grp where t__dbf.id = 7"),
            expected([](int id, const std::string&) { return id == 7; }));
  EXPECT_EQ(got("select t__dbf.name, u__dbf.label from t__dbf inner join u__dbf on t__dbf.grp = u__dbf.grp "
                "where t__dbf.id = 7 or u__dbf.label = \"g6\""),
            expected([](int id, const std::string& label) { return id == 7 || label == "g6"; }));
  // Only counts are compared. grp 0..5 each occur 43 times and grp 6 occurs 42 times, so the join
  // has 43 + 2 x 43 + 42 = 171 rows.
  EXPECT_EQ(got("select t__dbf.name, u__dbf.label from t__dbf inner join u__dbf on t__dbf.grp = u__dbf.grp").size(),
            expected([](int, const std::string&) { return true; }).size());
  // A FROM entry that no join pair names is refused.
  sql::ParsedStatement st;
  // The ON pair names t on both sides and never names u__dbf, so the statement parses but
  // checkJoin refuses it.
  ASSERT_EQ(sql::parseStatement("select t.name from t__dbf inner join u__dbf on t.grp = t.grp", st), S_OK);
  EXPECT_EQ(sql::checkJoin(st), DB_E_NOTSUPPORTED);
}

// Whatever names a column of a join table that lacks it fails with DB_E_BADCOLUMNID and says
// which column of which table; LIMIT counts the combined rows as it counts a table's.
TEST_F(DispatchTest, InnerJoinNamesTheColumnATableLacksAndKeepsToItsLimit) {
  createGroupsTable(w_);
  const std::string join = " from t__dbf inner join u__dbf on t__dbf.grp = u__dbf.grp";
  struct Case {
    std::string sql;
    std::string words;
  };
  // The unknown column appears in turn in WHERE, in a WHERE reached only through OR, in the select
  // list, in ORDER BY and in ON; the last case uses a table prefix that is not in FROM.
  const std::vector<Case> cases = {
      {"select t__dbf.name" + join + " where u__dbf.id = 1", "no column id in U.DBF"},
      {"select * " + join + " where t__dbf.id = 7 or u__dbf.id = 1", "no column id in U.DBF"},
      {"select u__dbf.nope" + join, "no column nope in U.DBF"},
      {"select t__dbf.name" + join + " order by u__dbf.nope", "no column nope in U.DBF"},
      {"select t__dbf.name from t__dbf inner join u__dbf on t__dbf.grp = u__dbf.nope",
       "no column nope in U.DBF"},
      {"select v__dbf.name" + join, "v is not a table of the statement"},
  };
  for (const Case& c : cases) {
    sql::ParsedStatement st;
    ASSERT_EQ(sql::parseStatement(c.sql, st), S_OK) << c.sql;
    sql::ExecutionContext context;
    context.statement = &st;
    context.window = w_;
    tables::PlainRouting routing(sql::Configuration{(configDir_.path() / "with.ini").string()});
    EXPECT_EQ(sql::dispatch(context, routing), DB_E_BADCOLUMNID) << c.sql;
    EXPECT_NE(context.failure.find(c.words), std::string::npos) << c.sql << " -> " << context.failure;
  }
  // Record 0 (id -10, grp 0) pairs with g0 only: the first combined row in scan order.
  EXPECT_EQ(run("select t__dbf.name, u__dbf.label" + join + " limit 1, 0", false).rows.size(), 0u);
  EXPECT_EQ(run("select t__dbf.name, u__dbf.label" + join + " limit 0, 2", false).rows,
            (std::set<std::string>{"1,r0,g0,"}));
  EXPECT_EQ(run("select t__dbf.name, u__dbf.label" + join + " limit 2, 2", false).rows.size(), 2u);
}

TEST_F(DispatchTest, OneByteLeadingKeyPathsReadTheirRanges) {
  // K (1 byte) and S (2 bytes) under one index: 10 x 30 records, each pair once.
  const std::vector<FieldDescriptor> vf = {FieldDescriptor::of("K", 'I', 1), FieldDescriptor::of("S", 'I', 2), FieldDescriptor::of("NAME", 'C', 8)};
  ASSERT_EQ(link::createTable(w_, "V.DBF", vf), link::kLinkOk);
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "V.DBF", {}, &h, &numbers), link::kLinkOk);
  for (int k = 0; k < 10; ++k) {
    for (int v = 0; v < 30; ++v) {
      const std::string image = link::littleEndian(k, 1) + link::littleEndian(v, 2) +
                                *link::textToStored('C', "v" + std::to_string(k * 30 + v), 8);
      ASSERT_EQ(link::writeRecord(w_, h, 0, 0, link::kWriteAppend, vf, image, nullptr), link::kLinkOk);
    }
  }
  ASSERT_EQ(link::closeTable(w_, &h), link::kLinkOk);
  ASSERT_EQ(link::createIndex(w_, "V.DBF", "VKS.NDX", {vf[0], vf[1]}), link::kLinkOk);
  // Opening in append mode keeps the [T] section and adds [V] naming VKS.NDX.
  std::ofstream(configDir_.path() / "with.ini", std::ios::app) << "[V]\r\nNdx1=VKS.NDX\r\n";

  struct Case {
    const char* where;
    char strategy;
    std::size_t fetched;
    std::size_t rows;
  };
  // Expected strategy, fetched count and row count for each condition shape. k 2..3 with s = 5 is
  // one record per k, so 2. k 2..3 alone is 2 x 30 = 60. k = 4 with s 10..12 is 3. k > 4 keeps k
  // 5..9, which is 150 rows, yet that strategy fetches all 300.
  const Case cases[] = {
      {"", 'A', 300, 300},
      {" where k >= 2 and k <= 3 and s = 5", 'C', 2, 2},
      {" where k >= 2 and k <= 3", 'D', 60, 60},
      {" where k = 4 and s >= 10 and s <= 12", 'H', 3, 3},
      {" where k > 4", 'I', 300, 150},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("select name from v__dbf") + c.where;
    const Result keyed = run(sql, true);
    ASSERT_EQ(keyed.hr, S_OK) << sql;
    EXPECT_EQ(keyed.strategy, c.strategy) << sql;
    EXPECT_EQ(keyed.fetched, c.fetched) << sql;
    EXPECT_EQ(keyed.rows.size(), c.rows) << sql;
    // Each keyed result must also equal the result read without the index list.
    EXPECT_EQ(keyed.rows, run(sql, false).rows) << sql;
  }
}

TEST_F(DispatchTest, DescAndUnsupportedStatements) {
  Result r = run("desc t__dbf", true);
  EXPECT_EQ(r.hr, S_OK);
  // DESC returns one row per field of T.DBF, three here.
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(run("select id from nosuch__dbf", true).hr, E_FAIL);
  // An unknown table gives E_FAIL, while an unknown column in WHERE gives DB_E_BADCOLUMNID.
  EXPECT_EQ(run("select id from t__dbf where nosuch = 1", true).hr, DB_E_BADCOLUMNID);
}

TEST_F(DispatchTest, UpdateFindsItsRecordsThroughTheTablesOwnSection) {
  // An UPDATE names its table unsplit ("T.DBF"); its read uses the section [T] like a SELECT
  // of t__dbf, so the configured index narrows the read to the matching key.
  const Result r = run("update T.DBF set NAME = \"x\" where ID = 7", true);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.index, "TID.NDX");
  // Six records have ID 7 (see kRecords), so a read narrowed by TID.NDX fetches at most six.
  EXPECT_LE(r.fetched, 6u) << "strategy " << r.strategy;
  // The six records with ID 7 now carry the new name.
  const Result after = run("select name from t__dbf where id = 7", true);
  ASSERT_EQ(after.rows.size(), 6u);
  // Rows are "recno,NAME,", so ",x," finds the updated name between the separators.
  for (const std::string& row : after.rows) EXPECT_NE(row.find(",x,"), std::string::npos) << row;
}

}  // namespace
}  // namespace qor
