// A group of record writes against a real table server: applied whole only while the records
// it replaces are as they were read; a server killed at any file write of a group leaves every
// visit wholly old or wholly new and the table's index sound; a full disk (a file size limit
// on the server) refuses a group and a single write with words, leaving the table as it was
// and readable.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "link/group_write.h"
#include "link/table_ops.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr int kVisits = 8;
constexpr int kRecordsPerVisit = 3;
constexpr std::size_t kImageLength = 4 + 6 + 90;  // KEY, GEN, PAD

std::string keyOf(int visit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "V%03d", visit);
  return buffer;
}

// A record of a visit in generation `gen`: all records of one generation are written by one
// group, so a visit whose live records mix generations, or are not kRecordsPerVisit, is torn.
std::string imageOf(int visit, int gen, int seq) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%6d", gen);
  std::string pad = "seq" + std::to_string(seq) + " of generation " + std::to_string(gen);
  pad.resize(90, ' ');
  return keyOf(visit) + buffer + pad;
}

int genOf(const std::string& image) { return std::stoi(image.substr(4, 6)); }

struct Visit {
  std::vector<std::uint32_t> recnos;
  std::vector<std::string> images;
};

// The test process as one client of the server: the link, and the table with its index.
class Client {
 public:
  Client() {
    ok_ = link::openLink(link::kProviderClassName) &&
          link::openTable(window(), "VISITS.DBF", {"VKEY.NDX"}, &handle_, &numbers_) ==
              link::kLinkOk;
  }
  ~Client() {
    if (ok_) link::closeTable(window(), &handle_);
    link::closeLink();
  }
  bool ok() const { return ok_; }
  link::HWND window() const { return link::providerWindow(); }
  const link::TableHandle& handle() const { return handle_; }

  // The visit's live records in key order (by record number within the key).
  bool read(int visit, Visit* out) const {
    link::ReadRecordsRequest r;
    r.index = 1;
    r.keyArea = keyOf(visit);
    r.keyArea.resize(link::kKeyAreaSize, '\0');
    r.matchLength = 4;
    r.maxRecords = 100;
    link::ReadRecordsReply reply;
    if (link::readRecords(window(), handle_, r, &reply) != link::kLinkOk) return false;
    out->recnos.clear();
    out->images.clear();
    for (const auto& record : reply.records) {
      out->recnos.push_back(record.recno);
      out->images.push_back(record.data);
    }
    return true;
  }

  // Rewrites a visit as generation `gen` in one group: the first two records overwritten, the
  // third deleted and a new one appended (so record numbers change as well as contents).
  std::uint16_t rewrite(int visit, const Visit& read, int gen) const {
    std::vector<link::GroupWrite> writes;
    for (std::size_t i = 0; i + 1 < read.recnos.size(); ++i) {
      writes.push_back({link::kWriteRecord, read.recnos[i], imageOf(visit, gen, int(i))});
    }
    writes.push_back({link::kWriteDelete, read.recnos.back(), {}});
    writes.push_back({link::kWriteAppend, 0, imageOf(visit, gen, kRecordsPerVisit - 1)});
    link::GroupExpectation expected;
    expected.recnos = read.recnos;
    expected.images = read.images;
    expected.key = keyOf(visit);
    expected.keyRecnos = read.recnos;
    std::vector<std::uint32_t> recnos;
    return link::writeGroup(window(), handle_, 1, writes, expected, &recnos);
  }

 private:
  bool ok_ = false;
  link::TableHandle handle_;
  std::vector<std::uint16_t> numbers_;
};

// Creates VISITS.DBF with its index VKEY.NDX and every visit in generation 0.
void createVisits() {
  ASSERT_TRUE(link::openLink(link::kProviderClassName));
  const link::HWND w = link::providerWindow();
  const std::vector<link::FieldDescriptor> fields = {link::FieldDescriptor::of("KEY", 'C', 4),
                                                     link::FieldDescriptor::of("GEN", 'C', 6),
                                                     link::FieldDescriptor::of("PAD", 'C', 90)};
  ASSERT_EQ(link::createTable(w, "VISITS.DBF", fields), link::kLinkOk);
  ASSERT_EQ(link::createIndex(w, "VISITS.DBF", "VKEY.NDX", {fields[0]}), link::kLinkOk);
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w, "VISITS.DBF", {"VKEY.NDX"}, &h, &numbers), link::kLinkOk);
  for (int v = 0; v < kVisits; ++v) {
    for (int seq = 0; seq < kRecordsPerVisit; ++seq) {
      ASSERT_EQ(link::writeRecord(w, h, 1, 0, link::kWriteAppend, fields, imageOf(v, 0, seq),
                                  nullptr),
                link::kLinkOk);
    }
  }
  link::closeTable(w, &h);
  link::closeLink();
}

