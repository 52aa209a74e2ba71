/*
 * Tests TableStore and Table against real files in a fresh temporary directory for each test.
 * Tables and indexes are created, opened through the store, written through Table, and then
 * verified two ways: by walking every index and by check(). The helpers build 16-byte record
 * images and write keys out by hand, so the expected index contents never come from the code under
 * test. One test forks writers that are killed mid-run and expects the next open to repair the
 * files and remove the dirty marker. Another damages files and expects check() to name each fault.
 */
#include "peers/table_server/table_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace qor::tabur {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary. A missing file gives an empty string, because the stream simply
// yields nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file's contents with exactly these bytes; the tests use it to plant damaged or junk
// files.
void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Reads four bytes starting at i, least significant first. at() throws rather than reading past
// the end of a short file.
std::uint32_t u32At(const std::string& s, std::size_t i) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s.at(i + k));
  return v;
}

// DEAL.DBF as the tests use it: DIDNUM I 4, DVISIT V 3, NAME C 8 (record length 16).
const std::vector<FieldDef> kDealFields = {
    {"didnum", 'I', 4, 0}, {"DVISIT", 'V', 3, 0}, {"Name", 'C', 8, 0}};

// One record as the tests model it. The maps of expected rows are keyed by record number.
struct Row {
  std::uint32_t didnum = 0;
  std::uint32_t visit = 0;
  std::string name;
};

// Builds the 16-byte record image. Byte 0 is the deletion flag, left as a blank (live). DIDNUM
// goes in bytes 1-4 and DVISIT in bytes 5-7, least significant byte first; for example, didnum
// 0x01020304 becomes 04 03 02 01. NAME goes in bytes 8-15, padded with blanks.
std::string imageOf(const Row& row) {
  std::string r(16, ' ');
  for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<char>((row.didnum >> (8 * i)) & 0xFF);
  for (int i = 0; i < 3; ++i) r[5 + i] = static_cast<char>((row.visit >> (8 * i)) & 0xFF);
  // Overwrites at most 8 blanks with at most 8 name bytes, so the image stays 16 bytes long. A
  // longer name is cut, and "SEVEN" leaves three trailing blanks.
  r.replace(8, std::min<std::size_t>(8, row.name.size()), row.name.substr(0, 8));
  return r;
}

