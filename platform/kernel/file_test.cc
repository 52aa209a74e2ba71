// Files opened without sharing: the open errors as the Win32 calls give them, exclusion of
// another process that holds the file, and the write, read, end and cut calls.
#include "platform/kernel/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/kernel/testing/file_holder.h"

namespace qor::kernel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "closed", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(FileTest, OpenErrorsAreTheWin32Ones) {
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "closed");
  std::ofstream(dir_ / "plain") << "x";
  fs::permissions(dir_ / "closed", fs::perms::none);
  const bool root = ::geteuid() == 0;
  struct Case {
    fs::path path;
    Disposition disposition;
    DWORD error;
  };
  const Case cases[] = {
      {dir_ / "missing.txt", Disposition::openExisting, ERROR_FILE_NOT_FOUND},
      {dir_ / "nofolder" / "a.txt", Disposition::openExisting, ERROR_PATH_NOT_FOUND},
      {dir_ / "nofolder" / "a.txt", Disposition::openAlways, ERROR_PATH_NOT_FOUND},
      {dir_ / "plain" / "a.txt", Disposition::openAlways, ERROR_PATH_NOT_FOUND},
      {dir_ / "folder", Disposition::openAlways, ERROR_ACCESS_DENIED},
      {dir_ / "closed" / "a.txt", Disposition::openAlways, root ? ERROR_SUCCESS
                                                                : ERROR_ACCESS_DENIED},
      {fs::path(), Disposition::openAlways, ERROR_PATH_NOT_FOUND},
      {dir_ / std::string(300, 'n'), Disposition::openAlways, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    setLastError(12345);
    UnsharedFile f = UnsharedFile::open(c.path, Access::write, c.disposition);
    EXPECT_EQ(f.isOpen(), c.error == ERROR_SUCCESS) << c.path;
    EXPECT_EQ(getLastError(), c.error) << c.path;
  }
}

TEST_F(FileTest, AFileHeldByAnotherProcessIsASharingViolationUntilItIsFreed) {
  const fs::path p = dir_ / "shared.csv";
  {
    testing::FileHolder holder(p);
    ASSERT_TRUE(holder.held());
    UnsharedFile f = UnsharedFile::open(p, Access::write, Disposition::openAlways);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
    UnsharedFile r = UnsharedFile::open(p, Access::read, Disposition::openExisting);
    EXPECT_FALSE(r.isOpen()) << "reading is excluded too";
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
  }
  UnsharedFile f = UnsharedFile::open(p, Access::write, Disposition::openAlways);
  ASSERT_TRUE(f.isOpen()) << "the holder's end frees the file";
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);
  // While this process holds it, another process cannot take it, and neither can a second
  // open in this process.
  testing::FileHolder other(p);
  EXPECT_FALSE(other.held());
  EXPECT_FALSE(UnsharedFile::open(p, Access::read, Disposition::openExisting).isOpen());
  EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
  f.close();
  // The refused holder was forked while `f` was open and shared its open until it ended.
  other.release();
  EXPECT_TRUE(UnsharedFile::open(p, Access::read, Disposition::openExisting).isOpen());
}

TEST_F(FileTest, AHoldForAWhileEndsByItself) {
  const fs::path p = dir_ / "brief.csv";
  testing::FileHolder holder(p, 300ms);
  ASSERT_TRUE(holder.held());
  EXPECT_FALSE(UnsharedFile::open(p, Access::write, Disposition::openAlways).isOpen());
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool opened = false;
  while (!opened && std::chrono::steady_clock::now() < until) {
    opened = UnsharedFile::open(p, Access::write, Disposition::openAlways).isOpen();
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(FileTest, WriteAtTheEndReadBackAndCut) {
  const fs::path p = dir_ / "data.txt";
  std::ofstream(p, std::ios::binary) << "head\r\n";
  {
    UnsharedFile f = UnsharedFile::open(p, Access::readWrite, Disposition::openExisting);
    ASSERT_TRUE(f.isOpen());
    std::uint64_t end = 0;
    ASSERT_TRUE(f.seekToEnd(&end));
    EXPECT_EQ(end, 6u);
    ASSERT_TRUE(f.write("tail\r\n"));
    std::uint64_t size = 0;
    ASSERT_TRUE(f.size(size));
    EXPECT_EQ(size, 12u);
    ASSERT_TRUE(f.truncate(8));
    ASSERT_TRUE(f.write("!"));
  }
  EXPECT_EQ(contents(p), "head\r\nta!");
  UnsharedFile r = UnsharedFile::open(p, Access::read, Disposition::openExisting);
  std::string chunk;
  std::string all;
  do {
    ASSERT_TRUE(r.read(chunk, 4));
    EXPECT_LE(chunk.size(), 4u);
    all += chunk;
  } while (!chunk.empty());
  EXPECT_EQ(all, "head\r\nta!");
  EXPECT_FALSE(r.write("x")) << "a file opened for reading refuses writes";
  EXPECT_EQ(getLastError(), ERROR_WRITE_FAULT);
  EXPECT_TRUE(r.close());
  EXPECT_FALSE(r.write("x"));
  EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

// A write beyond the process's file-size limit fails as a full disk, and what was written
// before stays.
TEST_F(FileTest, AWriteBeyondTheFileSizeLimitIsADiskFull) {
  const fs::path p = dir_ / "limited.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    UnsharedFile f = UnsharedFile::open(p, Access::write, Disposition::openAlways);
    if (!f.isOpen() || !f.write("12345")) ::_exit(2);
    if (f.write("67890abcdef")) ::_exit(3);
    ::_exit(getLastError() == ERROR_DISK_FULL ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(p), "1234567890") << "the part that fitted was written";
}

TEST_F(FileTest, DeleteFileErrors) {
  std::ofstream(dir_ / "gone.txt") << "x";
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(deleteFile(dir_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
  EXPECT_FALSE(deleteFile(dir_ / "gone.txt"));
  EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(deleteFile(dir_ / "nofolder" / "x"));
  EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(deleteFile(dir_ / "folder"));
  EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace qor::kernel
