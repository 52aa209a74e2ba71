// The browser program end to end, created by ProgID through the automation layer as its
// clients create it: the recording variant (no display needed) for the members, the errors
// and the lifetime; the real variant on a private Xvfb display for the window itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/browser/browser.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"
#include "platform/automation/runtime.h"
#include "platform/automation/testing/process.h"
#include "platform/desktop/x11_windows.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

// Xlib's macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace qor::browser {
namespace {

namespace fs = std::filesystem;
using namespace qor::com;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Call {
  HRESULT hr = E_FAIL;
  Variant result;
  EXCEPINFO exception;
};

// A member by name, as a late-bound client calls it.
Call call(IDispatch* object, const std::u16string& name, std::uint16_t flags,
          std::vector<Variant> args = {}) {
  Call c;
  DISPID id = 0;
  c.hr = object->GetIDsOfNames(name, &id);
  if (failed(c.hr)) return c;
  std::uint32_t argError = 0;
  c.hr = object->Invoke(id, flags, args, &c.result, &c.exception, &argError);
  return c;
}
Call get(IDispatch* object, const std::u16string& name) {
  return call(object, name, DISPATCH_PROPERTYGET);
}
Call put(IDispatch* object, const std::u16string& name, Variant value) {
  return call(object, name, DISPATCH_PROPERTYPUT, {std::move(value)});
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    winmsg::waitMessage(20);
  }
  return true;
}

// A zombie counts as ended: whoever reaps the detached server may be slow.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One runtime directory for the whole program (the window layer settles on it at first use).
class RuntimeDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qor-browser-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ::setenv("QOR_RUNTIME_DIR", (folder_ / "rt").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};
const auto* const kRuntimeDir = ::testing::AddGlobalTestEnvironment(new RuntimeDirEnvironment);

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = fs::canonical(testing::binDir() / "web-browser").string();
    testing::RunResult r = testing::runProgram("regsvr", {program}, registry_.folder());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    record_ = registry_.folder() / "browser-record.txt";
  }
  void TearDown() override {
    // A server a failed test left behind must not serve the next test.
    if (std::uint32_t pid = classObjectProcess(kBrowserClsid)) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      eventually([&] { return ended(static_cast<pid_t>(pid)); });
    }
    ::unsetenv(kRecordVariable);
  }

  ComPtr<IDispatch> create() {
    ComPtr<IDispatch> browser;
    EXPECT_EQ(createInstance(kBrowserIndependentProgId, browser), S_OK);
    return browser;
  }

  testing::TempRegistry registry_;
  fs::path record_;
};

// ---- the recording variant -----------------------------------------------------------------