// The generation every visit is wholly in; a torn visit fails the test.
std::map<int, int> generations(const Client& client) {
  std::map<int, int> out;
  for (int v = 0; v < kVisits; ++v) {
    Visit visit;
    EXPECT_TRUE(client.read(v, &visit));
    EXPECT_EQ(visit.images.size(), std::size_t(kRecordsPerVisit)) << "visit " << v;
    if (visit.images.empty()) continue;
    const int gen = genOf(visit.images.front());
    for (std::size_t i = 0; i < visit.images.size(); ++i) {
      EXPECT_EQ(visit.images[i], imageOf(v, gen, int(i))) << "visit " << v << " is torn";
    }
    out[v] = gen;
  }
  return out;
}

void expectCheckClean() {
  const auto r = testing::runProgram("tabur-admin", {"check", "VISITS.DBF", "--index", "VKEY.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok ("), std::string::npos) << r.err;
}

class GroupWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateRuntimeDir();
    server_ = std::make_unique<testing::ServerProcess>(data_.path());
    createVisits();
  }

  testing::TempDir data_{"qor-group"};
  std::unique_ptr<testing::ServerProcess> server_;
};

TEST_F(GroupWriteTest, AppliesOnlyWhileTheVisitIsAsItWasRead) {
  Client client;
  ASSERT_TRUE(client.ok());
  Visit read;
  ASSERT_TRUE(client.read(2, &read));
  ASSERT_EQ(read.recnos.size(), std::size_t(kRecordsPerVisit));

  // Another client's changes since the read, each of which must refuse the group whole.
  struct Case {
    const char* what;
    std::uint16_t mode;
    int seq;  // record of the visit changed (for the append: none)
  };
  const Case cases[] = {
      {"an overwrite of one of its records", link::kWriteRecord, 1},
      {"a deletion of one of its records", link::kWriteDelete, 2},
      {"a record appended to its key", link::kWriteAppend, -1},
  };
  std::vector<link::FieldDescriptor> fields;
  ASSERT_EQ(link::fieldList(client.window(), client.handle(), &fields), link::kLinkOk);
  int gen = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Visit before;
    ASSERT_TRUE(client.read(2, &before));
    const std::uint32_t recno = c.seq >= 0 ? before.recnos[std::size_t(c.seq)] : 0;
    std::uint32_t written = 0;
    ASSERT_EQ(link::writeRecord(client.window(), client.handle(), 1, recno, c.mode, fields,
                                imageOf(2, ++gen, 9), &written),
              link::kLinkOk);
    Visit changed;
    ASSERT_TRUE(client.read(2, &changed));
    EXPECT_EQ(client.rewrite(2, before, ++gen), link::kGroupChanged);
    Visit after;
    ASSERT_TRUE(client.read(2, &after));
    EXPECT_EQ(after.recnos, changed.recnos) << "the refused group wrote something";
    EXPECT_EQ(after.images, changed.images) << "the refused group wrote something";
    EXPECT_EQ(link::serverCodeWords(link::kGroupChanged).find("code"), std::string::npos);

    // Read again, the same group applies; the neighbours are untouched.
    EXPECT_EQ(client.rewrite(2, changed, gen), link::kLinkOk);
    ASSERT_TRUE(client.read(2, &after));
    ASSERT_EQ(after.images.size(), changed.images.size());
    for (std::size_t i = 0; i + 1 < after.images.size(); ++i)
      EXPECT_EQ(genOf(after.images[i]), gen);
    EXPECT_EQ(after.images.back(), imageOf(2, gen, kRecordsPerVisit - 1));
    EXPECT_EQ(std::find(after.recnos.begin(), after.recnos.end(), changed.recnos.back()),
              after.recnos.end())
        << "the deleted record is still live";
    // Put the visit back to kRecordsPerVisit records for the next case.
    while (after.recnos.size() > std::size_t(kRecordsPerVisit)) {
      ASSERT_EQ(link::writeRecord(client.window(), client.handle(), 1, after.recnos.front(),
                                  link::kWriteDelete, fields, after.images.front(), nullptr),
                link::kLinkOk);
      ASSERT_TRUE(client.read(2, &after));
    }
  }
  Visit neighbour;
  ASSERT_TRUE(client.read(3, &neighbour));
  ASSERT_EQ(neighbour.images.size(), std::size_t(kRecordsPerVisit));
  for (std::size_t i = 0; i < neighbour.images.size(); ++i)
    EXPECT_EQ(neighbour.images[i], imageOf(3, 0, int(i)));
  // A group on a stale read of a visit nobody changed applies.
  ASSERT_EQ(client.rewrite(3, neighbour, 7), link::kLinkOk);
  expectCheckClean();
}

