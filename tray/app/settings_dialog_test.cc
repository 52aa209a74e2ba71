// The settings dialog 101 and the tray icon of `tolvar` on a private X display, with the
// logic running in this process: the controls and their texts, the values shown when the
// dialog opens, and what OK, closing, Edit Settings... and Exit do.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/message_source.h"
#include "platform/desktop/test_display.h"
#include "tray/app/gtk_tray_desktop.h"
#include "tray/tolvar.h"

namespace qor::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path gRoot;
desktop::test_support::TestDisplay* gDisplay = nullptr;

// One private folder (named objects, registry, configuration) and one display for the whole
// program, set before the window layer or GTK are first used.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qor-tolvar-ui-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    gRoot = pattern;
    fs::create_directories(gRoot / "config");
    ::setenv("QOR_RUNTIME_DIR", (gRoot / "runtime").c_str(), 1);
    ::setenv("QOR_REGISTRY", (gRoot / "registry.ini").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (gRoot / "config").c_str(), 1);
    gDisplay = new desktop::test_support::TestDisplay();
    if (gDisplay->ok()) {
      int argc = 1;
      static char name[] = "settings_dialog_test";
      static char* args[] = {name, nullptr};
      char** argv = args;
      desktop::init(argc, argv);
    }
  }
  void TearDown() override {
    delete gDisplay;
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

void spin(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

class SettingsDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gDisplay->ok()) GTEST_SKIP() << "no test display: " << gDisplay->why();
    ASSERT_TRUE(desktop::available());
    folder_ = gRoot / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_ / "shared");
    fs::create_directories(folder_ / "bin");
    remote_ = folder_ / "shared" / "new patients.csv";
    std::ofstream(folder_ / "Tolvar.ini") << "[Tolvar]\r\nURL=http://tray.test/bin/search?p=\r\n"
                                          << "remoteCSVfile=" << remote_.string() << "\r\n";
    // An xdg-open that notes its argument instead of opening an editor; the note is renamed
    // into place, so a test that sees it sees it whole.
    const std::string opened = (folder_ / "opened").string();
    std::ofstream(folder_ / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened << ".tmp' && mv '" << opened
        << ".tmp' '" << opened << "'\n";
    fs::permissions(folder_ / "bin" / "xdg-open", fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((folder_ / "bin").string() + ":" + oldPath_).c_str(), 1);

    tolvar_ = std::make_unique<Tolvar>(TolvarOptions{folder_, "", &ui_});
    ui_.attach(tolvar_.get());
    ASSERT_EQ(tolvar_->start(), kRunning);
    ASSERT_NE(ui_.dialog(), nullptr);
    ASSERT_NE(ui_.trayIcon(), nullptr);
  }
  void TearDown() override {
    if (tolvar_) tolvar_->shutdown();
    tolvar_.reset();
    if (!oldPath_.empty()) ::setenv("PATH", oldPath_.c_str(), 1);
  }
  desktop::Dialog& dialog() { return *ui_.dialog(); }

  fs::path folder_;
  fs::path remote_;
  std::string oldPath_;
  GtkTrayDesktop ui_;
  std::unique_ptr<Tolvar> tolvar_;
};

TEST_F(SettingsDialog, HasTheControlsOfDialog101AndStartsHidden) {
  struct Expected {
    int id;
    const char* text;
  };
  const Expected fixed[] = {
      {1006,
       "URL\nTolvar will automatically append patient number to this URL and view the page when "
       "a patient is loaded."},
      {1007, "Remote File Path\nNew patients information will be put to this file."},
      {1008, "Local File Path\nThis file will be used instead if the remote file is not "
             "available."},
      {1, "OK"},
      {1002, "Exit"},
      {3, "Edit Settings..."},
  };
  for (const Expected& e : fixed) EXPECT_EQ(dialog().text(e.id), e.text) << e.id;
  for (int id : {1010, 1011, 1009, 1012}) EXPECT_NE(dialog().control(id), nullptr) << id;
  // The three values sit in inset frames.
  for (int id : {1010, 1011, 1012}) {
    GtkWidget* frame = gtk_widget_get_parent(dialog().control(id));
    ASSERT_TRUE(GTK_IS_FRAME(frame)) << id;
    EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(frame)), GTK_SHADOW_IN) << id;
  }
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog().window())), dialog().control(1));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog().window())), "Tolvar");
  EXPECT_FALSE(dialog().visible());
  EXPECT_EQ(ui_.trayIcon()->picture(), desktop::TrayPicture::normal);
}