TEST_F(BrowserTest, RecordingBrowsersAnswerRecordAndEndWithTheirLastReference) {
  ::setenv(kRecordVariable, record_.c_str(), 1);
  ComPtr<IDispatch> first = create();
  ComPtr<IDispatch> second = create();
  ASSERT_TRUE(first && second);
  const auto pid = static_cast<pid_t>(classObjectProcess(kBrowserClsid));
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());

  // Defaults, read by names in any case.
  struct Default {
    std::u16string name;
    Variant value;
  };
  for (const Default& d : {Default{u"AddressBar", Variant(true)}, Default{u"statusbar", Variant(true)},
                           Default{u"TOOLBAR", Variant(std::int32_t{1})},
                           Default{u"Left", Variant(std::int32_t{0})},
                           Default{u"Top", Variant(std::int32_t{0})},
                           Default{u"Width", Variant(std::int32_t{800})},
                           Default{u"Height", Variant(std::int32_t{600})},
                           Default{u"Visible", Variant(false)},
                           Default{u"LocationURL", Variant(u"")}}) {
    Call c = get(first.get(), d.name);
    EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(d.name);
    EXPECT_TRUE(c.result == d.value) << text::utf16ToUtf8(d.name);
  }
  std::int32_t firstHandle = 0;
  std::int32_t secondHandle = 0;
  ASSERT_TRUE(get(first.get(), u"HWND").result.toInt32(firstHandle));
  ASSERT_TRUE(get(second.get(), u"hwnd").result.toInt32(secondHandle));
  EXPECT_NE(firstHandle, 0);
  EXPECT_NE(secondHandle, 0);
  EXPECT_NE(firstHandle, secondHandle);
  EXPECT_EQ(put(first.get(), u"HWND", Variant(std::int32_t{5})).hr, DISP_E_MEMBERNOTFOUND);

  // Each change is read back and recorded; values given as other types are coerced.
  struct Change {
    std::u16string name;
    Variant value;
    Variant readBack;
    std::string line;
  };
  const std::vector<Change> changes = {
      {u"AddressBar", Variant(false), Variant(false), "AddressBar 0"},
      {u"StatusBar", Variant(std::int32_t{0}), Variant(false), "StatusBar 0"},
      {u"ToolBar", Variant(false), Variant(std::int32_t{0}), "ToolBar 0"},
      {u"Left", Variant(std::int32_t{10}), Variant(std::int32_t{10}), "Left 10"},
      {u"Top", Variant(u"-20"), Variant(std::int32_t{-20}), "Top -20"},
      {u"Width", Variant(std::int32_t{640}), Variant(std::int32_t{640}), "Width 640"},
      {u"Height", Variant(std::int32_t{480}), Variant(std::int32_t{480}), "Height 480"},
      {u"Visible", Variant(true), Variant(true), "Visible 1"},
  };
  std::vector<std::string> expected;
  const std::string one = std::to_string(firstHandle) + " ";
  const std::string two = std::to_string(secondHandle) + " ";
  for (const Change& c : changes) {
    SCOPED_TRACE(text::utf16ToUtf8(c.name));
    EXPECT_EQ(put(first.get(), c.name, c.value).hr, S_OK);
    EXPECT_TRUE(get(first.get(), c.name).result == c.readBack);
    expected.push_back(one + c.line);
  }
  EXPECT_TRUE(get(second.get(), u"Width").result == Variant(std::int32_t{800}))
      << "objects do not share their settings";

  const std::u16string page = u"http://h/bin/search?p=10001";
  EXPECT_EQ(call(first.get(), u"Navigate", DISPATCH_METHOD,
                 {Variant(page), Variant(std::int32_t{0}), Variant(u"_top"), Variant(), Variant()})
                .hr,
            S_OK);
  expected.push_back(one + "Navigate http://h/bin/search?p=10001 _top");
  EXPECT_TRUE(get(first.get(), u"LocationURL").result == Variant(page));
  EXPECT_EQ(call(second.get(), u"Navigate", DISPATCH_METHOD, {Variant(u"about:blank")}).hr, S_OK);
  expected.push_back(two + "Navigate about:blank");

  // Refused navigations change nothing and say why.
  struct Refused {
    const char* what;
    std::vector<Variant> args;
    const char* words;
  };
  const std::vector<Refused> refused = {
      {"another frame", {Variant(u"http://h/x"), Variant(), Variant(u"frame2")}, "frame2"},
      {"a new window", {Variant(u"http://h/x"), Variant(), Variant(u"_blank")}, "_blank"},
      {"post data", {Variant(u"http://h/x"), Variant(), Variant(u"_top"), Variant(u"a=1")}, "post data"},
      {"headers", {Variant(u"http://h/x"), Variant(), Variant(), Variant(), Variant(u"X-A: 1")}, "headers"},
      {"an empty URL", {Variant(u"")}, "empty"},
      {"a line break in the URL", {Variant(u"http://h/x\n7001 Quit")}, "control character"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    Call c = call(first.get(), u"Navigate", DISPATCH_METHOD, r.args);
    EXPECT_EQ(c.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(c.exception.scode, E_INVALIDARG);
    EXPECT_NE(text::utf16ToUtf8(c.exception.description).find(r.words), std::string::npos)
        << text::utf16ToUtf8(c.exception.description);
  }
  EXPECT_TRUE(get(first.get(), u"LocationURL").result == Variant(page));

  // After Quit every call fails, so the holder lets the object go.
  EXPECT_EQ(call(second.get(), u"Quit", DISPATCH_METHOD).hr, S_OK);
  expected.push_back(two + "Quit");
  EXPECT_EQ(get(second.get(), u"Left").hr, RPC_E_DISCONNECTED);
  EXPECT_EQ(put(second.get(), u"Visible", Variant(true)).hr, RPC_E_DISCONNECTED);

  // Releasing one object leaves the process serving the other; the last one ends it (a
  // recording browser has no window to leave open, shown or not).
  second.reset();
  expected.push_back(two + "Released");
  ASSERT_TRUE(eventually([&] { return readLines(record_).size() == expected.size(); }));
  EXPECT_FALSE(ended(pid));
  EXPECT_EQ(get(first.get(), u"Left").hr, S_OK);
  first.reset();
  expected.push_back(one + "Released");
  EXPECT_TRUE(eventually([&] { return ended(pid); })) << "the browser process did not end";
  EXPECT_EQ(readLines(record_), expected);
}

TEST_F(BrowserTest, RecordFileThatCannotBeWrittenFailsEachChangeInWords) {
  const fs::path missing = registry_.folder() / "no-such-folder" / "record.txt";
  ::setenv(kRecordVariable, missing.c_str(), 1);
  ComPtr<IDispatch> browser = create();
  ASSERT_TRUE(browser);
  for (const char16_t* member : {u"Left", u"Visible", u"AddressBar"}) {
    Call c = put(browser.get(), member, Variant(std::int32_t{1}));
    EXPECT_EQ(c.hr, DISP_E_EXCEPTION);
    EXPECT_NE(text::utf16ToUtf8(c.exception.description).find(missing.string()), std::string::npos)
        << text::utf16ToUtf8(c.exception.description);
  }
  EXPECT_TRUE(get(browser.get(), u"Left").result == Variant(std::int32_t{0})) << "not made";
  EXPECT_TRUE(get(browser.get(), u"Visible").result == Variant(false));
  Call navigate = call(browser.get(), u"Navigate", DISPATCH_METHOD, {Variant(u"http://h/")});
  EXPECT_EQ(navigate.hr, DISP_E_EXCEPTION);
  EXPECT_TRUE(get(browser.get(), u"LocationURL").result == Variant(u""));
}

}  // namespace
}  // namespace qor::browser
