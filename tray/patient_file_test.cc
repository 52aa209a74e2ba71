// Appending new-patient records: the remote file, its retries while another process holds it,
// the local fallback and its backlog, the log, and writes that fail part-way (a file-size
// limit in a forked child makes the disk "full" at a chosen byte).
#include "tray/patient_file.h"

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
#include <vector>

#include "platform/kernel/testing/file_holder.h"
#include "platform/shell/shell.h"
#include "tray/settings.h"

namespace qor::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PatientFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qtrayfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "share");
    remote_ = dir_ / "share" / "new.csv";
    local_ = dir_ / "newPatients.txt";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The messages of the log, without their time stamps; each entry checked for its form.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    const std::string all = contents(dir_ / "Tolvar.log");
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t end = all.find("\r\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "entry without CR CR LF: " << all.substr(at);
        break;
      }
      const std::string entry = all.substr(at, end - at);
      EXPECT_EQ(entry.size() > 18 ? entry[17] : ' ', '\t') << entry;
      out.push_back(entry.size() > 18 ? entry.substr(18) : entry);
      at = end + 3;
    }
    return out;
  }
  // Runs the append in a forked child whose files may not grow beyond `limit` bytes.
  static AppendResult appendLimited(const std::string& record, const fs::path& remote,
                                    const fs::path& local, const TrayLog& log, rlim_t limit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit r{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &r);
      ::_exit(static_cast<int>(appendRecord(record, remote, local, log)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<AppendResult>(WEXITSTATUS(status));
  }

  fs::path dir_;
  fs::path remote_;
  fs::path local_;
};

const std::string kRecordA = "1,A,a,2000/1/2,addr,x,tel,,\r\n";
const std::string kRecordB = "2,B,b,2001/3/4,addr,x,tel,,\r\n";
const std::string kRecordC = "3,C,c,2002/5/6,addr,x,tel,,\r\n";

TEST_F(PatientFileTest, RemoteFreeGetsTheRecordAfterItsContentAndNoLocalFile) {
  put(remote_, "old line\r\n");
  TrayLog log(dir_ / "Tolvar.log");
  ASSERT_TRUE(log.start());
  EXPECT_EQ(appendRecord(kRecordA, remote_, local_, log), AppendResult::remote);
  EXPECT_EQ(contents(remote_), "old line\r\n" + kRecordA);
  EXPECT_FALSE(fs::exists(local_));
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"create/open " + remote_.string(),
                                                     "write " + remote_.string()}));
}

// An empty path and a missing folder go to the local file at once; once the remote path is
// good, the next record first brings the waiting lines over and the local file goes.
TEST_F(PatientFileTest, LocalFallbackThenTheBacklogMovesFirst) {
  TrayLog log(dir_ / "Tolvar.log");
  ASSERT_TRUE(log.start());
  const fs::path missing = dir_ / "nofolder" / "new.csv";
  const auto began = Clock::now();
  EXPECT_EQ(appendRecord(kRecordA, fs::path(), local_, log), AppendResult::local);
  EXPECT_EQ(appendRecord(kRecordB, missing, local_, log), AppendResult::local);
  EXPECT_LT(Clock::now() - began, 400ms) << "no retries for a missing path";
  EXPECT_EQ(contents(local_), kRecordA + kRecordB);
  EXPECT_FALSE(fs::exists(missing));

  put(remote_, "old line\r\n");
  EXPECT_EQ(appendRecord(kRecordC, remote_, local_, log), AppendResult::remote);
  EXPECT_EQ(contents(remote_), "old line\r\n" + kRecordA + kRecordB + kRecordC);
  EXPECT_FALSE(fs::exists(local_));
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{
                "create/open \tfail (error code: 3)",
                "create/open " + local_.string(),
                "write " + local_.string(),
                "create/open " + missing.string() + "\tfail (error code: 3)",
                "create/open " + local_.string(),
                "write " + local_.string(),
                "create/open " + remote_.string(),
                "write " + remote_.string(),
            }));
}