// Keys written out by hand: integers most significant byte first, text as stored.
std::string bigEndian(std::uint32_t v, int bytes) {
  std::string s;
  // Putting the most significant byte first makes plain byte comparison of keys agree with numeric
  // order.
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// This is the seven-byte DNUM.NDX key. The test at 206 expects keyLength 7 and the same bytes from
// keyOf.
std::string dnumKey(const Row& r) { return bigEndian(r.didnum, 4) + bigEndian(r.visit, 3); }
// NAME keys are the stored field bytes, trailing blanks included, not the raw name string.
std::string nameKey(const Row& r) { return imageOf(r).substr(8, 8); }
std::string visitKey(const Row& r) { return bigEndian(r.visit, 3); }

class TableStoreTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in the buffer in place, so pattern holds the created directory's
  // name once the call succeeds.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "store_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Deletes everything the test left behind, including files planted by spill.
  void TearDown() override { fs::remove_all(dir_); }

  // DEAL.DBF with DNUM.NDX (DIDNUM+DVISIT), NAME.NDX (NAME), VISIT.NDX (DVISIT).
  void makeDeal(TableStore& store) {
    // Each call spells the names with different case, so these calls also exercise
    // case-insensitive resolution.
    ASSERT_EQ(store.createTable("deal.dbf", kDealFields), kOk);
    ASSERT_EQ(store.createIndex("DEAL.DBF", "dnum.ndx", {"DIDNUM", "dvisit"}), kOk);
    ASSERT_EQ(store.createIndex("Deal.Dbf", "NAME.NDX", {"NAME"}), kOk);
    ASSERT_EQ(store.createIndex("deal.dbf", "visit.ndx", {"DVISIT"}), kOk);
  }
  // Opens DEAL.DBF and its three indexes. slots[0..2] line up with the key functions used in
  // expectIndexes.
  void openAll(TableStore& store, std::shared_ptr<Table>* table, int slots[3]) {
    ASSERT_EQ(store.openTable("DEAL.DBF", table), kOk);
    ASSERT_EQ((*table)->openIndex("DNUM.NDX", &slots[0]), kOk);
    ASSERT_EQ((*table)->openIndex("name.ndx", &slots[1]), kOk);
    ASSERT_EQ((*table)->openIndex("Visit.Ndx", &slots[2]), kOk);
  }

  // Lists an index in its stored order. Seeking with an empty key lands on the first entry, and
  // each next() continues from a copy of the entry just read.
  static std::vector<IndexEntry> walk(const Table& table, int slot) {
    std::vector<IndexEntry> out;
    IndexEntry e;
    bool more = table.seek(slot, "", 0, &e);
    while (more) {
      out.push_back(e);
      IndexEntry after = e;
      more = table.next(slot, after, &e);
    }
    return out;
  }

  // Each index holds exactly the live rows, in (key, record number) order.
  static void expectIndexes(const Table& table, const int slots[3],
                            const std::map<std::uint32_t, Row>& live) {
    // Each key function at position k corresponds to the index in slots[k], as opened by openAll.
    std::string (*keyFns[3])(const Row&) = {dnumKey, nameKey, visitKey};
    for (int k = 0; k < 3; ++k) {
      std::vector<std::pair<std::string, std::uint32_t>> want;
      for (const auto& [recno, row] : live) want.emplace_back(keyFns[k](row), recno);
      // Sorting the (key, record number) pairs gives the order the index must hold; rows with
      // equal keys are ordered by record number.
      std::sort(want.begin(), want.end());
      std::vector<IndexEntry> got = walk(table, slots[k]);
      ASSERT_EQ(got.size(), want.size()) << "index " << k;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].key, want[i].first) << "index " << k << " entry " << i;
        ASSERT_EQ(got[i].recno, want[i].second) << "index " << k << " entry " << i;
      }
    }
    // Beyond matching entries, check() must also pass, and each problem line it reports becomes
    // its own failure.
    std::vector<std::string> problems;
    EXPECT_TRUE(table.check(&problems));
    for (const std::string& p : problems) ADD_FAILURE() << p;
  }

  // The table's dirty marker. The tests expect it to exist while writes are unflushed or the table
  // is still open after writing, and to be gone once the last handle is released.
  fs::path marker() const { return dir_ / ".DEAL.DBF.dirty"; }

  fs::path dir_;
};

