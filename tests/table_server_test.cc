// The table operations through the real link against a real tabur32 process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/server_settings.h"
#include "link/table_ops.h"
#include "platform/shell/shell.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

using link::FieldDescriptor;
using link::kLinkOk;
using link::TableHandle;

// A patient table: a 4-byte patient number, a visit code of 3 bytes, a name and a number.
const std::vector<FieldDescriptor> kFields = {FieldDescriptor::of("DIDNUM", 'I', 4), FieldDescriptor::of("DVISIT", 'V', 3),
                                              FieldDescriptor::of("NAME", 'C', 10), FieldDescriptor::of("AMOUNT", 'N', 8, 2)};

std::string image(std::int64_t patient, std::uint32_t visit, const std::string& name,
                  const std::string& amount) {
  return link::littleEndian(patient, 4) + link::littleEndian(visit, 3) +
         *link::textToStored('C', name, 10) + *link::textToStored('N', amount, 8, 2);
}

class TableServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>();
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    w_ = link::providerWindow();
  }
  void TearDown() override {
    link::closeLink();
    server_.reset();
  }

  // Creates DEAL.DBF with the visit-key index DNUM.NDX and the given rows.
  void makeTable(const std::vector<std::string>& rows) {
    ASSERT_EQ(link::createTable(w_, "deal.dbf", kFields), kLinkOk);
    ASSERT_EQ(link::createIndex(w_, "DEAL.DBF", "dnum.ndx", {kFields[0], kFields[1]}), kLinkOk);
    TableHandle h;
    std::vector<std::uint16_t> numbers;
    ASSERT_EQ(link::openTable(w_, "DEAL.DBF", {"DNUM.NDX"}, &h, &numbers), kLinkOk);
    for (const auto& row : rows) {
      std::uint32_t recno = 0;
      ASSERT_EQ(link::writeRecord(w_, h, 1, 0, link::kWriteAppend, kFields, row, &recno), kLinkOk);
    }
    ASSERT_EQ(link::closeTable(w_, &h), kLinkOk);
  }

  // Reads through index 1 with the given request shape, following continuations.
  std::vector<std::uint32_t> readKeys(const TableHandle& h, const std::string& key,
                                      std::uint16_t match, std::uint8_t lo = 0,
                                      std::uint8_t hi = 0, std::uint16_t batch = 3) {
    std::vector<std::uint32_t> out;
    link::ReadRecordsRequest r;
    r.index = 1;
    r.keyArea = key;
    r.keyArea.resize(64, '\0');
    r.matchLength = match;
    r.rangeLow = lo;
    r.rangeHigh = hi;
    r.maxRecords = batch;
    r.fields = kFields;
    for (int guard = 0; guard < 1000; ++guard) {
      link::ReadRecordsReply reply;
      EXPECT_EQ(link::readRecords(w_, h, r, &reply), kLinkOk);
      for (const auto& rec : reply.records) out.push_back(rec.recno);
      if (reply.records.size() < batch) break;
      r.continuation = reply.records.back().recno;
    }
    return out;
  }

  std::unique_ptr<testing::ServerProcess> server_;
  winmsg::HWND w_ = 0;
};

TEST_F(TableServerTest, OpenDescribesTheTable) {
  makeTable({image(1, 100, "A", "1.5")});
  TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "Deal.Dbf", {"DNUM.NDX"}, &h, &numbers), kLinkOk);
  EXPECT_EQ(numbers, std::vector<std::uint16_t>{1});
  const auto* book = link::bookkeeping(h);
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->tableName, "Deal");
  EXPECT_EQ(book->indexExtension, "NDX");
  EXPECT_EQ(book->indexNumber, 1);
  EXPECT_EQ(book->tableInfo.size(), 148u);

  // Field list: all fields for an empty first slot, the named ones otherwise.
  std::vector<FieldDescriptor> slots;
  ASSERT_EQ(link::fieldList(w_, h, &slots), kLinkOk);
  EXPECT_EQ(slots, kFields);
  slots = {FieldDescriptor::of("name", 0, 0)};
  ASSERT_EQ(link::fieldList(w_, h, &slots), kLinkOk);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0], kFields[2]);

  std::uint32_t count = 0;
  ASSERT_EQ(link::countRecords(w_, h, &count), kLinkOk);
  EXPECT_EQ(count, 1u);

  std::uint16_t keyLength = 0;
  std::string expression;
  ASSERT_EQ(link::indexKey(w_, h, 1, &keyLength, &expression), kLinkOk);
  EXPECT_EQ(keyLength, 7);
  EXPECT_EQ(expression, "DIDNUM DVISIT");

  ASSERT_EQ(link::closeTable(w_, &h), kLinkOk);
  EXPECT_EQ(link::bookkeeping(h), nullptr);
  // The handle is gone on the server too.
  shell::MessageBoxCapture boxes;
  EXPECT_NE(link::countRecords(w_, h, &count), kLinkOk);
}

