// tabur-admin end to end against a real server: import, dump, check, and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;

const char* kCsv =
    "ID,CODE,NAME\n"
    "0x12,345,急性気管支炎\n"
    "0x03,7,高血圧症\n"
    "0x12,12,\"肺炎, 詳細不明\"\n";
const char* kFields = "ID:B:1,CODE:I:2,NAME:C:30";

class TaburAdminTest : public ::testing::Test {
 protected:
  std::string csv(const std::string& text, const std::string& name = "in.csv") {
    const fs::path p = server_.dataDir() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  testing::ServerProcess server_;
};

TEST_F(TaburAdminTest, ImportDumpsBackInRecordAndIndexOrder) {
  auto r = runProgram("tabur-admin", {"import", "byoumei.dbf", csv(kCsv), "--fields", kFields,
                                      "--index", "BYID.NDX:ID+CODE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(server_.dataDir() / "BYOUMEI.DBF"));

  r = runProgram("tabur-admin", {"dump", "BYOUMEI.DBF"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCsv);

  r = runProgram("tabur-admin", {"dump", "BYOUMEI.DBF", "--index", "byid.ndx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID,CODE,NAME\n0x03,7,高血圧症\n0x12,12,\"肺炎, 詳細不明\"\n0x12,345,急性気管支炎\n");

  r = runProgram("tabur-admin",
                 {"dump", "BYOUMEI.DBF", "--index", "BYID.NDX", "--from", "0x12", "--to", "0x12,100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID,CODE,NAME\n0x12,12,\"肺炎, 詳細不明\"\n");

  r = runProgram("tabur-admin", {"check", "BYOUMEI.DBF", "--index", "BYID.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok (3 live records, 1 indexes)"), std::string::npos) << r.err;
}

TEST_F(TaburAdminTest, ShiftJisFilesImportToo) {
  // "高血圧症" in Shift-JIS.
  const std::string sjis = "ID,CODE,NAME\n0x01,1,\x8D\x82\x8C\x8C\x88\xB3\x8F\xC7\n";
  auto r = runProgram("tabur-admin", {"import", "S.DBF", csv(sjis), "--fields", kFields});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runProgram("tabur-admin", {"dump", "S.DBF"});
  EXPECT_EQ(r.out, "ID,CODE,NAME\n0x01,1,高血圧症\n");
}

TEST_F(TaburAdminTest, BadInputIsRefusedAndLeavesNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string good = csv(kCsv);
  const Case cases[] = {
      {"bad field list", {"import", "A.DBF", good, "--fields", "ID:Q:1"}, 2, "unknown field type"},
      {"value does not fit",
       {"import", "B.DBF", csv("ID,CODE,NAME\n0x12,99999,x\n", "b.csv"), "--fields", kFields},
       2, "does not fit field CODE"},
      {"unknown column",
       {"import", "C.DBF", csv("ID,OTHER\n0x01,1\n", "c.csv"), "--fields", kFields}, 2,
       "column OTHER"},
      {"index on a missing field",
       {"import", "D.DBF", good, "--fields", kFields, "--index", "X.NDX:NOPE"}, 2, "NOPE"},
      {"ragged line",
       {"import", "E.DBF", csv("ID,CODE,NAME\n0x01,1\n", "e.csv"), "--fields", kFields}, 2,
       "line 2"},
      {"unknown table", {"dump", "NOSUCH.DBF"}, 1, "no such table"},
      {"unknown index", {"check", "NOSUCH.DBF", "--index", "X.NDX"}, 1, "cannot open"},
      {"name leaving the data directory",
       {"import", "../F.DBF", good, "--fields", kFields}, 1, "not allowed"},
  };
  for (const auto& c : cases) {
    const auto r = runProgram("tabur-admin", c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
  for (const char* name : {"A.DBF", "B.DBF", "C.DBF", "D.DBF", "E.DBF"}) {
    EXPECT_FALSE(fs::exists(server_.dataDir() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(server_.dataDir().parent_path() / "F.DBF"));

  // A second import into an existing table is refused and the table kept.
  ASSERT_EQ(runProgram("tabur-admin", {"import", "G.DBF", good, "--fields", kFields}).status, 0);
  const auto r = runProgram("tabur-admin", {"import", "G.DBF", good, "--fields", kFields});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  EXPECT_EQ(runProgram("tabur-admin", {"dump", "G.DBF"}).out, kCsv);
}

TEST_F(TaburAdminTest, CheckFindsADamagedIndex) {
  ASSERT_EQ(runProgram("tabur-admin", {"import", "T.DBF", csv(kCsv), "--fields", kFields,
                                       "--index", "TID.NDX:ID+CODE"})
                .status,
            0);
  // Point the first entry of the first node at a record that does not exist.
  {
    std::fstream f(server_.dataDir() / "TID.NDX", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512 + 4 + 4);
    const char recno[4] = {0x0F, 0x27, 0, 0};  // 9999
    f.write(recno, 4);
  }
  const auto r = runProgram("tabur-admin", {"check", "T.DBF", "--index", "TID.NDX"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor
