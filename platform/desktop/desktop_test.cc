// The desktop layer on a private X display: dialogs from control lists, message boxes shown
// from the main thread and from others, the tray icon in a tray host, the two pictures.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/dialog.h"
#include "platform/desktop/message_boxes.h"
#include "platform/desktop/test_display.h"
#include "platform/desktop/tray_icon.h"

namespace qor::desktop {
namespace {

using Kind = DialogControl::Kind;

// One display for the whole program (GTK opens it once), stopped when the tests end.
test_support::TestDisplay* gDisplay = nullptr;

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gDisplay = new test_support::TestDisplay();
    if (gDisplay->ok()) {
      int argc = 1;
      static char name[] = "desktop_test";
      static char* args[] = {name, nullptr};
      char** argv = args;
      init(argc, argv);
    }
  }
  void TearDown() override {
    delete gDisplay;
    gDisplay = nullptr;
  }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class OnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gDisplay->ok()) GTEST_SKIP() << "no test display: " << gDisplay->why();
    ASSERT_TRUE(available());
  }
  // Runs the main loop until `done` or the limit; true when done.
  static bool spinUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The message dialog on screen, if any.
  static GtkMessageDialog* findMessageDialog() {
    GList* all = gtk_window_list_toplevels();
    GtkMessageDialog* found = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found = GTK_MESSAGE_DIALOG(l->data);
      }
    }
    g_list_free(all);
    return found;
  }
  static std::string primaryText(GtkMessageDialog* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  }
};

std::vector<DialogControl> sampleControls() {
  return {{1006, Kind::label, "URL\nappended to"},
          {1010, Kind::sunkenLabel, ""},
          {1009, Kind::label, ""},
          {1, Kind::defaultButton, "OK"},
          {1002, Kind::button, "Exit"},
          {3, Kind::button, "Edit Settings..."}};
}

TEST_F(OnDisplay, DialogHoldsItsControlsAndReportsWhatHappens) {
  std::vector<std::string> events;
  Dialog::Handlers handlers;
  handlers.command = [&](int id) { events.push_back("command " + std::to_string(id)); };
  handlers.closeRequested = [&] { events.push_back("close"); };
  handlers.showChanged = [&](bool shown) { events.push_back(shown ? "shown" : "hidden"); };
  Dialog dialog("Tolvar", sampleControls(), handlers);
  ASSERT_TRUE(dialog.create());
  EXPECT_FALSE(dialog.visible());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog.window())), "Tolvar");
  EXPECT_EQ(dialog.text(1006), "URL\nappended to");
  EXPECT_EQ(dialog.text(3), "Edit Settings...");
  EXPECT_EQ(dialog.text(4242), "");
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog.window())), dialog.control(1));

  ASSERT_TRUE(dialog.setText(1010, "http://host/bin/search?p="));
  EXPECT_EQ(dialog.text(1010), "http://host/bin/search?p=");
  EXPECT_FALSE(dialog.setText(4242, "x"));

  dialog.show();
  EXPECT_TRUE(dialog.visible());
  for (int id : {1, 1002, 3}) EXPECT_TRUE(dialog.press(id));
  EXPECT_FALSE(dialog.press(1010));  // a label is no button

  // The window manager's close: the handler hears it and the window stays as it was.
  GdkEvent* del = gdk_event_new(GDK_DELETE);
  del->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog.window())));
  gtk_main_do_event(del);
  gdk_event_free(del);
  EXPECT_TRUE(dialog.visible());
  EXPECT_TRUE(dialog.focus(1010));
  EXPECT_TRUE(gtk_widget_is_focus(dialog.control(1010)));
  dialog.hide();
  EXPECT_FALSE(dialog.visible());
  EXPECT_EQ(events, (std::vector<std::string>{"shown", "command 1", "command 1002", "command 3",
                                               "close", "hidden"}));
}

TEST_F(OnDisplay, DialogRefusesTwoControlsWithOneId) {
  Dialog dialog("T", {{5, Kind::label, "a"}, {5, Kind::button, "b"}}, {});
  EXPECT_FALSE(dialog.create());
  EXPECT_EQ(dialog.window(), nullptr);
}

// A box asked for by another thread shows on the main thread; that thread waits for the
// answer the user gives.
TEST_F(OnDisplay, MessageBoxFromAnotherThreadWaitsForTheAnswer) {
  installMessageBoxes();
  struct Seen {
    std::atomic<int> answer{0};
    std::string title, text;
    int answerWhileShown = -1;
  } seen;
  // The user, inside the loop the box runs on the main thread.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        GtkMessageDialog* box = findMessageDialog();
        if (box == nullptr) return G_SOURCE_CONTINUE;
        s->title = gtk_window_get_title(GTK_WINDOW(box));
        s->text = primaryText(box);
        s->answerWhileShown = s->answer.load();
        gtk_dialog_response(GTK_DIALOG(box), shell::IDNO);
        return G_SOURCE_REMOVE;
      },
      &seen);
  std::thread asker([&] {
    seen.answer = shell::messageBox("Write patient data failed.", "Tolvar Error",
                                    shell::MB_YESNO | shell::MB_ICONSTOP);
  });
  ASSERT_TRUE(spinUntil([&] { return seen.answer.load() != 0; }));
  asker.join();
  EXPECT_EQ(seen.title, "Tolvar Error");
  EXPECT_EQ(seen.text, "Write patient data failed.");
  EXPECT_EQ(seen.answerWhileShown, 0);  // the asking thread waited for the user
  EXPECT_EQ(seen.answer.load(), shell::IDNO);
  shell::setMessageBoxSink(nullptr);
}

// Closing the box without a button: the answer a box of that style gives.
TEST_F(OnDisplay, MessageBoxClosedWithoutAButton) {
  struct Case {
    unsigned style;
    int answer;
  };
  const Case cases[] = {{shell::MB_OK, shell::IDOK},
                        {shell::MB_OKCANCEL, shell::IDCANCEL},
                        {0x0003 /* yes, no, cancel */, shell::IDCANCEL},
                        {shell::MB_YESNO, shell::IDYES},
                        {shell::MB_YESNO | shell::MB_DEFBUTTON2, shell::IDNO}};
  for (const Case& c : cases) {
    // Answered from inside the nested loop the box runs on the main thread.
    g_timeout_add(
        20,
        [](gpointer) -> gboolean {
          GtkMessageDialog* box = findMessageDialog();
          if (box == nullptr) return G_SOURCE_CONTINUE;
          gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    const int answer = showMessageBox({"text", "caption", c.style});
    EXPECT_EQ(answer, c.answer) << "style " << c.style;
  }
}

TEST_F(OnDisplay, ShiftJisTextsAreShownAsTheyRead) {
  std::string shown;
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        GtkMessageDialog* box = findMessageDialog();
        if (box == nullptr) return G_SOURCE_CONTINUE;
        *static_cast<std::string*>(data) = primaryText(box);
        gtk_dialog_response(GTK_DIALOG(box), shell::IDOK);
        return G_SOURCE_REMOVE;
      },
      &shown);
  // "女性" in Shift-JIS.
  EXPECT_EQ(showMessageBox({"\x8f\x97\x90\xab", "QorDealObject", shell::MB_OK}), shell::IDOK);
  EXPECT_EQ(shown, "\xe5\xa5\xb3\xe6\x80\xa7");
}

TEST_F(OnDisplay, TrayIconIsEmbeddedByATrayHost) {
  TrayIcon icon;
  ASSERT_TRUE(icon.add(TrayPicture::normal, "Tolvar Web Support", nullptr));
  EXPECT_TRUE(icon.added());
  if (!gDisplay->start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--height", "24", "--SetDockType", "false"})) {
    GTEST_SKIP() << "trayer is not installed: the icon cannot be embedded";
  }
  ASSERT_TRUE(spinUntil([&] { return icon.embedded(); }, std::chrono::seconds(10)))
      << "the tray host did not take the icon";
  EXPECT_NE(icon.window(), 0u);
  icon.setPicture(TrayPicture::blink);
  EXPECT_EQ(icon.picture(), TrayPicture::blink);
  icon.remove();
  EXPECT_FALSE(icon.added());
  EXPECT_FALSE(icon.embedded());
}

// The blink picture must read as a change even at the tray's small size.
TEST_F(OnDisplay, TheTwoPicturesDifferClearly) {
  for (int size : {16, 24, 48}) {
    GdkPixbuf* normal = drawTrayPicture(TrayPicture::normal, size);
    GdkPixbuf* blink = drawTrayPicture(TrayPicture::blink, size);
    ASSERT_NE(normal, nullptr);
    ASSERT_NE(blink, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(normal), size);
    const int channels = gdk_pixbuf_get_n_channels(normal);
    const int stride = gdk_pixbuf_get_rowstride(normal);
    const guchar* a = gdk_pixbuf_read_pixels(normal);
    const guchar* b = gdk_pixbuf_read_pixels(blink);
    long differing = 0, opaque = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* pa = a + y * stride + x * channels;
        const guchar* pb = b + y * stride + x * channels;
        if (pa[3] > 200) ++opaque;
        int distance = 0;
        for (int k = 0; k < 3; ++k) distance += std::abs(pa[k] - pb[k]);
        if (distance > 150) ++differing;
      }
    }
    EXPECT_GT(opaque, size * size / 2) << size;
    EXPECT_GT(differing, size * size / 2) << size;
    g_object_unref(normal);
    g_object_unref(blink);
  }
}

TEST_F(OnDisplay, WorkFromAnotherThreadRunsOnTheMainThread) {
  std::atomic<bool> done{false};
  bool wasMain = false;
  std::thread worker([&] {
    runOnMainThread([&] { wasMain = onMainThread(); });
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(wasMain);
}

TEST_F(OnDisplay, QuitFromAnotherThreadEndsTheLoop) {
  std::thread quitter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit();
  });
  run();  // returns once the other thread quits
  quitter.join();
  quit();  // before run: the next run returns at once
  run();
  SUCCEED();
}

}  // namespace
}  // namespace qor::desktop
