// The browser program end to end, created by ProgID through the automation layer as its
// clients create it: the recording variant (no display needed) for the members, the errors
// and the lifetime; the real variant on a private Xvfb display for the window itself.
#include "peers/browser/browser.h"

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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"
#include "platform/automation/runtime.h"
#include "platform/automation/testing/process.h"
#include "platform/desktop/test_display.h"
#include "platform/desktop/x11_windows.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

// Xlib's macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Drives the web-browser server end to end: each test registers the program in a temporary
// registry, creates browsers by the version-independent ProgID and calls their members by name
// through IDispatch, as a late-bound client does. The recording variant is chosen by setting
// kRecordVariable before the first creation, and it is checked by comparing the record file with a
// list of expected lines built up beside each call. The real variant is checked on an Xvfb display
// through window queries and through a separate X connection of the test's own. A global
// environment sets the runtime and config folders before any test runs. Each TearDown kills any
// server still registered for the class, and all waiting polls through eventually(), which handles
// messages between checks.
extern char** environ;

namespace qor::browser {
namespace {

namespace fs = std::filesystem;
using namespace qor::com;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The outcome of one late-bound call: hr stays E_FAIL until a step sets it, and exception carries
// the scode and description that the refusal checks read when hr is DISP_E_EXCEPTION.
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
  // If the name lookup fails, that HRESULT is returned and Invoke is never reached, so an unknown
  // member reports the lookup's error.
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

// Checks the condition before the deadline on each round, so a condition that holds at the last
// moment still counts; between rounds it calls winmsg::waitMessage(20), so messages keep being
// handled while the test waits.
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
  // Signal 0 only probes the pid: a failure means there is no such process, and that counts as
  // ended.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter comes two characters after the last ')', because the command name inside the
  // parentheses may itself hold ')'; for "123 (web-browser) Z ..." it is 'Z'. A file read back
  // empty gives npos and counts as not ended.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// A missing file yields no lines, which the polling loops take as nothing recorded yet.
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
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the created folder.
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
// Adding the environment in a static initializer makes gtest run its SetUp once before all tests
// and its TearDown once after them.
const auto* const kRuntimeDir = ::testing::AddGlobalTestEnvironment(new RuntimeDirEnvironment);

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the built web-browser program, by its canonical path, in this test's own temporary
    // registry so that creation by ProgID finds it; a nonzero status fails the test and shows the
    // tool's output.
    const std::string program = fs::canonical(testing::binDir() / "web-browser").string();
    testing::RunResult r = testing::runProgram("regsvr", {program}, registry_.folder());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Only a path here: a test turns the recording variant on by setting kRecordVariable to it
    // before create().
    record_ = registry_.folder() / "browser-record.txt";
  }
  void TearDown() override {
    // A server a failed test left behind must not serve the next test.
    if (std::uint32_t pid = classObjectProcess(kBrowserClsid)) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      // Waits for the killed server to end so that it cannot answer the next test's creation.
      eventually([&] { return ended(static_cast<pid_t>(pid)); });
    }
    ::unsetenv(kRecordVariable);
  }

  // EXPECT rather than ASSERT because the function returns a value; callers check the pointer
  // themselves.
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
  // The pid registered for the class differs from the test's own, which shows the objects are
  // served by a separate process.
  const auto pid = static_cast<pid_t>(classObjectProcess(kBrowserClsid));
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());

  // Defaults, read by names in any case.
  struct Default {
    std::u16string name;
    Variant value;
  };
  // Mixed-case names check that lookup ignores case; ToolBar reads back as the long 1, not as a
  // bool.
  for (const Default& d :
       {Default{u"AddressBar", Variant(true)}, Default{u"statusbar", Variant(true)},
        Default{u"TOOLBAR", Variant(std::int32_t{1})}, Default{u"Left", Variant(std::int32_t{0})},
        Default{u"Top", Variant(std::int32_t{0})}, Default{u"Width", Variant(std::int32_t{800})},
        Default{u"Height", Variant(std::int32_t{600})}, Default{u"Visible", Variant(false)},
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
  // HWND is read only, so a put is answered with DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(put(first.get(), u"HWND", Variant(std::int32_t{5})).hr, DISP_E_MEMBERNOTFOUND);

  // Each change is read back and recorded; values given as other types are coerced.
  struct Change {
    std::u16string name;
    Variant value;
    Variant readBack;
    std::string line;
  };
  // Each entry holds the value put, the value read back and the text of the record line. StatusBar
  // given 0 reads back false, ToolBar given false reads back 0, and Top given the string "-20"
  // reads back -20 and is recorded as "Top -20".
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
  // Record lines begin with the object's handle and a space; handle 42 gives "42 Left 10".
  const std::string one = std::to_string(firstHandle) + " ";
  const std::string two = std::to_string(secondHandle) + " ";
  for (const Change& c : changes) {
    SCOPED_TRACE(text::utf16ToUtf8(c.name));
    EXPECT_EQ(put(first.get(), c.name, c.value).hr, S_OK);
    EXPECT_TRUE(get(first.get(), c.name).result == c.readBack);
    expected.push_back(one + c.line);
  }
  // Second still reads the default width after first was set to 640.
  EXPECT_TRUE(get(second.get(), u"Width").result == Variant(std::int32_t{800}))
      << "objects do not share their settings";

  const std::u16string page = u"http://h/bin/search?p=10001";
  EXPECT_EQ(call(first.get(), u"Navigate", DISPATCH_METHOD,
                 {Variant(page), Variant(std::int32_t{0}), Variant(u"_top"), Variant(), Variant()})
                .hr,
            S_OK);
  expected.push_back(one + "Navigate http://h/bin/search?p=10001 _top");
  EXPECT_TRUE(get(first.get(), u"LocationURL").result == Variant(page));
  // With only a URL given, the record line has no target; the "_TOP" below is recorded as written.
  EXPECT_EQ(call(second.get(), u"Navigate", DISPATCH_METHOD, {Variant(u"about:blank")}).hr, S_OK);
  expected.push_back(two + "Navigate about:blank");
  EXPECT_EQ(call(second.get(), u"Navigate", DISPATCH_METHOD,
                 {Variant(u"http://h/ab"), Variant(), Variant(u"_TOP")})
                .hr,
            S_OK);  // frame names are compared without regard to case
  expected.push_back(two + "Navigate http://h/ab _TOP");

  // Refused navigations change nothing and say why.
  struct Refused {
    const char* what;
    std::vector<Variant> args;
    const char* words;
  };
  // Each entry gives the case, its Navigate arguments and words that the exception description
  // must contain; a URL with a line break is refused for its control character, so each record
  // line stays one change.
  const std::vector<Refused> refused = {
      {"another frame", {Variant(u"http://h/x"), Variant(), Variant(u"frame2")}, "frame2"},
      {"a new window", {Variant(u"http://h/x"), Variant(), Variant(u"_blank")}, "_blank"},
      {"post data",
       {Variant(u"http://h/x"), Variant(), Variant(u"_top"), Variant(u"a=1")},
       "post data"},
      {"headers",
       {Variant(u"http://h/x"), Variant(), Variant(), Variant(), Variant(u"X-A: 1")},
       "headers"},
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
  // LocationURL still holds the earlier page, so none of the refusals changed it.
  EXPECT_TRUE(get(first.get(), u"LocationURL").result == Variant(page));

  // After Quit every call fails, so the holder lets the object go.
  EXPECT_EQ(call(second.get(), u"Quit", DISPATCH_METHOD).hr, S_OK);
  // Quit is recorded, and after it both gets and puts on that object fail with RPC_E_DISCONNECTED.
  expected.push_back(two + "Quit");
  EXPECT_EQ(get(second.get(), u"Left").hr, RPC_E_DISCONNECTED);
  EXPECT_EQ(put(second.get(), u"Visible", Variant(true)).hr, RPC_E_DISCONNECTED);

  // Releasing one object leaves the process serving the other; the last one ends it (a
  // recording browser has no window to leave open, shown or not).
  second.reset();
  // Waiting until the file holds every expected line makes sure the server has handled the release
  // before the test checks that the process still runs.
  expected.push_back(two + "Released");
  ASSERT_TRUE(eventually([&] { return readLines(record_).size() == expected.size(); }));
  EXPECT_FALSE(ended(pid));
  EXPECT_EQ(get(first.get(), u"Left").hr, S_OK);
  // The last release ends the server; the file is then compared whole and in order, so a missing,
  // extra or reordered line fails the test.
  first.reset();
  expected.push_back(one + "Released");
  EXPECT_TRUE(eventually([&] { return ended(pid); })) << "the browser process did not end";
  EXPECT_EQ(readLines(record_), expected);
}

TEST_F(BrowserTest, RecordFileThatCannotBeWrittenFailsEachChangeInWords) {
  // The folder does not exist, so no append to this path can succeed.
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
  // Navigate fails in the same way and LocationURL stays empty, so no failed change was kept.
  Call navigate = call(browser.get(), u"Navigate", DISPATCH_METHOD, {Variant(u"http://h/")});
  EXPECT_EQ(navigate.hr, DISP_E_EXCEPTION);
  EXPECT_TRUE(get(browser.get(), u"LocationURL").result == Variant(u""));
}

TEST_F(BrowserTest, ObjectsOfAClientThatDiesAreReleased) {
  ::setenv(kRecordVariable, record_.c_str(), 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child creates a browser, sets Left to 5, reports 'y' or 'n' in one byte and then pauses
  // until it is killed, never releasing the object.
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ComPtr<IDispatch> browser;
    const bool made = succeeded(createInstance(kBrowserIndependentProgId, browser)) &&
                      put(browser.get(), u"Left", Variant(std::int32_t{5})).hr == S_OK;
    const char answer = made ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();  // holds the object until killed
  }
  ::close(ready[1]);
  // The parent's write end has been closed, so read returns 0 instead of blocking if the child
  // exits without writing.
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');
  const auto pid = static_cast<pid_t>(classObjectProcess(kBrowserClsid));
  ASSERT_GT(pid, 0);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return ended(pid); })) << "the browser outlived its only client";
  // Killing the client, which never released its object, must still end the server; the record
  // then holds only the Left line and a Released line.
  const std::vector<std::string> lines = readLines(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" Left 5"), std::string::npos);
  EXPECT_NE(lines[1].find(" Released"), std::string::npos);
}

