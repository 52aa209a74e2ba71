/*
 * Tests the configuration reader against real oledb.ini files written into a fresh temporary
 * folder for each test. The ConfigTest fixture creates that folder and lets tests move the
 * process's current directory into it. Afterwards it puts the directory back and removes the
 * folder. The cases cover how the path follows the current directory, the "ERROR" default,
 * rereading the file on every call, the raw-table section map, what ends or cuts the index list,
 * and cutting text on double-byte boundaries.
 */
#include "sql/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qor::sql {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test; the process's current directory is put back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "qor_config_XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so pattern becomes the name of the folder it
    // created. If this fatal check fails, gtest skips the test body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The directory is restored before remove_all because a test may have moved into a folder
    // inside dir_. The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::current_path(original_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes `content` as oledb.ini in `folder` (created as needed); returns the file's path.
  std::string putIni(const std::string& folder, const std::string& content) {
    fs::create_directories(folder);
    std::string path = folder + "/oledb.ini";
    // trunc lets one test rewrite the same file with new content. binary keeps "\r\n" exactly as
    // written, so both CRLF and LF files are exercised.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

  fs::path original_;
  std::string dir_;
};

TEST_F(ConfigTest, PathIsTheCurrentDirectoryAtTheTimeOfTheCall) {
  fs::current_path(dir_);
  // The expected value comes from current_path after the change, the same source configPath uses,
  // rather than from dir_ as written.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(configPath(), cwd + "/oledb.ini");
  EXPECT_EQ(configurationFromCurrentDirectory().path(), cwd + "/oledb.ini");
}

TEST_F(ConfigTest, ReadsWithTheDefaultError) {
  // Ndx2 has an empty value, so it is present and reads as "", unlike the "ERROR" of a key that is
  // missing. Section and key names match regardless of case.
  Configuration config(putIni(dir_, "[Deal]\r\nNdx1=A.NDX\r\nNdx2=\r\n"));
  EXPECT_EQ(config.readIniString("deal", "NDX1"), "A.NDX");
  EXPECT_EQ(config.readIniString("Deal", "Ndx2"), "");
  EXPECT_EQ(config.readIniString("Deal", "Ndx3"), "ERROR");
  EXPECT_EQ(config.readIniString("Other", "Ndx1"), "ERROR");
  // A path inside a folder that does not exist and a default Configuration with an empty path both
  // read as "ERROR".
  EXPECT_EQ(Configuration(dir_ + "/none/oledb.ini").readIniString("Deal", "Ndx1"), "ERROR");
  EXPECT_EQ(Configuration().readIniString("Deal", "Ndx1"), "ERROR");
}

TEST_F(ConfigTest, EachExecutionReadsTheFileOfItsCurrentDirectory) {
  const std::string first = dir_ + "/first";
  const std::string second = dir_ + "/second";
  putIni(first, "[Deal]\nNdx1=FIRST.NDX\n");
  putIni(second, "[Deal]\nNdx1=SECOND.NDX\nNdx2=B.NDX\n");

  fs::current_path(first);
  Configuration one = configurationFromCurrentDirectory();
  EXPECT_EQ(readIndexList(one, "DEAL"), std::vector<std::string>{"FIRST.NDX"});

  fs::current_path(second);
  Configuration two = configurationFromCurrentDirectory();
  EXPECT_EQ(readIndexList(two, "DEAL"), (std::vector<std::string>{"SECOND.NDX", "B.NDX"}));
  // An execution keeps the path it stored when it started.
  EXPECT_EQ(readIndexList(one, "DEAL"), std::vector<std::string>{"FIRST.NDX"});
}

TEST_F(ConfigTest, ReadsTheFileAfreshForEveryStatement) {
  const std::string path = putIni(dir_, "[Deal]\nNdx1=A.NDX\n");
  Configuration config(path);
  EXPECT_EQ(countIndexKeys(config, "DEAL"), 1);
  // The same Configuration object sees the rewritten file's second key; after the file is removed,
  // the count falls to -1.
  putIni(dir_, "[Deal]\nNdx1=A.NDX\nNdx2=B.NDX\n");
  EXPECT_EQ(countIndexKeys(config, "DEAL"), 2);
  fs::remove(path);
  EXPECT_EQ(countIndexKeys(config, "DEAL"), -1);
}

TEST(IndexSectionName, MapsRawTableNamesToTheirFamily) {
  // "dealreal2" and "real" keep their own names, so only whole raw names map to a family section,
  // and the empty name maps to itself.
  const std::pair<const char*, const char*> cases[] = {
      {"DEAL", "DEAL"},
      {"patient", "patient"},
      {"mkensareal", "MKensa"},
      {"MKENSAREAL", "MKensa"},
      {"dealreal", "Deal"},
      {"DealReal", "Deal"},
      {"setmenureal", "SetMenu"},
      {"TAGDICREAL", "Tagdic"},
      {"hdealREAL", "HDeal"},
      {"dealreal2", "dealreal2"},
      {"real", "real"},
      {"", ""},
  };
  for (const auto& [table, section] : cases) {
    SCOPED_TRACE(table);
    EXPECT_EQ(indexSectionName(table), section);
  }
}

struct IndexCase {
  const char* name;
  // nullopt makes the loop remove oledb.ini and not write a new one.
  std::optional<std::string> file;  // nullopt: no oledb.ini
  std::string table;
  std::vector<std::string> list;
};

std::string manyKeys(int n) {
  std::string s = "[Deal]\r\n";
  for (int i = 1; i <= n; ++i) s += "Ndx" + std::to_string(i) + "=I" + std::to_string(i) + "\r\n";
  return s;
}

