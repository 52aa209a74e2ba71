// The table operations through the real link against a real tabur32 process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/served_directory.h"
#include "link/server_settings.h"
#include "link/table_ops.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/profile/profile.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/provider_client.h"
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

// The server names the directory it serves when asked, whatever the settings file names for
// servers started later; a request with a body is refused.
TEST_F(TableServerTest, TheServerNamesTheDirectoryItServes) {
  testing::TempDir elsewhere("qor-elsewhere");
  ASSERT_TRUE(link::setConfiguredDataDir(elsewhere.path().string()));
  std::string dir;
  EXPECT_EQ(link::servedDirectory(w_, &dir), kLinkOk);
  EXPECT_EQ(dir, std::filesystem::absolute(server_->dataDir()).string());
  EXPECT_EQ(link::askServedDataDir(), dir);
  std::string data;
  EXPECT_EQ(link::exchange(w_, link::kMsgServedDirectory, "x", &data), 0x10);
  std::filesystem::remove(link::serverSettingsPath());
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

// ---- how a server ends --------------------------------------------------------------------

// A tabur32 of this build started with `args` in the environment of this process, its output
// kept in `log`. Returns its process id.
pid_t spawnServer(const std::vector<std::string>& args, const std::filesystem::path& log) {
  const std::string program = (testing::binDir() / "tabur32").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Polls `ready` every 20 ms until it holds or the (generous) limit passes.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process `pid` (a child of this one) has ended; its exit status in `status`.
bool ended(pid_t pid, int* status) { return ::waitpid(pid, status, WNOHANG) == pid; }

// The record count in a dBASE table file's header, as the file on disk holds it.
std::uint32_t recordsOnDisk(const std::filesystem::path& table) {
  std::ifstream in(table, std::ios::binary);
  unsigned char header[8] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<std::uint32_t>(header[7]) << 24);
}

bool serverWindowExists() { return winmsg::findWindow("", link::serverWindowTitle()) != 0; }

// Idle ends: a server started on demand (by a program: tabur-admin, the record object's
// connect) ends by itself after IdleExit seconds without a conversation, and not while a
// conversation is open; a server started by hand keeps running unless its command line asks
// for an idle end.
TEST_F(ServerStartTest, AServerStartedOnDemandEndsWhenIdleAndOneStartedByHandDoesNot) {
  const std::string data = (scratch_.path() / "data").string();
  std::filesystem::create_directory(data);
  setRecorded(data);
  ASSERT_TRUE(profile::writePrivateProfileString("Tabur", "IdleExit", "1", link::serverSettingsPath()));
  env_.set("QOR_SHOW_MODE", std::nullopt);  // this test was not started as a program's child

  {
    // By hand: still serving well after the idle time.
    testing::ServerProcess byHand(data);
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    EXPECT_EQ(link::createTable(link::providerWindow(), "T.DBF", kFields), kLinkOk);
    link::closeLink();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(serverWindowExists()) << "a server started by hand ended by itself";
    int status = 0;
    EXPECT_FALSE(ended(byHand.pid(), &status));
  }
  ASSERT_TRUE(eventually([] { return !serverWindowExists(); }));

  // Started by tabur-admin, which ends at once: the server follows after its idle time.
  const auto admin = testing::runProgram("tabur-admin", {"check", "T.DBF"});
  EXPECT_EQ(admin.status, 0) << admin.err;
  EXPECT_TRUE(eventually([] { return !serverWindowExists(); }))
      << "the server tabur-admin started stayed behind";

  // Started by the record object's connect: kept while the conversation lasts.
  ASSERT_TRUE(link::openLinkForRecordObject(link::kProviderClassName));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(serverWindowExists()) << "the server ended under an open conversation";
  std::uint32_t count = 0;
  link::TableHandle h;
  ASSERT_EQ(link::openTable(link::providerWindow(), "T.DBF", {}, &h, nullptr), kLinkOk);
  EXPECT_EQ(link::countRecords(link::providerWindow(), h, &count), kLinkOk);
  EXPECT_EQ(link::closeTable(link::providerWindow(), &h), kLinkOk);
  link::closeLink();
  EXPECT_TRUE(eventually([] { return !serverWindowExists(); }))
      << "the server the record object started stayed behind";

  // By hand, asked for an idle end on the command line: it ends after its first client.
  const pid_t asked = spawnServer({"--data", data, "--idle-exit", "1"}, scratch_.path() / "log");
  ASSERT_TRUE(eventually(serverWindowExists));
  ASSERT_TRUE(link::openLink(link::kProviderClassName));
  link::closeLink();
  int status = -1;
  const bool idleEnd = eventually([&] { return ended(asked, &status); });
  if (!idleEnd) {
    ::kill(asked, SIGKILL);
    ::waitpid(asked, &status, 0);
  }
  EXPECT_TRUE(idleEnd) << "--idle-exit 1 kept the server";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* bad : {"-1", "x", ""}) {
    const auto refused =
        testing::runProgramWithin(std::chrono::seconds(20), "tabur32", {"--idle-exit", bad});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("usage: tabur32"), std::string::npos) << refused.err;
  }
}

