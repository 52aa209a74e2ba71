/*
 * Tests of the dBASE table file, checked byte by byte. Each test makes tables in its own temporary
 * directory and drives DbfFile through create, open, append, write, setFlag, flush and verify. It
 * then reads the raw file back and checks header fields, descriptor bytes, where records land and
 * the end-of-file marker. Damaged files are also written byte by byte, to check that open()
 * refuses them, that repair takes the count from the file size, and that verify() reports each
 * header or marker problem once under its label.
 */
#include "peers/table_server/dbf_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace qor::tabur {
namespace {

namespace fs = std::filesystem;

class DbfFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards the buffer holds the name of
    // the directory it created; TearDown removes that directory with every file in it.
    std::string pattern = (fs::temp_directory_path() / "dbf_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // These helpers read little-endian values, the header's byte order: bytes 0xA1 0x00 give u16At
  // 161.
  static unsigned byteAt(const std::string& s, std::size_t i) {
    return static_cast<unsigned char>(s.at(i));
  }
  static unsigned u16At(const std::string& s, std::size_t i) {
    return byteAt(s, i) | (byteAt(s, i + 1) << 8);
  }
  static unsigned u32At(const std::string& s, std::size_t i) {
    return u16At(s, i) | (u16At(s, i + 2) << 16);
  }

  // NAME C 10, AGE N 3.1, CODE I 2, NOTE C 300 (length beyond one byte).
  static std::vector<DbfField> sampleFields() {
    // Names and a type letter are given in lower case to check that layoutFields upper-cases them,
    // and offsets are left at 0 for it to fill in; a record is 1 + 10 + 3 + 2 + 300 = 316 bytes.
    return {{"name", 'C', 10, 0, 0},
            {"AGE", 'n', 3, 1, 0},
            {"CODE", 'I', 2, 0, 0},
            {"NOTE", 'C', 300, 0, 0}};
  }
  // Builds a whole record image: flag byte, the name at offset 1 (where NAME lies), and every
  // other byte `fill`, so two images match only when built from the same arguments.
  static std::string record(char flag, const std::string& name, char fill) {
    std::string r(1 + 10 + 3 + 2 + 300, fill);
    r[0] = flag;
    r.replace(1, name.size(), name);
    return r;
  }

  fs::path dir_;
};

TEST_F(DbfFileTest, EmptyTableHeaderLayout) {
  fs::path p = dir_ / "T.DBF";
  // The date is taken before and after create(), so a test that runs across midnight still matches
  // one of the two.
  DbfDate before = DbfDate::today();
  ASSERT_EQ(DbfFile::create(p, sampleFields()), FileStatus::kOk);
  DbfDate after = DbfDate::today();
  std::string f = slurp(p);
  // A 32-byte header, one 32-byte descriptor per field and the 0x0D terminator make 161 bytes; the
  // empty table adds only the 0x1A marker, 162 in all.
  const std::size_t headerLength = 32 + 32 * 4 + 1;
  ASSERT_EQ(f.size(), headerLength + 1);
  EXPECT_EQ(byteAt(f, 0), 0x03u);
  auto dateIs = [&](const DbfDate& d) {
    return byteAt(f, 1) == static_cast<unsigned>(d.year - 1900) &&
           byteAt(f, 2) == static_cast<unsigned>(d.month) &&
           byteAt(f, 3) == static_cast<unsigned>(d.day);
  };
  EXPECT_TRUE(dateIs(before) || dateIs(after));  // the date of last update
  EXPECT_EQ(u32At(f, 4), 0u);
  EXPECT_EQ(u16At(f, 8), headerLength);
  EXPECT_EQ(u16At(f, 10), 1u + 10 + 3 + 2 + 300);
  // Bytes 12 to 31 of the header are written as zeros.
  for (std::size_t i = 12; i < 32; ++i) EXPECT_EQ(byteAt(f, i), 0u) << i;

  struct Expected {
    const char* name;
    char type;
    unsigned length, decimals;
  } expected[] = {{"NAME", 'C', 10, 0},
                  {"AGE", 'N', 3, 1},
                  {"CODE", 'I', 2, 0},
                  {"NOTE", 'C', 300 & 0xFF, 300 >> 8}};
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t d = 32 + 32 * k;
    char name[11] = {};
    // A descriptor's name is NUL-padded to 11 bytes; strncpy fills the rest of the array with
    // zeros, so the comparison covers the padding too.
    std::strncpy(name, expected[k].name, sizeof name);
    EXPECT_EQ(f.substr(d, 11), std::string(name, 11)) << k;
    EXPECT_EQ(f[d + 11], expected[k].type) << k;
    // Bytes 12 to 15 of a descriptor stay zero: the in-memory field offset is not written there.
    for (std::size_t i = 12; i < 16; ++i) EXPECT_EQ(byteAt(f, d + i), 0u);
    EXPECT_EQ(byteAt(f, d + 16), expected[k].length) << k;
    EXPECT_EQ(byteAt(f, d + 17), expected[k].decimals) << k;
    for (std::size_t i = 18; i < 32; ++i) EXPECT_EQ(byteAt(f, d + i), 0u);
  }
  EXPECT_EQ(f[headerLength - 1], 0x0D);
  EXPECT_EQ(f[headerLength], 0x1A);

