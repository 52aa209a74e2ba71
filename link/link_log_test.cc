// The link's log: lines appended to dbg.txt in the current folder, in a file only its owner
// may read, and never through a symbolic link put at its name.
#include "link/link_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qor::link {
namespace {

namespace fs = std::filesystem;

class LinkLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlinklog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = fs::current_path();
    fs::current_path(dir_);
    mask_ = ::umask(0);  // a file created 0666 would show as 0666
  }
  void TearDown() override {
    ::umask(mask_);
    fs::current_path(home_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
  fs::path home_;
  mode_t mask_ = 022;
};

TEST_F(LinkLogTest, LinesAreAppendedToAnOwnerOnlyFile) {
  std::ofstream("dbg.txt", std::ios::binary) << "earlier";
  fs::permissions("dbg.txt", static_cast<fs::perms>(0644));
  logLine("kept mode", 1);
  EXPECT_EQ(contents("dbg.txt"), "earlier\nkept mode 1   (01)");
  fs::remove("dbg.txt");
  logLine("Open table", 255);
  logLine("Close table", -1);
  EXPECT_EQ(contents("dbg.txt"), "\nOpen table 255   (ff)\nClose table -1   (ffffffff)");
  struct stat st {};
  ASSERT_EQ(::stat("dbg.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LinkLogTest, ALinkAtTheLogsNameIsNotFollowed) {
  std::ofstream(dir_ / "target", std::ios::binary) << "someone else's";
  fs::create_symlink(dir_ / "target", "dbg.txt");
  logLine("dropped", 7);
  EXPECT_EQ(contents(dir_ / "target"), "someone else's");
  fs::remove("dbg.txt");
  fs::create_symlink(dir_ / "not-there", "dbg.txt");
  logLine("dropped", 8);
  EXPECT_FALSE(fs::exists(dir_ / "not-there"));
}

}  // namespace
}  // namespace qor::link