TEST_F(SettingsDialog, ATrayClickShowsTheCurrentSettings) {
  ui_.onTrayPress(2);  // the middle button does nothing
  EXPECT_FALSE(dialog().visible());
  ASSERT_FALSE(fs::exists(remote_));
  ui_.onTrayPress(1);
  EXPECT_TRUE(dialog().visible());
  EXPECT_EQ(dialog().text(1010), "http://tray.test/bin/search?p=");
  EXPECT_EQ(dialog().text(1011), remote_.string());
  EXPECT_EQ(dialog().text(1009), "(available)");
  EXPECT_TRUE(fs::exists(remote_));  // created by the check
  EXPECT_EQ(dialog().text(1012), (folder_ / "newPatients.txt").string());

  // OK hides; the settings are read again when it hides and when it shows again.
  std::ofstream(folder_ / "Tolvar.ini") << "[Tolvar]\r\nURL=http://other.test/bin/search?p=\r\n"
                                        << "remoteCSVfile=" << (folder_ / "no such" / "x.csv").string()
                                        << "\r\n";
  ASSERT_TRUE(dialog().press(1));
  EXPECT_FALSE(dialog().visible());
  EXPECT_EQ(dialog().text(1010), "http://other.test/bin/search?p=");
  EXPECT_EQ(dialog().text(1009), "(unavailable)");
  ui_.onTrayPress(3);
  EXPECT_TRUE(dialog().visible());

  std::ofstream(folder_ / "Tolvar.ini") << "[Tolvar]\r\nURL=http://other.test/bin/search?p=\r\n"
                                        << "remoteCSVfile=\r\n";
  // The window's close button hides it too and puts the focus on the URL.
  ui_.onCloseRequested();
  EXPECT_FALSE(dialog().visible());
  EXPECT_TRUE(gtk_widget_is_focus(dialog().control(1010)));
  EXPECT_EQ(dialog().text(1011), "");
  EXPECT_EQ(dialog().text(1009), "");
}

TEST_F(SettingsDialog, EditSettingsOpensTheSettingsFileWithoutWaiting) {
  ui_.onTrayPress(1);
  ASSERT_TRUE(dialog().press(3));
  for (int i = 0; i < 500 && !fs::exists(folder_ / "opened"); ++i) spin(20ms);
  std::ifstream in(folder_ / "opened");
  std::string opened;
  std::getline(in, opened);
  EXPECT_EQ(opened, (folder_ / "Tolvar.ini").string());
  EXPECT_TRUE(dialog().visible());
}

TEST_F(SettingsDialog, ExitEndsTheLoopAfterTheQuitFlag) {
  ui_.onTrayPress(1);
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        static_cast<desktop::Dialog*>(data)->press(1002);
        return G_SOURCE_REMOVE;
      },
      &dialog());
  desktop::run();  // returns once Exit was pressed
  EXPECT_TRUE(tolvar_->quitRequested());
  EXPECT_EQ(tolvar_->shutdown(), 0);
  EXPECT_EQ(ui_.dialog(), nullptr);
  EXPECT_EQ(ui_.trayIcon(), nullptr);
}

// Other threads reach the icon and the Exit only through the window layer, served inside
// the desktop's loop as the program serves it.
TEST_F(SettingsDialog, OtherThreadsReachTheIconAndExitThroughTheWindowLayer) {
  const unsigned source = desktop::attachWindowMessages();
  ASSERT_NE(source, 0u);
  auto postFromAnotherThread = [&](winmsg::UINT msg, winmsg::WPARAM wParam) {
    std::thread([&] { winmsg::postMessage(tolvar_->window(), msg, wParam, 0); }).join();
  };
  auto spinUntil = [](const std::function<bool()>& done) {
    for (int i = 0; i < 250 && !done(); ++i) spin(20ms);
    return done();
  };
  postFromAnotherThread(kIconMessage, kBlinkIcon);
  EXPECT_TRUE(spinUntil([&] { return ui_.trayIcon()->picture() == desktop::TrayPicture::blink; }));
  postFromAnotherThread(kIconMessage, kNormalIcon);
  EXPECT_TRUE(
      spinUntil([&] { return ui_.trayIcon()->picture() == desktop::TrayPicture::normal; }));

  // A main thread busy for longer than the blink finds both requests waiting: the blink
  // picture still shows for its time before the normal one comes back.
  std::thread([&] {
    winmsg::postMessage(tolvar_->window(), kIconMessage, kBlinkIcon, 0);
    winmsg::postMessage(tolvar_->window(), kIconMessage, kNormalIcon, 0);
  }).join();
  const auto handled = std::chrono::steady_clock::now();
  spin(50ms);
  EXPECT_EQ(ui_.trayIcon()->picture(), desktop::TrayPicture::blink);
  EXPECT_TRUE(
      spinUntil([&] { return ui_.trayIcon()->picture() == desktop::TrayPicture::normal; }));
  EXPECT_GE(std::chrono::steady_clock::now() - handled, std::chrono::milliseconds(kBlinkMs - 20));

  std::thread([&] { tolvar_->postExitRequest(); }).join();
  EXPECT_TRUE(spinUntil([&] { return tolvar_->quitRequested(); }));
  desktop::detachWindowMessages(source);
}

}  // namespace
}  // namespace qor::tray