  // create() refuses a path that exists instead of overwriting it.
  EXPECT_EQ(DbfFile::create(p, sampleFields()), FileStatus::kExists);
}

TEST_F(DbfFileTest, RecordsRoundTripAndLandWhereTheLayoutSays) {
  fs::path p = dir_ / "T.DBF";
  ASSERT_EQ(DbfFile::create(p, sampleFields()), FileStatus::kOk);
  // 32 + 4 * 32 + 1 = 161 and 1 + 10 + 3 + 2 + 300 = 316.
  const std::size_t headerLength = 161, recordLength = 316;
  {
    DbfFile dbf;
    ASSERT_EQ(dbf.open(p, false), FileStatus::kOk);
    ASSERT_EQ(dbf.fields().size(), 4u);
    EXPECT_EQ(dbf.fields()[3].length, 300);  // the high byte came from the decimal count
    EXPECT_EQ(dbf.fields()[3].decimals, 0);
    EXPECT_EQ(dbf.fields()[1].decimals, 1);
    // NOTE's offset counts the flag byte: 1 + 10 + 3 + 2 = 16.
    EXPECT_EQ(dbf.fields()[3].offset, 16u);
    for (int i = 0; i < 3; ++i) {
      std::uint32_t recno = 0;
      ASSERT_EQ(
          dbf.append(record(0x20, "R" + std::to_string(i), static_cast<char>('a' + i)), &recno),
          FileStatus::kOk);
      EXPECT_EQ(recno, static_cast<std::uint32_t>(i + 1));
    }
    // The flag change and the overwrite hit records appended without a flush, so reads and the
    // flushed file must both show them.
    ASSERT_EQ(dbf.setFlag(2, kDeletedFlag), FileStatus::kOk);
    ASSERT_EQ(dbf.write(3, record(0x20, "THIRD", 'z')), FileStatus::kOk);
    std::string image;
    ASSERT_EQ(dbf.read(2, &image), FileStatus::kOk);
    EXPECT_EQ(image[0], kDeletedFlag);
    // Record numbers are 1-based and limited by recordCount(), so 0 and 4 are both refused with
    // kInvalid.
    EXPECT_EQ(dbf.read(4, &image), FileStatus::kInvalid);
    EXPECT_EQ(dbf.read(0, &image), FileStatus::kInvalid);
    ASSERT_EQ(dbf.flush(), FileStatus::kOk);
    std::vector<std::string> problems;
    EXPECT_TRUE(dbf.verify("T", &problems));
    EXPECT_TRUE(problems.empty());
  }
  // The DbfFile closed at the end of the block above; these bytes are what flush() wrote: 161 + 3
  // * 316 + 1 = 1110.
  std::string f = slurp(p);
  ASSERT_EQ(f.size(), headerLength + 3 * recordLength + 1);
  EXPECT_EQ(u32At(f, 4), 3u);
  EXPECT_EQ(f.substr(headerLength, recordLength), record(0x20, "R0", 'a'));
  // Record 2's first byte, its deletion flag, is at headerLength + recordLength.
  EXPECT_EQ(f[headerLength + recordLength], 0x2A);
  EXPECT_EQ(f.substr(headerLength + 2 * recordLength, recordLength), record(0x20, "THIRD", 'z'));
  EXPECT_EQ(f.back(), 0x1A);

  DbfFile again;
  ASSERT_EQ(again.open(p, false), FileStatus::kOk);
  EXPECT_EQ(again.recordCount(), 3u);
  std::string image;
  ASSERT_EQ(again.read(3, &image), FileStatus::kOk);
  EXPECT_EQ(image, record(0x20, "THIRD", 'z'));
}

