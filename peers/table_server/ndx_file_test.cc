/*
 * Runs NdxFile and NdxEntryList against real files in a fresh temporary directory per test. The
 * tests check exact header and node bytes of small indexes and the ordering rules of seek and
 * next. They also run long random insert and remove runs against a std::set model, and check that
 * damaged files are refused or reported. The helpers read and write files whole and decode
 * little-endian fields at byte offsets, so layouts are checked without going through NdxFile.
 * compare() walks with seek/next, probes seek against lower_bound on the model, and runs verify.
 */
#include "peers/table_server/ndx_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>

namespace qor::tabur {
namespace {

namespace fs = std::filesystem;
using Model = std::set<std::pair<std::string, std::uint32_t>>;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates first, so a shorter damaged image fully replaces the file; the empty-string case
// leaves a file of zero bytes.
void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
unsigned byteAt(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s.at(i)); }
// Little-endian: bytes 0x1F 0x00 give 31.
unsigned u16At(const std::string& s, std::size_t i) {
  return byteAt(s, i) | (byteAt(s, i + 1) << 8);
}
// Two little-endian halves, low half first, as the index file stores its block numbers and counts.
unsigned u32At(const std::string& s, std::size_t i) {
  return u16At(s, i) | (u16At(s, i + 2) << 16);
}

class NdxFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call `pattern` names the directory it
    // created; a failed ASSERT here stops the test before it runs.
    std::string pattern = (fs::temp_directory_path() / "ndx_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty index file of the given key length, opened.
  void makeEmpty(const fs::path& p, std::uint16_t keyLength, NdxFile* ndx) {
    // An index built from no entries is the starting point for tests that then add entries one
    // insert at a time.
    NdxEntryList none(keyLength);
    ASSERT_EQ(NdxFile::build(p, "K", none, false), FileStatus::kOk);
    ASSERT_EQ(ndx->open(p), FileStatus::kOk);
  }

  // Every entry in index order, through seek and next.
  static std::vector<std::pair<std::string, std::uint32_t>> walk(NdxFile& ndx) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    NdxEntry e;
    bool found = false;
    // An empty key is a prefix below every entry, so with record 0 this lands on the first entry,
    // or reports the end for an empty index.
    EXPECT_EQ(ndx.seek("", 0, &e, &found), FileStatus::kOk);
    while (found) {
      out.emplace_back(e.key, e.recno);
      // Each step asks for the entry above the one just returned, the case next() answers from its
      // remembered walk.
      EXPECT_EQ(ndx.next(e, &e, &found), FileStatus::kOk);
    }
    return out;
  }

  // Without a vector from the caller, every problem becomes a test failure; with one, the caller
  // checks the lines for damage it planted.
  static bool verifies(NdxFile& ndx, std::vector<std::string>* problems = nullptr) {
    std::vector<std::string> local;
    bool ok =
        ndx.verify("X.NDX", problems ? problems : &local, [](std::string_view, std::uint32_t) {});
    if (!problems)
      for (const std::string& p : local) ADD_FAILURE() << p;
    return ok;
  }

  fs::path dir_;
};