TEST_F(PatientFileTest, ARemoteHeldForTwoSecondsStillGetsTheRecord) {
  kernel::testing::FileHolder holder(remote_, 2000ms);
  ASSERT_TRUE(holder.held());
  const TrayLog log;
  const auto began = Clock::now();
  EXPECT_EQ(appendRecord(kRecordA, remote_, local_, log), AppendResult::remote);
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3000ms) << "within the sixth attempt";
  EXPECT_EQ(contents(remote_), kRecordA);
  EXPECT_FALSE(fs::exists(local_));
}

TEST_F(PatientFileTest, ARemoteHeldThroughSixAttemptsSendsTheRecordToTheLocalFile) {
  kernel::testing::FileHolder holder(remote_);
  ASSERT_TRUE(holder.held());
  TrayLog log(dir_ / "Tolvar.log");
  ASSERT_TRUE(log.start());
  const auto began = Clock::now();
  EXPECT_EQ(appendRecord(kRecordA, remote_, local_, log), AppendResult::local);
  EXPECT_GE(Clock::now() - began, 2400ms) << "five pauses of 500 ms";
  EXPECT_EQ(contents(local_), kRecordA);
  ASSERT_FALSE(logMessages().empty());
  EXPECT_EQ(logMessages()[0], "create/open " + remote_.string() + "\tfail (error code: 32)");
}

// The backlog does not fit: the remote file is cut back to what it held, the local file keeps
// every waiting line and takes the new record; nothing is lost and nothing doubled once the
// remote file has room again.
TEST_F(PatientFileTest, AFailedBlockWriteLosesNoRecord) {
  const std::string old(1000, 'o');
  put(remote_, old);
  put(local_, kRecordA + kRecordB);
  const TrayLog log;
  EXPECT_EQ(appendLimited(kRecordC, remote_, local_, log, old.size() + 40), AppendResult::local);
  EXPECT_EQ(contents(remote_), old) << "the part of the backlog that fitted is cut off again";
  EXPECT_EQ(contents(local_), kRecordA + kRecordB + kRecordC);

  EXPECT_EQ(appendRecord(kRecordA, remote_, local_, log), AppendResult::remote);
  EXPECT_EQ(contents(remote_), old + kRecordA + kRecordB + kRecordC + kRecordA);
  EXPECT_FALSE(fs::exists(local_));
}

TEST_F(PatientFileTest, AFailedRecordWriteOnTheRemoteFileSendsTheRecordToTheLocalFile) {
  const std::string old(1000, 'o');
  put(remote_, old);
  TrayLog log(dir_ / "Tolvar.log");
  ASSERT_TRUE(log.start());
  EXPECT_EQ(appendLimited(kRecordA, remote_, local_, log, old.size() + 10), AppendResult::local);
  EXPECT_EQ(contents(remote_), old) << "no half line stays behind";
  EXPECT_EQ(contents(local_), kRecordA);
  const std::vector<std::string> messages = logMessages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "write " + remote_.string() + "\tfail (error code: 112)");
  EXPECT_EQ(messages[3], "write " + local_.string());
}

// A moved local file that cannot be deleted is emptied, so its lines go over only once. The
// folder of the local file is read-only; root, who could delete there anyway, runs the appends
// in a child that has given up root.
TEST_F(PatientFileTest, AnUndeletableBacklogIsEmptiedAfterTheMove) {
  put(local_, kRecordA);
  put(remote_, "");
  fs::permissions(local_, fs::perms::all);
  fs::permissions(remote_, fs::perms::all);
  fs::permissions(dir_ / "share", fs::perms::all);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                            fs::perms::others_exec | fs::perms::group_read |
                            fs::perms::group_exec);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    const TrayLog log;
    const AppendResult b = appendRecord(kRecordB, remote_, local_, log);
    const AppendResult c = appendRecord(kRecordC, remote_, local_, log);
    ::_exit(b == AppendResult::remote && c == AppendResult::remote ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(remote_), kRecordA + kRecordB + kRecordC);
  EXPECT_TRUE(fs::exists(local_));
  EXPECT_EQ(contents(local_), "");
}

