/*
 * Tests for the profile functions. Each test gets its own temporary folder holding one file,
 * test.ini. The put helper writes that file's raw bytes and the contents helper reads them back.
 * Table-driven cases cover reading strings and integers and writing, including deletion and
 * refused input. Each write case is checked three ways: the exact bytes of the result, a read-back
 * through getPrivateProfileString, and the number of files left in the folder. The last tests
 * cover permission bits, symbolic links and a sequence of writes.
 */
#include "platform/profile/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qor::profile {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; the
    // ASSERT ends the test if no folder could be made.
    std::string pattern = (fs::temp_directory_path() / "qor_profile_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void put(const std::string& content) {
    // Binary and trunc write exactly the given bytes (CR and NUL included) and drop any earlier
    // content of the file.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Returns nullopt when the file cannot be opened, so write cases can compare against "no file at
  // all".
  std::optional<std::string> contents() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts every entry in the test folder; a count above the expected one means a temporary file
  // was left behind.
  size_t filesInDir() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  std::string dir_;
  std::string path_;
};

struct ReadCase {
  const char* name;
  std::string file;
  std::string section;
  std::string key;
  std::string expected;  // "DEF" is the default passed
};

// Each case writes its file and reads with the default "DEF", so "DEF" as the expected value means
// the lookup had to fall back.
const ReadCase kReadCases[] = {
    {"plain", "[Deal]\r\nNdx1=A.NDX\r\n", "Deal", "Ndx1", "A.NDX"},
    {"names without regard to case", "[DEAL]\r\nNDX1=A.NDX\r\n", "deal", "ndx1", "A.NDX"},
    {"value keeps its case", "[s]\nk=MiXeD\n", "S", "K", "MiXeD"},
    {"blanks around names and value", "  [ \tDeal  ]  \n  Ndx1 \t=  A.NDX \t\n", "Deal", "Ndx1",
     "A.NDX"},
    {"blanks in the caller's names", "[Deal]\nNdx1=A\n", " Deal ", " Ndx1\t", "A"},
    {"blanks inside a value kept", "[s]\nk = a  b \n", "s", "k", "a  b"},
    {"LF only", "[s]\nk=v\n", "s", "k", "v"},
    {"CRLF stripped", "[s]\r\nk=v\r\n", "s", "k", "v"},
    {"last line without line end", "[s]\nk=v", "s", "k", "v"},
    {"empty value is a value", "[s]\nk=\n", "s", "k", ""},
    {"missing section", "[a]\nk=v\n", "s", "k", "DEF"},
    {"missing key", "[s]\nother=v\n", "s", "k", "DEF"},
    {"key of another section", "[s]\nx=1\n[t]\nk=v\n", "s", "k", "DEF"},
    {"key before any section", "k=v\n[s]\nx=1\n", "s", "k", "DEF"},
    {"empty file", "", "s", "k", "DEF"},
    {"comment line", "[s]\n;k=v\n", "s", "k", "DEF"},
    {"indented comment line", "[s]\n  ;k=v\nk=w\n", "s", "k", "w"},
    {"commented section header", ";[s]\nk=v\n", "s", "k", "DEF"},
    {"line without equals sign", "[s]\nk\nk=v\n", "s", "k", "v"},
    {"equals sign in the value", "[s]\nk=a=b\n", "s", "k", "a=b"},
    {"double quotes removed", "[s]\nk=\"a b\"\n", "s", "k", "a b"},
    {"blanks inside quotes kept", "[s]\nk = \" a \" \n", "s", "k", " a "},
    {"empty quotes", "[s]\nk=\"\"\n", "s", "k", ""},
    {"lone double quote kept", "[s]\nk=\"\n", "s", "k", "\""},
    {"unbalanced quote kept", "[s]\nk=\"abc\n", "s", "k", "\"abc"},
    {"single quotes kept", "[s]\nk='a'\n", "s", "k", "'a'"},
    {"first of duplicate keys", "[s]\nk=1\nk=2\n", "s", "k", "1"},
    {"first of duplicate sections", "[s]\nk=1\n[S]\nk=2\n", "s", "k", "1"},
    {"key only in a later duplicate", "[s]\nx=1\n[t]\nk=0\n[s]\nk=2\n", "s", "k", "2"},
    {"header without bracket", "[s\nk=v\n", "s", "k", "v"},
    {"text after the bracket", "[s] ; note\nk=v\n", "s", "k", "v"},
    {"last bracket ends the header", "[a]b]\nk=v\n", "a]b", "k", "v"},
    // Shift-JIS: 0x8ABF 0x8E9A is a two-kanji name; the value comes back as its bytes, also
    // when it ends in 0x5C (a trail byte that looks like a backslash).
    {"Shift-JIS section", "[\x8A\xBF\x8E\x9A]\nk=v\n", "\x8A\xBF\x8E\x9A", "k", "v"},
    {"Shift-JIS key and value", "[s]\n\x83\x4C\x81\x5B=\x83\x5C\n", "s", "\x83\x4C\x81\x5B",
     "\x83\x5C"},
    // A trail byte that looks like a lower-case letter is not folded: 0x8361 and 0x8341 are
    // two different katakana.
    {"trail bytes not case folded", "[\x83\x61]\nk=v\n", "\x83\x41", "k", "DEF"},
    {"full-width letters not folded", "[\x82\x81]\nk=v\n", "\x82\x60", "k", "DEF"},
    // 0x835D is a katakana whose trail byte is ']'.
    {"trail byte bracket in header", "[\x83\x5D]\nk=v\n", "\x83\x5D", "k", "v"},
    {"trail byte bracket, header unclosed", "[\x83\x5D\nk=v\n", "\x83\x5D", "k", "v"},
    {"trail byte bracket after the header", "[a]\x83\x5D\nk=v\n", "a", "k", "v"},
};

