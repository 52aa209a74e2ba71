#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace qor::shell {
namespace {

namespace fs = std::filesystem;

TEST(MessageBox, DefaultAnswers) {
  struct Case {
    unsigned style;
    int answer;
  };
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_ICONSTOP | MB_DEFBUTTON2, IDOK},  // one button only
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO},
      {0x0003 /* yes, no, cancel */ | 0x0200 /* third button */, IDCANCEL},
      {0x0005 /* retry, cancel */, 4 /* retry */},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultAnswer(c.style), c.answer) << c.style;
}

// Runs `fn` with standard error sent to a file and returns what was written.
template <typename Fn>
std::string captureStderr(Fn fn) {
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(file), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(file);
  std::string out;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  std::fclose(file);
  return out;
}

TEST(MessageBox, DefaultSinkPrintsUtf8AndAnswersTheDefault) {
  int answer = 0;
  std::string printed = captureStderr([&] {
    // "ア" in Shift-JIS in the caption.
    answer = messageBox("Ret=0x05", "Kmatch Error \x83\x41", MB_YESNO | MB_DEFBUTTON2);
  });
  EXPECT_EQ(printed, "Kmatch Error ア: Ret=0x05\n");
  EXPECT_EQ(answer, IDNO);
}

TEST(MessageBox, CaptureRecordsAnswersAndRestores) {
  {
    MessageBoxCapture outer;
    {
      MessageBoxCapture inner(IDNO);
      EXPECT_EQ(messageBox("\x83\x41", "Retry ?", MB_YESNO), IDNO);
      ASSERT_EQ(inner.calls().size(), 1u);
      EXPECT_EQ(inner.calls()[0].text, "\x83\x41");
      EXPECT_EQ(inner.calls()[0].caption, "Retry ?");
      EXPECT_EQ(inner.calls()[0].style, MB_YESNO);
      EXPECT_EQ(inner.textsUtf8(), std::vector<std::string>{"ア"});
    }
    // The inner capture is gone: the outer one answers by default again.
    EXPECT_EQ(messageBox("second", "c", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    EXPECT_EQ(outer.textsUtf8(), std::vector<std::string>{"second"});
  }
  // Both gone: the default sink prints again.
  EXPECT_NE(captureStderr([] { messageBox("third", "c", MB_OK); }), "");
}

TEST(MessageBox, SinkReplacementReturnsThePreviousSink) {
  int seen = 0;
  MessageBoxSink previous = setMessageBoxSink([&](const MessageBoxCall&) {
    ++seen;
    return 42;
  });
  EXPECT_FALSE(previous);  // the default sink is the empty function
  EXPECT_EQ(messageBox("t", "c", MB_OK), 42);
  MessageBoxSink mine = setMessageBoxSink(MessageBoxSink());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine(MessageBoxCall{}), 42);
  EXPECT_EQ(seen, 2);
}

TEST(MessageBox, CaptureCollectsBoxesFromManyThreads) {
  MessageBoxCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) messageBox("x", "y", MB_OK);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture.calls().size(), 200u);
}

TEST(ModuleFileName, IsTheRunningTestProgram) {
  // The library is linked into this test program.
  std::string module = moduleFileName();
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(fs::weakly_canonical(module), fs::canonical("/proc/self/exe"));
}