// Enough records to pass the append buffer several times; reads, overwrites and scans must
// see buffered and written records alike.
TEST_F(DbfFileTest, ManyAppendsAcrossTheBuffer) {
  fs::path p = dir_ / "BIG.DBF";
  // Records are 1 + 4 + 995 = 1000 bytes, after a 32 + 2 * 32 + 1 = 97-byte header.
  ASSERT_EQ(DbfFile::create(p, {{"N", 'I', 4, 0, 0}, {"PAD", 'C', 995, 0, 0}}), FileStatus::kOk);
  DbfFile dbf;
  ASSERT_EQ(dbf.open(p, false), FileStatus::kOk);
  auto image = [](std::uint32_t n) {
    std::string r(1000, ' ');
    // Record n carries n at offset 1 in the machine's byte order; the visitor reads it back the
    // same way.
    std::memcpy(&r[1], &n, 4);
    return r;
  };
  const std::uint32_t total = 3500;
  for (std::uint32_t n = 1; n <= total; ++n) {
    std::uint32_t recno = 0;
    ASSERT_EQ(dbf.append(image(n), &recno), FileStatus::kOk);
    // Every 700th append overwrites a record 600 back: n = 700 rewrites record 100 with 7000, and
    // n = 3500 rewrites record 2900 with 35000.
    if (n % 700 == 0) {
      ASSERT_EQ(dbf.write(n - 600, image(n * 10)), FileStatus::kOk);
    }
  }
  std::uint32_t seen = 0;
  ASSERT_EQ(dbf.forEachRecord([&](std::uint32_t recno, std::string_view r) {
    std::uint32_t n = 0;
    std::memcpy(&n, r.data() + 1, 4);
    // A record was overwritten exactly when recno + 600 is a multiple of 700 (records 100, 800,
    // 1500, 2200 and 2900); it then holds (recno + 600) * 10.
    std::uint32_t want = (recno + 600) % 700 == 0 ? (recno + 600) * 10 : recno;
    EXPECT_EQ(n, want) << recno;
    ++seen;
    return true;
  }),
            FileStatus::kOk);
  EXPECT_EQ(seen, total);
  ASSERT_EQ(dbf.flush(), FileStatus::kOk);
  // A 97-byte header, 3500 records of 1000 bytes and the 0x1A marker.
  EXPECT_EQ(fs::file_size(p), 32 + 64 + 1 + 1000ull * total + 1);
}