// ---- the real browser ------------------------------------------------------------------------

// A short connection of the test's own to the display, as a window manager or another
// program sees the browser's windows.
class Observer {
 public:
  // XOpenDisplay(nullptr) connects to the display named by DISPLAY; the test builds the Observer
  // only after the test display has started.
  Observer() : display_(XOpenDisplay(nullptr)) {}
  ~Observer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Reads _NET_WM_NAME with any type, up to 1024 items; for 8-bit data count is the number of
  // bytes, so out holds the title bytes. The result is empty when the property is absent or the
  // read fails.
  std::string title(std::int64_t window) {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, static_cast<Window>(window),
                           XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  }

  // What a window manager sends when the user clicks the close button.
  void askToClose(std::int64_t window) {
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, which GTK turns into the
    // delete-event that onDelete handles; XSync flushes the event before the function returns.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, static_cast<Window>(window), False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Returning 0 swallows X errors instead of letting Xlib's default handler end the test.
int xErrorsIgnored(Display*, XErrorEvent*) { return 0; }

// HWND is read as a 32-bit value and widened; if the read fails, 0 comes back along with a test
// failure.
std::int64_t handleOf(IDispatch* browser) {
  std::int32_t handle = 0;
  Call c = get(browser, u"HWND");
  EXPECT_EQ(c.hr, S_OK);
  EXPECT_TRUE(c.result.toInt32(handle));
  return handle;
}

TEST_F(BrowserTest, RealBrowserShowsPlacesAndClosesItsWindows) {
  desktop::test_support::TestDisplay xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no display: Xvfb could not be started";
  XSetErrorHandler(xErrorsIgnored);  // windows the browser destroys may be asked about
  Observer observer;
  ASSERT_TRUE(observer.ok());
  // The page's title is what the window's title should become once the page loads.
  const fs::path page = registry_.folder() / "patient.html";
  std::ofstream(page) << "<html><head><title>Patient page 10001</title></head>"
                         "<body><h1>10001</h1></body></html>\n";
  const std::u16string url = text::utf8ToUtf16("file://" + page.string());

  // A shown window, placed and navigated as the tray companion does it.
  ComPtr<IDispatch> shown = create();
  ASSERT_TRUE(shown);
  const auto pid = static_cast<pid_t>(classObjectProcess(kBrowserClsid));
  ASSERT_GT(pid, 0);
  // Bars and placement are set while the window is still hidden, and Visible comes last, so the
  // window first shows already placed.
  for (const char16_t* bar : {u"AddressBar", u"StatusBar"}) {
    EXPECT_EQ(put(shown.get(), bar, Variant(false)).hr, S_OK);
  }
  EXPECT_EQ(put(shown.get(), u"ToolBar", Variant(std::int32_t{0})).hr, S_OK);
  const std::int32_t placement[] = {40, 50, 500, 400};
  const char16_t* names[] = {u"Left", u"Top", u"Width", u"Height"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(put(shown.get(), names[i], Variant(placement[i])).hr, S_OK);
  }
  EXPECT_EQ(call(shown.get(), u"Navigate", DISPATCH_METHOD,
                 {Variant(url), Variant(std::int32_t{0}), Variant(u"_top"), Variant(), Variant()})
                .hr,
            S_OK);
  EXPECT_EQ(put(shown.get(), u"Visible", Variant(true)).hr, S_OK);
  const std::int64_t window = handleOf(shown.get());
  ASSERT_NE(window, 0);
  // queryWindow reports the outer frame; polling allows for the mapping and the placement to
  // arrive in steps.
  ASSERT_TRUE(eventually([&] {
    auto s = desktop::queryWindow(window);
    return s && s->viewable && s->left == 40 && s->top == 50 && s->width == 500 && s->height == 400;
  })) << "the browser window is not shown where it was placed";
  EXPECT_TRUE(eventually([&] { return observer.title(window) == "Patient page 10001"; }))
      << "title: " << observer.title(window);
  // After the window is shown, the object still reports the placement it was given.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(get(shown.get(), names[i]).result == Variant(placement[i]));
  }
  EXPECT_TRUE(get(shown.get(), u"LocationURL").result == Variant(url));

  // The handle works with the window operations the tray companion uses on it.
  ASSERT_TRUE(desktop::bringWindowToFront(window));
  // Front, minimise and restore are done through the handle alone, as another program would do
  // them.
  EXPECT_TRUE(eventually([&] { return desktop::queryWindow(window)->focused; }));
  ASSERT_TRUE(desktop::minimizeWindow(window));
  EXPECT_TRUE(eventually([&] { return !desktop::queryWindow(window)->viewable; }));
  // The pause gives the browser time to see its window go before it is restored.
  std::this_thread::sleep_for(300ms);  // the browser has seen its window go
  ASSERT_TRUE(desktop::restoreWindow(window));
  EXPECT_TRUE(eventually([&] {
    auto s = desktop::queryWindow(window);
    return s->viewable && !s->minimized && s->focused;
  }));
  // Minimising by another program does not change the object's Visible.
  EXPECT_TRUE(get(shown.get(), u"Visible").result == Variant(true));

  // A hidden browser's window goes with its last reference; the process stays for the other.
  ComPtr<IDispatch> hidden = create();
  // A second object in the same process: its window exists from creation but is never mapped, and
  // it goes away with the release.
  ASSERT_TRUE(hidden);
  const std::int64_t hiddenWindow = handleOf(hidden.get());
  ASSERT_NE(hiddenWindow, 0);
  EXPECT_NE(hiddenWindow, window);
  ASSERT_TRUE(desktop::queryWindow(hiddenWindow).has_value());
  EXPECT_FALSE(desktop::queryWindow(hiddenWindow)->viewable);
  hidden.reset();
  EXPECT_TRUE(eventually([&] { return !desktop::queryWindow(hiddenWindow).has_value(); }));

  // A window the user closes: its object's calls fail from then on.
  ComPtr<IDispatch> closedByUser = create();
  // The user's close destroys the window; from then on the object's calls fail with
  // RPC_E_DISCONNECTED.
  ASSERT_TRUE(closedByUser);
  EXPECT_EQ(put(closedByUser.get(), u"Visible", Variant(true)).hr, S_OK);
  const std::int64_t userWindow = handleOf(closedByUser.get());
  ASSERT_TRUE(eventually([&] {
    auto s = desktop::queryWindow(userWindow);
    return s && s->viewable;
  }));
  observer.askToClose(userWindow);
  EXPECT_TRUE(
      eventually([&] { return get(closedByUser.get(), u"Left").hr == RPC_E_DISCONNECTED; }));
  EXPECT_TRUE(eventually([&] { return !desktop::queryWindow(userWindow).has_value(); }));
  closedByUser.reset();

  // A shown window stays open after its object is gone, until the user closes it; then
  // nothing is left and the process ends.
  shown.reset();
  // After the release, the shown window keeps the process running; only the user's close lets the
  // process end.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(ended(pid));
  ASSERT_TRUE(desktop::queryWindow(window).has_value());
  EXPECT_TRUE(desktop::queryWindow(window)->viewable);
  observer.askToClose(window);
  EXPECT_TRUE(eventually([&] { return ended(pid); })) << "the browser process did not end";
}

}  // namespace
}  // namespace qor::browser
