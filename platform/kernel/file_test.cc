// Files opened without sharing: the open errors as the Win32 calls give them, exclusion of
// another process that holds the file, and the write, read, end and cut calls. Then the
// owner-only creation modes, logs that never follow a link, and the others-can-write check.
#include "platform/kernel/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel/private_files.h"
#include "platform/kernel/testing/file_holder.h"

namespace qor::kernel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must sit in a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/qfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // OpenErrorsAreTheWin32Ones leaves "closed" with no rights at all, so they are given back
    // before remove_all tries to enter it. The error_code keeps both calls from throwing when the
    // folder is absent.
    fs::permissions(dir_ / "closed", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Reads the whole file as raw bytes; a missing file gives an empty string.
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
  // Root passes the permission check on "closed", so for root that open succeeds and ERROR_SUCCESS
  // is expected.
  const bool root = ::geteuid() == 0;
  struct Case {
    fs::path path;
    Disposition disposition;
    DWORD error;
  };
  // A name under a regular file ("plain/a.txt") counts as a missing folder, the same as the empty
  // path. A folder named as the file is access denied. A single 300-byte name component is too
  // long.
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
    // A value no open sets, so the checks show that each open, failing or not, writes the last
    // error itself.
    setLastError(12345);
    UnsharedFile f = UnsharedFile::open(c.path, Access::write, c.disposition);
    EXPECT_EQ(f.isOpen(), c.error == ERROR_SUCCESS) << c.path;
    EXPECT_EQ(getLastError(), c.error) << c.path;
  }
}

TEST_F(FileTest, AFileHeldByAnotherProcessIsASharingViolationUntilItIsFreed) {
  const fs::path p = dir_ / "shared.csv";
  {
    // The holder keeps p locked from another process until this scope ends.
    testing::FileHolder holder(p);
    ASSERT_TRUE(holder.held());
    UnsharedFile f = UnsharedFile::open(p, Access::write, Disposition::openAlways);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
    UnsharedFile r = UnsharedFile::open(p, Access::read, Disposition::openExisting);
    EXPECT_FALSE(r.isOpen()) << "reading is excluded too";
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
  }
  // Only the holder's end in the scope above lets this open succeed.
  UnsharedFile f = UnsharedFile::open(p, Access::write, Disposition::openAlways);
  ASSERT_TRUE(f.isOpen()) << "the holder's end frees the file";
  EXPECT_EQ(getLastError(), ERROR_SUCCESS);
  // While this process holds it, another process cannot take it, and neither can a second
  // open in this process.
  testing::FileHolder other(p);
  // `other` is forked while `f` holds the file, so its own take fails.
  EXPECT_FALSE(other.held());
  EXPECT_FALSE(UnsharedFile::open(p, Access::read, Disposition::openExisting).isOpen());
  EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
  f.close();
  // The refused holder was forked while `f` was open and shared its open until it ended.
  other.release();
  // The open succeeds only once both `f` is closed and the forked child that shared its open has
  // ended.
  EXPECT_TRUE(UnsharedFile::open(p, Access::read, Disposition::openExisting).isOpen());
}

