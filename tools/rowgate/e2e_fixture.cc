/*
 * Builds one environment shared by every end-to-end test of the binary. It holds a private
 * registry that regsvr fills with librowgate.so, a running table server, and a BYOUMEI.DBF table
 * imported from kByoumeiCsv with an index. A work directory holding oledb.ini becomes the current
 * directory. The steps run in order: registration must go to the registry named by QOR_REGISTRY,
 * and the provider reads oledb.ini from the current directory. workDir and dataDir are usable only
 * between SetUp and TearDown.
 */
#include "tools/rowgate/e2e_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

class E2eEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    isolateRuntimeDir();
    registryDir_ = std::make_unique<TempDir>("qor-ado-reg");
    ::setenv("QOR_REGISTRY", (registryDir_->path() / "registry.ini").c_str(), 1);
    // regsvr runs with the QOR_REGISTRY just set, so it writes the temporary registry; -s leaves
    // only the exit status to check.
    const RunResult registered = runProgram("regsvr", {"-s", (binDir() / "librowgate.so").string()});
    ASSERT_EQ(registered.status, 0) << "regsvr failed: " << registered.err;

    server_ = std::make_unique<ServerProcess>();
    // Should the provider start a server of its own, it serves the same data.
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    work_ = std::make_unique<TempDir>("qor-ado-work");
    const fs::path csv = work_->path() / "byoumei.csv";
    std::ofstream(csv, std::ios::binary) << kByoumeiCsv;
    const RunResult imported = runProgram(
        "tabur-admin", {"--data", server_->dataDir().string(), "import", "BYOUMEI.DBF", csv.string(),
                        "--fields", "BY_ID:B:1,BY_NCODE:I:2,BY_NAME:C:40,BY_KANA:C:40", "--index",
                        "BYID.NDX:BY_ID+BY_NCODE"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The section names the table's index file; the provider reads this file from the current
    // directory, which is entered next.
    std::ofstream(work_->path() / "oledb.ini") << "[BYOUMEI]\r\nNdx1=BYID.NDX\r\n";
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
  }
  void TearDown() override {
    // Leaves the work directory before it is deleted, then stops the server before its directories
    // are removed.
    if (::chdir("/") != 0) std::perror("chdir");
    server_.reset();
    work_.reset();
    registryDir_.reset();
  }

  static inline std::unique_ptr<TempDir> registryDir_;
  static inline std::unique_ptr<TempDir> work_;
  static inline std::unique_ptr<ServerProcess> server_;
};

// Registers at static initialisation, before the tests run; gtest takes ownership of the
// environment object.
const bool kRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new E2eEnvironment);
  return true;
}();

}  // namespace

const char* const kByoumeiCsv =
    "BY_ID,BY_NCODE,BY_NAME,BY_KANA\n"
    "0x12,345,急性気管支炎,ｷｭｳｾｲｷｶﾝｼｴﾝ\n"
    "0x12,12,インフルエンザ,ｲﾝﾌﾙｴﾝｻﾞ\n"
    "0x03,7,高血圧症,ｺｳｹﾂｱﾂｼｮｳ\n"
    "0x12,900,\"肺炎, 詳細不明\",ﾊｲｴﾝ\n"
    // Characters of the vendor rows of the code page: circled digit, the IBM extension
    // kanji and the wave dash that maps to the fullwidth tilde.
    "0x05,1,①髙～テスト,ﾃｽﾄ\n";

const fs::path& workDir() { return E2eEnvironment::work_->path(); }
const fs::path& dataDir() { return E2eEnvironment::server_->dataDir(); }

RunResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input) {
  return runProgram(program, args, input);
}

}  // namespace qor::testing