std::vector<std::string> firstKeys(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("I" + std::to_string(i));
  return v;
}

// Each case names the rule it checks. A missing Ndx2 stops the list even when Ndx3 exists. Of 25
// written keys only 19 are read. A value "ERROR", with or without quotes, ends the list just as a
// missing key does. A raw table reads its family's section and ignores a section under its own
// name.
const IndexCase kIndexCases[] = {
    {"no file", std::nullopt, "DEAL", {}},
    {"no section", "[Other]\nNdx1=A.NDX\n", "DEAL", {}},
    {"section without Ndx1", "[Deal]\nNdx2=B.NDX\n", "DEAL", {}},
    {"gap ends the list", "[Deal]\nNdx1=A.NDX\nNdx3=C.NDX\n", "DEAL", {"A.NDX"}},
    {"consecutive keys", "[Deal]\nNdx1=A.NDX\nNdx2=B.NDX\nNdx3=C.NDX\n", "DEAL",
     {"A.NDX", "B.NDX", "C.NDX"}},
    {"key order in the file does not matter", "[Deal]\nNdx2=B.NDX\nNdx1=A.NDX\n", "DEAL",
     {"A.NDX", "B.NDX"}},
    {"names without regard to case", "[dEaL]\nNDX1=a.ndx\nndx2=B.NDX\n", "deal",
     {"a.ndx", "B.NDX"}},
    {"keys of another section ignored", "[Deal]\nNdx1=A\n[Deal2]\nNdx2=B\n", "DEAL", {"A"}},
    {"zero-padded key is another key", "[Deal]\nNdx01=A.NDX\n", "DEAL", {}},
    {"nineteen keys at most", manyKeys(25), "DEAL", firstKeys(19)},
    {"exactly nineteen keys", manyKeys(19), "DEAL", firstKeys(19)},
    {"ERROR is absent", "[Deal]\nNdx1=A\nNdx2=ERROR\nNdx3=C\n", "DEAL", {"A"}},
    {"quoted ERROR is absent", "[Deal]\nNdx1=\"ERROR\"\n", "DEAL", {}},
    {"absence compared exactly", "[Deal]\nNdx1=error\nNdx2=ERRORS\n", "DEAL", {"error", "ERRORS"}},
    {"empty value is present", "[Deal]\nNdx1=\nNdx2=B\n", "DEAL", {"", "B"}},
    {"raw table reads the family section",
     "[dealreal]\nNdx1=RAW.NDX\n[Deal]\nNdx1=DNUM.NDX\nNdx2=DDATE.NDX\n", "DealReal",
     {"DNUM.NDX", "DDATE.NDX"}},
    {"mkensareal", "[MKENSA]\nNdx1=MKENSA.NDX\n", "mkensareal", {"MKENSA.NDX"}},
    {"setmenureal", "[SetMenu]\nNdx1=SNUM.NDX\n", "SETMENUREAL", {"SNUM.NDX"}},
    {"tagdicreal", "[tagdic]\nNdx1=TNUM.NDX\n", "TagdicReal", {"TNUM.NDX"}},
    {"hdealreal", "[HDeal]\nNdx1=HNUM.NDX\n", "hdealreal", {"HNUM.NDX"}},
    {"values cut to 49 bytes", "[Deal]\nNdx1=" + std::string(60, 'x') + "\n", "DEAL",
     {std::string(49, 'x')}},
    // 48 ASCII bytes then a double-byte character: the character is not split.
    {"cut keeps double-byte characters whole",
     "[Deal]\nNdx1=" + std::string(48, 'x') + "\x8A\xBF.NDX\n", "DEAL", {std::string(48, 'x')}},
    {"Shift-JIS section and value", "[\x8A\xBF\x8E\x9A]\nNdx1=\x83\x5C.NDX\n",
     "\x8A\xBF\x8E\x9A", {"\x83\x5C.NDX"}},
};

TEST_F(ConfigTest, BuildsTheIndexListOfATable) {
  for (const IndexCase& c : kIndexCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/oledb.ini";
    // The previous case's file is removed first, so the "no file" case really has none. A missing
    // file makes remove return false rather than throw.
    fs::remove(path);
    if (c.file) putIni(dir_, *c.file);
    Configuration config(path);
    EXPECT_EQ(readIndexList(config, c.table), c.list);
    // The expected count follows from the expected list: -1 when it is empty, its length
    // otherwise.
    const int count = c.list.empty() ? -1 : static_cast<int>(c.list.size());
    EXPECT_EQ(countIndexKeys(config, c.table), count);
  }
}

TEST(CutText, KeepsDoubleByteCharactersWhole) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The zero-limit cases give empty text whatever the input. The third-from-last case shows that
  // bytes which are not lead bytes are cut one at a time.
  const Case cases[] = {
      {"DNUM.NDX", kChosenIndexNameMax, "DNUM.NDX"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", kChosenIndexNameMax, "ABCDEFGHIJKLMNOPQRS"},
      {"AB\x8A\xBF", 4, "AB\x8A\xBF"},
      {"AB\x8A\xBF", 3, "AB"},
      {"A\x8A\xBF" "B", 3, "A\x8A\xBF"},
      {"\xB1\xB2\xB3", 2, "\xB1\xB2"},  // half-width katakana are single bytes
      {"", 0, ""},
      {"A", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cutText(c.text, c.max), c.expected);
  }
}

TEST(IndexKeyName, FormsNdxAndTheNumber) {
  EXPECT_EQ(indexKeyName(1), "Ndx1");
  EXPECT_EQ(indexKeyName(19), "Ndx19");
}

}  // namespace
}  // namespace qor::sql
