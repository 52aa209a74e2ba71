// The rowgate program over the real provider: the three output forms, failures on standard
// error with the exit status, and statements from a file and from standard input.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tools/rowgate/e2e_fixture.h"

namespace qor {
namespace {

using testing::runProgram;
using testing::runWithInput;

constexpr const char* kSelect =
    "select by_ncode, by_name from byoumei__dbf where by_id=0x12 order by by_ncode";

TEST(RowgateTest, PrintsTableCsvAndJson) {
  struct Case {
    std::string format;
    std::string out;
  };
  const Case cases[] = {
      {"table",
       "BY_NCODE | BY_NAME\n"
       "---------+---------------\n"
       "      12 | インフルエンザ\n"
       "     345 | 急性気管支炎\n"
       "     900 | 肺炎, 詳細不明\n"
       "(3 rows)\n"},
      {"csv",
       "BY_NCODE,BY_NAME\n"
       "12,インフルエンザ\n"
       "345,急性気管支炎\n"
       "900,\"肺炎, 詳細不明\"\n"},
      {"json",
       "[\n"
       "  {\"BY_NCODE\": 12, \"BY_NAME\": \"インフルエンザ\"},\n"
       "  {\"BY_NCODE\": 345, \"BY_NAME\": \"急性気管支炎\"},\n"
       "  {\"BY_NCODE\": 900, \"BY_NAME\": \"肺炎, 詳細不明\"}\n"
       "]\n"},
  };
  for (const Case& c : cases) {
    const auto r = runProgram("rowgate", {"--format", c.format, "-c", kSelect});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.format;
    EXPECT_EQ(r.err, "");
  }
}

TEST(RowgateTest, FailureGoesToStandardErrorAndTheNextStatementRuns) {
  const auto r = runProgram("rowgate", {"--format=csv", "-c", "select by_name from nosuch__dbf", "-c",
                                        "select by_name from byoumei__dbf where by_id=0x03"});
  EXPECT_EQ(r.status, 1);
  // "rowgate: NAME (0xCODE)", one line.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("rowgate: [A-Za-z_]+ \\(0x[0-9A-F]{8}\\)\n"))) << r.err;
  EXPECT_EQ(r.out, "BY_NAME\n高血圧症\n");
}

TEST(RowgateTest, StatementsFromAFileAndFromStandardInput) {
  const std::string script =
      "-- two statements, the first over two lines\n"
      "select by_name from byoumei__dbf\n"
      "  where by_id=0x03;\n"
      "\n"
      "select by_kana from byoumei__dbf where by_id=0x05;\n";
  const std::string expected = "BY_NAME\n高血圧症\n\nBY_KANA\nﾃｽﾄ\n";
  const auto path = testing::workDir() / "script.sql";
  std::ofstream(path) << script;

  auto r = runProgram("rowgate", {"--format", "csv", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  r = runWithInput("rowgate", {"--format", "csv"}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  // One statement per line when no line ends with ';'.
  r = runWithInput("rowgate", {"--format", "csv"},
                   "select by_name from byoumei__dbf where by_id=0x03\n"
                   "select by_name from nosuch__dbf\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "BY_NAME\n高血圧症\n");
  EXPECT_EQ(r.err.rfind("rowgate: ", 0), 0u) << r.err;
}

TEST(RowgateTest, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"--format", "xml", "-c", "t"}, 2, "rowgate: unknown format"},
      {{"--data", "/nonexistent/qor"}, 2, "rowgate: no such directory"},
      {{"missing-script.sql"}, 2, "rowgate: cannot read"},
  };
  for (const Case& c : cases) {
    const auto r = runProgram("rowgate", c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = runProgram("rowgate", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: rowgate"), std::string::npos);
}

TEST(RowgateTest, WritesReportTheRecordsTheyInsertedOrChanged) {
  const auto csv = testing::workDir() / "writes.csv";
  std::ofstream(csv) << "ID,NAME\n1,alpha\n2,beta\n";
  auto r = runProgram("tabur-admin", {"--data", testing::dataDir().string(), "import", "RGW.DBF",
                                      csv.string(), "--fields", "ID:I:4,NAME:C:8"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    std::string format;
    std::string statement;
    std::string out;
  };
  const Case cases[] = {
      {"table", "insert into RGW.DBF (ID, NAME) values (3, \"gamma\")", "1 record inserted\n"},
      {"table", "update RGW.DBF set NAME = \"many\" where ID >= 2", "2 records changed\n"},
      {"table", "update RGW.DBF set NAME = \"none\" where ID = 99", "0 records changed\n"},
      {"json", "insert into rgw.dbf values (4, \"delta\")", "{\"status\": \"OK\", \"inserted\": 1}\n"},
      {"json", "update rgw.dbf set ID = 5 where NAME = \"delta\"", "{\"status\": \"OK\", \"changed\": 1}\n"},
  };
  for (const Case& c : cases) {
    r = runProgram("rowgate", {"--format", c.format, "-c", c.statement});
    EXPECT_EQ(r.status, 0) << c.statement << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.statement;
  }
  r = runProgram("rowgate", {"--format", "csv", "-c", "select ID, NAME from RGW__DBF"});
  EXPECT_EQ(r.out, "ID,NAME\n1,alpha\n2,many\n3,many\n5,delta\n");

  // A value that does not suit its field says so, and nothing is written.
  r = runProgram("rowgate", {"-c", "insert into RGW.DBF (ID, NAME) values (\"six\", \"x\")"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not a number"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ID"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor
