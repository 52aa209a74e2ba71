// The program `tolvar` itself, run headless (no DISPLAY) from a copy in a folder of its own,
// where its settings and log live: the first-run settings, a second instance, the command
// line that switches logging on, --help and --version, and the stop signal (also while the
// first-run prompt is open on a display).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/test_display.h"

namespace qor::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path binDir() {
  if (const char* env = std::getenv("QOR_BIN_DIR"); env != nullptr && *env != '\0') return env;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of tolvar started in its folder, its output in files there; stopped at the end.
class Tolvar {
 public:
  Tolvar(const fs::path& folder, const std::vector<std::string>& args, const std::string& tag)
      : out_(folder / (tag + ".out")), err_(folder / (tag + ".err")) {
    const fs::path exe = folder / "tolvar";
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // Started from elsewhere: the files must land beside the program all the same.
      if (::chdir("/") != 0) ::_exit(125);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Tolvar() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it ended within `limit`; -1 when it still runs, -2 for a signal.
  int wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // Waits until the program has taken over the stop signals (it blocks them first thing and
  // handles them on a thread of its own), so that a SIGTERM from now on is its Exit.
  bool waitUntilItTakesStopSignals(std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::istringstream status(slurp("/proc/" + std::to_string(pid_) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
          const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          if ((mask >> (SIGTERM - 1)) & 1) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  fs::path err_;
};

class TolvarProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qor-tolvar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "Program Files" / "Tolvar";
    fs::create_directories(folder_);
    fs::create_directories(root_ / "config");
    const fs::path exe = binDir() / "tolvar";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    fs::copy_file(exe, folder_ / "tolvar");
    // Named objects, registry and configuration of this test only; no desktop.
    ::setenv("QOR_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("QOR_REGISTRY", (root_ / "registry.ini").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Waits until start-up has written the settings (step 3 of its start).
  bool waitForSettings(std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (slurp(folder_ / "Tolvar.ini").find("remoteCSVfile=") == std::string::npos) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(TolvarProgram, FirstRunWritesTheDefaultsAndASecondInstanceEndsAtOnce) {
  Tolvar first(folder_, {}, "first");
  ASSERT_TRUE(waitForSettings()) << first.err();
  EXPECT_EQ(first.wait(300ms), -1) << "the first instance must keep running\n" << first.err();

  const std::string ini = slurp(folder_ / "Tolvar.ini");
  // The whole file: the default address (a web search's /bin/search?p=) and the empty key.
  EXPECT_TRUE(std::regex_match(
      ini, std::regex("\\[Tolvar\\]\r\nURL=https?://[^/\r\n]+/bin/search\\?p=\r\n"
                      "remoteCSVfile=\r\n")))
      << ini;
  // The prompt and the editor's place, headless, on standard error.
  EXPECT_NE(first.err().find(
                "Please specify full path of the remote file after \"remoteCSVfile=\"."),
            std::string::npos)
      << first.err();
  EXPECT_NE(first.err().find((folder_ / "Tolvar.ini").string()), std::string::npos)
      << first.err();

  const auto startedAt = Clock::now();
  Tolvar second(folder_, {"/d"}, "second");
  EXPECT_EQ(second.wait(5s), 0) << second.err();
  EXPECT_LT(Clock::now() - startedAt, 3s);
  EXPECT_EQ(second.err(), "");  // silent
  EXPECT_FALSE(fs::exists(folder_ / "Tolvar.log"));  // it never got to logging
  EXPECT_EQ(first.wait(200ms), -1) << "the first instance must be untouched";

  ASSERT_TRUE(first.waitUntilItTakesStopSignals());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0) << first.err();
  // Once it is gone a new instance runs again.
  Tolvar third(folder_, {}, "third");
  EXPECT_EQ(third.wait(1s), -1) << third.err();
  ASSERT_TRUE(third.waitUntilItTakesStopSignals());
  third.signal(SIGINT);
  EXPECT_EQ(third.wait(10s), 0) << third.err();
}

// Logging is on only when the whole command line is exactly "/d"; it starts with an empty log.
TEST_F(TolvarProgram, OnlyExactlySlashDTurnsLoggingOn) {
  struct Case {
    std::vector<std::string> args;
    bool logs;
  };
  const Case cases[] = {
      {{"/d"}, true}, {{"/d "}, false}, {{"/D"}, false}, {{" /d"}, false},
      {{"/d", "x"}, false}, {{}, false}, {{"-d"}, false},
  };
  // The remote file is set, so that no first-run prompt comes between.
  std::ofstream(folder_ / "Tolvar.ini")
      << "[Tolvar]\nURL=http://tray.test/bin/search?p=\nremoteCSVfile="
      << (root_ / "remote.csv").string() << "\n";
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    fs::remove(folder_ / "Tolvar.log");
    Tolvar tolvar(folder_, c.args, "log");
    // A stop signal waits until start-up is done, so the log is settled once it ends.
    ASSERT_TRUE(tolvar.waitUntilItTakesStopSignals()) << shown;
    tolvar.signal(SIGTERM);
    ASSERT_EQ(tolvar.wait(10s), 0) << shown << tolvar.err();
    EXPECT_EQ(fs::exists(folder_ / "Tolvar.log"), c.logs) << shown;
    if (c.logs) {
      EXPECT_EQ(fs::file_size(folder_ / "Tolvar.log"), 0u) << shown;
    }
    EXPECT_EQ(tolvar.err(), "") << shown;
  }
}

// --help and --version print and end at once: no settings written, no prompt, no log, and a
// running instance is not in their way.
TEST_F(TolvarProgram, HelpAndVersionPrintAndTouchNothing) {
  struct Case {
    const char* arg;
    const char* printed;
  };
  const Case cases[] = {{"--help", "usage: tolvar [/d]"}, {"--version", "tolvar "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Tolvar tolvar(folder_, {c.arg}, "info");
    EXPECT_EQ(tolvar.wait(10s), 0) << tolvar.err();
    EXPECT_EQ(tolvar.out().rfind(c.printed, 0), 0u) << tolvar.out();
    EXPECT_EQ(tolvar.err(), "");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"info.err", "info.out", "tolvar"}));
  }
  // Beside a running instance (which a start would meet and leave silently) they still print.
  std::ofstream(folder_ / "Tolvar.ini")
      << "[Tolvar]\nURL=http://tray.test/bin/search?p=\nremoteCSVfile="
      << (root_ / "remote.csv").string() << "\n";
  Tolvar running(folder_, {}, "running");
  ASSERT_TRUE(running.waitUntilItTakesStopSignals()) << running.err();
  for (const Case& c : cases) {
    Tolvar tolvar(folder_, {c.arg}, "info");
    EXPECT_EQ(tolvar.wait(10s), 0) << tolvar.err();
    EXPECT_EQ(tolvar.out().rfind(c.printed, 0), 0u) << c.arg << ": " << tolvar.out();
  }
  running.signal(SIGTERM);
  EXPECT_EQ(running.wait(10s), 0) << running.err();
}

// Whether a visible window titled exactly `title` is on the display (xdotool asks the X server).
bool windowShown(const std::string& title) {
  const std::string command = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[64];
  const bool found = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return found;
}

// On a display the first-run prompt is a modal box that waits for its OK; a stop signal in
// that time ends the program all the same (with code 0, as Exit does).
TEST_F(TolvarProgram, AStopSignalEndsItWhileTheFirstRunPromptIsOpen) {
  desktop::test_support::TestDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.why();
  // No editor opens on this display: the opener is not found on this PATH.
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  Tolvar tolvar(folder_, {}, "prompt");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(waitForSettings()) << tolvar.err();
  // The prompt's own title is "Tolvar"; the settings dialog of that title is made only after
  // the prompt was answered, and it starts hidden.
  const auto end = Clock::now() + 15s;
  while (!windowShown("Tolvar") && Clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(windowShown("Tolvar")) << "the prompt did not come up\n" << tolvar.err();
  ASSERT_TRUE(tolvar.waitUntilItTakesStopSignals());
  tolvar.signal(SIGTERM);
  EXPECT_EQ(tolvar.wait(10s), 0) << "a stop while the prompt is open must end it\n"
                                 << tolvar.err();
}

}  // namespace
}  // namespace qor::tray
