// The tray companion's logic, headless: Tolvar runs in this process with a desktop that
// records what it is asked; chart-program (the chart program's stand-in, which makes the status
// events first and pulses them) and the recording web-browser run in processes of their own.
// The bridge libvxhlp.so is created in this process by ProgID and bound to chart-program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/runtime.h"
#include "platform/automation/testing/process.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/file_holder.h"
#include "platform/profile/profile.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "tests/support/chart_process.h"
#include "tray/tolvar.h"

namespace qor::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

const auto* const kRuntimeDir =
    ::testing::AddGlobalTestEnvironment(new bridge::testing::RuntimeDirEnvironment("qor-tray"));

constexpr char kUrl[] = "http://tray.test/bin/search?p=";

// What exitProcess throws, so that a test sees the code instead of ending.
struct ProcessExit {
  int code;
};

class RecordingDesktop : public TrayDesktop {
 public:
  bool createDialog() override { return note("createDialog"); }
  bool addTrayIcon(int iconId, const std::string& tooltip) override {
    return note("addTrayIcon " + std::to_string(iconId) + " " + tooltip);
  }
  void setTrayIcon(int iconId) override { note("setTrayIcon " + std::to_string(iconId)); }
  void removeTrayIcon() override { note("removeTrayIcon"); }
  void destroyDialog() override { note("destroyDialog"); }
  void openInTextEditor(const fs::path& file) override { note("openInTextEditor " + file.string()); }
  void bringToFront(std::int64_t window) override { note("bringToFront " + std::to_string(window)); }
  void minimize(std::int64_t window) override { note("minimize " + std::to_string(window)); }
  void restore(std::int64_t window) override { note("restore " + std::to_string(window)); }
  [[noreturn]] void exitProcess(int code) override {
    note("exitProcess " + std::to_string(code));
    throw ProcessExit{code};
  }

  // The calls that begin with `prefix`.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> calls;

 private:
  bool note(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = registry_.folder() / "program";
    share_ = registry_.folder() / "share";
    fs::create_directories(program_);
    fs::create_directories(share_);
    remote_ = share_ / "new.csv";
  }
  void TearDown() override { tolvar_.reset(); }

  fs::path settings() const { return program_ / "Tolvar.ini"; }
  void set(const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(profile::writePrivateProfileString(section, key, value, settings().string()));
  }
  std::string get(const char* section, const char* key) const {
    return profile::getPrivateProfileString(section, key, "<absent>", settings().string());
  }
  // Settings of a workstation that was set up before.
  void configure() {
    set(kSettingsSection, kUrlKey, kUrl);
    set(kSettingsSection, kRemoteFileKey, remote_.string());
  }
  int start(const std::string& commandLine = "") {
    tolvar_ = std::make_unique<Tolvar>(TolvarOptions{program_, commandLine, &desktop_});
    return tolvar_->start();
  }
  // Serves Tolvar's queue until `done` holds or `limit` passes.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= until) return false;
      tolvar_->pumpMessages(20);
    }
    return true;
  }
  void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
  }

  com::testing::TempRegistry registry_;
  fs::path program_;
  fs::path share_;
  fs::path remote_;
  RecordingDesktop desktop_;
  shell::MessageBoxCapture boxes_;
  std::unique_ptr<Tolvar> tolvar_;
};

// ---- start-up, settings, dialog, exit