// Files are created in upper case, and any spelling of a name finds them. Names with path parts,
// or the names "." and "..", are refused by every entry point.
TEST_F(TableStoreTest, NamesResolveWithoutCaseInsideTheDirectory) {
  TableStore store(dir_);
  makeDeal(store);
  EXPECT_TRUE(fs::exists(dir_ / "DEAL.DBF"));
  EXPECT_TRUE(fs::exists(dir_ / "DNUM.NDX"));

  fs::path p;
  ASSERT_EQ(store.resolve("Deal.Dbf", true, kErrNoTable, &p), kOk);
  EXPECT_EQ(p, dir_ / "DEAL.DBF");
  EXPECT_EQ(store.resolve("none.dbf", true, kErrNoTable, &p), kErrNoTable);
  EXPECT_EQ(store.resolve("none.ndx", true, kErrNoIndex, &p), kErrNoIndex);
  // With the existence check off, an absent name still resolves, to its upper-case path.
  ASSERT_EQ(store.resolve("new.dbf", false, kErrNoTable, &p), kOk);
  EXPECT_EQ(p, dir_ / "NEW.DBF");
  EXPECT_EQ(store.createTable("DEAL.dbf", kDealFields), kErrExists);

  std::shared_ptr<Table> table;
  ASSERT_EQ(store.openTable("deal.DBF", &table), kOk);
  for (const char* bad :
       {"../x", "/etc/passwd", "a/b", "..", ".", "", "a\\b", "..\\DEAL.DBF", "DEAL.DBF/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(store.resolve(bad, true, kErrNoTable, &p), kErrBadName);
    EXPECT_EQ(store.resolve(bad, false, kErrNoTable, &p), kErrBadName);
    std::shared_ptr<Table> t;
    EXPECT_EQ(store.openTable(bad, &t), kErrBadName);
    EXPECT_EQ(store.createTable(bad, kDealFields), kErrBadName);
    EXPECT_EQ(store.createIndex(bad, "X.NDX", {"NAME"}), kErrBadName);
    EXPECT_EQ(store.createIndex("DEAL.DBF", bad, {"NAME"}), kErrBadName);
    int slot = -1;
    EXPECT_EQ(table->openIndex(bad, &slot), kErrBadName);
  }
  int none = -1;
  EXPECT_EQ(table->openIndex("none.ndx", &none), kErrNoIndex);
  store.release(table);
  // Confirms that "../x" did not create a file outside the store's directory.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x"));
  // An index may not take the table's own file name, whatever the case.
  EXPECT_EQ(store.createIndex("deal.dbf", "Deal.DBF", {"NAME"}), kErrBadName);
  EXPECT_EQ(store.createIndex("nosuch.dbf", "X.NDX", {"NAME"}), kErrNoTable);
}

TEST_F(TableStoreTest, CreateTableRefusesDefinitionsItCannotStore) {
  TableStore store(dir_);
  EXPECT_EQ(store.createTable("e.dbf", {}), kErrBadRequest);
  EXPECT_EQ(store.createTable("e.dbf", {{"A", 'Q', 4, 0}}), kErrBadField);
  EXPECT_EQ(store.createTable("e.dbf", {{"A", 'N', 300, 0}}), kErrBadField);
  // Field names differing only in case count as duplicates.
  EXPECT_EQ(store.createTable("e.dbf", {{"A", 'C', 4, 0}, {"a", 'C', 4, 0}}), kErrBadField);
  EXPECT_FALSE(fs::exists(dir_ / "E.DBF"));
  // The lowercase type 'c' is accepted and stored as 'C'. A length of 300, refused for an 'N'
  // field above, is accepted for text.
  ASSERT_EQ(store.createTable("e.dbf", {{"a", 'c', 300, 0}}), kOk);
  std::shared_ptr<Table> t;
  ASSERT_EQ(store.openTable("E.DBF", &t), kOk);
  ASSERT_EQ(t->fields().size(), 1u);
  EXPECT_EQ(t->fields()[0].name, "A");
  EXPECT_EQ(t->fields()[0].type, 'C');
  EXPECT_EQ(t->fields()[0].length, 300);
  // 301 is one flag byte plus the 300-byte field, which is why the field's offset is 1.
  EXPECT_EQ(t->recordLength(), 301);
  EXPECT_EQ(t->fieldNumber("a"), 0);
  EXPECT_EQ(t->fieldNumber("B"), -1);
  EXPECT_EQ(t->fieldOffset(0), 1u);
  store.release(t);
}

TEST_F(TableStoreTest, SharedOpeningAndRelease) {
  TableStore store(dir_);
  makeDeal(store);
  std::shared_ptr<Table> a, b;
  // Two opens of the same file under different spellings return the same Table object.
  ASSERT_EQ(store.openTable("deal.dbf", &a), kOk);
  ASSERT_EQ(store.openTable("DEAL.DBF", &b), kOk);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->fileName(), "DEAL.DBF");

  // Reading alone leaves no marker.
  std::string image;
  bool deleted = false;
  // Record numbers start at 1, so on an empty table even record 1 is out of range.
  EXPECT_EQ(a->read(1, &image, &deleted), kErrBadRecord);
  EXPECT_FALSE(fs::exists(marker()));

  int s1 = -1, s2 = -1;
  ASSERT_EQ(a->openIndex("dnum.ndx", &s1), kOk);
  ASSERT_EQ(b->openIndex("DNUM.NDX", &s2), kOk);
  EXPECT_EQ(s1, s2);
  const IndexInfo* info = a->index(s1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->fileName, "DNUM.NDX");
  EXPECT_EQ(info->keyFields, (std::vector<std::string>{"DIDNUM", "DVISIT"}));
  EXPECT_EQ(info->keyFieldNumbers, (std::vector<int>{0, 1}));
  EXPECT_EQ(info->keyLength, 7);
  EXPECT_EQ(a->keyOf(s1, imageOf({0x01020304, 0x0A0B0C, "X"})),
            std::string("\x01\x02\x03\x04\x0A\x0B\x0C", 7));

  std::uint32_t recno = 0;
  ASSERT_EQ(a->append(imageOf({7, 1, "SEVEN"}), &recno), kOk);
  EXPECT_EQ(recno, 1u);
  EXPECT_TRUE(fs::exists(marker()));
  // The marker lists each index open at the time of the write, as its file name, a tab, and its
  // key fields joined with '+'.
  EXPECT_EQ(slurp(marker()), "DNUM.NDX\tDIDNUM+DVISIT\n");
  EXPECT_EQ(b->recordCount(), 1u);
  EXPECT_EQ(a->read(0, &image, &deleted), kErrBadRecord);
  EXPECT_EQ(a->read(2, &image, &deleted), kErrBadRecord);
  // An image whose length is not the record length is refused.
  EXPECT_EQ(a->append("short", &recno), kErrBadRequest);

  // The index is shared between handles, so closing it through a only drops a's use of it.
  a->closeIndex(s1);
  EXPECT_NE(b->index(s2), nullptr);  // b still uses it
  ASSERT_EQ(b->append(imageOf({3, 1, "THREE"}), &recno), kOk);
  b->closeIndex(s2);
  EXPECT_EQ(b->index(s2), nullptr);

  store.release(a);
  ASSERT_EQ(b->read(2, &image, &deleted), kOk);
  EXPECT_EQ(image, imageOf({3, 1, "THREE"}));
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(fs::exists(marker()));
  store.release(b);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(b->read(1, &image, &deleted), kErrBadHandle);

  std::string f = slurp(dir_ / "DEAL.DBF");
  // Bytes 4-7 of the table header hold the record count, which is 2 after the two appends.
  EXPECT_EQ(u32At(f, 4), 2u);
  // The size counts the fixed header part, two 16-byte records and the trailing end-of-file byte
  // 0x1A.
  EXPECT_EQ(f.size(), 32 + 96 + 1 + 2 * 16 + 1u);
  EXPECT_EQ(f.back(), 0x1A);

  std::shared_ptr<Table> c;
  // Once every handle is released, opening again yields a new Table that reads the counts back
  // from disk.
  ASSERT_EQ(store.openTable("deal.dbf", &c), kOk);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(c->recordCount(), 2u);
  int slot = -1;
  ASSERT_EQ(c->openIndex("DNUM.NDX", &slot), kOk);
  std::vector<IndexEntry> entries = walk(*c, slot);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].recno, 2u);  // DIDNUM 3 before 7
  EXPECT_EQ(entries[1].recno, 1u);
  store.release(c);
}

