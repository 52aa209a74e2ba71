// chart-program with a display: each chart window is a real window whose title names the
// loaded patient, shown, minimised and restored as the operator commands; the program still
// answers its commands and quits from the desktop's loop.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/test_display.h"
#include "platform/desktop/x11_windows.h"
#include "tests/support/chart_process.h"

namespace qor::chart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The top-level windows of the display and their UTF-8 titles.
std::vector<std::pair<std::int64_t, std::string>> titledWindows() {
  // Each call opens and closes its own display connection, so every poll reads the current titles.
  // When the connection fails, the list is simply empty.
  std::vector<std::pair<std::int64_t, std::string>> found;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return found;
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // Asks only the direct children of the root, and leaves out any window whose title is not set as
  // a UTF-8 _NET_WM_NAME.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      // Asks for up to 1024 32-bit units of the property. For 8-bit UTF-8 data, items is the byte
      // count used below.
      if (XGetWindowProperty(display, children[i], netName, 0, 1024, False, utf8, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr) {
        found.emplace_back(static_cast<std::int64_t>(children[i]),
                           std::string(reinterpret_cast<char*>(data), items));
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// Returns the id of the first window whose title matches exactly, or nothing.
std::optional<std::int64_t> windowTitled(const std::string& title) {
  for (const auto& [id, name] : titledWindows()) {
    if (name == title) return id;
  }
  return std::nullopt;
}

// Polls every 30 ms. The condition is tried before each deadline check, so it runs at least once;
// false means it stayed false past limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

class ChartWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test rather than failing it when no test display is available, and reports why.
    if (!display_.ok()) GTEST_SKIP() << "no test display: " << display_.why();
    std::string pattern = (fs::temp_directory_path() / "qor-chart-ui-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the path of the created folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "config");
    ::setenv("QOR_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
    ::setenv("QOR_REGISTRY", (folder_ / "registry.ini").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  }
  // Errors go into ec, so a failed removal never throws during teardown.
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  desktop::test_support::TestDisplay display_;
  fs::path folder_;
};

TEST_F(ChartWindows, FollowTheOperatorsCommands) {
  bridge::testing::ChildProcess chart({"chart-program", "--windows", "1,2"});
  // rfind at position 0 works as a prefix test: the first line must begin with "ready ".
  ASSERT_EQ(chart.readLine().rfind("ready ", 0), 0u);
  std::optional<std::int64_t> first, second;
  // The ids are kept so later checks can tell that a window was retitled in place, not replaced.
  ASSERT_TRUE(waitUntil([&] { return (first = windowTitled("KW832_VX_1")).has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return (second = windowTitled("KW832_VX_2")).has_value(); }));

  // Patient 1001 of the bundled book is 山田　太郎.
  ASSERT_EQ(chart.answer("load 1 1001"), "ok load 1 1001");
  // After the load, window 1 must carry its name, " - " and the patient's name in UTF-8, and must
  // still have the same id.
  EXPECT_TRUE(waitUntil([&] {
    return windowTitled("KW832_VX_1 - \xe5\xb1\xb1\xe7\x94\xb0\xe3\x80\x80\xe5\xa4\xaa\xe9\x83\x8e") ==
           first;
  }));
  EXPECT_EQ(windowTitled("KW832_VX_2"), second);  // the other window is untouched

  ASSERT_EQ(chart.answer("minimize 1"), "ok minimize 1");
  // Counts window 1 as minimised if it either reports minimised or is no longer viewable,
  // whichever the window manager does.
  EXPECT_TRUE(waitUntil([&] {
    auto state = desktop::queryWindow(*first);
    return state && (state->minimized || !state->viewable);
  }));
  ASSERT_EQ(chart.answer("restore 1"), "ok restore 1");
  EXPECT_TRUE(waitUntil([&] {
    auto state = desktop::queryWindow(*first);
    return state && state->viewable && !state->minimized;
  }));

  // Activation brings the window to the front with the input focus.
  ASSERT_EQ(chart.answer("activate 2"), "ok activate 2");
  // Activation is checked through focus: polls until the second window is viewable and focused.
  EXPECT_TRUE(waitUntil([&] {
    auto state = desktop::queryWindow(*second);
    return state && state->viewable && state->focused;
  }));
  ASSERT_EQ(chart.answer("activate 1"), "ok activate 1");
  // Switching back must move the focus to window 1 again.
  EXPECT_TRUE(waitUntil([&] {
    auto state = desktop::queryWindow(*first);
    return state && state->focused;
  }));

  ASSERT_EQ(chart.answer("unload 1"), "ok unload 1");
  // Unloading returns window 1 to its bare title while it keeps the same id.
  EXPECT_TRUE(waitUntil([&] { return windowTitled("KW832_VX_1") == first; }));

  ASSERT_EQ(chart.answer("quit"), "ok quit");
  // The program must exit with status 0 within ten seconds of answering quit.
  EXPECT_EQ(chart.wait(10s), 0);
}

}  // namespace
}  // namespace qor::chart