TEST_F(TableServerTest, ReadsByKeyFollowMatchLengthRangeAndContinuation) {
  // Patients 1, 2, 2, 2, 3, 256 with visits; record numbers in append order.
  makeTable({image(2, 30, "b3", "0"), image(1, 10, "a", "0"), image(2, 10, "b1", "0"),
             image(256, 1, "z", "0"), image(2, 20, "b2", "0"), image(3, 5, "c", "0")});
  TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "DEAL.DBF", {"DNUM.NDX"}, &h, &numbers), kLinkOk);

  // Everything in key order, three per reply.
  EXPECT_EQ(readKeys(h, "", 0), (std::vector<std::uint32_t>{2, 3, 5, 1, 6, 4}));
  // Patient 2 only: the 4 bytes of its number must agree.
  EXPECT_EQ(readKeys(h, link::visitKey(2, 4, 0, 3), 4), (std::vector<std::uint32_t>{3, 5, 1}));
  // Patient 2 from visit 20 on.
  EXPECT_EQ(readKeys(h, link::visitKey(2, 4, 20, 3), 4), (std::vector<std::uint32_t>{5, 1}));
  // One visit exactly.
  EXPECT_EQ(readKeys(h, link::visitKey(2, 4, 10, 3), 7), (std::vector<std::uint32_t>{3}));
  // Nothing matches.
  EXPECT_TRUE(readKeys(h, link::visitKey(9, 4, 0, 3), 4).empty());
  // Range bytes over the first key byte (all of these patients start with byte 0) with the
  // further matched bytes agreeing: bytes 1-3 of the key = 00 00 02 -> patient 2.
  EXPECT_EQ(readKeys(h, link::visitKey(2, 4, 0, 3), 4, 0, 255), (std::vector<std::uint32_t>{3, 5, 1}));
  // The whole index through range bytes with match length 1.
  EXPECT_EQ(readKeys(h, "", 1, 0, 255, 30).size(), 6u);
  ASSERT_EQ(link::closeTable(w_, &h), kLinkOk);
}

TEST_F(TableServerTest, ReadsByRecordNumbersSkipDeletedAndMissing) {
  makeTable({image(1, 1, "a", "1"), image(2, 2, "b", "2"), image(3, 3, "c", "3")});
  TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "DEAL.DBF", {}, &h, &numbers), kLinkOk);
  std::uint32_t recno = 0;
  ASSERT_EQ(link::writeRecord(w_, h, 0, 2, link::kWriteDelete, kFields, image(2, 2, "b", "2"), &recno),
            kLinkOk);
  link::ReadRecordsRequest r;
  r.keyArea.assign(64, '\0');
  for (std::uint32_t i = 0; i < 5; ++i) r.keyArea.replace(4 * i, 4, link::littleEndian(i + 1, 4));
  r.maxRecords = 15;
  link::ReadRecordsReply reply;
  ASSERT_EQ(link::readRecords(w_, h, r, &reply), kLinkOk);
  // Every field when none is named: the reply describes them.
  EXPECT_EQ(reply.flag, 1);
  EXPECT_EQ(reply.fields, kFields);
  ASSERT_EQ(reply.records.size(), 2u);
  EXPECT_EQ(reply.records[0].recno, 1u);
  EXPECT_EQ(reply.records[1].recno, 3u);
  EXPECT_EQ(reply.records[1].data, image(3, 3, "c", "3"));
  ASSERT_EQ(link::closeTable(w_, &h), kLinkOk);
}