// The provider's initialisation starts a server on demand, which ends when idle like any;
// the provider's next command then starts one again instead of waiting for none.
TEST_F(ServerStartTest, TheProviderStartsAServerAgainAfterItsServerEndedIdle) {
  const std::string data = (scratch_.path() / "data").string();
  std::filesystem::create_directory(data);
  {
    testing::ServerProcess byHand(data);
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    EXPECT_EQ(link::createTable(link::providerWindow(), "T.DBF", kFields), kLinkOk);
    link::closeLink();
  }
  ASSERT_TRUE(eventually([] { return !serverWindowExists(); }));
  setRecorded(data);
  ASSERT_TRUE(profile::writePrivateProfileString("Tabur", "IdleExit", "1", link::serverSettingsPath()));
  env_.set("QOR_REGISTRY", (scratch_.path() / "registry.ini").string());
  const auto reg = testing::registerProvider();
  ASSERT_EQ(reg.status, 0) << reg.err;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch_.path());  // oledb.ini and dbg.txt are looked for here

  testing::ProviderSession provider;
  ASSERT_EQ(provider.open(), S_OK);
  EXPECT_EQ(provider.run(u"select * from t__dbf"), S_OK);
  EXPECT_TRUE(eventually([] { return !serverWindowExists(); }))
      << "the server the provider started stayed behind";
  EXPECT_EQ(provider.run(u"select * from t__dbf"), S_OK) << "no server was started again";
  EXPECT_TRUE(eventually([] { return !serverWindowExists(); }));
  std::filesystem::current_path(old);
}