TEST_F(ProfileTest, ReadsValuesWithProfileSemantics) {
  // put rewrites the file for every case, so no case sees the previous one's content; SCOPED_TRACE
  // names the failing case.
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    put(c.file);
    EXPECT_EQ(getPrivateProfileString(c.section, c.key, "DEF", path_), c.expected);
  }
}

// Three different failures give the default. A missing file opens with ENOENT, so readFile reports
// success with `exists` false. A missing folder fails the same way. A folder as the path opens but
// its read fails, so readFile returns false.
TEST_F(ProfileTest, MissingFileOrUnreadablePathGivesDefault) {
  EXPECT_EQ(getPrivateProfileString("s", "k", "ERROR", dir_ + "/none.ini"), "ERROR");
  EXPECT_EQ(getPrivateProfileString("s", "k", "ERROR", dir_ + "/none/x.ini"), "ERROR");
  EXPECT_EQ(getPrivateProfileString("s", "k", "ERROR", dir_), "ERROR");  // a folder
  EXPECT_EQ(getPrivateProfileInt("s", "k", 7, dir_ + "/none.ini"), 7);
}

// The second read returning "2" shows that nothing from the first call is cached.
TEST_F(ProfileTest, ReadsTheFileAfreshOnEveryCall) {
  put("[s]\nk=1\n");
  EXPECT_EQ(getPrivateProfileString("s", "k", "", path_), "1");
  put("[s]\nk=2\n");
  EXPECT_EQ(getPrivateProfileString("s", "k", "", path_), "2");
}

struct IntCase {
  const char* value;  // nullptr: no key
  int expected;
};

TEST_F(ProfileTest, ReadsIntegers) {
  // "\"5\"" reads 5 because the quotes are removed before parsing. "-" reads 0: the sign is taken
  // but no digits follow. For "-2147483648" the limit is 2147483648, which the magnitude reaches
  // exactly; negating it gives INT_MIN.
  const IntCase cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"+3", 3},
      {"12abc", 12},
      {"abc", 0},
      {"-", 0},
      {"\"5\"", 5},
      {"", 99},  // empty value: the default
      {nullptr, 99},
      {"2147483647", INT_MAX},
      {"99999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999999999999", INT_MIN},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no key)");
    // A null value writes a section with some other key, so the key is missing and the default
    // applies.
    put(c.value ? std::string("[s]\nk=") + c.value + "\n" : "[s]\nother=1\n");
    // The upper-case "S" and "K" also exercise name matching without regard to case.
    EXPECT_EQ(getPrivateProfileInt("S", "K", 99, path_), c.expected);
  }
}