TEST_F(TrayTest, FirstStartWritesTheDefaultsPromptsAndASecondInstanceLeavesAtOnce) {
  ASSERT_EQ(start(), kRunning);
  EXPECT_EQ(get(kSettingsSection, kUrlKey), kDefaultUrl);
  EXPECT_EQ(get(kSettingsSection, kRemoteFileKey), "") << "the empty key is written";
  EXPECT_NE(contents(settings()).find("remoteCSVfile="), std::string::npos);
  EXPECT_EQ(desktop_.calls,
            (std::vector<std::string>{"openInTextEditor " + settings().string(), "createDialog",
                                      "addTrayIcon 102 Tolvar Web Support"}));
  ASSERT_EQ(boxes_.calls().size(), 1u);
  EXPECT_EQ(boxes_.calls()[0].text,
            "Please specify full path of the remote file after \"remoteCSVfile=\".");
  EXPECT_EQ(boxes_.calls()[0].caption, "Tolvar");
  EXPECT_FALSE(fs::exists(program_ / "Tolvar.log"));

  // A second copy: exit code 0, no box, no icon, nothing touched.
  RecordingDesktop second;
  Tolvar again(TolvarOptions{program_, "/d", &second});
  EXPECT_EQ(again.start(), 0);
  EXPECT_TRUE(second.calls.empty());
  EXPECT_EQ(boxes_.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(program_ / "Tolvar.log"));

  // Exit, then shut-down gives everything back: a new start is the only instance again.
  tolvar_->postExitRequest();
  EXPECT_EQ(tolvar_->runHeadlessLoop(), 0);
  EXPECT_EQ(tolvar_->shutdown(), 0);
  EXPECT_EQ(desktop_.with("removeTrayIcon").size(), 1u);
  EXPECT_EQ(desktop_.with("destroyDialog").size(), 1u);
  tolvar_.reset();
  desktop_.calls.clear();
  ASSERT_EQ(start(), kRunning);
  EXPECT_EQ(desktop_.calls,
            (std::vector<std::string>{"openInTextEditor " + settings().string(), "createDialog",
                                      "addTrayIcon 102 Tolvar Web Support"}))
      << "the remote file is still not set: the prompt comes again";
  EXPECT_EQ(boxes_.calls().size(), 2u);
}

TEST_F(TrayTest, ASetUrlIsKeptAndKeysWithBlanksAreFound) {
  std::ofstream(settings(), std::ios::binary)
      << "[Tolvar]\r\nURL   =  http://mine.test/bin/search?p=\r\nremoteCSVfile = "
      << remote_.string() << "\r\n";
  ASSERT_EQ(start(), kRunning);
  EXPECT_EQ(get(kSettingsSection, kUrlKey), "http://mine.test/bin/search?p=");
  EXPECT_TRUE(boxes_.calls().empty());
  EXPECT_TRUE(desktop_.with("openInTextEditor").empty());
  tolvar_->editSettings();
  EXPECT_EQ(desktop_.with("openInTextEditor"),
            (std::vector<std::string>{"openInTextEditor " + settings().string()}));
}

TEST_F(TrayTest, DialogTextsTellWhetherTheRemoteFileCanBeOpened) {
  configure();
  ASSERT_EQ(start(), kRunning);
  DialogTexts texts = tolvar_->dialogTexts();
  EXPECT_EQ(texts.url, kUrl);
  EXPECT_EQ(texts.remoteFile, remote_.string());
  EXPECT_EQ(texts.localFile, (program_ / "newPatients.txt").string());
  EXPECT_EQ(texts.availability, "(available)");
  EXPECT_TRUE(fs::exists(remote_)) << "the missing file is created";
  EXPECT_EQ(fs::file_size(remote_), 0u);
  {
    kernel::testing::FileHolder holder(remote_);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(tolvar_->dialogTexts().availability, "(unavailable)");
  }
  set(kSettingsSection, kRemoteFileKey, (share_ / "nofolder" / "x.csv").string());
  EXPECT_EQ(tolvar_->dialogTexts().availability, "(unavailable)");
  set(kSettingsSection, kRemoteFileKey, "");
  texts = tolvar_->dialogTexts();
  EXPECT_EQ(texts.remoteFile, "");
  EXPECT_EQ(texts.availability, "");
}

TEST_F(TrayTest, LoggingOnlyWithExactlySlashD) {
  configure();
  struct Case {
    const char* commandLine;
    bool on;
  };
  const Case cases[] = {{"/d", true}, {"/d ", false}, {" /d", false}, {"/D", false},
                        {"", false},  {"/d /d", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("command line \"") + c.commandLine + "\"");
    std::ofstream(program_ / "Tolvar.log", std::ios::binary) << "old entry\r\r\n";
    ASSERT_EQ(start(c.commandLine), kRunning);
    EXPECT_EQ(tolvar_->loggingOn(), c.on);
    EXPECT_EQ(contents(program_ / "Tolvar.log"), c.on ? "" : "old entry\r\r\n")
        << "logging creates the log empty";
    tolvar_.reset();
  }
  EXPECT_TRUE(boxes_.calls().empty());
}

// A name already taken by an object of the other kind makes the creation fail: mutexes end
// start-up with -1 and a box, events go through the fatal path with their stage number, the
// error code as exit code.
TEST_F(TrayTest, StartUpFailuresAndTheirStages) {
  configure();
  struct Case {
    bool clashIsEvent;
    const char* name;
    int result;        // start()'s result, or the exit code of the fatal path
    const char* stage;  // the fatal path's second box; null for none
  };
  const Case cases[] = {
      {true, "TolvarBrowserMutex7", -1, nullptr},
      {true, "TolvarWritePatientCSVmutex", -1, nullptr},
      {false, "P_QORSTS_ACTIVATEAPP732/4", 6, "1"},
      {false, "P_QORSTS_SAIRAI_DATALOAD_COMPLETED832/1", 6, "1"},
      {false, "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA832/2_COMPLETED", 6, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::HANDLE clash =
        c.clashIsEvent ? kernel::createEvent(true, false, c.name) : kernel::createMutex(false, c.name);
    ASSERT_NE(clash, 0u);
    shell::MessageBoxCapture boxes;
    desktop_.calls.clear();
    int result = 0;
    try {
      result = start();
    } catch (const ProcessExit& exit) {
      result = exit.code;
    }
    EXPECT_EQ(result, c.result);
    if (c.stage == nullptr) {
      EXPECT_EQ(boxes.textsUtf8(), std::vector<std::string>{"Cannot create mutex."});
      EXPECT_TRUE(desktop_.with("exitProcess").empty());
    } else {
      EXPECT_EQ(boxes.textsUtf8(),
                (std::vector<std::string>{"The handle is invalid.", c.stage}));
      EXPECT_EQ(desktop_.with("exitProcess"),
                std::vector<std::string>{"exitProcess " + std::to_string(c.result)});
    }
    for (const shell::MessageBoxCall& box : boxes.calls()) EXPECT_EQ(box.caption, "Tolvar Error");
    tolvar_.reset();
    kernel::closeHandle(clash);
  }
}

// Exit waits for the write mutex another holder has, and keeps it.
TEST_F(TrayTest, ExitWaitsForTheWriteMutex) {
  configure();
  ASSERT_EQ(start(), kRunning);
  std::promise<void> taken;
  std::promise<void> letGo;
  std::thread holder([&] {
    const kernel::HANDLE m = kernel::createMutex(false, kWriteMutexName);
    kernel::waitForSingleObject(m, kernel::INFINITE);
    taken.set_value();
    letGo.get_future().wait();
    std::this_thread::sleep_for(600ms);
    kernel::releaseMutex(m);
    kernel::closeHandle(m);
  });
  taken.get_future().wait();
  letGo.set_value();
  const auto began = Clock::now();
  tolvar_->postExitRequest();
  EXPECT_EQ(tolvar_->runHeadlessLoop(), 0);
  EXPECT_GE(Clock::now() - began, 500ms);
  EXPECT_TRUE(tolvar_->quitRequested());
  holder.join();
  std::thread other([] {
    const kernel::HANDLE m = kernel::createMutex(false, kWriteMutexName);
    EXPECT_EQ(kernel::waitForSingleObject(m, 0), kernel::WAIT_TIMEOUT) << "Exit holds it";
    kernel::closeHandle(m);
  });
  other.join();
}

// ---- against chart-program and the browser

// The program's pids whose environment names `marker` (the browsers this test started).
std::vector<pid_t> processesWith(const fs::path& exe, const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    if (fs::read_symlink(entry.path() / "exe", e2) != exe) continue;
    if (contents(entry.path() / "environ").find(marker) == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class ChartTrayTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    std::string message;
    ASSERT_EQ(com::callRegistrationEntry((com::testing::binDir() / "libvxhlp.so").string(), false,
                                         message),
              S_OK)
        << message;
    browserExe_ = com::testing::binDir() / "web-browser";
    browserLog_ = registry_.folder() / "browser.txt";
    if (fs::exists(browserExe_)) {
      ::setenv("QOR_BROWSER_RECORD", browserLog_.c_str(), 1);
      ChildProcess registration({"web-browser", "--regserver"});
      ASSERT_EQ(registration.wait(20s), 0);
    }
    previous_ = fs::current_path();
    fs::current_path(registry_.folder());
    configure();
  }
  void TearDown() override {
    TrayTest::TearDown();
    charts_.clear();
    // Visible browsers stay until their window is closed: end the ones this test started.
    if (fs::exists(browserExe_)) {
      for (pid_t pid : processesWith(browserExe_, "QOR_BROWSER_RECORD=" + browserLog_.string())) {
        ::kill(pid, SIGKILL);
      }
    }
    ::unsetenv("QOR_BROWSER_RECORD");
    fs::current_path(previous_);
  }

  ChildProcess& chart(std::vector<std::string> args = {"--windows", "1,2"}) {
    args.insert(args.begin(), "chart-program");
    args.push_back("--header-wait-ms");
    args.push_back("4000");
    charts_.push_back(std::make_unique<ChildProcess>(args));
    const std::string ready = charts_.back()->readLine();
    EXPECT_EQ(ready.rfind("ready", 0), 0u) << ready;
    return *charts_.back();
  }
  // Sends a command and serves Tolvar's queue until chart-program answers `expected` (the
  // completion of a header update comes later than the command's own answer).
  std::string commandAndWait(ChildProcess& program, const std::string& command,
                             const std::string& expected, std::chrono::milliseconds limit = 15s) {
    if (!command.empty()) program.send(command);
    const auto until = Clock::now() + limit;
    std::string line;
    while (Clock::now() < until) {
      tolvar_->pumpMessages(20);
      line = program.readLine(20ms);
      if (line == expected) return line;
    }
    return line;
  }
  bool haveBrowser() const { return fs::exists(browserExe_); }
  // The recording browser's lines.
  std::vector<std::string> browserLines() const {
    std::vector<std::string> out;
    std::istringstream in(contents(browserLog_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> browserLinesWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : browserLines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Serves the queue until the browser has written `count` lines containing `part`.
  bool pumpUntilBrowser(const std::string& part, std::size_t count = 1) {
    return pumpUntil([&] { return browserLinesWith(part).size() >= count; });
  }
  static std::string handleOf(const std::string& line) { return line.substr(0, line.find(' ')); }

  fs::path browserExe_;
  fs::path browserLog_;
  fs::path previous_;
  std::vector<std::unique_ptr<ChildProcess>> charts_;
};

#define REQUIRE_BROWSER()                                                                  \
  if (!haveBrowser()) GTEST_SKIP() << "web-browser is not built: " << browserExe_.string()

// The header update of a loaded patient lands in the remote file as one Shift-JIS line, for a
// window of each line (line 7, window 10 is status-event index 139, slot 19), and the chart
// program is told it completed. The chart program made every event first: Tolvar opens them.
TEST_F(ChartTrayTest, HeaderUpdateWritesTheRecordAndCompletes) {
  struct Case {
    const char* line;
    const char* window;
    const char* pidnum;
    std::string record;
  };
  const Case cases[] = {
      {"8", "1", "1002",
       sjis("1002,ササキ ハナコ,佐々木　花子,1983/11/30,大阪府大阪市北区梅田３－３－３,女性,"
            "06-2345-6789,,\r\n")},
      {"7", "10", "1001",
       sjis("1001,ヤマダ タロウ,山田　太郎,1958/4/12,東京都千代田区丸の内１－１－１,男性,"
            "03-1234-5678,,\r\n")},
  };
  ChildProcess& line8 = chart();
  ChildProcess& line7 = chart({"--line", "7", "--windows", "9,10"});
  ASSERT_EQ(start("/d"), kRunning);
  EXPECT_TRUE(desktop_.with("exitProcess").empty());
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("line ") + c.line + " window " + c.window);
    ChildProcess& program = std::string(c.line) == "8" ? line8 : line7;
    const std::string load = std::string("load ") + c.window + " " + c.pidnum;
    ASSERT_EQ(program.answer(load), "ok " + load);
    ASSERT_EQ(program.answer(std::string("header ") + c.window),
              std::string("ok header ") + c.window);
    EXPECT_EQ(commandAndWait(program, "", std::string("completed ") + c.window),
              std::string("completed ") + c.window);
    expected += c.record;
    EXPECT_EQ(contents(remote_), expected);
  }
  EXPECT_FALSE(fs::exists(program_ / "newPatients.txt"));
  const std::string log = contents(program_ / "Tolvar.log");
  EXPECT_NE(log.find("\twrite " + remote_.string() + "\r\r\n"), std::string::npos) << log;
}

// Status events come back to back: two header updates sent in one write (their pulses come
// a moment apart from two helper threads of chart-program, both to the same waiting thread)
// are both followed, both records written and both completions heard; three patients loaded
// in one write each get their page.
TEST_F(ChartTrayTest, EventsBackToBackAreAllFollowed) {
  ChildProcess& program = chart({"--windows", "1,2,3"});
  ASSERT_EQ(start(), kRunning);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
    ASSERT_EQ(program.answer("load 2 1002"), "ok load 2 1002");
    program.send("header 1\nheader 2");
    std::vector<std::string> lines;
    const auto until = Clock::now() + 20s;
    while (lines.size() < 4 && Clock::now() < until) {
      tolvar_->pumpMessages(20);
      const std::string line = program.readLine(20ms);
      if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"completed 1", "completed 2", "ok header 1",
                                               "ok header 2"}));
  }
  std::istringstream records(contents(remote_));
  std::vector<std::string> written;
  for (std::string line; std::getline(records, line);) written.push_back(line.substr(0, 5));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"1001,", "1001,", "1001,", "1002,", "1002,",
                                               "1002,"}));

  if (!haveBrowser()) return;
  pumpFor(500ms);  // the pages of the loads above are shown
  auto navigations = [&](const std::string& number) {
    return browserLinesWith(std::string(" Navigate ") + kUrl + number + " _top").size();
  };
  const std::vector<std::string> numbers = {"1003", "1004", "1001"};
  std::vector<std::size_t> before;
  for (const std::string& number : numbers) before.push_back(navigations(number));
  program.send("load 1 1003\nload 2 1004\nload 3 1001");
  auto shown = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) count += navigations(numbers[i]) - before[i];
    return count;
  };
  EXPECT_TRUE(pumpUntil([&] { return shown() >= 3; })) << testing::PrintToString(browserLines());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(navigations(numbers[i]) - before[i], 1u) << numbers[i];
  }
  for (int slot = 0; slot < 3; ++slot) EXPECT_TRUE(tolvar_->slotHasBrowser(slot)) << slot;
}