// A temporary program folder named by QOR_BIN_DIR while the test runs.
class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qor_shell_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* old = std::getenv("QOR_BIN_DIR")) savedBinDir_ = old;
    if (const char* old = std::getenv("PATH")) savedPath_ = old;
    setenv("QOR_BIN_DIR", dir_.c_str(), 1);
  }

  void TearDown() override {
    if (savedBinDir_) {
      setenv("QOR_BIN_DIR", savedBinDir_->c_str(), 1);
    } else {
      unsetenv("QOR_BIN_DIR");
    }
    if (savedPath_) setenv("PATH", savedPath_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes an executable (or not) script into `dir`.
  static std::string writeScript(const fs::path& dir, const std::string& name,
                                 const std::string& body, bool executable = true) {
    fs::create_directories(dir);
    fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }

  // Waits for the file the fake program writes last and reads its "key=value" lines.
  std::map<std::string, std::string> waitForReport() {
    fs::path report = dir_ / "report";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::map<std::string, std::string> values;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  fs::path dir_;
  std::optional<std::string> savedBinDir_;
  std::optional<std::string> savedPath_;
};

// Reports its arguments, show mode, process and session ids and where its standard output
// goes into "report" beside itself.
const char kReporter[] =
    "here=$(dirname \"$0\")\n"
    "out=$(readlink /proc/$$/fd/1)\n"
    "{\n"
    "  echo \"args=$*\"\n"
    "  echo \"mode=$QOR_SHOW_MODE\"\n"
    "  echo \"pid=$$\"\n"
    "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "  echo \"stdout=$out\"\n"
    "} > \"$here/report.tmp\"\n"
    "mv \"$here/report.tmp\" \"$here/report\"\n";

TEST_F(ProgramFolder, FindsProgramsInSearchOrder) {
  std::string inBin = writeScript(dir_, "fakeprog", "exit 0\n");
  writeScript(dir_ / "path", "fakeprog", "exit 0\n");
  std::string onlyOnPath = writeScript(dir_ / "path", "pathonly", "exit 0\n");
  writeScript(dir_, "notexec", "exit 0\n", /*executable=*/false);
  setenv("PATH", ((dir_ / "path").string() + ":" + savedPath_.value_or("/usr/bin")).c_str(), 1);

  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"FAKEPROG.EXE", inBin},  // QOR_BIN_DIR comes before PATH
      {"fakeprog.Exe", inBin},
      {"fakeprog", inBin},
      {"FAKEPROG", ""},  // without ".exe" the name is taken as it is
      {"X:\\qor\\bin\\FAKEPROG.EXE", inBin},
      {"PATHONLY.EXE", onlyOnPath},
      {"notexec", ""},
      {"missing.exe", ""},
      {(dir_ / "path" / "FAKEPROG.EXE").string(), (dir_ / "path" / "fakeprog").string()},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findProgram(c.name), c.expected) << c.name;

  // Without QOR_BIN_DIR the PATH copy is found.
  unsetenv("QOR_BIN_DIR");
  EXPECT_EQ(findProgram("FAKEPROG.EXE"), (dir_ / "path" / "fakeprog").string());
}

TEST_F(ProgramFolder, StartsDetachedWithArgumentsAndShowMode) {
  writeScript(dir_, "fakeprog", kReporter);
  setenv("QOR_SHOW_MODE", "99", 1);  // an inherited value is replaced
  int pid = startProgram("FAKEPROG.EXE  arg1 arg2", SW_SHOWMINNOACTIVE);
  unsetenv("QOR_SHOW_MODE");
  ASSERT_GT(pid, 0);
  std::map<std::string, std::string> report = waitForReport();
  EXPECT_EQ(report["args"], "arg1 arg2");
  EXPECT_EQ(report["mode"], "7");
  EXPECT_EQ(report["pid"], std::to_string(pid));
  EXPECT_EQ(report["sid"], std::to_string(pid));  // leader of its own session
  EXPECT_EQ(report["stdout"], "/dev/null");

  // The child is reaped: once it has ended, its process id is gone (no zombie).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProgramFolder, KeepStdioLeavesStandardStreams) {
  writeScript(dir_, "fakeprog", kReporter);
  char own[4096];
  ssize_t n = readlink("/proc/self/fd/1", own, sizeof own - 1);
  ASSERT_GT(n, 0);
  int pid = startProgram("fakeprog", SW_SHOWNORMAL, /*keepStdio=*/true);
  ASSERT_GT(pid, 0);
  std::map<std::string, std::string> report = waitForReport();
  EXPECT_EQ(report["stdout"], std::string(own, static_cast<std::size_t>(n)));
  EXPECT_EQ(report["mode"], "1");
  EXPECT_EQ(report["args"], "");
}

TEST_F(ProgramFolder, FailsWithoutAProgram) {
  EXPECT_EQ(startProgram("", SW_HIDE), -1);
  EXPECT_EQ(startProgram("   ", SW_HIDE), -1);
  EXPECT_EQ(startProgram("NOSUCHPROGRAM.EXE arg", SW_HIDE), -1);
}

}  // namespace
}  // namespace qor::shell