TEST_F(PatientFileTest, NeitherFileWritableShowsTheFailureAndLogsTheLocalPath) {
  fs::create_directory(local_);  // a folder where the local file should be
  TrayLog log(dir_ / "Tolvar.log");
  ASSERT_TRUE(log.start());
  shell::MessageBoxCapture boxes;
  EXPECT_EQ(appendRecord(kRecordA, fs::path(), local_, log), AppendResult::lost);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.calls()[0].text, "Write patient data failed.");
  EXPECT_EQ(boxes.calls()[0].caption, "Tolvar Error");
  const std::vector<std::string> messages = logMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "create/open " + local_.string() + "\tfail (error code: 5)");
}

TEST_F(PatientFileTest, WithLoggingOffNothingIsLoggedAndNoLogBoxIsShown) {
  fs::create_directory(dir_ / "Tolvar.log");  // would make every log write fail
  shell::MessageBoxCapture boxes;
  const TrayLog off(dir_ / "Tolvar.log");
  EXPECT_EQ(appendRecord(kRecordA, fs::path(), local_, off), AppendResult::local);
  EXPECT_TRUE(boxes.calls().empty());
  TrayLog on(dir_ / "Tolvar.log");
  EXPECT_FALSE(on.start());
  on.write("x");
  EXPECT_EQ(boxes.textsUtf8(), (std::vector<std::string>{"Cannot create/access Tolvar.log",
                                                         "Cannot create/access Tolvar.log"}));
}

// The files Tolvar makes are its user's alone (0600), whatever the umask, except the shared
// new-patient file, which takes 0666 less the umask like any file put in that folder.
TEST_F(PatientFileTest, FilesTolvarCreatesAreOwnerOnlyButTheSharedFileFollowsItsFolder) {
  const mode_t old = ::umask(0);  // 0666 would show as 0666
  const TolvarPaths paths = pathsIn(dir_);
  TrayLog log(paths.log);
  ASSERT_TRUE(log.start());
  EXPECT_FALSE(readUrl(paths.settings).empty());  // writes the default URL back
  EXPECT_EQ(appendRecord(kRecordA, remote_, paths.local, log), AppendResult::remote);
  ::umask(022);
  const fs::path share022 = dir_ / "share" / "umask022.csv";
  EXPECT_EQ(appendRecord(kRecordB, share022, paths.local, log), AppendResult::remote);
  ::umask(0);
  EXPECT_EQ(appendRecord(kRecordC, fs::path(), paths.local, log), AppendResult::local);
  ::umask(old);
  struct Case {
    fs::path path;
    mode_t mode;
  };
  const Case cases[] = {
      {paths.log, 0600},     {paths.settings, 0600}, {paths.local, 0600},
      {remote_, 0666},       {share022, 0644},
  };
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
}

// A Tolvar.log that is a symbolic link is neither emptied at start nor written through: the
// file it points to stays as it was, and the log failure is shown as for any log that
// cannot be opened.
TEST_F(PatientFileTest, ALinkedLogIsNotFollowed) {
  put(dir_ / "elsewhere.txt", "not a log\r\n");
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "Tolvar.log");
  shell::MessageBoxCapture boxes;
  TrayLog log(dir_ / "Tolvar.log");
  EXPECT_FALSE(log.start());
  log.write("entry");
  EXPECT_EQ(contents(dir_ / "elsewhere.txt"), "not a log\r\n");
  EXPECT_EQ(boxes.textsUtf8(), (std::vector<std::string>{"Cannot create/access Tolvar.log",
                                                         "Cannot create/access Tolvar.log"}));
  // A real log file is started empty and appended to.
  fs::remove(dir_ / "Tolvar.log");
  put(dir_ / "Tolvar.log", "from the last run\r\n");
  TrayLog fresh(dir_ / "Tolvar.log");
  ASSERT_TRUE(fresh.start());
  EXPECT_EQ(contents(dir_ / "Tolvar.log"), "");
  fresh.write("one");
  fresh.write("two");
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace qor::tray