// With "/d" the log holds only its own lines: the file steps of the records and why a header
// update wrote none. What happens to the browsers (released, not answering, not creatable) goes
// to standard error, and only with "/d".
TEST_F(ChartTrayTest, TheLogKeepsToItsFormsAndBrowserNewsGoesToStandardError) {
  REQUIRE_BROWSER();
  ChildProcess& program = chart();
  const std::regex entry(
      "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\t"
      "(create/open [^\\t]+|create/open [^\\t]+\\tfail \\(error code: \\d+\\)|write [^\\t]+|"
      "write [^\\t]+\\tfail \\(error code: \\d+\\)|no record for [^\\t]+\\t.+)\r\r");
  struct Case {
    const char* commandLine;
    bool diagnoses;
  };
  for (const Case& c : {Case{"/d", true}, Case{"", false}}) {
    SCOPED_TRACE(std::string("command line \"") + c.commandLine + "\"");
    ChildProcess registration({"web-browser", "--regserver"});
    ASSERT_EQ(registration.wait(20s), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(start(c.commandLine), kRunning);
    // Released when the patient is unloaded.
    ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
    ASSERT_TRUE(pumpUntil([&] { return tolvar_->slotHasBrowser(0); }));
    ASSERT_EQ(program.answer("unload 1"), "ok unload 1");
    ASSERT_TRUE(pumpUntil([&] { return !tolvar_->slotHasBrowser(0); }));
    // A browser whose window was closed does not answer.
    ASSERT_EQ(program.answer("load 1 1002"), "ok load 1 1002");
    ASSERT_TRUE(pumpUntil([&] { return tolvar_->slotHasBrowser(0); }));
    for (pid_t pid : processesWith(browserExe_, "QOR_BROWSER_RECORD=" + browserLog_.string())) {
      ::kill(pid, SIGKILL);
    }
    ASSERT_EQ(program.answer("minimize 1"), "ok minimize 1");
    ASSERT_TRUE(pumpUntil([&] { return !tolvar_->slotHasBrowser(0); }));
    // No browser can be created; a header update goes to the log (handled after the load).
    ChildProcess unregistration({"web-browser", "--unregserver"});
    ASSERT_EQ(unregistration.wait(20s), 0);
    ASSERT_EQ(program.answer("load 2 1002"), "ok load 2 1002");
    ASSERT_EQ(program.answer("header 2"), "ok header 2");
    EXPECT_EQ(commandAndWait(program, "", "completed 2"), "completed 2");
    const std::string err = testing::internal::GetCapturedStderr();
    tolvar_.reset();

    const std::vector<std::string> diagnostics = {
        "tolvar: browser of slot 0 released (the patient was unloaded)\n",
        "tolvar: browser of slot 0 does not answer (",
        "tolvar: browser of slot 0 released (its window was closed)\n",
        "tolvar: cannot create InternetExplorer.Application (",
    };
    for (const std::string& d : diagnostics) {
      EXPECT_EQ(err.find(d) != std::string::npos, c.diagnoses) << d << "\n" << err;
    }
    if (!c.diagnoses) continue;
    std::istringstream log(contents(program_ / "Tolvar.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      EXPECT_TRUE(std::regex_match(line, entry)) << line;
    }
    EXPECT_GE(lines, 2) << "the header update's file steps";
  }
}

// Without a bridge, or with a chart window that refuses the binding, no record is written, the
// reason is logged, and the chart program still hears that the update was handled.
TEST_F(ChartTrayTest, HeaderUpdateWithoutABridgeStillCompletes) {
  ChildProcess& program = chart();
  ASSERT_EQ(start("/d"), kRunning);
  ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
  ASSERT_EQ(program.answer("refuse-link 1 on"), "ok refuse-link 1 on");
  ASSERT_EQ(program.answer("header 1"), "ok header 1");
  EXPECT_EQ(commandAndWait(program, "", "completed 1"), "completed 1");

  std::string message;
  ASSERT_EQ(com::callRegistrationEntry((com::testing::binDir() / "libvxhlp.so").string(), true,
                                       message),
            S_OK);
  ASSERT_EQ(program.answer("refuse-link 1 off"), "ok refuse-link 1 off");
  ASSERT_EQ(program.answer("header 1"), "ok header 1");
  EXPECT_EQ(commandAndWait(program, "", "completed 1"), "completed 1");

  EXPECT_FALSE(fs::exists(remote_) && fs::file_size(remote_) > 0);
  EXPECT_FALSE(fs::exists(program_ / "newPatients.txt"));
  const std::string log = contents(program_ / "Tolvar.log");
  EXPECT_NE(log.find("\tno record for KW832_VX_1\tthe chart window could not be bound\r\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tno record for KW832_VX_1\tthe chart bridge could not be created\r\r\n"),
            std::string::npos)
      << log;
}

// A header update while the remote file is held by another process for two seconds: the record
// still reaches it.
TEST_F(ChartTrayTest, ARemoteFileHeldForTwoSecondsStillReceivesTheRecord) {
  ChildProcess& program = chart();
  ASSERT_EQ(start(), kRunning);
  ASSERT_EQ(program.answer("load 2 1002"), "ok load 2 1002");
  kernel::testing::FileHolder holder(remote_, 2000ms);
  ASSERT_TRUE(holder.held());
  ASSERT_EQ(program.answer("header 2"), "ok header 2");
  EXPECT_EQ(commandAndWait(program, "", "completed 2"), "completed 2");
  EXPECT_EQ(contents(remote_).rfind("1002,", 0), 0u);
  EXPECT_FALSE(fs::exists(program_ / "newPatients.txt"));
}

// Local fallback while the remote folder is missing, then the backlog moved first.
TEST_F(ChartTrayTest, RecordsWaitLocallyUntilTheRemoteFileCanBeOpened) {
  ChildProcess& program = chart();
  set(kSettingsSection, kRemoteFileKey, (share_ / "later" / "new.csv").string());
  ASSERT_EQ(start(), kRunning);
  ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
  ASSERT_EQ(program.answer("header 1"), "ok header 1");
  EXPECT_EQ(commandAndWait(program, "", "completed 1"), "completed 1");
  const std::string waiting = contents(program_ / "newPatients.txt");
  EXPECT_EQ(waiting.rfind("1001,", 0), 0u);

  // The setting is read again for every record.
  fs::create_directories(share_ / "later");
  ASSERT_EQ(program.answer("load 2 1002"), "ok load 2 1002");
  ASSERT_EQ(program.answer("header 2"), "ok header 2");
  EXPECT_EQ(commandAndWait(program, "", "completed 2"), "completed 2");
  const std::string moved = contents(share_ / "later" / "new.csv");
  EXPECT_EQ(moved.substr(0, waiting.size()), waiting);
  EXPECT_EQ(moved.substr(waiting.size()).rfind("1002,", 0), 0u);
  EXPECT_FALSE(fs::exists(program_ / "newPatients.txt"));
}

// The page of a loaded patient is shown and brought to the front; a second patient in the same
// window reuses the browser. The icon blinks for each event.
TEST_F(ChartTrayTest, PatientPageShownAndReused) {
  REQUIRE_BROWSER();
  ChildProcess& program = chart();
  ASSERT_EQ(start(), kRunning);
  ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1"));
  ASSERT_EQ(program.answer("load 1 1002"), "ok load 1 1002");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1", 2));
  pumpFor(400ms);  // the last blink ends

  const std::string h = handleOf(browserLinesWith(" Visible 1")[0]);
  EXPECT_EQ(browserLines(),
            (std::vector<std::string>{
                h + " AddressBar 0", h + " StatusBar 0", h + " ToolBar 0",
                h + " Navigate " + kUrl + "1001 _top", h + " Visible 1",
                h + " Navigate " + kUrl + "1002 _top", h + " Visible 1"}))
      << "one browser, no placement while the settings have none";
  EXPECT_EQ(desktop_.with("bringToFront"),
            (std::vector<std::string>{"bringToFront " + h, "bringToFront " + h}));
  EXPECT_EQ(desktop_.with("setTrayIcon"),
            (std::vector<std::string>{"setTrayIcon 106", "setTrayIcon 102", "setTrayIcon 106",
                                      "setTrayIcon 102"}));
  EXPECT_EQ(tolvar_->lastActivatedSlot(), 0);
}

// Placement 0/0/0/0 shows nothing; a set placement is given to the browser, and closing the
// browser writes its placement back.
TEST_F(ChartTrayTest, PlacementRulesAndCloseKeepsThePlacement) {
  REQUIRE_BROWSER();
  ChildProcess& program = chart();
  for (const char* key : {"left", "top", "width", "height"}) set(kPlacementSection, key, "0");
  ASSERT_EQ(start(), kRunning);
  ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
  pumpFor(1500ms);
  EXPECT_TRUE(browserLines().empty());
  EXPECT_FALSE(tolvar_->slotHasBrowser(0));

  set(kPlacementSection, "left", "10");
  set(kPlacementSection, "top", "20");
  set(kPlacementSection, "width", "300");
  set(kPlacementSection, "height", "400");
  ASSERT_EQ(program.answer("load 2 1002"), "ok load 2 1002");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1"));
  const std::string h = handleOf(browserLinesWith(" Visible 1")[0]);
  for (const char* line : {" Left 10", " Top 20", " Width 300", " Height 400"}) {
    EXPECT_EQ(browserLinesWith(line), std::vector<std::string>{h + line});
  }
  // Another browser meanwhile left a placement of its own; closing this one writes its own.
  set(kPlacementSection, "left", "1");
  ASSERT_EQ(program.answer("unload 2"), "ok unload 2");
  ASSERT_TRUE(pumpUntilBrowser(" Released"));
  EXPECT_EQ(get(kPlacementSection, "left"), "10");
  EXPECT_EQ(get(kPlacementSection, "top"), "20");
  EXPECT_EQ(get(kPlacementSection, "width"), "300");
  EXPECT_EQ(get(kPlacementSection, "height"), "400");
  const std::vector<std::string> lines = browserLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{h + " Visible 0", h + " Navigate about:blank _top",
                                      h + " Released"}));
  EXPECT_FALSE(tolvar_->slotHasBrowser(1));
}