TEST_F(TableServerTest, WriteModesKeepTheIndexCurrent) {
  makeTable({image(5, 1, "e", "0"), image(6, 1, "f", "0")});
  TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "DEAL.DBF", {"DNUM.NDX"}, &h, &numbers), kLinkOk);
  std::uint32_t recno = 0;
  // Mode 1: only the listed field changes, and the index follows the new key.
  ASSERT_EQ(link::writeRecord(w_, h, 1, 1, link::kWriteFields, {kFields[0]}, link::littleEndian(7, 4),
                              &recno),
            kLinkOk);
  EXPECT_EQ(readKeys(h, "", 0), (std::vector<std::uint32_t>{2, 1}));
  // Mode 4: the whole record.
  ASSERT_EQ(link::writeRecord(w_, h, 1, 2, link::kWriteRecord, kFields, image(9, 9, "nine", "9.5"),
                              &recno),
            kLinkOk);
  EXPECT_EQ(recno, 2u);
  EXPECT_EQ(readKeys(h, "", 0), (std::vector<std::uint32_t>{1, 2}));
  // Mode 2 appends and names the record.
  ASSERT_EQ(link::writeRecord(w_, h, 1, 0, link::kWriteAppend, kFields, image(1, 1, "one", "1"),
                              &recno),
            kLinkOk);
  EXPECT_EQ(recno, 3u);
  EXPECT_EQ(readKeys(h, "", 0), (std::vector<std::uint32_t>{3, 1, 2}));
  // Mode 3 deletes: gone from the index, still counted.
  ASSERT_EQ(link::writeRecord(w_, h, 1, 1, link::kWriteDelete, kFields, image(7, 1, "e", "0"), &recno),
            kLinkOk);
  EXPECT_EQ(readKeys(h, "", 0), (std::vector<std::uint32_t>{3, 2}));
  std::uint32_t count = 0;
  ASSERT_EQ(link::countRecords(w_, h, &count), kLinkOk);
  EXPECT_EQ(count, 3u);

  // Errors: a record beyond the table, a field the table lacks, an unknown mode.
  shell::MessageBoxCapture boxes;
  EXPECT_NE(link::writeRecord(w_, h, 1, 99, link::kWriteFields, {kFields[0]},
                              link::littleEndian(1, 4), &recno),
            kLinkOk);
  EXPECT_NE(link::writeRecord(w_, h, 1, 0, link::kWriteAppend, {FieldDescriptor::of("NOPE", 'C', 2)}, "xx", &recno),
            kLinkOk);
  EXPECT_NE(link::writeRecord(w_, h, 1, 1, 9, kFields, image(1, 1, "x", "0"), &recno), kLinkOk);
  ASSERT_EQ(link::closeTable(w_, &h), kLinkOk);
}

TEST_F(TableServerTest, NamesMayNotLeaveTheDataDirectory) {
  shell::MessageBoxCapture boxes;
  TableHandle h;
  std::vector<std::uint16_t> numbers;
  for (const char* name : {"../x.dbf", "/etc/passwd", "a/b.dbf", "..", ""}) {
    EXPECT_NE(link::openTable(w_, name, {}, &h, &numbers), kLinkOk) << name;
    EXPECT_NE(link::createTable(w_, name, kFields), kLinkOk) << name;
  }
  EXPECT_NE(link::openTable(w_, "NOSUCH.DBF", {}, &h, &numbers), kLinkOk);
  EXPECT_FALSE(std::filesystem::exists(server_->dataDir().parent_path() / "x.dbf"));
  makeTable({});
  EXPECT_NE(link::createTable(w_, "DEAL.DBF", kFields), kLinkOk);  // exists
  EXPECT_NE(link::openTable(w_, "DEAL.DBF", {"../DNUM.NDX"}, &h, &numbers), kLinkOk);
}