TEST_F(GroupWriteTest, AServerKilledAtAnyWriteOfAGroupLeavesEveryVisitOldOrNew) {
  std::map<int, int> acknowledged;  // visit -> last generation the server acknowledged
  for (int v = 0; v < kVisits; ++v) acknowledged[v] = 0;
  int gen = 0;
  int kills = 0;
  // The server kills itself just before its n-th file write; n walks over every write of
  // the first groups after it starts (the marker, the journal, the records, the header).
  for (int n = 1; n <= 30; ++n) {
    SCOPED_TRACE("killed before write " + std::to_string(n));
    server_->stop();
    {
      testing::ScopedEnvironment env;
      env.set("QOR_TABUR_CRASH_AFTER_WRITES", std::to_string(n));
      server_ = std::make_unique<testing::ServerProcess>(data_.path());
    }
    // The groups come from a child process (this one reaps the server when it dies, so that
    // the child's link sees it gone); it reports each acknowledged generation as it comes.
    const fs::path acks = data_.path() / "acks";
    const int first = gen;
    const pid_t child = ::fork();
    if (child == 0) {
      FILE* out = std::fopen(acks.c_str(), "w");
      Client client;
      int g = first;
      for (int round = 0; client.ok() && round < 12; ++round) {
        const int v = (n + round) % kVisits;
        Visit read;
        if (!client.read(v, &read) || client.rewrite(v, read, ++g) != link::kLinkOk) break;
        std::fprintf(out, "%d %d\n", v, g);
        std::fflush(out);
      }
      std::fclose(out);
      ::_exit(0);
    }
    gen = first + 12;
    bool serverDead = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(child, &status, WNOHANG) != child) {
      if (!serverDead && ::waitpid(server_->pid(), &status, WNOHANG) == server_->pid())
        serverDead = true;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (serverDead || ::waitpid(server_->pid(), &status, WNOHANG) == server_->pid()) ++kills;
    server_->kill9();  // reaped already when it died by itself
    {
      FILE* in = std::fopen(acks.c_str(), "r");
      ASSERT_NE(in, nullptr);
      int v = 0;
      int g = 0;
      while (std::fscanf(in, "%d %d", &v, &g) == 2) acknowledged[v] = g;
      std::fclose(in);
    }
    server_ = std::make_unique<testing::ServerProcess>(data_.path());
    Client client;
    ASSERT_TRUE(client.ok());
    const auto now = generations(client);
    for (const auto& [v, g] : now) {
      // Wholly old or wholly new: the acknowledged generation, or the one in flight.
      EXPECT_GE(g, acknowledged[v]) << "visit " << v << " lost its acknowledged generation";
      acknowledged[v] = g;
    }
    expectCheckClean();
    if (HasFailure()) return;
  }
  EXPECT_GT(kills, 20) << "the hook should kill the server in most rounds";
}

// The server gets a file size limit just above the table's size: an append finds no room,
// as on a full disk.
class FullDiskTest : public GroupWriteTest {
 protected:
  // The limit: `size` bytes, by default a little above the size of VISITS.DBF.
  void restartLimited(std::uintmax_t size = 0) {
    server_->stop();
    if (size == 0) size = fs::file_size(data_.path() / "VISITS.DBF") + 20;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = size;
    // This process writes nothing large meanwhile; a write over the limit would fail rather
    // than end it.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    server_ = std::make_unique<testing::ServerProcess>(data_.path());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
  }
};