// Activation brings a browser to the front only when it is not the last one brought there;
// minimise and restore follow the chart window; a slot without a browser does nothing.
TEST_F(ChartTrayTest, ActivateMinimiseRestoreFollowTheChartWindow) {
  REQUIRE_BROWSER();
  ChildProcess& program = chart();
  ASSERT_EQ(start(), kRunning);
  ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1"));
  const std::string h1 = handleOf(browserLinesWith(" Visible 1")[0]);
  ASSERT_EQ(program.answer("activate 1"), "ok activate 1");
  ASSERT_EQ(program.answer("activate 2"), "ok activate 2");
  ASSERT_EQ(program.answer("minimize 2"), "ok minimize 2");
  pumpFor(800ms);
  EXPECT_EQ(desktop_.with("bringToFront").size(), 1u) << "only the page's own showing";
  EXPECT_TRUE(desktop_.with("minimize").empty());

  ASSERT_EQ(program.answer("load 2 1002"), "ok load 2 1002");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1", 2));
  EXPECT_EQ(tolvar_->lastActivatedSlot(), 1);
  // One event at a time: a status event is pulsed, so a pulse that comes while its waiting
  // thread is posting the one before is not seen.
  ASSERT_EQ(program.answer("activate 1"), "ok activate 1");
  ASSERT_TRUE(pumpUntil([&] { return desktop_.with("bringToFront").size() == 3; }));
  ASSERT_EQ(program.answer("minimize 1"), "ok minimize 1");
  ASSERT_TRUE(pumpUntil([&] { return !desktop_.with("minimize").empty(); }));
  ASSERT_EQ(program.answer("restore 1"), "ok restore 1");
  ASSERT_TRUE(pumpUntil([&] { return !desktop_.with("restore").empty(); }));
  const std::vector<std::string> fronts = desktop_.with("bringToFront");
  ASSERT_EQ(fronts.size(), 3u);
  EXPECT_EQ(fronts[2], "bringToFront " + h1);
  EXPECT_EQ(desktop_.with("minimize"), std::vector<std::string>{"minimize " + h1});
  EXPECT_EQ(desktop_.with("restore"), std::vector<std::string>{"restore " + h1});
  EXPECT_EQ(tolvar_->lastActivatedSlot(), 0);
}

