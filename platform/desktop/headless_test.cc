// The desktop layer without a display, and the text editor's start (needs no display).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/dialog.h"
#include "platform/desktop/message_boxes.h"
#include "platform/desktop/text_editor.h"
#include "platform/desktop/tray_icon.h"

namespace qor::desktop {
namespace {

namespace fs = std::filesystem;

// With DISPLAY unset, `init` fails, and each piece below has to report that it cannot work instead
// of crashing.
TEST(DesktopWithoutDisplay, EveryPieceSaysSoAndMessagesGoToStandardError) {
  unsetenv("DISPLAY");
  int argc = 1;
  char name[] = "headless_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  EXPECT_FALSE(init(argc, argv));
  EXPECT_FALSE(available());
  EXPECT_FALSE(onMainThread());

  bool ran = false;
  // With no main loop, the call runs the function at once on the calling thread, which `ran` being
  // true right after the call shows.
  runOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);

  TrayIcon icon;
  EXPECT_FALSE(icon.add(TrayPicture::normal, "tip", nullptr));
  EXPECT_FALSE(icon.added());
  Dialog dialog("T", {{1, DialogControl::Kind::defaultButton, "OK"}}, {});
  // The controls are valid, so the false here comes from the missing desktop alone.
  EXPECT_FALSE(dialog.create());
  EXPECT_FALSE(dialog.setText(1, "x"));

  installMessageBoxes();
  testing::internal::CaptureStderr();
  // With no desktop, the installed sink writes "caption: text" to standard error and answers with
  // the default button; MB_DEFBUTTON2 on Yes/No makes that IDNO.
  const int answer = shell::messageBox("Cannot create mutex.", "Tolvar Error",
                                       shell::MB_YESNO | shell::MB_DEFBUTTON2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, shell::IDNO);
  EXPECT_NE(err.find("Tolvar Error: Cannot create mutex."), std::string::npos) << err;
  // Puts the default sink back so that later tests do not go through `showMessageBox`.
  shell::setMessageBoxSink(nullptr);
}

class TextEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each process gets its own folder, so parallel runs of the test binary do not share fake
    // scripts or output.
    dir_ = fs::temp_directory_path() / ("qor-editor-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // An xdg-open that writes each argument on a line of its own to `args`.
  void fakeOpener() {
    const fs::path script = dir_ / "bin" / "xdg-open";
    // The output is written to args.tmp and then renamed to args, so `waitForArgs` never reads a
    // half-written file.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << (dir_ / "args.tmp").string() << "\"\nmv \""
                          << (dir_ / "args.tmp").string() << "\" \"" << (dir_ / "args").string()
                          << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // The fake bin folder comes first in PATH, so it wins over any real xdg-open.
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  std::string waitForArgs() {
    // Waits at most 100 × 50 ms = 5 s; if the file never appears, the read yields "" and the
    // comparison fails.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(dir_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(TextEditor, PassesThePathAsOneUntouchedArgument) {
  fakeOpener();
  // Blanks, quotes and shell characters stay part of the one argument.
  const fs::path file = dir_ / "my settings; $(touch x) 'a'.ini";
  ASSERT_TRUE(openInTextEditor(file));
  EXPECT_EQ(waitForArgs(), file.string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(TextEditor, ReturnsAtOnceWhileTheEditorStillRuns) {
  const fs::path script = dir_ / "bin" / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\ntouch '" << (dir_ / "started").string() << "'\nsleep 3\n";
  fs::permissions(script, fs::perms::owner_all);
  setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(openInTextEditor(dir_ / "Tolvar.ini"));
  // The script sleeps 3 s, so a return within 1 s shows the editor is started without being waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The folder goes at the end of the test: let the script be read first.
  for (int i = 0; i < 100 && !fs::exists(dir_ / "started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(TextEditor, MissingOpenerIsReportedInWords) {
  // PATH holds only the empty bin folder, so xdg-open cannot be found anywhere.
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(openInTextEditor(dir_ / "Tolvar.ini"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("xdg-open was not found"), std::string::npos) << err;
  EXPECT_NE(err.find("Tolvar.ini"), std::string::npos) << err;
}

}  // namespace
}  // namespace qor::desktop