TEST_F(DbfFileTest, FieldListsThatCannotBeStored) {
  struct Case {
    const char* what;
    std::vector<DbfField> fields;
  } cases[] = {
      {"no fields", {}},
      {"empty name", {{"", 'C', 4, 0, 0}}},
      {"name of 11", {{"ABCDEFGHIJK", 'C', 4, 0, 0}}},
      {"repeated name", {{"A", 'C', 4, 0, 0}, {"a", 'N', 4, 0, 0}}},
      {"unknown letter", {{"A", 'Q', 4, 0, 0}}},
      {"length 0", {{"A", 'C', 0, 0, 0}}},
      {"N over 255", {{"A", 'N', 256, 0, 0}}},
      {"record over 65535", {{"A", 'C', 65535, 0, 0}}},
      {"two long fields", {{"A", 'C', 40000, 0, 0}, {"B", 'C', 30000, 0, 0}}},
  };
  // Each list must be refused both by layoutFields, with a reason, and by create(), with no file
  // left behind; "record over 65535" is 1 + 65535 bytes, one past the limit, and "two long fields"
  // is 1 + 40000 + 30000.
  for (const Case& c : cases) {
    std::vector<DbfField> fields = c.fields;
    std::string why;
    EXPECT_EQ(layoutFields(&fields, &why), FileStatus::kInvalid) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(DbfFile::create(dir_ / "X.DBF", c.fields), FileStatus::kInvalid) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "X.DBF")) << c.what;
  }
  // 1 + 65534 = 65535 bytes, the longest record allowed.
  std::vector<DbfField> widest = {{"A", 'C', 65534, 0, 0}};
  EXPECT_EQ(layoutFields(&widest, nullptr), FileStatus::kOk);
  // Upper-casing leaves double-byte characters whole (the trail byte 0x61 looks like 'a').
  std::vector<DbfField> japanese = {{"\x83\x61x", 'c', 2, 0, 0}};
  ASSERT_EQ(layoutFields(&japanese, nullptr), FileStatus::kOk);
  // Only the ASCII 'x' after the double-byte character is upper-cased; the type letter is
  // upper-cased as well.
  EXPECT_EQ(japanese[0].name, "\x83\x61X");
  EXPECT_EQ(japanese[0].type, 'C');
}

TEST_F(DbfFileTest, MalformedFilesAreRefused) {
  fs::path good = dir_ / "GOOD.DBF";
  // Fields A (C 4) and B (I 2) give records of 1 + 4 + 2 = 7 bytes and a 97-byte header.
  ASSERT_EQ(DbfFile::create(good, {{"A", 'C', 4, 0, 0}, {"B", 'I', 2, 0, 0}}), FileStatus::kOk);
  {
    DbfFile dbf;
    ASSERT_EQ(dbf.open(good, false), FileStatus::kOk);
    std::uint32_t recno = 0;
    ASSERT_EQ(dbf.append(std::string(" abcd\1\2"), &recno), FileStatus::kOk);
    ASSERT_EQ(dbf.append(std::string(" efgh\3\4"), &recno), FileStatus::kOk);
    ASSERT_EQ(dbf.flush(), FileStatus::kOk);
  }
  // `base` holds a valid table with two records; each case below damages one thing in a copy of
  // it.
  std::string base = slurp(good);
  const std::size_t headerLength = 32 + 64 + 1;

  struct Case {
    const char* what;
    std::string bytes;
  };
  // `patched` overwrites bytes at `at` and leaves the length unchanged.
  auto patched = [&](std::size_t at, std::string with) {
    std::string b = base;
    b.replace(at, with.size(), with);
    return b;
  };
  // The offsets patched are 0 (version), 4 (record count 3 where 2 are stored), 8 (header length),
  // 10 (record length 9 against the fields' 7), the header's last byte (the 0x0D terminator) and
  // 32 + 16 (the first descriptor's length byte).
  Case cases[] = {
      {"empty file", ""},
      {"truncated header", base.substr(0, 20)},
      {"header cut inside the descriptors", base.substr(0, 70)},
      {"bad version", patched(0, "\x30")},
      {"header length beyond the file", patched(8, std::string("\xFF\x7F", 2))},
      {"record length not the fields' sum", patched(10, std::string("\x09\x00", 2))},
      {"record count beyond the file", patched(4, std::string("\x03\x00\x00\x00", 4))},
      {"no descriptor terminator", patched(headerLength - 1, "A")},
      {"zero-length field", patched(32 + 16, std::string(1, '\0'))},
  };
  for (const Case& c : cases) {
    fs::path p = dir_ / "BAD.DBF";
    spill(p, c.bytes);
    DbfFile dbf;
    EXPECT_EQ(dbf.open(p, false), FileStatus::kCorrupt) << c.what;
    // A refused open leaves the object closed.
    EXPECT_FALSE(dbf.isOpen()) << c.what;
  }
  // The unpatched bytes, written the same way, do open, so each failure above comes from its patch
  // alone.
  spill(dir_ / "OK.DBF", base);
  DbfFile dbf;
  EXPECT_EQ(dbf.open(dir_ / "OK.DBF", false), FileStatus::kOk);
}