// The user closed the browser's window (its process ends): the next call on it fails, the slot
// is emptied, and the next patient gets a new browser.
TEST_F(ChartTrayTest, AClosedBrowserIsReplacedByANewOne) {
  REQUIRE_BROWSER();
  ChildProcess& program = chart();
  ASSERT_EQ(start(), kRunning);
  ASSERT_EQ(program.answer("load 1 1001"), "ok load 1 1001");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1"));
  const std::string h1 = handleOf(browserLinesWith(" Visible 1")[0]);
  for (pid_t pid : processesWith(browserExe_, "QOR_BROWSER_RECORD=" + browserLog_.string())) {
    ::kill(pid, SIGKILL);
  }
  ASSERT_EQ(program.answer("minimize 1"), "ok minimize 1");
  ASSERT_TRUE(pumpUntil([&] { return !tolvar_->slotHasBrowser(0); }));
  EXPECT_TRUE(desktop_.with("minimize").empty());

  ASSERT_EQ(program.answer("load 1 1002"), "ok load 1 1002");
  ASSERT_TRUE(pumpUntilBrowser(" Visible 1", 2));
  const std::string h2 = handleOf(browserLinesWith(" Visible 1")[1]);
  EXPECT_EQ(browserLinesWith(" Navigate " + std::string(kUrl) + "1002 _top"),
            std::vector<std::string>{h2 + " Navigate " + kUrl + "1002 _top"});
  EXPECT_TRUE(tolvar_->slotHasBrowser(0));
}

}  // namespace
}  // namespace qor::tray