// A literal with embedded NUL bytes, taken whole.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N - 1 drops only the literal's terminating NUL; building the string from a plain const char*
  // would stop at the first embedded NUL.
  return std::string(s, N - 1);
}

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::string section;
  std::string key;
  std::optional<std::string> value;  // nullopt: delete
  std::optional<std::string> after;  // nullopt: still no file
};

// Each case starts with no file, optionally writes `before`, performs the write or deletion, and
// expects the exact bytes of `after`.
const WriteCase kWriteCases[] = {
    {"creates the file with CRLF", std::nullopt, "Deal", "Ndx1", "A.NDX",
     "[Deal]\r\nNdx1=A.NDX\r\n"},
    {"empty file", "", "s", "k", "v", "[s]\r\nk=v\r\n"},
    {"new section after a blank line, LF kept", "[a]\nx=1\n", "s", "k", "v",
     "[a]\nx=1\n\n[s]\nk=v\n"},
    {"new section, last line had no line end", "[a]\r\nx=1", "s", "k", "v",
     "[a]\r\nx=1\r\n\r\n[s]\r\nk=v\r\n"},
    {"new section after an existing blank line", "[a]\nx=1\n\n", "s", "k", "v",
     "[a]\nx=1\n\n[s]\nk=v\n"},
    {"single line without line end uses CRLF", "[a]", "s", "k", "v", "[a]\r\n\r\n[s]\r\nk=v\r\n"},
    {"new key after the section's last line", "[s]\r\na=1\r\n\r\n[t]\r\nb=2\r\n", "s", "k", "v",
     "[s]\r\na=1\r\nk=v\r\n\r\n[t]\r\nb=2\r\n"},
    {"new key in a bare header at the end", "[s]", "s", "k", "v", "[s]\r\nk=v\r\n"},
    {"new key goes to the first duplicate section", "[s]\na=1\n[s]\nb=2\n", "s", "k", "v",
     "[s]\na=1\nk=v\n[s]\nb=2\n"},
    {"new key after a comment line of the section", "[s]\n;note\n\n[t]\n", "s", "k", "v",
     "[s]\n;note\nk=v\n\n[t]\n"},
    {"replaces in place, other lines kept",
     "; head\r\n[a]\r\nx = 1\r\n\r\n[S]\r\n  K = old  \r\nz=2", "s", "k", "new",
     "; head\r\n[a]\r\nx = 1\r\n\r\n[S]\r\n  K = new\r\nz=2"},
    {"replaces an empty value", "[s]\nk=\nz=1\n", "s", "k", "v", "[s]\nk=v\nz=1\n"},
    {"replaces the key where reading finds it", "[s]\na=1\n[s]\nk=1\nk=9\n", "S", "K", "2",
     "[s]\na=1\n[s]\nk=2\nk=9\n"},
    {"writes an empty value", "[s]\nk=v\n", "s", "k", "", "[s]\nk=\n"},
    {"caller's names are trimmed", std::nullopt, " s ", "\tk ", "v", "[s]\r\nk=v\r\n"},
    {"odd bytes of other lines kept", bytes("[a]\n\xFF\x00junk\r\r\nx\n[s]\nk=1\n"), "s", "k",
     "2", bytes("[a]\n\xFF\x00junk\r\r\nx\n[s]\nk=2\n")},
    {"Shift-JIS section and value", std::nullopt, "\x8A\xBF\x83\x5D", "k", "\x83\x5C",
     "[\x8A\xBF\x83\x5D]\r\nk=\x83\x5C\r\n"},
    {"deletes the key", "[s]\r\nk=1\r\nb=2\r\n", "s", "K", std::nullopt, "[s]\r\nb=2\r\n"},
    {"deletes every line of the key", "[s]\nk=1\n[t]\nk=t\n[S]\nk=2\n", "s", "k", std::nullopt,
     "[s]\n[t]\nk=t\n[S]\n"},
    {"deleting a missing key changes nothing", "[s]\nk2=1", "s", "k", std::nullopt,
     "[s]\nk2=1"},
    {"deleting from a missing file creates none", std::nullopt, "s", "k", std::nullopt,
     std::nullopt},
};