TEST_F(TableStoreTest, IndexesFollowEveryWrite) {
  TableStore store(dir_);
  makeDeal(store);
  std::shared_ptr<Table> table;
  int slots[3];
  openAll(store, &table, slots);

  // The fixed seed makes the sequence of writes, and any failure, repeat from run to run.
  std::mt19937 rng(42);
  auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto randomRow = [&] {
    // DIDNUM 0-39, DVISIT 0-5 and five names "ANAME" to "ENAME". These narrow ranges force many
    // equal keys, so ordering by record number is exercised.
    return Row{draw(40), draw(6), std::string(1, static_cast<char>('A' + draw(5))) + "NAME"};
  };
  // rows keeps the last image written to each record, deleted or not. live holds only the rows
  // that must appear in the indexes.
  std::map<std::uint32_t, Row> rows;  // every record
  std::map<std::uint32_t, Row> live;
  for (int i = 0; i < 300; ++i) {
    Row row = randomRow();
    std::uint32_t recno = 0;
    ASSERT_EQ(table->append(imageOf(row), &recno), kOk);
    rows[recno] = live[recno] = row;
  }
  expectIndexes(*table, slots, live);

  // Overwrites, some keeping their keys; deletions; revivals by overwrite.
  for (int i = 0; i < 400; ++i) {
    // All 300 records exist, so any draw from 1 to 300 is a valid record.
    std::uint32_t recno = 1 + draw(300);
    // Draws 0 and 1 overwrite, and 2 and 3 delete, so about half the operations are deletions.
    // Overwriting a deleted record brings it back into live.
    switch (draw(4)) {
      case 0: {
        Row row = randomRow();
        ASSERT_EQ(table->overwrite(recno, imageOf(row)), kOk);
        rows[recno] = live[recno] = row;
        break;
      }
      case 1: {
        Row row = rows[recno];
        row.name = row.name.substr(0, 1) + "other";  // NAME key changes, DNUM does not
        ASSERT_EQ(table->overwrite(recno, imageOf(row)), kOk);
        rows[recno] = live[recno] = row;
        break;
      }
      default:
        ASSERT_EQ(table->markDeleted(recno), kOk);
        live.erase(recno);
        break;
    }
  }
  expectIndexes(*table, slots, live);
  std::string image;
  bool deleted = false;
  for (const auto& [recno, row] : rows) {
    ASSERT_EQ(table->read(recno, &image, &deleted), kOk);
    EXPECT_EQ(deleted, live.count(recno) == 0) << recno;
    // The comparison skips byte 0, which must be '*' for a deleted record and a blank otherwise.
    EXPECT_EQ(image.substr(1), imageOf(row).substr(1));
    EXPECT_EQ(image[0], deleted ? '*' : ' ');
  }
  // Finds the lowest deleted record; the ASSERT guards against the random run having deleted none.
  std::uint32_t gone = 0;
  for (std::uint32_t r = 1; r <= 300 && gone == 0; ++r)
    if (!live.count(r)) gone = r;
  ASSERT_NE(gone, 0u);
  EXPECT_EQ(table->markDeleted(gone), kOk);  // deleting again changes nothing
  EXPECT_EQ(table->markDeleted(301), kErrBadRecord);
  // Record 0 is refused just as 301 is, since numbering starts at 1.
  EXPECT_EQ(table->overwrite(0, imageOf(rows[1])), kErrBadRecord);
  std::string revived = imageOf(rows[gone]);
  revived[0] = '*';  // the flag byte of the request is ignored
  ASSERT_EQ(table->overwrite(gone, revived), kOk);
  live[gone] = rows[gone];
  expectIndexes(*table, slots, live);

  store.release(table);
  EXPECT_FALSE(fs::exists(marker()));
  // Reopening reads the indexes from disk, so they must have been written out when the handle was
  // released.
  openAll(store, &table, slots);
  expectIndexes(*table, slots, live);
  store.release(table);
}