TEST_F(DbfFileTest, RepairTakesTheCountFromTheFileSize) {
  fs::path p = dir_ / "R.DBF";
  ASSERT_EQ(DbfFile::create(p, {{"A", 'C', 9, 0, 0}}), FileStatus::kOk);
  // One 9-byte C field: a 65-byte header and 10-byte records.
  const std::size_t headerLength = 32 + 32 + 1;
  // Header says 1 record; the file holds 3 whole records and part of a fourth, no marker.
  std::string f = slurp(p).substr(0, headerLength);
  // This is the record count's low byte; the other three bytes stay zero, so the header says 1.
  f[4] = 1;
  // Each " recordN!!" is one flag byte plus 9 bytes, a whole record; " par" adds 4 bytes of a
  // fourth.
  for (int i = 0; i < 3; ++i) f += " record" + std::to_string(i) + "!!";
  f += " par";
  spill(p, f);

  DbfFile plain;
  // Without repair, a count below what the file holds is accepted; only verify() notices the
  // mismatch.
  ASSERT_EQ(plain.open(p, false), FileStatus::kOk);
  EXPECT_EQ(plain.recordCount(), 1u);
  std::vector<std::string> problems;
  EXPECT_FALSE(plain.verify("R.DBF", &problems));
  EXPECT_FALSE(problems.empty());
  plain.close();

  DbfFile repaired;
  ASSERT_EQ(repaired.open(p, true), FileStatus::kOk);
  // With repair the count is (99 - 65) / 10 = 3 whole records; the 4-byte tail is cut off, the
  // marker written and the header's count set to 3.
  EXPECT_EQ(repaired.recordCount(), 3u);
  problems.clear();
  EXPECT_TRUE(repaired.verify("R.DBF", &problems)) << problems.front();
  std::string after = slurp(p);
  // 65 + 3 * 10 + 1 = 96 bytes.
  ASSERT_EQ(after.size(), headerLength + 3 * 10 + 1);
  EXPECT_EQ(after[4], 3);
  EXPECT_EQ(after.back(), 0x1A);
  EXPECT_EQ(after.substr(headerLength + 20, 10), " record2!!");
}

TEST_F(DbfFileTest, VerifyNamesHeaderAndMarkerProblems) {
  fs::path p = dir_ / "V.DBF";
  ASSERT_EQ(DbfFile::create(p, {{"A", 'C', 3, 0, 0}}), FileStatus::kOk);
  {
    DbfFile dbf;
    ASSERT_EQ(dbf.open(p, false), FileStatus::kOk);
    std::uint32_t recno = 0;
    // One record of 1 + 3 bytes: the flag, then "abc".
    ASSERT_EQ(dbf.append(" abc", &recno), FileStatus::kOk);
    ASSERT_EQ(dbf.flush(), FileStatus::kOk);
  }
  std::string good = slurp(p);
  struct Case {
    const char* what;
    std::string bytes;
    const char* expect;
  } cases[] = {
      {"no end-of-file marker", good.substr(0, good.size() - 1), "end-of-file marker missing"},
      {"wrong marker", good.substr(0, good.size() - 1) + "X", "end-of-file marker missing"},
      {"trailing bytes", good + "junk", "bytes after the end-of-file marker"},
  };
  // Each damaged copy still opens, because its count fits its size, and verify() must report
  // exactly one problem on a line that starts with the label and ": ".
  for (const Case& c : cases) {
    spill(p, c.bytes);
    DbfFile dbf;
    ASSERT_EQ(dbf.open(p, false), FileStatus::kOk) << c.what;
    std::vector<std::string> problems;
    EXPECT_FALSE(dbf.verify("V.DBF", &problems)) << c.what;
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_NE(problems[0].find(c.expect), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].rfind("V.DBF: ", 0), 0u);
  }
}

}  // namespace
}  // namespace qor::tabur