// Header and leaf bytes of a small index, built in bulk and by single inserts alike.
TEST_F(NdxFileTest, SmallIndexLayout) {
  // Added out of order with a repeated key; sort() must give AAAAAA/1, AAAAAA/5, BBBBBB/2, the
  // order checked in the leaf below.
  NdxEntryList list(6);
  list.add("BBBBBB", 2);
  list.add("AAAAAA", 5);
  list.add("AAAAAA", 1);
  list.sort();
  fs::path bulk = dir_ / "BULK.NDX";
  ASSERT_EQ(NdxFile::build(bulk, "DIDNUM+DVISIT", list, false), FileStatus::kOk);
  std::string f = slurp(bulk);
  // Three entries fit in one leaf (31 per node), so the file is the header block plus a root leaf.
  ASSERT_EQ(f.size(), 2 * 512u);
  EXPECT_EQ(u32At(f, 0), 1u);    // root block
  EXPECT_EQ(u32At(f, 4), 2u);    // blocks in the file
  EXPECT_EQ(u32At(f, 8), 0u);    // reserved
  EXPECT_EQ(u16At(f, 12), 6u);   // key length
  // Group length 6 + 8 = 14 rounded up to 16; (512 - 4) / 16 = 31.75, kept as 31.
  EXPECT_EQ(u16At(f, 14), 31u);  // (512 - 4) / 16
  EXPECT_EQ(u16At(f, 16), 0u);   // character keys
  EXPECT_EQ(u16At(f, 18), 16u);  // 6 + 8 rounded up to 4
  EXPECT_EQ(u16At(f, 20), 0u);
  EXPECT_EQ(byteAt(f, 22), 0u);
  EXPECT_EQ(byteAt(f, 23), 0u);  // not unique
  // Thirteen expression bytes plus their NUL terminator; everything after it in the header must be
  // zero.
  EXPECT_EQ(f.substr(24, 14), std::string("DIDNUM+DVISIT\0", 14));
  EXPECT_EQ(f.find_first_not_of('\0', 38), 512u);

  const std::size_t leaf = 512;
  EXPECT_EQ(u16At(f, leaf), 3u);
  EXPECT_EQ(u16At(f, leaf + 2), 0u);
  const std::pair<const char*, unsigned> groups[] = {{"AAAAAA", 1}, {"AAAAAA", 5}, {"BBBBBB", 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Each group is 16 bytes after the node's 4-byte start: child (4), record number (4), key (6),
    // padding (2).
    std::size_t g = leaf + 4 + 16 * i;
    EXPECT_EQ(u32At(f, g), 0u) << i;  // leaves have no children
    EXPECT_EQ(u32At(f, g + 4), groups[i].second) << i;
    EXPECT_EQ(f.substr(g + 8, 6), groups[i].first) << i;
    EXPECT_EQ(u16At(f, g + 14), 0u) << i;  // padding
  }
  EXPECT_EQ(f.find_first_not_of('\0', leaf + 4 + 48), std::string::npos);

  fs::path single = dir_ / "ONE.NDX";
  {
    NdxEntryList none(6);
    ASSERT_EQ(NdxFile::build(single, "DIDNUM+DVISIT", none, false), FileStatus::kOk);
    NdxFile ndx;
    ASSERT_EQ(ndx.open(single), FileStatus::kOk);
    EXPECT_EQ(ndx.expression(), "DIDNUM+DVISIT");
    ASSERT_EQ(ndx.insert("BBBBBB", 2), FileStatus::kOk);
    ASSERT_EQ(ndx.insert("AAAAAA", 5), FileStatus::kOk);
    ASSERT_EQ(ndx.insert("AAAAAA", 1), FileStatus::kOk);
    // A second insert of an existing (key, record number) pair returns kOk and writes nothing, so
    // the file stays byte-identical to the bulk-built one.
    ASSERT_EQ(ndx.insert("AAAAAA", 1), FileStatus::kOk);  // present already: no change
    ASSERT_EQ(ndx.flush(), FileStatus::kOk);
  }
  EXPECT_EQ(slurp(single), f);
}

// A branch node's layout after the first split: keys and one more child.
TEST_F(NdxFileTest, BranchLayoutAfterSplit) {
  NdxFile ndx;
  fs::path p = dir_ / "B.NDX";
  // Group length 100 + 8 = 108; (512 - 4) / 108 = 4.7, so four groups per node.
  makeEmpty(p, 100, &ndx);  // group length 108: 4 entries per leaf
  for (std::uint32_t r = 1; r <= 5; ++r) {
    // Keys 'b'..'f' ascending with records 1..5; the fifth insert overflows the four-entry leaf
    // and makes the first split.
    ASSERT_EQ(ndx.insert(std::string(100, static_cast<char>('a' + r)), r), FileStatus::kOk);
  }
  ASSERT_EQ(ndx.flush(), FileStatus::kOk);
  std::string f = slurp(p);
  ASSERT_EQ(u32At(f, 4), 4u);  // header, two leaves, the root
  std::size_t root = 512 * u32At(f, 0);
  EXPECT_EQ(u16At(f, root), 1u);
  std::uint32_t left = u32At(f, root + 4), right = u32At(f, root + 4 + 108);
  EXPECT_NE(left, 0u);
  EXPECT_NE(right, 0u);
  // Separator group 0: record number at offset 8 and key at offset 12; record 4 carries key 'a' +
  // 4 = 'e'.
  EXPECT_EQ(u32At(f, root + 8), 4u);  // separator: the left leaf's last entry
  EXPECT_EQ(f.substr(root + 12, 100), std::string(100, 'e'));
  EXPECT_EQ(u32At(f, root + 4 + 108 + 4), 0u);  // the last group holds only the child
  EXPECT_EQ(u16At(f, 512 * left), 4u);          // ascending inserts keep the left leaf full
  EXPECT_EQ(u16At(f, 512 * right), 1u);
  EXPECT_TRUE(verifies(ndx));
}

TEST_F(NdxFileTest, SeekAndNextSemantics) {
  NdxFile ndx;
  makeEmpty(dir_ / "S.NDX", 2, &ndx);
  // Inserted out of order; the index order is AA/1, AB/2, AB/5, AB/9, AC/3, which the cases below
  // probe between and around.
  for (auto [k, r] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"AB", 9}, {"AA", 1}, {"AC", 3}, {"AB", 2}, {"AB", 5}})
    ASSERT_EQ(ndx.insert(k, r), FileStatus::kOk);

  struct Case {
    std::string key;
    std::uint32_t recno;
    bool found;
    std::string wantKey;
    std::uint32_t wantRecno;
  } cases[] = {
      {"", 0, true, "AA", 1},
      {"AB", 0, true, "AB", 2},
      {"AB", 5, true, "AB", 5},
      {"AB", 6, true, "AB", 9},
      {"AB", 10, true, "AC", 3},
      {"AD", 0, false, "", 0},
      {"A", 99, true, "AA", 1},  // a shorter key is a prefix below every entry it starts
      {std::string("AB\0", 3), 0, true, "AC", 3},  // a longer one is above its prefix
  };
  for (const Case& c : cases) {
    NdxEntry e;
    bool found = false;
    ASSERT_EQ(ndx.seek(c.key, c.recno, &e, &found), FileStatus::kOk);
    EXPECT_EQ(found, c.found) << c.key << "/" << c.recno;
    if (found && c.found) {
      EXPECT_EQ(e.key, c.wantKey) << c.key << "/" << c.recno;
      EXPECT_EQ(e.recno, c.wantRecno) << c.key << "/" << c.recno;
    }
  }

  NdxEntry e;
  bool found = false;
  ASSERT_EQ(ndx.next(NdxEntry{"AB", 5}, &e, &found), FileStatus::kOk);
  EXPECT_TRUE(found && e.key == "AB" && e.recno == 9);
  // A position that is not an entry still yields the first entry above it: AB/6 lies between AB/5
  // and AB/9.
  ASSERT_EQ(ndx.next(NdxEntry{"AB", 6}, &e, &found), FileStatus::kOk);  // not an entry
  EXPECT_TRUE(found && e.key == "AB" && e.recno == 9);
  ASSERT_EQ(ndx.next(NdxEntry{"AC", 3}, &e, &found), FileStatus::kOk);
  EXPECT_FALSE(found);

  // A change between two steps of a walk: the next step sees the index as it is now.
  ASSERT_EQ(ndx.seek("AB", 5, &e, &found), FileStatus::kOk);
  bool removed = false;
  ASSERT_EQ(ndx.remove("AB", 9, &removed), FileStatus::kOk);
  EXPECT_TRUE(removed);
  ASSERT_EQ(ndx.remove("AB", 9, &removed), FileStatus::kOk);
  EXPECT_FALSE(removed);
  ASSERT_EQ(ndx.next(e, &e, &found), FileStatus::kOk);
  EXPECT_TRUE(found && e.key == "AC" && e.recno == 3);

  EXPECT_EQ(ndx.insert("A", 4), FileStatus::kInvalid);   // wrong key length
  EXPECT_EQ(ndx.insert("AZ", 0), FileStatus::kInvalid);  // no record 0
}