TEST_F(TableStoreTest, CreateIndexOnAnOpenTableKeepsItCurrent) {
  TableStore store(dir_);
  makeDeal(store);
  std::shared_ptr<Table> table;
  int slots[3];
  openAll(store, &table, slots);
  std::map<std::uint32_t, Row> live;
  std::uint32_t recno = 0;
  for (std::uint32_t i = 0; i < 50; ++i) {
    // Names "N0" to "N49" all sort after "AAA", and DIDNUM repeats every 7 rows.
    Row row{i % 7, i, "N" + std::to_string(i)};
    ASSERT_EQ(table->append(imageOf(row), &recno), kOk);
    live[recno] = row;
  }
  ASSERT_EQ(store.createIndex("deal.dbf", "late.ndx", {"name", "didnum"}), kOk);
  // Creating an index while the table is open adds it to the marker with its fields in upper case.
  EXPECT_EQ(slurp(marker()).find("LATE.NDX\tNAME+DIDNUM\n") != std::string::npos, true);
  ASSERT_EQ(table->append(imageOf({99, 1, "AAA"}), &recno), kOk);
  ASSERT_EQ(table->markDeleted(3), kOk);
  int late = -1;
  ASSERT_EQ(table->openIndex("LATE.NDX", &late), kOk);
  std::vector<IndexEntry> entries = walk(*table, late);
  // 50 rows plus one append minus the deletion of record 3 leaves 50 entries.
  ASSERT_EQ(entries.size(), 50u);
  // recno still holds the number given to the "AAA" append, which is record 51.
  EXPECT_EQ(entries[0].recno, recno);  // "AAA" sorts first
  std::vector<std::string> problems;
  EXPECT_TRUE(table->check(&problems)) << (problems.empty() ? "" : problems[0]);
  table->closeIndex(late);
  EXPECT_NE(table->index(late), nullptr);  // kept current while the table is open

  // Rebuilding an index that is open keeps its slot.
  ASSERT_EQ(store.createIndex("DEAL.DBF", "NAME.NDX", {"DVISIT"}), kOk);
  ASSERT_NE(table->index(slots[1]), nullptr);
  EXPECT_EQ(table->index(slots[1])->keyFields, std::vector<std::string>{"DVISIT"});
  EXPECT_EQ(walk(*table, slots[1]).size(), 50u);

  EXPECT_EQ(store.createIndex("DEAL.DBF", "X.NDX", {"NOPE"}), kErrKeyField);
  EXPECT_EQ(store.createIndex("DEAL.DBF", "X.NDX", {}), kErrBadRequest);
  EXPECT_FALSE(fs::exists(dir_ / "X.NDX"));
  store.release(table);

  // An index naming a field the other table lacks.
  ASSERT_EQ(store.createTable("other.dbf", {{"NAME", 'C', 8, 0}}), kOk);
  ASSERT_EQ(store.createTable("wide.dbf", {{"NAME", 'C', 101, 0}}), kOk);
  // A 101-byte text field is refused as an index key.
  EXPECT_EQ(store.createIndex("WIDE.DBF", "W.NDX", {"NAME"}), kErrBadRequest);
  std::shared_ptr<Table> other;
  ASSERT_EQ(store.openTable("OTHER.DBF", &other), kOk);
  int slot = -1;
  // Index files sit in the shared directory, so OTHER.DBF can try to open DNUM.NDX. It fails
  // because OTHER.DBF has no DIDNUM field.
  EXPECT_EQ(other->openIndex("DNUM.NDX", &slot), kErrKeyField);
  store.release(other);
}

