// tabur-admin end to end against a real server: import, dump, check, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "link/conversation.h"
#include "link/server_settings.h"
#include "platform/winmsg/winmsg.h"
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
  // Tables and indexes hold patients' records: their owner alone may read them.
  for (const char* file : {"BYOUMEI.DBF", "BYID.NDX"}) {
    EXPECT_EQ(fs::status(server_.dataDir() / file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }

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

// An import is all or nothing: one that fails after it began writing leaves neither the table
// nor anything under its temporary names, and what a killed import left behind is cleared by
// the next import of the same table.
TEST_F(TaburAdminTest, AnImportIsAllOrNothing) {
  const fs::path& dir = server_.dataDir();
  // The second index cannot be made (it would be the table's own file): the records are
  // written and the first index built, then everything goes.
  auto r = runProgram("tabur-admin", {"import", "H.DBF", csv(kCsv), "--fields", kFields,
                                      "--index", "HID.NDX:ID", "--index", "H.DBF:CODE"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "H.DBF"));
  EXPECT_FALSE(fs::exists(dir / "HID.NDX"));
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.rfind("~", 0) == 0 || name.rfind(".~", 0) == 0) << "left behind: " << name;
  }

  // Leftovers of a killed import: the temporary table with its marker, an index, a build.
  std::ofstream(dir / "~H.DBF") << "half a table";
  std::ofstream(dir / ".~H.DBF.dirty") << "~HID.NDX\tID\n";
  std::ofstream(dir / "~HID.NDX") << "half an index";
  std::ofstream(dir / ".~HID.NDX.tmp") << "a build";
  r = runProgram("tabur-admin", {"import", "H.DBF", csv(kCsv), "--fields", kFields,
                                 "--index", "HID.NDX:ID"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* left : {"~H.DBF", ".~H.DBF.dirty", "~HID.NDX", ".~HID.NDX.tmp"}) {
    EXPECT_FALSE(fs::exists(dir / left)) << left;
  }
  r = runProgram("tabur-admin", {"check", "H.DBF", "--index", "HID.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok (3 live records, 1 indexes)"), std::string::npos) << r.err;
  EXPECT_EQ(runProgram("tabur-admin", {"dump", "H.DBF"}).out, kCsv);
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

TEST_F(TaburAdminTest, NamesWithoutExtensionsAreTablesAndIndexesAsDbaseReadsThem) {
  auto r = runProgram("tabur-admin", {"import", "BYOUMEI", csv(kCsv), "--fields", kFields,
                                      "--index", "BYID:ID+CODE", "--index", "byname.idx:NAME"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(server_.dataDir() / "BYOUMEI.DBF"));
  EXPECT_TRUE(fs::exists(server_.dataDir() / "BYID.NDX"));
  EXPECT_TRUE(fs::exists(server_.dataDir() / "BYNAME.IDX"));  // an extension given is kept
  EXPECT_FALSE(fs::exists(server_.dataDir() / "BYOUMEI"));

  r = runProgram("tabur-admin", {"dump", "byoumei", "--index", "byid"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID,CODE,NAME\n0x03,7,高血圧症\n0x12,12,\"肺炎, 詳細不明\"\n0x12,345,急性気管支炎\n");
  r = runProgram("tabur-admin", {"check", "Byoumei", "--index", "ById", "--index", "BYNAME.IDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Byoumei.DBF: ok (3 live records, 2 indexes)"), std::string::npos) << r.err;
}

// An entry filed under a key its record no longer gives, though still in key order: only a
// comparison of each entry's own key with its record finds it.
TEST_F(TaburAdminTest, CheckFindsAnEntryUnderAStaleKey) {
  ASSERT_EQ(runProgram("tabur-admin", {"import", "T.DBF", csv(kCsv), "--fields", kFields,
                                       "--index", "TID.NDX:ID+CODE"})
                .status,
            0);
  // Record 3 (0x12, 12) gets CODE 13 in the table file alone; 0x12/13 still sorts between
  // 0x03/7 and 0x12/345, where its entry stands under 0x12/12.
  {
    const std::streamoff header = 32 + 3 * 32 + 1;
    const std::streamoff recordLength = 1 + 1 + 2 + 30;
    std::fstream f(server_.dataDir() / "T.DBF", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(header + 2 * recordLength + 2);
    char code[2] = {};
    f.read(code, 2);
    ASSERT_EQ(std::string(code, 2), std::string("\x0C\x00", 2));
    f.seekp(header + 2 * recordLength + 2);
    f.write("\x0D\x00", 2);
  }
  auto r = runProgram("tabur-admin", {"check", "T.DBF", "--index", "TID.NDX"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("T.DBF: index TID.NDX: record 3 has a wrong key"), std::string::npos)
      << r.err;
  // The table alone is sound.
  r = runProgram("tabur-admin", {"check", "T.DBF"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok (3 live records)"), std::string::npos) << r.err;
}

// ---- clinical tables: every visit is verified as well as the indexes ---------------------

// A dBASE table file held in memory and edited record by record: the records of the clinical
// tables as the table server stores them (each field's bytes as the record image holds them).
class TableFile {
 public:
  struct Record {
    std::uint32_t recno = 0;
    std::uint32_t patient = 0;
    std::uint32_t visit = 0;
    std::uint8_t h = 0;
    bool pool = false;
    std::vector<std::string> packets;  // the DCONT fields' 15-byte packets in order
  };

  explicit TableFile(const fs::path& path) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    count_ = le(4, 4);
    header_ = le(8, 2);
    length_ = le(10, 2);
    std::size_t at = 1;
    for (std::size_t d = 32; d + 32 <= header_ && bytes_[d] != '\x0D'; d += 32) {
      fields_.push_back({std::string(bytes_.data() + d, 11).c_str(), bytes_[d + 11], at,
                         static_cast<std::uint8_t>(bytes_[d + 16])});
      at += fields_.back().length;
    }
  }
  void save() const { std::ofstream(path_, std::ios::binary) << bytes_; }

  // The live records, by record number.
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (std::uint32_t n = 1; n <= count_; ++n) {
      if (bytes_[offset(n)] == '*') continue;
      Record r;
      r.recno = n;
      for (const auto& f : fields_) {
        const std::size_t at = offset(n) + f.at;
        switch (f.type) {
          case 'I': r.patient = le(at, f.length); break;
          case 'V': r.visit = le(at, f.length); break;
          case 'H': r.h = static_cast<std::uint8_t>(bytes_[at]); break;
          case 'X': r.pool = (static_cast<std::uint8_t>(bytes_[at]) & 0x80) != 0; break;
          case 'C':
            for (std::size_t p = 0; p + 15 <= f.length; p += 15) {
              r.packets.push_back(bytes_.substr(at + p, 15));
            }
            break;
          default: break;
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  void erase(std::uint32_t recno) { bytes_[offset(recno)] = '*'; }
  void setSequence(std::uint32_t recno, std::uint8_t h) {
    bytes_[offset(recno) + field('H').at] = static_cast<char>(h);
  }
  // Overwrites packet `i` of a record (counted over its DCONT fields).
  void setPacket(std::uint32_t recno, std::size_t i, const std::string& packet) {
    std::size_t seen = 0;
    for (const auto& f : fields_) {
      if (f.type != 'C') continue;
      for (std::size_t p = 0; p + 15 <= f.length; p += 15, ++seen) {
        if (seen == i) {
          bytes_.replace(offset(recno) + f.at + p, 15, packet);
          return;
        }
      }
    }
  }

 private:
  struct Field {
    std::string name;
    char type;
    std::size_t at;
    std::size_t length;
  };
  std::uint32_t le(std::size_t at, std::size_t n) const {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(bytes_[at + i]);
    return v;
  }
  std::size_t offset(std::uint32_t recno) const { return header_ + (recno - 1) * length_; }
  const Field& field(char type) const {
    return *std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.type == type; });
  }

  fs::path path_;
  std::string bytes_;
  std::uint32_t count_ = 0;
  std::size_t header_ = 0;
  std::size_t length_ = 0;
  std::vector<Field> fields_;
};

// The records of one visit of a table, in sequence order.
using Visit = std::vector<TableFile::Record>;
std::map<std::pair<std::uint32_t, std::uint32_t>, Visit> visitsOf(const TableFile& table) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, Visit> visits;
  for (auto& r : table.records()) visits[{r.patient, r.visit}].push_back(r);
  for (auto& [key, records] : visits) {
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.h < b.h; });
  }
  return visits;
}

std::string keyText(std::uint32_t patient, std::uint32_t visit) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08x%06x", patient, visit);
  return text;
}

std::uint32_t be(const std::string& s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// A tag element (kinds 120, 197) whose owner is the visit itself (this table, key layout 7).
bool ownsTag(const TableFile::Record& r, const std::string& packet) {
  const auto kind = static_cast<std::uint8_t>(packet[0]);
  return (kind == 120 || kind == 197) && packet[5] == 1 && packet[7] == 7 &&
         be(packet, 8, 4) == r.patient && be(packet, 12, 3) == r.visit;
}
bool refersToTagMaster(const std::string& packet) {
  const auto kind = static_cast<std::uint8_t>(packet[0]);
  return (kind == 120 || kind == 197) && packet[5] == 1 && packet[7] == 7 &&
         be(packet, 8, 4) == 3 && be(packet, 12, 3) == 0xFFFFFF;
}

class TaburAdminClinicalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto r = runProgram("clinic-fixture", {"--data", server_.dataDir().string(), "--visits",
                                                 "40", "--seed", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testing::ServerProcess server_;
};

// The tables clinic-fixture writes are sound: every visit of every kind, with its index.
TEST_F(TaburAdminClinicalTest, SoundClinicalTablesAreClean) {
  for (const char* t : {"DEAL:DNUM", "SETMENU:SNUM", "TAGDIC:TNUM", "HDEAL:HNUM", "MKENSA:MKENSA"}) {
    const std::string name(t);
    const std::string table = name.substr(0, name.find(':')) + ".DBF";
    const auto r = runProgram("tabur-admin", {"check", table, "--index",
                                              name.substr(name.find(':') + 1) + ".NDX"});
    EXPECT_EQ(r.status, 0) << table << ": " << r.err;
    EXPECT_NE(r.err.find(table + ": ok ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" visits, 1 indexes)"), std::string::npos) << r.err;
  }
}

// Visits left neither old nor new, made by editing the stored records of a sound DEAL.DBF
// the way an interrupted in-place store leaves them: each is named with its key, the record
// numbers and what is wrong, and the check fails. The indexes are left out: only the visits
// are asked about.
TEST_F(TaburAdminClinicalTest, TornVisitsAreReported) {
  const fs::path deal = server_.dataDir() / "DEAL.DBF";
  server_.stop();
  const TableFile sound(deal);
  const auto visits = visitsOf(sound);
  ASSERT_FALSE(visits.empty());

  // Visits of the shapes the cases need.
  const Visit* threeRecords = nullptr;  // at least three records, the second a packet record
  const Visit* ownPool = nullptr;       // one tag-pool record and a tag of its own
  const Visit* tagMaster = nullptr;
  for (const auto& [key, v] : visits) {
    if (key.first == 3) {
      tagMaster = &v;
      continue;
    }
    if (!threeRecords && v.size() >= 3 && !v[1].pool && v[1].packets[0][0] != '\xC7') {
      threeRecords = &v;
    }
    const bool onePool = std::count_if(v.begin(), v.end(), [](const auto& r) { return r.pool; }) == 1;
    const bool ownsOne = std::any_of(v.begin(), v.end(), [](const auto& r) {
      return !r.pool && std::any_of(r.packets.begin(), r.packets.end(),
                                    [&](const std::string& p) { return ownsTag(r, p); });
    });
    if (!ownPool && onePool && ownsOne) ownPool = &v;
  }
  ASSERT_NE(threeRecords, nullptr);
  ASSERT_NE(ownPool, nullptr);
  ASSERT_NE(tagMaster, nullptr);
  const bool sharedTagsUsed = std::any_of(visits.begin(), visits.end(), [](const auto& kv) {
    return std::any_of(kv.second.begin(), kv.second.end(), [](const auto& r) {
      return !r.pool && std::any_of(r.packets.begin(), r.packets.end(), refersToTagMaster);
    });
  });
  ASSERT_TRUE(sharedTagsUsed);

  const auto& t = *threeRecords;
  const std::string tKey = keyText(t[0].patient, t[0].visit);
  const TableFile::Record& poolRecord =
      *std::find_if(ownPool->rbegin(), ownPool->rend(), [](const auto& r) { return r.pool; });
  const std::string poolKey = keyText(poolRecord.patient, poolRecord.visit);
  const auto rec = [](std::uint32_t n) { return std::to_string(n); };

  struct Case {
    std::string what;
    std::function<void(TableFile&)> tear;
    std::vector<std::string> said;  // each on one line, after "DEAL.DBF: visit <key>: "
  };
  const std::vector<Case> cases = {
      {"two records with sequence 1, the second group gone",
       [&](TableFile& f) { f.setSequence(t[1].recno, 1); },
       {"visit " + tKey + ": records " + rec(std::min(t[0].recno, t[1].recno)) + " and " +
            rec(std::max(t[0].recno, t[1].recno)) + " hold the same sequence 1",
        "visit " + tKey + ": no record holds sequence 2"}},
      {"a record in the middle gone", [&](TableFile& f) { f.erase(t[1].recno); },
       {"visit " + tKey + ": no record holds sequence 2"}},
      {"the packet stream cut at its start", [&](TableFile& f) { f.erase(t[0].recno); },
       {"visit " + tKey + ": record " + rec(t[1].recno) +
            ": the packet stream does not begin with a prescription header",
        "visit " + tKey + ": no record holds sequence 1"}},
      {"a tag-pool record before a packet record",
       [&](TableFile& f) {
         f.setSequence(poolRecord.recno, (*ownPool)[0].h);
         f.setSequence((*ownPool)[0].recno, poolRecord.h);
       },
       {"visit " + poolKey + ": tag-pool record " + rec(poolRecord.recno)}},
      {"the tag-pool record gone", [&](TableFile& f) { f.erase(poolRecord.recno); },
       {"visit " + poolKey + ": record ", "belongs to visit " + poolKey +
                                              ", which has no tag-pool record"}},
      {"the tag pool stream cut",
       [&](TableFile& f) {
         std::size_t last = 0;
         for (std::size_t i = 0; i < poolRecord.packets.size(); ++i) {
           if (poolRecord.packets[i] != std::string(15, '\0')) last = i;
         }
         f.setPacket(poolRecord.recno, last, std::string(15, '\0'));
       },
       {"visit " + poolKey + ": the tag pool in record", " is cut after "}},
      {"the TagMaster's shared pool gone",
       [&](TableFile& f) {
         for (const auto& r : *tagMaster) f.erase(r.recno);
       },
       {"belongs to visit 0x00000003ffffff, which is not in the table"}},
  };
  for (const auto& c : cases) {
    TableFile torn = sound;
    c.tear(torn);
    torn.save();
    server_.start();
    const auto r = runProgram("tabur-admin", {"check", "DEAL.DBF"});
    server_.stop();
    EXPECT_EQ(r.status, 1) << c.what << ":\n" << r.err;
    EXPECT_EQ(r.err.find(": ok ("), std::string::npos) << c.what << ":\n" << r.err;
    for (const auto& words : c.said) {
      const std::string line = words.rfind("visit ", 0) == 0 ? "DEAL.DBF: " + words : words;
      EXPECT_NE(r.err.find(line), std::string::npos) << c.what << ": " << line << "\n" << r.err;
    }
  }

  // The set menus' tags of the TagMaster are looked for in DEAL.DBF, where its pool lives.
  {
    TableFile torn = sound;
    for (const auto& r : *tagMaster) torn.erase(r.recno);
    torn.save();
    server_.start();
    const auto r = runProgram("tabur-admin", {"check", "SETMENU.DBF", "--index", "SNUM.NDX"});
    server_.stop();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("belongs to the TagMaster, which DEAL.DBF does not hold"),
              std::string::npos)
        << r.err;
  }

  // Given back its sound records, the table is clean again, and so are the set menus.
  sound.save();
  server_.start();
  for (const char* tableAndIndex : {"DEAL:DNUM", "SETMENU:SNUM"}) {
    const std::string name(tableAndIndex);
    const auto r = runProgram("tabur-admin", {"check", name.substr(0, name.find(':')) + ".DBF",
                                              "--index", name.substr(name.find(':') + 1) + ".NDX"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A plain table that bears a clinical table's name is checked as a plain table.
TEST_F(TaburAdminTest, APlainTableNamedLikeAClinicalOneIsCheckedAsPlain) {
  ASSERT_EQ(runProgram("tabur-admin", {"import", "DEAL.DBF", csv(kCsv), "--fields", kFields}).status,
            0);
  const auto r = runProgram("tabur-admin", {"check", "DEAL.DBF"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("DEAL.DBF: ok (3 live records)"), std::string::npos) << r.err;
}

// Without a server running: what tabur-admin does with the data directory it is given (or
// not given). The settings file is this test process's own (see isolateRuntimeDir).
class TaburAdminStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateRuntimeDir();
    env_.set("QOR_DATA_DIR", std::nullopt);
    fs::remove(link::serverSettingsPath());
    ASSERT_EQ(winmsg::findWindow("", link::serverWindowTitle()), 0u) << "a server runs already";
  }
  void TearDown() override {
    // A server started by tabur-admin runs on its own; it ends here.
    runProgram("tabur-admin", {"stop"});
    fs::remove(link::serverSettingsPath());
  }
  testing::ScopedEnvironment env_;
  testing::TempDir scratch_{"qor-admin-start"};
};

TEST_F(TaburAdminStartTest, DataDirectoryProblemsAreSaidInWordsAndStartNothing) {
  const std::string missing = (scratch_.path() / "missing").string();
  const std::string settings = link::serverSettingsPath();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"nothing names one", {"dump", "T"}, std::nullopt,
       {"tabur-admin: no table server runs and no data directory is named", "--data DIR",
        "QOR_DATA_DIR", settings}},
      {"--data names a missing one", {"--data", missing, "check", "T"}, std::nullopt,
       {"tabur-admin: the data directory " + missing + " (from --data) does not exist",
        ".DBF and .NDX"}},
      {"QOR_DATA_DIR names a missing one", {"dump", "T"}, missing,
       {"the data directory " + missing + " (from QOR_DATA_DIR) does not exist",
        "set QOR_DATA_DIR to"}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment env;
    env.set("QOR_DATA_DIR", c.environment);
    // Said at once, not after waiting for a server that cannot come.
    const auto r = testing::runProgramWithin(std::chrono::seconds(5), "tabur-admin", c.args);
    EXPECT_FALSE(r.timedOut) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    for (const std::string& part : c.said) {
      EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_EQ(winmsg::findWindow("", link::serverWindowTitle()), 0u) << c.what;
    EXPECT_FALSE(fs::exists(settings)) << c.what;
  }
}

TEST_F(TaburAdminStartTest, AServerStartedForADirectoryKeepsServingIt) {
  const fs::path data = scratch_.path() / "data";
  fs::create_directories(data);
  std::ofstream(scratch_.path() / "in.csv") << kCsv;
  auto r = runProgram("tabur-admin", {"--data", data.string(), "import", "T",
                                      (scratch_.path() / "in.csv").string(), "--fields", kFields});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(data / "T.DBF"));
  EXPECT_TRUE(link::sameDirectory(link::configuredDataDir(), data.string()))
      << link::configuredDataDir();

  // The server that runs serves that directory, and says so to a command meant for another.
  r = runProgram("tabur-admin", {"--data", scratch_.path().string(), "dump", "T"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("serves " + data.string() + ", not " + scratch_.path().string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tabur-admin stop"), std::string::npos) << r.err;
  r = runProgram("tabur-admin", {"dump", "T"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCsv);
  r = runProgram("tabur-admin", {"dump", "NOSUCH"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open NOSUCH.DBF in " + data.string() + ": no such table"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(runProgram("tabur-admin", {"stop"}).status, 0);

  // A server started later without arguments, as the provider starts it, serves it too.
  auto server = testing::ServerProcess::withArguments({});
  r = runProgram("tabur-admin", {"dump", "T"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCsv);
}

}  // namespace
}  // namespace qor
