// The index choice against a real table server: the configuration from "oledb.ini" in the
// current directory, the key expressions read over the link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clinical_tables/index_choice.h"
#include "link/conversation.h"
#include "link/table_ops.h"
#include "sql/config.h"
#include "sql/parser.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

using link::FieldDescriptor;
using link::kLinkOk;

class IndexChoiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(workDir_.path());
    server_ = std::make_unique<testing::ServerProcess>();
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    w_ = link::providerWindow();
  }
  void TearDown() override {
    link::closeLink();
    server_.reset();
    std::filesystem::current_path(oldDir_);
  }

  void writeIni(const std::string& content) {
    std::ofstream(workDir_.path() / "oledb.ini") << content;
  }

  sql::ParsedStatement parse(const std::string& text) {
    sql::ParsedStatement st;
    EXPECT_EQ(sql::parseStatement(text, st), S_OK) << text;
    return st;
  }

  testing::TempDir workDir_{"qor-choice"};
  std::filesystem::path oldDir_;
  std::unique_ptr<testing::ServerProcess> server_;
  winmsg::HWND w_ = 0;
};

TEST_F(IndexChoiceE2eTest, ChoosesFromConfiguredIndexesReadOverTheLink) {
  const std::vector<FieldDescriptor> fields = {FieldDescriptor::of("DIDNUM", 'I', 4), FieldDescriptor::of("DVISIT", 'V', 3),
                                               FieldDescriptor::of("NAME", 'C', 10)};
  ASSERT_EQ(link::createTable(w_, "deal.dbf", fields), kLinkOk);
  ASSERT_EQ(link::createIndex(w_, "deal.dbf", "a.ndx", {fields[0]}), kLinkOk);
  ASSERT_EQ(link::createIndex(w_, "deal.dbf", "b.ndx", {fields[0], fields[1]}), kLinkOk);
  // Ten indexes on one table: more than one open can take.
  ASSERT_EQ(link::createTable(w_, "wide.dbf", fields), kLinkOk);
  std::string wideSection = "[Wide]\n";
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "w" + std::to_string(i) + ".ndx";
    ASSERT_EQ(link::createIndex(w_, "wide.dbf", name, {i == 7 ? fields[2] : fields[0]}), kLinkOk);
    wideSection += "Ndx" + std::to_string(i) + "=" + name + "\n";
  }
  writeIni("[Deal]\nNdx1=A.NDX\nNdx2=B.NDX\n" + wideSection +
           "[Broken]\nNdx1=A.NDX\nNdx2=MISSING.NDX\n");
  const sql::Configuration config = sql::configurationFromCurrentDirectory();

  // The raw-table name reads the Deal section; both keys are covered, the later one wins and
  // its key fields come from the server's key expression.
  sql::ParsedStatement st = parse("select * from dealreal__dbf where dvisit = 2 and didnum = 1");
  ASSERT_EQ(tables::chooseIndex(config, w_, st, 0, "deal.dbf"), S_OK);
  EXPECT_EQ(st.from[0].indexName, "B.NDX");
  EXPECT_EQ(st.from[0].keyFields[0], "DIDNUM");
  EXPECT_EQ(st.from[0].keyFields[1], "DVISIT");
  EXPECT_EQ(st.conditions[0].column, "didnum");
  EXPECT_FALSE(st.scanFlag);

  // OR: no exact index, the later of two zero scores, scan flag set.
  st = parse("select * from deal__dbf where didnum = 1 or dvisit = 2");
  ASSERT_EQ(tables::chooseIndex(config, w_, st, 0, "deal.dbf"), S_OK);
  EXPECT_EQ(st.from[0].indexName, "B.NDX");
  EXPECT_TRUE(st.scanFlag);

  // The seventh of ten indexes (in the second open) is the only one on NAME.
  st = parse("select * from wide__dbf order by name");
  ASSERT_EQ(tables::chooseIndex(config, w_, st, 0, "wide.dbf"), S_OK);
  EXPECT_EQ(st.from[0].indexName, "w7.ndx");
  EXPECT_EQ(st.from[0].keyFields[0], "NAME");
  EXPECT_FALSE(st.scanFlag);

  // No section: nothing happens and nothing is opened.
  st = parse("select * from nosuch__dbf where a = 1");
  ASSERT_EQ(tables::chooseIndex(config, w_, st, 0, "nosuch.dbf"), S_OK);
  EXPECT_EQ(st.from[0].indexName, "");

  // An index file that does not exist, or a table that does not: E_FAIL, statement unchanged.
  st = parse("select * from broken__dbf where didnum = 1");
  EXPECT_EQ(tables::chooseIndex(config, w_, st, 0, "deal.dbf"), E_FAIL);
  EXPECT_EQ(st.from[0].indexName, "");
  st = parse("select * from deal__dbf where didnum = 1");
  EXPECT_EQ(tables::chooseIndex(config, w_, st, 0, "absent.dbf"), E_FAIL);

  // The table was closed after every choice: a fresh open still works.
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "deal.dbf", {"A.NDX"}, &h, &numbers), kLinkOk);
  EXPECT_EQ(link::closeTable(w_, &h), kLinkOk);
}

}  // namespace
}  // namespace qor