// A writer killed without closing: the next open repairs the table and its indexes.
TEST_F(TableStoreTest, RepairAfterAKilledWriter) {
  {
    TableStore store(dir_);
    makeDeal(store);
    std::shared_ptr<Table> table;
    ASSERT_EQ(store.openTable("DEAL.DBF", &table), kOk);
    for (std::uint32_t i = 0; i < 100; ++i) {
      std::uint32_t recno = 0;
      ASSERT_EQ(table->append(imageOf({i, i, "BASE"}), &recno), kOk);
    }
    // These 100 appends reached no index. The three createIndex calls rebuild them from the table
    // so that the children start from a consistent state.
    store.release(table);  // no index open: they are stale now, and rebuilt below
    ASSERT_EQ(store.createIndex("DEAL.DBF", "DNUM.NDX", {"DIDNUM", "DVISIT"}), kOk);
    ASSERT_EQ(store.createIndex("DEAL.DBF", "NAME.NDX", {"NAME"}), kOk);
    ASSERT_EQ(store.createIndex("DEAL.DBF", "VISIT.NDX", {"DVISIT"}), kOk);
  }

  // One child ends by itself after its changes, the others are killed at random moments.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Each round forks a writer. Round 0 runs a fixed 20000 iterations and leaves with _exit, and
    // later rounds loop until they are killed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TableStore store(dir_);
      std::shared_ptr<Table> table;
      int slots[3];
      // The distinct exit codes tell which step failed in the child. _exit skips the test
      // framework's teardown in the forked process.
      if (store.openTable("DEAL.DBF", &table) != kOk) _exit(2);
      for (int i = 0; i < 3; ++i)
        if (table->openIndex(i == 0   ? "DNUM.NDX"
                             : i == 1 ? "NAME.NDX"
                                      : "VISIT.NDX",
                             &slots[i]) != kOk)
          _exit(3);
      std::mt19937 child(static_cast<unsigned>(round));
      // For rounds above 0 the condition is always true, so only the SIGKILL ends the child.
      for (std::uint32_t i = 0; round > 0 || i < 20000; ++i) {
        std::uint32_t recno = 0;
        // i & 0xFFFFFF keeps the visit number within the three bytes DVISIT holds.
        Row row{static_cast<std::uint32_t>(child() % 5000), i & 0xFFFFFF,
                "W" + std::to_string(child() % 100)};
        if (table->append(imageOf(row), &recno) != kOk) _exit(4);
        // recno is at least 1 after a successful append, so the modulus is never zero and the
        // chosen record exists.
        if (i % 7 == 0 &&
            table->markDeleted(1 + static_cast<std::uint32_t>(child() % recno)) != kOk)
          _exit(5);
        if (i % 5 == 0 &&
            table->overwrite(1 + static_cast<std::uint32_t>(child() % recno), imageOf(row)) != kOk)
          _exit(6);
        // Written out now and then, so that a kill finds the files in any state.
        if (i % 500 == 499 && table->flush() != kOk) _exit(7);
      }
      _exit(0);  // no release, no flush
    }
    if (round > 0) {
      // The kill comes between 50 and 300 ms after the fork, at a random point in the writer's
      // work.
      usleep(static_cast<useconds_t>(50000 + rng() % 250000));
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (round == 0) {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    // No child released its table, so every round must leave the marker behind.
    ASSERT_TRUE(fs::exists(marker()));

    TableStore store(dir_);
    std::shared_ptr<Table> table;
    // Opening the table must repair it and remove the marker before returning.
    ASSERT_EQ(store.openTable("deal.dbf", &table), kOk);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_GE(table->recordCount(), round == 0 ? 100u + 19500 : 100u);
    int slots[3];
    ASSERT_EQ(table->openIndex("DNUM.NDX", &slots[0]), kOk);
    ASSERT_EQ(table->openIndex("NAME.NDX", &slots[1]), kOk);
    ASSERT_EQ(table->openIndex("VISIT.NDX", &slots[2]), kOk);
    std::vector<std::string> problems;
    EXPECT_TRUE(table->check(&problems));
    // Only the first five problems are reported, so a badly broken state does not flood the log.
    for (std::size_t i = 0; i < problems.size() && i < 5; ++i) ADD_FAILURE() << problems[i];
    std::string f = slurp(dir_ / "DEAL.DBF");
    // After repair, the file length must match the record count exactly, with no partial record
    // left at the end.
    EXPECT_EQ(f.size(), 32 + 96 + 1 + 16ull * table->recordCount() + 1);
    store.release(table);
  }
}