TEST_F(FileTest, AHoldForAWhileEndsByItself) {
  const fs::path p = dir_ / "brief.csv";
  testing::FileHolder holder(p, 300ms);
  ASSERT_TRUE(holder.held());
  EXPECT_FALSE(UnsharedFile::open(p, Access::write, Disposition::openAlways).isOpen());
  // Polls every 20 ms for up to 5 s, so a slow machine still passes; the timed hold only has to
  // end without help.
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
  // "head\r\n" is 6 bytes, so the end offset is 6, and appending the 6-byte tail makes the size
  // 12.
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
    // Cutting to 8 keeps "head\r\nta" and moves to the new end, so "!" lands at offset 8 and the
    // file has 9 bytes.
    ASSERT_TRUE(f.truncate(8));
    ASSERT_TRUE(f.write("!"));
  }
  EXPECT_EQ(contents(p), "head\r\nta!");
  UnsharedFile r = UnsharedFile::open(p, Access::read, Disposition::openExisting);
  std::string chunk;
  std::string all;
  // With 4-byte reads the chunks are 4, 4 and 1 bytes, then an empty chunk ends the loop.
  do {
    ASSERT_TRUE(r.read(chunk, 4));
    EXPECT_LE(chunk.size(), 4u);
    all += chunk;
  } while (!chunk.empty());
  EXPECT_EQ(all, "head\r\nta!");
  // A descriptor opened only for reading gives ERROR_WRITE_FAULT; after close() the same call
  // gives ERROR_INVALID_HANDLE.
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
  // The child takes the file-size limit and the signal setting, since both apply to the whole
  // process and would reach the other tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a 10-byte limit, "12345" fits, but only 5 of the 11 bytes of "67890abcdef" do. The
    // second write is therefore partial and must report failure.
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
  // The five bytes of the partial write that fitted stay after "12345", giving exactly the limit's
  // 10 bytes.
  EXPECT_EQ(contents(p), "1234567890") << "the part that fitted was written";
}