// The server the provider started dies (kill -9) while a client holds a rowset: the rowset's
// edit finds or starts a server again, as a new command does, rather than waiting out the
// connect time limit for the dead one; so does the next command.
TEST_F(ServerStartTest, TheProviderStartsAServerAgainForARowsetEditAfterItsServerDied) {
  const std::string data = (scratch_.path() / "data").string();
  std::filesystem::create_directory(data);
  {
    testing::ServerProcess byHand(data);
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    ASSERT_EQ(link::createTable(link::providerWindow(), "T.DBF", kFields), kLinkOk);
    link::TableHandle h;
    ASSERT_EQ(link::openTable(link::providerWindow(), "T.DBF", {}, &h, nullptr), kLinkOk);
    std::uint32_t recno = 0;
    ASSERT_EQ(link::writeRecord(link::providerWindow(), h, 0, 0, link::kWriteAppend, kFields,
                                image(10001, 7, "ann", "1.00"), &recno),
              kLinkOk);
    ASSERT_EQ(link::closeTable(link::providerWindow(), &h), kLinkOk);
    link::closeLink();
  }
  ASSERT_TRUE(eventually([] { return !serverWindowExists(); }));
  setRecorded(data);
  env_.set("QOR_REGISTRY", (scratch_.path() / "registry.ini").string());
  const auto reg = testing::registerProvider();
  ASSERT_EQ(reg.status, 0) << reg.err;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch_.path());  // oledb.ini and dbg.txt are looked for here
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{old};
  testing::ProviderSession provider;
  ASSERT_EQ(provider.open(), S_OK);
  com::ComPtr<oledb::IRowset> rowset;
  ASSERT_EQ(provider.run(u"select * from t__dbf", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  const winmsg::HWND server = winmsg::findWindow("", link::serverWindowTitle());
  ASSERT_NE(server, 0u);
  winmsg::DWORD pid = 0;
  winmsg::getWindowThreadProcessId(server, &pid);
  ASSERT_GT(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));

  // AMOUNT through the rowset: set, then sent.
  std::vector<oledb::DBCOLUMNINFO> columns;
  ASSERT_EQ(rowset.as<oledb::IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  const auto amount = std::find_if(columns.begin(), columns.end(),
                                   [](const oledb::DBCOLUMNINFO& c) { return c.name == u"AMOUNT"; });
  ASSERT_NE(amount, columns.end());
  std::vector<oledb::HROW> rows;
  ASSERT_EQ(rowset->GetNextRows(oledb::DB_NULL_HCHAPTER, 0, 1, rows), S_OK);
  ASSERT_EQ(rows.size(), 1u);
  const oledb::HACCESSOR accessor =
      testing::accessorFor(rowset.get(), {testing::binding(amount->iOrdinal, oledb::DBTYPE_STR, 0, 32)});
  std::vector<char> value(64, 0);
  std::memcpy(value.data(), "7.50", 4);
  const oledb::DBLENGTH length = 4;
  std::memcpy(value.data() + 40, &length, sizeof length);
  const oledb::DBSTATUS ok = oledb::DBSTATUS_S_OK;
  std::memcpy(value.data() + 48, &ok, sizeof ok);
  auto change = rowset.as<oledb::IRowsetChange>();
  auto update = rowset.as<oledb::IRowsetUpdate>();
  ASSERT_TRUE(change && update);
  ASSERT_EQ(change->SetData(rows[0], accessor, value.data()), S_OK);
  std::vector<oledb::HROW> updated;
  std::vector<oledb::DBROWSTATUS> statuses;
  EXPECT_EQ(update->Update(oledb::DB_NULL_HCHAPTER, 0, nullptr, updated, statuses), S_OK)
      << "the edit did not reach a server";
  rowset->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr);
  rowset = {};

  // A new command reads what the edit stored.
  com::ComPtr<oledb::IRowset> check;
  ASSERT_EQ(provider.run(u"select * from t__dbf", &check), S_OK);
  ASSERT_TRUE(check);
  std::vector<oledb::HROW> found;
  ASSERT_EQ(check->GetNextRows(oledb::DB_NULL_HCHAPTER, 0, 1, found), S_OK);
  ASSERT_EQ(found.size(), 1u);
  const oledb::HACCESSOR reader =
      testing::accessorFor(check.get(), {testing::binding(amount->iOrdinal, oledb::DBTYPE_STR, 0, 32)});
  std::vector<char> stored(64, 0);
  EXPECT_EQ(check->GetData(found[0], reader, stored.data()), S_OK);
  EXPECT_EQ(std::string(stored.data()), "7.50");
  check->ReleaseRows(1, found.data(), nullptr, nullptr, nullptr);
  check = {};
  // Nothing of this test outlives it.
  if (const winmsg::HWND again = winmsg::findWindow("", link::serverWindowTitle()); again != 0) {
    winmsg::postMessage(again, winmsg::WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([] { return !serverWindowExists(); }));
  }
}