TEST_F(FullDiskTest, RefusesTheGroupAndTheSingleWriteWithWordsAndKeepsTheTable) {
  restartLimited();
  std::map<int, int> before;
  {
    Client client;
    ASSERT_TRUE(client.ok());
    before = generations(client);
    Visit read;
    ASSERT_TRUE(client.read(5, &read));
    const std::uint16_t rc = client.rewrite(5, read, 42);
    EXPECT_EQ(rc, link::kDiskFull);
    EXPECT_EQ(link::serverCodeWords(rc), "the disk is full");
    // Nothing of it was written, in the same server or for a new reader.
    EXPECT_EQ(generations(client), before);

    std::vector<link::FieldDescriptor> fields;
    ASSERT_EQ(link::fieldList(client.window(), client.handle(), &fields), link::kLinkOk);
    EXPECT_EQ(link::writeRecord(client.window(), client.handle(), 1, 0, link::kWriteAppend,
                                fields, imageOf(5, 43, 0), nullptr),
              link::kDiskFull);
    // An overwrite in place still finds its room.
    ASSERT_TRUE(client.read(6, &read));
    EXPECT_EQ(client.rewrite(6, read, 44), link::kDiskFull) << "the group appends a record";
  }
  // The table, closed after the failed writes, opens again and reads as before.
  {
    Client client;
    ASSERT_TRUE(client.ok()) << "a table whose last write failed must open again";
    EXPECT_EQ(generations(client), before);
  }
  server_->stop();
  EXPECT_FALSE(fs::exists(data_.path() / ".VISITS.DBF.undo"));
  server_ = std::make_unique<testing::ServerProcess>(data_.path());
  {
    Client client;
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(generations(client), before);
    Visit read;
    ASSERT_TRUE(client.read(5, &read));
    EXPECT_EQ(client.rewrite(5, read, 45), link::kLinkOk) << "with room again, it applies";
  }
  expectCheckClean();
}

// Records of WIDE.DBF with a wide key: its index file is larger than the table, so a file size
// limit just above the index's size leaves the table room to grow and the index none.
TEST_F(FullDiskTest, AWriteWhoseIndexFindsNoRoomIsRefusedAndTheTableOpensAgain) {
  ASSERT_TRUE(link::openLink(link::kProviderClassName));
  const link::HWND w = link::providerWindow();
  const std::vector<link::FieldDescriptor> fields = {link::FieldDescriptor::of("KEY", 'C', 4),
                                                     link::FieldDescriptor::of("PAD", 'C', 90)};
  auto record = [](int i) {
    char pad[16];
    std::snprintf(pad, sizeof pad, "%08d", i);
    return std::string("W000") + std::string(pad) + std::string(82, 'x');
  };
  ASSERT_EQ(link::createTable(w, "WIDE.DBF", fields), link::kLinkOk);
  ASSERT_EQ(link::createIndex(w, "WIDE.DBF", "WPAD.NDX", {fields[1]}), link::kLinkOk);
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w, "WIDE.DBF", {"WPAD.NDX"}, &h, &numbers), link::kLinkOk);
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(link::writeRecord(w, h, 1, 0, link::kWriteAppend, fields, record(i), nullptr),
              link::kLinkOk);
  link::closeTable(w, &h);
  link::closeLink();

  server_->stop();
  const std::uintmax_t indexSize = fs::file_size(data_.path() / "WPAD.NDX");
  ASSERT_GT(indexSize, fs::file_size(data_.path() / "WIDE.DBF") + 1000);
  restartLimited(indexSize + 100);
  ASSERT_TRUE(link::openLink(link::kProviderClassName));
  ASSERT_EQ(link::openTable(link::providerWindow(), "WIDE.DBF", {"WPAD.NDX"}, &h, &numbers),
            link::kLinkOk);
  int acknowledged = 30;
  std::uint16_t rc = link::kLinkOk;
  for (int i = 30; i < 60 && rc == link::kLinkOk; ++i) {
    rc = link::writeRecord(link::providerWindow(), h, 1, 0, link::kWriteAppend, fields, record(i),
                           nullptr);
    if (rc == link::kLinkOk) ++acknowledged;
  }
  EXPECT_EQ(rc, link::kDiskFull) << "the index never ran out of room";
  link::closeTable(link::providerWindow(), &h);
  link::closeLink();

  // Still limited, the table opens again, whole and with its index sound.
  restartLimited(indexSize + 100);
  auto r = testing::runProgram("tabur-admin", {"check", "WIDE.DBF", "--index", "WPAD.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok (" + std::to_string(acknowledged) + " live records"), std::string::npos)
      << r.err;
}

TEST_F(FullDiskTest, TheProviderNamesTheFullDisk) {
  testing::TempDir work("qor-group-provider");
  testing::ScopedEnvironment env;
  env.set("QOR_REGISTRY", (work.path() / "registry.ini").string());
  env.set("QOR_DATA_DIR", data_.path().string());
  auto r = testing::runProgram("regsvr", {"-s", (testing::binDir() / "librowgate.so").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  restartLimited();
  r = testing::runProgram(
      "rowgate", {"-c", "insert into VISITS.DBF (KEY, GEN, PAD) values (\"V009\", \"1\", \"x\")"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
  Client client;
  ASSERT_TRUE(client.ok());
  Visit visit;
  ASSERT_TRUE(client.read(9, &visit));
  EXPECT_TRUE(visit.recnos.empty()) << "the refused record was written";
}

}  // namespace
}  // namespace qor
