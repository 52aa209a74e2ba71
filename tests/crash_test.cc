// A server killed in the middle of a stream of appends with three indexes open leaves, after
// a restart, a table whose every index agrees with it. A server or tool killed in the middle
// of an import leaves no half-imported table: it is absent, or complete with every index,
// and the same import then succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

TEST(CrashTest, KilledDuringAppendsWithThreeIndexesIsConsistentAfterRestart) {
  testing::TempDir data("qor-crash");
  {
    std::ofstream csv(data.path() / "seed.csv");
    csv << "ID,VISIT,NAME,AMOUNT\n1,1,seed,1\n";
  }
  auto server = std::make_unique<testing::ServerProcess>(data.path());
  auto r = testing::runProgram(
      "tabur-admin",
      {"import", "DEAL.DBF", (data.path() / "seed.csv").string(), "--fields",
       "ID:I:4,VISIT:V:3,NAME:C:12,AMOUNT:N:9", "--index", "DID.NDX:ID+VISIT", "--index",
       "DNAME.NDX:NAME", "--index", "DAMT.NDX:AMOUNT"});
  ASSERT_EQ(r.status, 0) << r.err;

  for (int round = 0; round < 3; ++round) {
    // A client appending as fast as it can, with the three indexes open.
    const fs::path progress = data.path() / ("progress" + std::to_string(round));
    const pid_t client = ::fork();
    if (client == 0) {
      const auto out = testing::runProgram(
          "link_client", {"stream", "DEAL.DBF", "DID.NDX", "DNAME.NDX", "DAMT.NDX"});
      std::ofstream(progress) << out.out;
      ::_exit(out.status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + 350 * round));
    server->kill9();
    int status = 0;
    ::waitpid(client, &status, 0);
    std::ifstream in(progress);
    std::string line;
    std::string last;
    while (std::getline(in, line)) last = line;
    ASSERT_FALSE(last.empty()) << "the client appended nothing before the kill";
    EXPECT_TRUE(fs::exists(data.path() / ".DEAL.DBF.dirty"))
        << "the kill should leave the table marked as in the middle of a change";

    server = std::make_unique<testing::ServerProcess>(data.path());
    r = testing::runProgram("tabur-admin", {"check", "DEAL.DBF", "--index", "DID.NDX", "--index",
                                            "DNAME.NDX", "--index", "DAMT.NDX"});
    EXPECT_EQ(r.status, 0) << "round " << round << ":\n" << r.err;
    EXPECT_NE(r.err.find("ok ("), std::string::npos) << r.err;
  }
}

// Waits until `ready` holds (polling every millisecond), at most `limit`.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CrashTest, KilledDuringAnImportLeavesNoHalfImportedTable) {
  testing::TempDir data("qor-crash-import");
  constexpr int kRows = 40000;
  const fs::path csvFile = data.path() / "deal.csv";
  {
    std::ofstream csv(csvFile);
    csv << "ID,VISIT,NAME,AMOUNT\n";
    for (int i = 1; i <= kRows; ++i) {
      csv << i << "," << i % 97 << ",name" << i % 1013 << "," << (i * 7) % 100000 << "\n";
    }
  }
  const std::vector<std::string> import = {
      "import", "DEAL.DBF", csvFile.string(), "--fields", "ID:I:4,VISIT:V:3,NAME:C:12,AMOUNT:N:9",
      "--index", "DID.NDX:ID+VISIT", "--index", "DNAME.NDX:NAME", "--index", "DAMT.NDX:AMOUNT"};
  const std::vector<std::string> check = {"check", "DEAL.DBF", "--index", "DID.NDX", "--index",
                                          "DNAME.NDX", "--index", "DAMT.NDX"};
  const auto exists = [&](const char* name) { return fs::exists(data.path() / name); };

  // The moment of each kill: while the records are written, a little later, while the first
  // index is built; then the tool itself killed while it writes.
  struct Round {
    std::string what;
    std::function<bool()> moment;
    int delayMs;
    bool killTool;
  };
  const std::vector<Round> rounds = {
      {"server, records being written", [&] { return exists("~DEAL.DBF"); }, 0, false},
      {"server, later in the writing", [&] { return exists("~DEAL.DBF"); }, 40, false},
      {"server, indexes being built",
       [&] { return exists(".~DID.NDX.tmp") || exists("~DID.NDX"); }, 0, false},
      {"tool, records being written", [&] { return exists("~DEAL.DBF"); }, 20, true},
  };
  auto server = std::make_unique<testing::ServerProcess>(data.path());
  int interrupted = 0;  // rounds whose kill left no table (the import was cut short)
  for (const Round& round : rounds) {
    // The tool itself is the child, so that killing the child kills the import.
    const std::string program = (testing::binDir() / "tabur-admin").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : import) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t tool = ::fork();
    if (tool == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    const bool reached = waitFor(round.moment, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(round.delayMs));
    if (round.killTool) {
      ::kill(tool, SIGKILL);
    } else {
      server->kill9();
    }
    int status = 0;
    ::waitpid(tool, &status, 0);
    EXPECT_TRUE(reached) << round.what << ": the import never reached the moment of the kill";
    if (!round.killTool) server = std::make_unique<testing::ServerProcess>(data.path());

    // Either no table, or the whole table with every index.
    if (exists("DEAL.DBF")) {
      const auto r = testing::runProgram("tabur-admin", check);
      EXPECT_EQ(r.status, 0) << round.what << ":\n" << r.err;
      EXPECT_NE(r.err.find("ok (" + std::to_string(kRows)), std::string::npos)
          << round.what << ":\n" << r.err;
      for (const char* index : {"DID.NDX", "DNAME.NDX", "DAMT.NDX"}) {
        EXPECT_TRUE(exists(index)) << round.what << ": " << index;
      }
    } else {
      ++interrupted;
      const auto r = testing::runProgram("tabur-admin", check);
      EXPECT_NE(r.status, 0) << round.what << ": check found a table that is not there";
    }
    // Running the same import again succeeds (or is refused because the first one finished).
    if (!exists("DEAL.DBF")) {
      const auto again = testing::runProgram("tabur-admin", import);
      EXPECT_EQ(again.status, 0) << round.what << ":\n" << again.err;
    }
    const auto r = testing::runProgram("tabur-admin", check);
    EXPECT_EQ(r.status, 0) << round.what << ":\n" << r.err;
    EXPECT_NE(r.err.find("ok (" + std::to_string(kRows)), std::string::npos) << r.err;
    EXPECT_FALSE(exists("~DEAL.DBF")) << round.what << ": the temporary table stayed";
    for (const char* name : {"DEAL.DBF", "DID.NDX", "DNAME.NDX", "DAMT.NDX"}) {
      fs::remove(data.path() / name);
    }
  }
  EXPECT_GT(interrupted, 0) << "no kill landed in the middle of an import";
}

}  // namespace
}  // namespace qor