TEST_F(TableServerTest, ScansOfARandomTableAgreeWithAModel) {
  std::mt19937 rng(7);
  std::vector<std::string> rows;
  std::multimap<std::string, std::uint32_t> model;  // key -> record number
  for (std::uint32_t i = 1; i <= 400; ++i) {
    const std::int64_t patient = static_cast<std::int64_t>(rng() % 20);
    const std::uint32_t visit = rng() % 8;
    rows.push_back(image(patient, visit, "p", "0"));
    model.emplace(link::visitKey(static_cast<std::uint32_t>(patient), 4, visit, 3), i);
  }
  makeTable(rows);
  TableHandle h;
  std::vector<std::uint16_t> numbers;
  ASSERT_EQ(link::openTable(w_, "DEAL.DBF", {"DNUM.NDX"}, &h, &numbers), kLinkOk);
  std::vector<std::uint32_t> all;
  for (const auto& [key, recno] : model) all.push_back(recno);
  EXPECT_EQ(readKeys(h, "", 0, 0, 0, 30), all);
  for (std::uint32_t patient = 0; patient < 21; ++patient) {
    std::vector<std::uint32_t> expected;
    const std::string prefix = link::visitKey(patient, 4, 0, 3).substr(0, 4);
    for (const auto& [key, recno] : model) {
      if (key.compare(0, 4, prefix) == 0) expected.push_back(recno);
    }
    EXPECT_EQ(readKeys(h, link::visitKey(patient, 4, 0, 3), 4, 0, 0, 7), expected) << patient;
  }
  ASSERT_EQ(link::closeTable(w_, &h), kLinkOk);
}

TEST_F(TableServerTest, SecondServerLeavesTheFirstInCharge) {
  const auto r = testing::runProgram("tabur32", {"--data", server_->dataDir().string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::uint32_t conversation = 0;
  EXPECT_EQ(link::hello(w_, "file.tbl", &conversation), kLinkOk);
}

TEST_F(TableServerTest, TwoClientsWritingOneTableLoseNothing) {
  makeTable({});
  link::closeLink();
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto r = testing::runProgram(
          "link_client", {"append", "DEAL.DBF", "300", std::to_string(1000 * (c + 1)), "DNUM.NDX"});
      ::_exit(r.status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto r = testing::runProgram("tabur-admin", {"check", "DEAL.DBF", "--index", "DNUM.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok (600 live records"), std::string::npos) << r.err;
}

TEST(RecordObjectConnect, StartsTheServerWhenNoneAnswers) {
  testing::isolateRuntimeDir();
  testing::TempDir data("qor-ro");
  ::setenv("QOR_DATA_DIR", data.path().c_str(), 1);
  ASSERT_EQ(winmsg::findWindow("", link::serverWindowTitle()), 0u);
  ASSERT_TRUE(link::openLinkForRecordObject(link::kProviderClassName));
  const winmsg::HWND server = winmsg::findWindow("", link::serverWindowTitle());
  ASSERT_NE(server, 0u);
  EXPECT_EQ(link::linkState().serverWindow, server);
  std::uint32_t conversation = 0;
  EXPECT_EQ(link::hello(link::providerWindow(), "file.tbl", &conversation), kLinkOk);
  EXPECT_EQ(link::createTable(link::providerWindow(), "X.DBF", kFields), kLinkOk);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "X.DBF"));
  link::closeLink();
  winmsg::postMessage(server, winmsg::WM_CLOSE, 0, 0);
  for (int i = 0; i < 200 && winmsg::isWindow(server); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(winmsg::isWindow(server));
}

// Where a server started without --data finds its data directory, and what it does without
// one it can serve. The settings file is this test process's own (see isolateRuntimeDir).
class ServerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateRuntimeDir();
    env_.set("QOR_DATA_DIR", std::nullopt);
    setRecorded(std::nullopt);
    ASSERT_EQ(winmsg::findWindow("", link::serverWindowTitle()), 0u) << "a server runs already";
  }
  void TearDown() override { setRecorded(std::nullopt); }

  // Writes DataDir into the settings file, or removes the file.
  static void setRecorded(const std::optional<std::string>& dir) {
    if (dir) {
      ASSERT_TRUE(link::setConfiguredDataDir(*dir));
    } else {
      std::filesystem::remove(link::serverSettingsPath());
    }
  }

  testing::ScopedEnvironment env_;
  testing::TempDir scratch_{"qor-start"};
};