TEST_F(ProfileTest, WritesKeepEveryOtherLine) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (c.before) put(*c.before);
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    // The ASSERT stops the loop at the first refused write, since the later checks of that case
    // would be meaningless.
    ASSERT_TRUE(writePrivateProfileString(c.section, c.key, value, path_));
    EXPECT_EQ(contents(), c.after);
    // After a deletion the key must read as "DEF"; after a set it must read back the value just
    // written.
    EXPECT_EQ(getPrivateProfileString(c.section, c.key, "DEF", path_),
              c.value ? *c.value : std::string("DEF"));
    // For a deletion from a missing file, zero files proves that no file was created and that no
    // temporary file remains.
    EXPECT_EQ(filesInDir(), c.after ? 1u : 0u);  // no temporary file left behind
  }
}

// Each refused call must return false and leave the file byte for byte as it was. The argument
// checks run before the file is read, so no write is attempted.
TEST_F(ProfileTest, RefusesTextThatCannotBeOneLine) {
  struct Refused {
    const char* name;
    std::string section;
    std::string key;
    std::string value;
  };
  const Refused cases[] = {
      {"LF in value", "s", "k", "a\nb"},
      {"CR in value", "s", "k", "a\rb"},
      {"LF in key", "s", "k\nx", "v"},
      {"CR in section", "s\rx", "k", "v"},
      {"equals sign in key", "s", "k=x", "v"},
      {"key starting a comment", "s", ";k", "v"},
      {"key starting a header", "s", "[k", "v"},
      {"bracket in section", "a]b", "k", "v"},
      {"empty section", " ", "k", "v"},
      {"empty key", "s", "", "v"},
  };
  const std::string before = "[s]\nk=old\n";
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    put(before);
    EXPECT_FALSE(writePrivateProfileString(c.section, c.key, c.value, path_));
    EXPECT_EQ(contents(), before);
  }
}

TEST_F(ProfileTest, WriteFailsWhenTheFolderIsMissing) {
  // The temporary file cannot be created in a missing folder, and that open fails with ENOENT
  // rather than EEXIST, so the write gives up. No folder is created along the way.
  EXPECT_FALSE(writePrivateProfileString("s", "k", "v", dir_ + "/none/x.ini"));
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
}

// Writing through the link resolves it with realpath and renames the new file over test.ini, so
// the link itself stays a link. Mode 0640 is copied to the new file with fchmod. Two entries
// remain, the file and the link, with no temporary file.
TEST_F(ProfileTest, ReplacingKeepsPermissionsAndFollowsLinks) {
  put("[s]\nk=1\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const std::string link = dir_ + "/link.ini";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);

  ASSERT_TRUE(writePrivateProfileString("s", "k", "2", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(), "[s]\nk=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(filesInDir(), 2u);
}

// Traced: the first write creates a CRLF file, and the second appends [MKensa] after a blank line.
// The third finds [Deal] without regard to case and puts ndx2 after that section's last non-blank
// line. The fourth replaces only Ndx1's value, and the existing names keep their original case in
// the file.
TEST_F(ProfileTest, SuccessiveWritesBuildAFileThatReadsBack) {
  ASSERT_TRUE(writePrivateProfileString("Deal", "Ndx1", "A.NDX", path_));
  ASSERT_TRUE(writePrivateProfileString("MKensa", "Ndx1", "M.NDX", path_));
  ASSERT_TRUE(writePrivateProfileString("deal", "ndx2", "B.NDX", path_));
  ASSERT_TRUE(writePrivateProfileString("DEAL", "NDX1", "C.NDX", path_));
  EXPECT_EQ(contents(),
            "[Deal]\r\nNdx1=C.NDX\r\nndx2=B.NDX\r\n\r\n[MKensa]\r\nNdx1=M.NDX\r\n");
  EXPECT_EQ(getPrivateProfileString("deal", "NDX2", "", path_), "B.NDX");
  EXPECT_EQ(getPrivateProfileString("mkensa", "ndx1", "", path_), "M.NDX");
}

}  // namespace
}  // namespace qor::profile