// The runtime directory removed under a running server (by hand or not): nobody can reach it
// any more, so it ends, cleanly, with every table written.
TEST(ServerLifetime, AServerEndsCleanlyWhenItsRuntimeDirectoryDisappears) {
  testing::isolateRuntimeDir();
  testing::TempDir scratch("qor-gone");
  const auto run = scratch.path() / "run";
  const auto data = scratch.path() / "data";
  std::filesystem::create_directory(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(data);
  std::ofstream(scratch.path() / "seed.csv") << "ID,NAME\n1,a\n";
  // Every program of this test meets in a runtime directory of its own.
  testing::ScopedEnvironment env;
  env.set("QOR_RUNTIME_DIR", run.string());
  const pid_t server = spawnServer({"--data", data.string()}, scratch.path() / "server.log");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(run / "win") && std::filesystem::exists(run / "tabur32.lock") && std::filesystem::file_size(run / "tabur32.lock") > 0; }));
  auto r = testing::runProgram("tabur-admin", {"import", "T.DBF", (scratch.path() / "seed.csv").string(),
                                               "--fields", "ID:I:4,NAME:C:8", "--index", "TID.NDX:ID"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testing::runProgram("link_client", {"append", "T.DBF", "50", "100", "TID.NDX"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::filesystem::remove_all(run);
  int status = -1;
  const bool gone = eventually([&] { return ended(server, &status); });
  if (!gone) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
  }
  ASSERT_TRUE(gone) << "the server kept running without its runtime directory";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream log(scratch.path() / "server.log");
  const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("the runtime directory " + run.string() + " is gone"), std::string::npos) << said;
  EXPECT_EQ(recordsOnDisk(data / "T.DBF"), 51u);
  EXPECT_FALSE(std::filesystem::exists(data / ".T.DBF.dirty"));
}

// SIGTERM while a client streams appends into a table with an index open: the server ends
// cleanly, and every append it acknowledged is in the file, with the index in agreement.
// SIGTERM to a server waiting for work ends it too. (The times are printed, not asserted:
// both are well under a second.)
TEST(ServerLifetime, SigtermKeepsEveryAcknowledgedWrite) {
  testing::isolateRuntimeDir();
  testing::TempDir data("qor-term");
  std::ofstream(data.path() / "seed.csv") << "ID,NAME\n1,a\n";
  const pid_t server = spawnServer({"--data", data.path().string()}, data.path() / "server.log");
  ASSERT_TRUE(eventually(serverWindowExists));
  auto r = testing::runProgram("tabur-admin", {"import", "T.DBF", (data.path() / "seed.csv").string(),
                                               "--fields", "ID:I:4,NAME:C:8", "--index", "TID.NDX:ID"});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto progress = data.path() / "progress";
  const pid_t client = ::fork();
  if (client == 0) {
    const auto out = testing::runProgram("link_client", {"stream", "T.DBF", "TID.NDX"});
    std::ofstream(progress) << out.out;
    ::_exit(out.status);
  }
  // Well into the stream: changes are buffered and the table is marked as being changed.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data.path() / ".T.DBF.dirty"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  ::kill(server, SIGTERM);
  int status = -1;
  const bool stopped = eventually([&] { return ended(server, &status); }, std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!stopped) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
  }
  int clientStatus = 0;
  ::waitpid(client, &clientStatus, 0);
  ASSERT_TRUE(stopped);
  std::printf("tabur32 ended %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::fflush(stdout);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(progress);
  std::string line;
  long acknowledged = 0;
  while (std::getline(in, line)) {
    if (line.rfind("appended ", 0) == 0) acknowledged = std::stol(line.substr(9));
  }
  ASSERT_GT(acknowledged, 0) << "the client appended nothing before the stop";
  EXPECT_GE(recordsOnDisk(data.path() / "T.DBF"), static_cast<std::uint32_t>(1 + acknowledged));
  EXPECT_FALSE(std::filesystem::exists(data.path() / ".T.DBF.dirty"))
      << "the stop left the table marked as in the middle of a change";
  const pid_t again = spawnServer({"--data", data.path().string()}, data.path() / "again.log");
  ASSERT_TRUE(eventually(serverWindowExists));
  r = testing::runProgram("tabur-admin", {"check", "T.DBF", "--index", "TID.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ok ("), std::string::npos) << r.err;

  // Waiting for work, with nothing coming.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto idleAsked = std::chrono::steady_clock::now();
  ::kill(again, SIGTERM);
  const bool idleStopped = eventually([&] { return ended(again, &status); }, std::chrono::seconds(30));
  const auto idleTook = std::chrono::steady_clock::now() - idleAsked;
  if (!idleStopped) {
    ::kill(again, SIGKILL);
    ::waitpid(again, &status, 0);
  }
  ASSERT_TRUE(idleStopped);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::printf("tabur32 waiting for work ended %lld ms after SIGTERM\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(idleTook).count()));
  std::fflush(stdout);
}

// ---- the record object without a server ----------------------------------------------------

// No server runs and none can start (no data directory anywhere): the record object says so
// at once rather than after the connect time limit, in words with what to do, shows its
// initialisation failure once, and its reads fail with the same words.
TEST_F(ServerStartTest, TheRecordObjectWithoutAServerSaysWhyAtOnce) {
  env_.set("QOR_REGISTRY", (scratch_.path() / "registry.ini").string());
  const auto reg = testing::runProgram("regsvr", {"-s", (testing::binDir() / "libvistore.so").string()});
  ASSERT_EQ(reg.status, 0) << reg.err;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch_.path());  // the link's dbg.txt lands here

  shell::MessageBoxCapture boxes;
  com::ComPtr<com::IDispatch> created;
  ASSERT_EQ(com::createInstance("QorDealObjectDll.Document", created), S_OK);
  testing::DispatchObject object(std::move(created));
  object.put("dbfName", com::Variant::i2(1));
  EXPECT_EQ(object.call("CreateRowset", {com::Variant(u"DNUM.NDX")}).integer(), -1);
  EXPECT_EQ(object.call("ReadFromDB", {com::Variant(u"0x00002711000000-0x00002711ffffff")}).integer(), -1);
  const std::string description = text::utf16ToUtf8(object.call("GetDescription").string());
  object.object().reset();
  std::filesystem::current_path(old);

  const std::string why = "no data directory is configured for it (rowgate --data DIR";
  const std::vector<std::string> texts = boxes.textsUtf8();
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind("Cannot get a DB window handle.\nno table server runs and none can start: ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(why), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1].rfind("CDealDBFの初期化に失敗しました\n", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find(why), std::string::npos) << texts[1];
  EXPECT_EQ(description.rfind("CDealDBFの初期化に失敗しました\n", 0), 0u) << description;
  EXPECT_NE(description.find(why), std::string::npos) << description;
  // It did not wait out the connect time limit for a server that could not start.
  std::ifstream log(scratch_.path() / "dbg.txt");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("Timeout"), std::string::npos) << logged;
  EXPECT_FALSE(serverWindowExists());
}

// The server the record object started dies (kill -9) under a living object: the link forgets
// the dead server's window and conversation and starts a server again as on first use, so the
// same object's next read and a new object's reads find the visits again, with no box.
// Twice over, and once more after every object was released with the server dead.
TEST_F(ServerStartTest, TheRecordObjectStartsTheServerAgainAfterItDied) {
  const std::string data = (scratch_.path() / "data").string();
  std::filesystem::create_directory(data);
  setRecorded(data);
  env_.set("QOR_REGISTRY", (scratch_.path() / "registry.ini").string());
  const auto reg = testing::runProgram("regsvr", {"-s", (testing::binDir() / "libvistore.so").string()});
  ASSERT_EQ(reg.status, 0) << reg.err;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch_.path());  // the link's dbg.txt lands here
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{old};

  const com::Variant patient(u"0x00002711000000-0x00002711ffffff");  // patient 10001's visits
  // An object with its rowset on DEAL.DBF (which opens the table once).
  auto makeObject = [] {
    com::ComPtr<com::IDispatch> created;
    EXPECT_EQ(com::createInstance("QorDealObjectDll.Document", created), S_OK);
    auto o = std::make_unique<testing::DispatchObject>(std::move(created));
    o->put("dbfName", com::Variant::i2(1));
    EXPECT_EQ(o->call("CreateRowset", {com::Variant(u"DNUM.NDX")}).integer(), 0);
    return o;
  };
  auto read = [&](testing::DispatchObject& o) {
    return static_cast<long>(o.call("ReadFromDB", {patient}).integer());
  };
  // Kills the running server with SIGKILL and waits until the process is gone (it is this
  // process's child, reaped by the link's starter); its window's record is left behind.
  auto killServer = [] {
    const winmsg::HWND server = winmsg::findWindow("", link::serverWindowTitle());
    ASSERT_NE(server, 0u);
    winmsg::DWORD pid = 0;
    winmsg::getWindowThreadProcessId(server, &pid);
    ASSERT_GT(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  };

  shell::MessageBoxCapture boxes;
  com::ComPtr<com::IDispatch> starter;  // the first object starts the server
  ASSERT_EQ(com::createInstance("QorDealObjectDll.Document", starter), S_OK);
  ASSERT_TRUE(serverWindowExists());
  const auto fixture =
      testing::runProgram("clinic-fixture", {"--data", data, "--visits", "10", "--seed", "5"});
  ASSERT_EQ(fixture.status, 0) << fixture.err;
  auto first = makeObject();
  ASSERT_EQ(read(*first), 5);
  starter.reset();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    killServer();
    EXPECT_EQ(read(*first), 5) << "the living object's next read";
    auto second = makeObject();
    EXPECT_EQ(read(*second), 5) << "a new object";
    EXPECT_EQ(read(*first), 5);
  }

  // Every object released while the server is dead; the next object connects anew.
  killServer();
  first.reset();
  auto later = makeObject();
  EXPECT_EQ(read(*later), 5);
  EXPECT_TRUE(serverWindowExists());
  later.reset();
  EXPECT_TRUE(boxes.textsUtf8().empty()) << ::testing::PrintToString(boxes.textsUtf8());
  killServer();  // nothing of this test outlives it
}

}  // namespace
}  // namespace qor