TEST_F(FileTest, DeleteFileErrors) {
  std::ofstream(dir_ / "gone.txt") << "x";
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(deleteFile(dir_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
  // The name was just removed, so deleting it a second time is a missing file.
  EXPECT_FALSE(deleteFile(dir_ / "gone.txt"));
  EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(deleteFile(dir_ / "nofolder" / "x"));
  EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(deleteFile(dir_ / "folder"));
  EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

// Sets the umask for one scope: 0 makes a file created 0666 show as 0666.
class UmaskScope {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const fs::path& path) {
  struct stat st{};
  // lstat reads a link's own mode, not its target's. A failed lstat gives 07777, which no case
  // expects.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(FileTest, WhatTheSystemCreatesIsOwnerOnlyAndTheSharedFileFollowsTheUmask) {
  // With mask 0 and with 022, the owner-only modes must come out the same, while the shared file
  // is 0666 or 0644.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const UmaskScope umask(mask);
    const fs::path at = dir_ / ("mask" + std::to_string(mask));
    ASSERT_TRUE(makePrivateDirs(at / "a" / "b"));
    {
      UnsharedFile own = UnsharedFile::open(at / "own.dbf", Access::readWrite,
                                            Disposition::openAlways);
      ASSERT_TRUE(own.isOpen());
      UnsharedFile shared = UnsharedFile::open(at / "shared.csv", Access::write,
                                               Disposition::openAlways, Creation::shared);
      ASSERT_TRUE(shared.isOpen());
    }
    std::FILE* log = openLogForAppend(at / "a.log");
    ASSERT_NE(log, nullptr);
    std::fclose(log);
    struct Case {
      fs::path path;
      mode_t mode;
    };
    const Case cases[] = {
        {at, 0700},
        {at / "a", 0700},
        {at / "a" / "b", 0700},
        {at / "own.dbf", 0600},
        {at / "a.log", 0600},
        {at / "shared.csv", 0666 & ~mask},
    };
    for (const Case& c : cases) EXPECT_EQ(modeOf(c.path), c.mode) << c.path;
  }
  // A file that is there keeps its mode; a folder that is there is left alone.
  std::ofstream(dir_ / "kept.dbf") << "x";
  // A file that exists as 0640 must still be 0640 after openAlways.
  fs::permissions(dir_ / "kept.dbf", static_cast<fs::perms>(0640));
  ASSERT_TRUE(UnsharedFile::open(dir_ / "kept.dbf", Access::write, Disposition::openAlways)
                  .isOpen());
  EXPECT_EQ(modeOf(dir_ / "kept.dbf"), 0640u);
  // An existing 0755 folder is reported as fine and keeps 0755. A path that runs through a regular
  // file fails.
  fs::permissions(dir_, static_cast<fs::perms>(0755));
  EXPECT_TRUE(makePrivateDirs(dir_));
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_FALSE(makePrivateDirs(dir_ / "kept.dbf" / "sub"));
}

// A log is appended to and never emptied by its open; a symbolic link at its name, dangling
// or not, is not followed, and nothing but a regular file is taken.
TEST_F(FileTest, ALogIsAppendedToAndNeverThroughALink) {
  const fs::path log = dir_ / "dbg.txt";
  std::ofstream(log, std::ios::binary) << "old";
  // Two opens appending after "old" show that a plain open neither empties nor overwrites the log.
  for (int i = 0; i < 2; ++i) {
    std::FILE* f = openLogForAppend(log);
    ASSERT_NE(f, nullptr);
    std::fputs("+line", f);
    std::fclose(f);
  }
  EXPECT_EQ(contents(log), "old+line+line");
  std::FILE* fresh = openLogForAppend(log, /*startEmpty=*/true);
  ASSERT_NE(fresh, nullptr);
  std::fputs("new", fresh);
  std::fclose(fresh);
  EXPECT_EQ(contents(log), "new");

  const fs::path target = dir_ / "precious";
  std::ofstream(target, std::ios::binary) << "keep me";
  fs::create_symlink(target, dir_ / "linked.log");
  fs::create_symlink(dir_ / "nothing-yet", dir_ / "dangling.log");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.log");
  // Each non-regular name is tried both plain and emptied. Every try must return null and leave
  // errno set.
  for (const char* name : {"linked.log", "dangling.log", "fifo.log", "folder.log"}) {
    for (const bool startEmpty : {false, true}) {
      SCOPED_TRACE(std::string(name) + (startEmpty ? " emptied" : ""));
      errno = 0;
      std::FILE* f = openLogForAppend(dir_ / name, startEmpty);
      EXPECT_EQ(f, nullptr);
      if (f != nullptr) std::fclose(f);
      EXPECT_NE(errno, 0);
    }
  }
  // The link's target keeps its text and the dangling link's target was never created, so no open
  // went through a link.
  EXPECT_EQ(contents(target), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "nothing-yet"));
}

TEST_F(FileTest, OthersCanWriteIsToldWithTheFix) {
  const fs::path file = dir_ / "registry.ini";
  std::ofstream(file) << "x";
  struct Case {
    mode_t mode;
    const char* expected;  // nullptr: no problem
  };
  const std::string quoted = "'" + file.string() + "'";
  // The group write bit (020) and the others write bit (002) are problems; 0644 and read-only are
  // not. 0666, with both bits, is reported as writable by every user.
  const Case cases[] = {
      {0600, nullptr},
      {0644, nullptr},
      {0400, nullptr},
      {0620, "can be written by its group"},
      {0602, "can be written by every user"},
      {0666, "can be written by every user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::permissions(file, static_cast<fs::perms>(c.mode));
    const std::string problem = othersCanWriteProblem(file, "the registry file");
    if (c.expected == nullptr) {
      EXPECT_EQ(problem, "");
      continue;
    }
    // rfind at position 0 tests that the message begins with the description, the path and the
    // finding.
    EXPECT_EQ(problem.rfind("the registry file " + file.string() + " " + c.expected, 0), 0u)
        << problem;
    // The suggested chmod command must carry the path in single quotes.
    EXPECT_NE(problem.find("chmod go-w " + quoted), std::string::npos) << problem;
  }
  // A missing file gives no problem.
  EXPECT_EQ(othersCanWriteProblem(dir_ / "missing", "the registry file"), "");
  // A link is judged by what it points to.
  fs::create_symlink(file, dir_ / "link.ini");
  EXPECT_NE(othersCanWriteProblem(dir_ / "link.ini", "the registry file"), "");
  // Only root can hand the file to another uid. If that works, the message must say who owns it.
  if (::geteuid() == 0 && ::chown(file.c_str(), 65534, 65534) == 0) {
    const std::string problem = othersCanWriteProblem(file, "the registry file");
    EXPECT_NE(problem.find("belongs to another user (uid 65534)"), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace qor::kernel