// Thousands of random inserts and removals over few distinct keys, checked against a model
// by walking the tree, by seeks, by the structural check, and after reopening.
struct RandomCase {
  std::uint16_t keyLength;
  std::size_t cacheLimit;
  std::size_t bulkStart;  // entries built in bulk before the random changes
  int distinctKeys;
};

class NdxRandomTest : public NdxFileTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(NdxRandomTest, MatchesModel) {
  const RandomCase rc = GetParam();
  // The seed comes from the parameters, so each case repeats exactly and differs from the others.
  std::mt19937 rng(rc.keyLength * 7919u + static_cast<unsigned>(rc.bulkStart));
  auto draw = [&](std::uint64_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // The digits of 1000 + k are repeated over the key and also placed at its start, e.g. k = 5 at
  // length 10 gives "1005100510". Keys are distinct for each k, and keyFor(distinctKeys) is a key
  // never inserted.
  auto keyFor = [&](int k) {
    std::string key(rc.keyLength, '\0');
    std::string digits = std::to_string(1000 + k);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = digits[i % digits.size()];
    if (rc.keyLength >= 4) key.replace(0, 4, digits);
    return key;
  };
  Model model;
  std::uint32_t nextRecno = 1;
  NdxEntryList bulk(rc.keyLength);
  for (std::size_t i = 0; i < rc.bulkStart; ++i) {
    std::string key = keyFor(static_cast<int>(draw(rc.distinctKeys)));
    bulk.add(key, nextRecno);
    model.emplace(key, nextRecno++);
  }
  bulk.sort();
  fs::path p = dir_ / "R.NDX";
  ASSERT_EQ(NdxFile::build(p, "F1+F2", bulk, false), FileStatus::kOk);
  auto ndx = std::make_unique<NdxFile>();
  ASSERT_EQ(ndx->open(p), FileStatus::kOk);
  ndx->setCacheLimit(rc.cacheLimit);

  auto compare = [&](NdxFile& index) {
    auto walked = walk(index);
    ASSERT_EQ(walked.size(), model.size());
    EXPECT_TRUE(std::equal(walked.begin(), walked.end(), model.begin()));
    for (int probe = 0; probe < 50; ++probe) {
      // Probes include the key one past the drawn range, which is never in the index, and record
      // numbers 0..nextRecno, so misses and past-the-end seeks are covered.
      std::string key = keyFor(static_cast<int>(draw(rc.distinctKeys + 1)));
      std::uint32_t recno = draw(nextRecno + 1ull);
      NdxEntry e;
      bool found = false;
      ASSERT_EQ(index.seek(key, recno, &e, &found), FileStatus::kOk);
      // The set of (string, number) pairs orders like the index for full-length keys, so
      // lower_bound gives the entry seek must return.
      auto it = model.lower_bound({key, recno});
      ASSERT_EQ(found, it != model.end());
      if (found) {
        EXPECT_EQ(std::make_pair(e.key, e.recno), *it);
      }
    }
    EXPECT_TRUE(verifies(index));
  };

  const int operations = 6000;
  for (int op = 1; op <= operations; ++op) {
    // About six changes in ten are inserts; an empty model always gets an insert, since there is
    // nothing to remove.
    bool insert = model.empty() || draw(10) < 6;
    if (insert) {
      std::string key = keyFor(static_cast<int>(draw(rc.distinctKeys)));
      // Mostly new record numbers (appends); sometimes an old number comes back (revival).
      std::uint32_t recno = draw(5) == 0 ? 1 + draw(nextRecno) : nextRecno++;
      ASSERT_EQ(ndx->insert(key, recno), FileStatus::kOk);
      model.emplace(key, recno);
    } else {
      auto it = model.begin();
      std::advance(it, draw(model.size()));
      bool found = false;
      ASSERT_EQ(ndx->remove(it->first, it->second, &found), FileStatus::kOk);
      ASSERT_TRUE(found);
      model.erase(it);
      // A key never inserted must come back as not found and change nothing.
      ASSERT_EQ(ndx->remove(keyFor(rc.distinctKeys), 1, &found), FileStatus::kOk);
      ASSERT_FALSE(found);
    }
    // Full checks after 1500, 3000, 4500 and 6000 changes.
    if (op % 1500 == 0) compare(*ndx);
  }
  ASSERT_EQ(ndx->flush(), FileStatus::kOk);
  // A new NdxFile after flush, so every block is read back from the file rather than the old
  // cache.
  ndx = std::make_unique<NdxFile>();
  ASSERT_EQ(ndx->open(p), FileStatus::kOk);
  compare(*ndx);
  // The header's block count must account for the file's whole length.
  EXPECT_EQ(u32At(slurp(p), 4) * 512ull, fs::file_size(p));

  // Emptied completely, the tree shrinks back to an empty root leaf and still works.
  while (!model.empty()) {
    bool found = false;
    ASSERT_EQ(ndx->remove(model.begin()->first, model.begin()->second, &found), FileStatus::kOk);
    ASSERT_TRUE(found);
    model.erase(model.begin());
  }
  compare(*ndx);
  std::string root(512, '\0');
  ASSERT_EQ(ndx->flush(), FileStatus::kOk);
  // With every entry removed, the root block on disk is all zeros: key count 0 and no groups.
  EXPECT_EQ(slurp(p).substr(512 * ndx->rootBlock(), 512), root);
  ASSERT_EQ(ndx->insert(keyFor(0), 7), FileStatus::kOk);
  model.emplace(keyFor(0), 7);
  compare(*ndx);
}

// Cache limit 64 is the lowest setCacheLimit keeps, forcing evictions inside a run. 20000 bulk
// entries over 7 keys give long runs of equal keys across many leaves. Key length 37 gives groups
// of 48 bytes and 10 per node.
INSTANTIATE_TEST_SUITE_P(
    KeyLengths, NdxRandomTest,
    ::testing::Values(RandomCase{4, 16384, 0, 20},      // many entries per node
                      RandomCase{100, 16384, 0, 30},    // 4 entries per node: deep trees
                      RandomCase{100, 64, 0, 500},      // a cache far smaller than the tree
                      RandomCase{10, 16384, 20000, 7},  // bulk-built first, few keys
                      RandomCase{37, 64, 3000, 3000}),
    [](const ::testing::TestParamInfo<RandomCase>& test) {
      // Names such as Key4Cache16384Bulk0; the five parameter sets give five different names.
      return "Key" + std::to_string(test.param.keyLength) + "Cache" +
             std::to_string(test.param.cacheLimit) + "Bulk" + std::to_string(test.param.bulkStart);
    });

// A multi-level index written in bulk, then damaged in the header or in the tree.
TEST_F(NdxFileTest, MalformedIndexes) {
  NdxEntryList list(100);
  // Key r is 100 copies of byte r, so keys are distinct and already in record order.
  for (std::uint32_t r = 1; r <= 40; ++r) list.add(std::string(100, static_cast<char>(r)), r);
  list.sort();
  fs::path good = dir_ / "GOOD.NDX";
  ASSERT_EQ(NdxFile::build(good, "A", list, false), FileStatus::kOk);
  const std::string base = slurp(good);
  const std::uint32_t root = u32At(base, 0);
  const std::uint32_t blocks = u32At(base, 4);
  // Four groups per node: a leaf holds four entries, a branch three keys and four children. Forty
  // entries make 10 leaves, which need three branches under one root.
  ASSERT_EQ(blocks, 1u + 10 + 3 + 1);  // 10 leaves of 4, three branches, the root

  // A copy of the good file with `width` bytes at `at` replaced by `value`, little-endian.
  auto with = [&](std::size_t at, std::uint32_t value, int width) {
    std::string b = base;
    for (int k = 0; k < width; ++k) b[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    return b;
  };
  // Each image keeps the rest of the file intact, so open() alone must find the header fault and
  // refuse it.
  struct HeaderCase {
    const char* what;
    std::string bytes;
  } headerCases[] = {
      {"empty file", ""},
      {"short header", base.substr(0, 100)},
      {"key length 0", with(12, 0, 2)},
      {"key length 200", with(12, 200, 2)},
      {"group length wrong", with(18, 100, 2)},
      {"keys per node wrong", with(14, 9, 2)},
      {"numeric keys", with(16, 1, 2)},
      {"root 0", with(0, 0, 4)},
      {"root beyond the blocks", with(0, blocks, 4)},
      {"block count beyond the file", with(4, 1000000, 4)},
      {"expression without its end", base.substr(0, 24) + std::string(488, 'A') + base.substr(512)},
  };
  for (const HeaderCase& c : headerCases) {
    spill(dir_ / "BAD.NDX", c.bytes);
    NdxFile ndx;
    EXPECT_EQ(ndx.open(dir_ / "BAD.NDX"), FileStatus::kCorrupt) << c.what;
  }

  const std::size_t r = 512 * root;
  const std::uint32_t firstChild = u32At(base, r + 4);
  struct TreeCase {
    const char* what;
    std::string bytes;
    const char* problem;
  } treeCases[] = {
      {"a loop back to the root", with(r + 4, root, 4), "reached twice"},
      {"a child beyond the file", with(r + 4, 5000, 4), "outside the file"},
      {"a node holding too many keys", with(512 * firstChild, 60, 2), "more than fit"},
      {"a leaf with keys out of order", with(512 * 1 + 4 + 8, 0x7F7F7F7F, 4), "out of order"},
  };
  for (const TreeCase& c : treeCases) {
    spill(dir_ / "BAD.NDX", c.bytes);
    NdxFile ndx;
    // The header is intact, so open() succeeds and the damage shows only when the tree is walked.
    ASSERT_EQ(ndx.open(dir_ / "BAD.NDX"), FileStatus::kOk) << c.what;
    // A full walk ends (with an error or at the end), never loops or reads astray.
    NdxEntry e;
    bool found = false;
    FileStatus st = ndx.seek("", 0, &e, &found);
    // Forty entries need far fewer than 1000 steps, so a walk caught in a loop ends with `found`
    // still true and fails below.
    for (int steps = 0; st == FileStatus::kOk && found && steps < 1000; ++steps)
      st = ndx.next(e, &e, &found);
    EXPECT_FALSE(found) << c.what;
    std::vector<std::string> problems;
    EXPECT_FALSE(verifies(ndx, &problems)) << c.what;
    bool named = false;
    // At least one problem line must contain the phrase expected for the planted damage.
    for (const std::string& p : problems) named = named || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << c.what << ": " << (problems.empty() ? "" : problems[0]);
  }
}

}  // namespace
}  // namespace qor::tabur