// check() reads the files afresh and names what is wrong.
TEST_F(TableStoreTest, CheckFindsDamage) {
  {
    TableStore store(dir_);
    ASSERT_EQ(store.createTable("deal.dbf", kDealFields), kOk);
    std::shared_ptr<Table> table;
    ASSERT_EQ(store.openTable("DEAL.DBF", &table), kOk);
    for (std::uint32_t i = 1; i <= 300; ++i) {
      std::uint32_t recno = 0;
      ASSERT_EQ(table->append(imageOf({i, 1, "N"}), &recno), kOk);
    }
    ASSERT_EQ(table->markDeleted(5), kOk);
    store.release(table);
    // The index is built after the release, from the stored table, so it lists 299 records and
    // leaves out record 5.
    ASSERT_EQ(store.createIndex("DEAL.DBF", "DNUM.NDX", {"DIDNUM", "DVISIT"}), kOk);
  }
  const std::string goodDbf = slurp(dir_ / "DEAL.DBF");
  const std::string goodNdx = slurp(dir_ / "DNUM.NDX");
  // The test reads the first four bytes of the index file as the root block number, which the loop
  // case below uses.
  const std::uint32_t root = u32At(goodNdx, 0);

  // Damage done through a second handle on the index file, or to the bytes.
  auto viaIndex = [&](const std::function<void(NdxFile&)>& change) {
    // The inner lambda copies change and captures this for dir_. It changes the index through a
    // separate NdxFile and flushes it, so the store sees the damage only on its next open.
    return [=, this] {
      NdxFile ndx;
      ASSERT_EQ(ndx.open(dir_ / "DNUM.NDX"), FileStatus::kOk);
      change(ndx);
      ASSERT_EQ(ndx.flush(), FileStatus::kOk);
    };
  };
  // A shared out-parameter for remove(); its value is never checked.
  bool found = false;
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* line;
  } cases[] = {
      {"entry removed", viaIndex([&](NdxFile& n) {
         n.remove(dnumKey({17, 1, ""}), 17, &found);
       }),
       "index DNUM.NDX: record 17 missing"},
      {"deleted record listed", viaIndex([&](NdxFile& n) {
         n.insert(dnumKey({5, 1, ""}), 5);
       }),
       "index DNUM.NDX: lists deleted record 5"},
      {"wrong key", viaIndex([&](NdxFile& n) {
         n.remove(dnumKey({20, 1, ""}), 20, &found);
         n.insert(dnumKey({999, 1, ""}), 20);
       }),
       "index DNUM.NDX: record 20 has a wrong key"},
      {"record beyond the table", viaIndex([&](NdxFile& n) {
         n.insert(dnumKey({400, 1, ""}), 400);
       }),
       "lists record 400, beyond the table"},
      {"loop in the tree",
       [&] {
         // Writes the root's own block number into four bytes of the root block, so a tree walk
         // comes back to it. check() must report "reached twice".
         std::string b = goodNdx;
         for (int k = 0; k < 4; ++k)
           b[512 * root + 4 + k] = static_cast<char>((root >> (8 * k)) & 0xFF);
         spill(dir_ / "DNUM.NDX", b);
       },
       "reached twice"},
      {"end-of-file marker gone",
       [&] { spill(dir_ / "DEAL.DBF", goodDbf.substr(0, goodDbf.size() - 1)); },
       "table DEAL.DBF: end-of-file marker missing"},
      {"header count too small",
       [&] {
         std::string b = goodDbf;
         // The true count is 300, which sets byte 5 to 1 and byte 4 to 44. Storing 250 with byte 5
         // cleared leaves fifty records past the point where the header says the end-of-file
         // marker belongs.
         b[4] = static_cast<char>(250 & 0xFF);
         b[5] = 0;
         spill(dir_ / "DEAL.DBF", b);
       },
       "bytes after the end-of-file marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are restored before each case, so the damage from one case never carries into the
    // next.
    spill(dir_ / "DEAL.DBF", goodDbf);
    spill(dir_ / "DNUM.NDX", goodNdx);
    c.damage();
    // A new store per case makes the files be read afresh.
    TableStore store(dir_);
    std::shared_ptr<Table> table;
    ASSERT_EQ(store.openTable("DEAL.DBF", &table), kOk);
    int slot = -1;
    ASSERT_EQ(table->openIndex("DNUM.NDX", &slot), kOk);
    std::vector<std::string> problems;
    EXPECT_FALSE(table->check(&problems));
    bool named = false;
    // A case passes when any problem line contains its expected text; other problems may be
    // reported alongside it.
    for (const std::string& p : problems) named = named || p.find(c.line) != std::string::npos;
    EXPECT_TRUE(named) << (problems.empty() ? "no problem lines" : problems[0]);
    store.release(table);
  }

  // The undamaged pair passes.
  spill(dir_ / "DEAL.DBF", goodDbf);
  spill(dir_ / "DNUM.NDX", goodNdx);
  TableStore store(dir_);
  std::shared_ptr<Table> table;
  ASSERT_EQ(store.openTable("DEAL.DBF", &table), kOk);
  int slot = -1;
  ASSERT_EQ(table->openIndex("DNUM.NDX", &slot), kOk);
  std::vector<std::string> problems;
  EXPECT_TRUE(table->check(&problems)) << (problems.empty() ? "" : problems[0]);
  store.release(table);
}

// Malformed files give error codes on open, never a crash.
TEST_F(TableStoreTest, MalformedFilesOnOpen) {
  TableStore store(dir_);
  makeDeal(store);
  spill(dir_ / "JUNK.DBF", "not a table at all");
  spill(dir_ / "JUNK.NDX", std::string(100, 'x'));
  std::shared_ptr<Table> table;
  // Garbage bytes in a .dbf give kErrCorrupt rather than a crash, and other tables in the store
  // still open normally.
  EXPECT_EQ(store.openTable("junk.dbf", &table), kErrCorrupt);
  ASSERT_EQ(store.openTable("deal.dbf", &table), kOk);
  int slot = -1;
  EXPECT_EQ(table->openIndex("junk.ndx", &slot), kErrCorrupt);
  // A table file opened as an index is also reported as corrupt.
  EXPECT_EQ(table->openIndex("deal.dbf", &slot), kErrCorrupt);
  // An unopened slot makes seek return false, and the null output is never written.
  EXPECT_FALSE(table->seek(7, "", 0, nullptr));
  EXPECT_EQ(table->index(-1), nullptr);
  store.release(table);
}

}  // namespace
}  // namespace qor::tabur