TEST_F(ServerStartTest, RefusesWithoutADataDirectoryItCanServe) {
  const std::string missing = (scratch_.path() / "missing").string();
  const std::string file = (scratch_.path() / "plain-file").string();
  const std::string good = (scratch_.path() / "good").string();
  std::ofstream(file) << "x";
  std::filesystem::create_directory(good);
  const std::string settings = link::serverSettingsPath();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::optional<std::string> recorded;
    std::vector<std::string> said;  // each must be in the message
  };
  const Case cases[] = {
      {"nothing names one", {}, std::nullopt, std::nullopt,
       {"tabur32: no data directory to serve", "--data DIR", "QOR_DATA_DIR", settings}},
      {"--data names a missing one", {"--data", missing}, good, good,
       {missing + " (from --data) does not exist", "give the directory that holds the tables"}},
      {"QOR_DATA_DIR names a missing one", {}, missing, good,
       {missing + " (from QOR_DATA_DIR) does not exist", "set QOR_DATA_DIR to"}},
      {"the settings name a missing one", {}, std::nullopt, missing,
       {missing + " (from DataDir in " + settings + ") does not exist",
        "`tabur-admin --data DIR`"}},
      {"--data names a file", {"--data", file}, std::nullopt, std::nullopt,
       {file + " (from --data) is not a directory"}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment env;
    env.set("QOR_DATA_DIR", c.environment);
    setRecorded(c.recorded);
    const auto r = testing::runProgramWithin(std::chrono::seconds(20), "tabur32", c.args);
    EXPECT_FALSE(r.timedOut) << c.what << ": it served";
    EXPECT_EQ(r.status, 2) << c.what;
    for (const std::string& part : c.said) {
      EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_EQ(winmsg::findWindow("", link::serverWindowTitle()), 0u) << c.what;
  }
  // Nothing was left taken: a server for a good directory starts.
  testing::ServerProcess server(good);
}

TEST_F(ServerStartTest, RefusesARuntimeDirectoryOthersMayEnter) {
  const auto open = scratch_.path() / "open-run";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  testing::ScopedEnvironment env;
  env.set("QOR_RUNTIME_DIR", open.string());
  const auto r = testing::runProgramWithin(std::chrono::seconds(20), "tabur32",
                                           {"--data", scratch_.path().string()});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("$QOR_RUNTIME_DIR (" + open.string() + ") cannot be used"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("mode 0700"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

TEST_F(ServerStartTest, DataDirectoryFromTheCommandLineThenTheEnvironmentThenTheSettings) {
  const auto dir = [&](const char* name) {
    const auto p = scratch_.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  };
  const std::string fromArgs = dir("args");
  const std::string fromEnv = dir("env");
  const std::string fromSettings = dir("settings");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::string served;
  };
  const Case cases[] = {
      {{"--data", fromArgs}, fromEnv, fromArgs},
      {{"--data=" + fromArgs}, fromEnv, fromArgs},
      {{}, fromEnv, fromEnv},
      {{}, std::nullopt, fromSettings},
  };
  setRecorded(fromSettings);
  int n = 0;
  for (const Case& c : cases) {
    testing::ScopedEnvironment env;
    env.set("QOR_DATA_DIR", c.environment);
    auto server = testing::ServerProcess::withArguments(c.args);
    // A table created through the link lands in the directory served, and only there.
    const std::string table = "C" + std::to_string(n++) + ".DBF";
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    EXPECT_EQ(link::createTable(link::providerWindow(), table, kFields), kLinkOk);
    link::closeLink();
    for (const std::string& d : {fromArgs, fromEnv, fromSettings}) {
      EXPECT_EQ(std::filesystem::exists(std::filesystem::path(d) / table), d == c.served)
          << table << " in " << d;
    }
    EXPECT_TRUE(link::sameDirectory(link::servedDataDir(), c.served)) << link::servedDataDir();
  }
}

TEST_F(ServerStartTest, ASecondServerForAnotherDirectorySaysWhichIsServed) {
  testing::ServerProcess server;
  testing::TempDir other("qor-other");
  // Asked for another directory: the running server stays in charge, and the start says so.
  auto r = testing::runProgramWithin(std::chrono::seconds(20), "tabur32",
                                     {"--data", other.path().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("serves " + server.dataDir().string() + ", not " + other.path().string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tabur-admin stop"), std::string::npos) << r.err;
  // Asked for nothing (as the provider starts it): the running server is enough.
  r = testing::runProgramWithin(std::chrono::seconds(20), "tabur32", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::uint32_t conversation = 0;
  ASSERT_TRUE(link::openLink(link::kProviderClassName));
  EXPECT_EQ(link::hello(link::providerWindow(), "file.tbl", &conversation), kLinkOk);
  link::closeLink();
}

}  // namespace
}  // namespace qor
