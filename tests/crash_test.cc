// A server killed in the middle of a stream of appends with three indexes open leaves, after
// a restart, a table whose every index agrees with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace qor
