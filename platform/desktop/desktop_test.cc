// The desktop layer on a private X display: dialogs from control lists, message boxes shown
// from the main thread and from others, the tray icon in a tray host, the two pictures.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/dialog.h"
#include "platform/desktop/message_boxes.h"
#include "platform/desktop/status_notifier.h"
#include "platform/desktop/test_display.h"
#include "platform/desktop/tray_icon.h"

namespace qor::desktop {
namespace {

using Kind = DialogControl::Kind;

// One display for the whole program (GTK opens it once), stopped when the tests end.
test_support::TestDisplay* gDisplay = nullptr;

// Runs before any test: starts the private display and, if that works, calls init() on this
// thread, which the tests then use as the main thread. init() acts at most once per process, which
// is why the whole program shares one display.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gDisplay = new test_support::TestDisplay();
    if (gDisplay->ok()) {
      int argc = 1;
      // The argument array is static because init() takes argc and argv by reference and may
      // rewrite them, so they must outlive SetUp.
      static char name[] = "desktop_test";
      static char* args[] = {name, nullptr};
      char** argv = args;
      init(argc, argv);
    }
  }
  // Deleting the display stops it once every test has run.
  void TearDown() override {
    delete gDisplay;
    gDisplay = nullptr;
  }
};
// Registering at load time makes gtest run SetUp before the first test. gtest owns the
// environment; the pointer is kept only so the call has somewhere to run.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class OnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that needs the display is skipped, not failed, when none could be started; once a
    // display is up, init() must have succeeded.
    if (!gDisplay->ok()) GTEST_SKIP() << "no test display: " << gDisplay->why();
    ASSERT_TRUE(available());
  }
  // Runs the main loop until `done` or the limit; true when done.
  static bool spinUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Polls instead of blocking. Each pass dispatches whatever is ready on the default context
    // without waiting and then sleeps 5 ms, so work posted from other threads (handoffs, timeouts,
    // D-Bus replies) runs on this thread. The deadline is checked before each pass.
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
    // If several message dialogs are visible, the last one in the toplevel list is returned.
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
    // The "text" property comes back as a copy, which is freed here; a null text reads as empty.
    g_object_get(dialog, "text", &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  }
};

// A small dialog: id 1 is the default button, two more buttons follow, and three labels, one
// sunken, one with a line break and one empty.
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
  // The handlers append to events in the order the dialog reports, and the final check compares
  // that order.
  Dialog dialog("Tolvar", sampleControls(), handlers);
  ASSERT_TRUE(dialog.create());
  // create() builds the window hidden; only show() makes it visible.
  EXPECT_FALSE(dialog.visible());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog.window())), "Tolvar");
  EXPECT_EQ(dialog.text(1006), "URL\nappended to");
  EXPECT_EQ(dialog.text(3), "Edit Settings...");
  // An unknown id reads as empty text, and setText on it returns false.
  EXPECT_EQ(dialog.text(4242), "");
  // The control of kind defaultButton becomes the window's default widget.
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog.window())), dialog.control(1));

  ASSERT_TRUE(dialog.setText(1010, "http://host/bin/search?p="));
  EXPECT_EQ(dialog.text(1010), "http://host/bin/search?p=");
  EXPECT_FALSE(dialog.setText(4242, "x"));

  dialog.show();
  EXPECT_TRUE(dialog.visible());
  // Each press reports a command carrying the button's id.
  for (int id : {1, 1002, 3}) EXPECT_TRUE(dialog.press(id));
  EXPECT_FALSE(dialog.press(1010));  // a label is no button

  // The window manager's close: the handler hears it and the window stays as it was.
  GdkEvent* del = gdk_event_new(GDK_DELETE);
  // The event takes its own reference to the window because gdk_event_free drops the one it holds.
  del->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog.window())));
  gtk_main_do_event(del);
  gdk_event_free(del);
  // A window-manager close only reaches closeRequested; the window stays up until someone hides
  // it.
  EXPECT_TRUE(dialog.visible());
  EXPECT_TRUE(dialog.focus(1010));
  EXPECT_TRUE(gtk_widget_is_focus(dialog.control(1010)));
  dialog.hide();
  EXPECT_FALSE(dialog.visible());
  // Only show, the three presses, the close request and hide produce events; setText, focus and
  // the refused label press add none.
  EXPECT_EQ(events, (std::vector<std::string>{"shown", "command 1", "command 1002", "command 3",
                                               "close", "hidden"}));
}

TEST_F(OnDisplay, DialogRefusesTwoControlsWithOneId) {
  Dialog dialog("T", {{5, Kind::label, "a"}, {5, Kind::button, "b"}}, {});
  // A repeated id makes create() fail, and no window is left behind.
  EXPECT_FALSE(dialog.create());
  EXPECT_EQ(dialog.window(), nullptr);
}

// A box asked for by another thread shows on the main thread; that thread waits for the
// answer the user gives.
TEST_F(OnDisplay, MessageBoxFromAnotherThreadWaitsForTheAnswer) {
  // Installs the desktop message boxes so that shell::messageBox shows one; the sink is cleared
  // again at the end of the test.
  installMessageBoxes();
  // answer is atomic because the asking thread writes it while the main thread polls it; the
  // strings and answerWhileShown are written only inside the timeout, on the main thread.
  struct Seen {
    std::atomic<int> answer{0};
    std::string title, text;
    int answerWhileShown = -1;
  } seen;
  // The user, inside the loop the box runs on the main thread.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        // Fires every 50 ms on the main thread until a box is visible, then acts as the user: it
        // reads what is shown, notes the answer seen so far and answers No.
        auto* s = static_cast<Seen*>(data);
        GtkMessageDialog* box = findMessageDialog();
        if (box == nullptr) return G_SOURCE_CONTINUE;
        s->title = gtk_window_get_title(GTK_WINDOW(box));
        s->text = primaryText(box);
        // A value still 0 here proves that messageBox had not returned while its box was up.
        s->answerWhileShown = s->answer.load();
        gtk_dialog_response(GTK_DIALOG(box), shell::IDNO);
        return G_SOURCE_REMOVE;
      },
      &seen);
  // The box is requested from off the main thread; it appears only because spinUntil keeps the
  // main context running on this thread.
  std::thread asker([&] {
    seen.answer = shell::messageBox("Write patient data failed.", "Tolvar Error",
                                    shell::MB_YESNO | shell::MB_ICONSTOP);
  });
  // The spin passes run both the handoff that shows the box and the timeout that answers it.
  ASSERT_TRUE(spinUntil([&] { return seen.answer.load() != 0; }));
  asker.join();
  EXPECT_EQ(seen.title, "Tolvar Error");
  EXPECT_EQ(seen.text, "Write patient data failed.");
  EXPECT_EQ(seen.answerWhileShown, 0);  // the asking thread waited for the user
  EXPECT_EQ(seen.answer.load(), shell::IDNO);
  // Clearing the sink keeps this test's setup from reaching later tests.
  shell::setMessageBoxSink(nullptr);
}

// Closing the box without a button: the answer a box of that style gives.
TEST_F(OnDisplay, MessageBoxClosedWithoutAButton) {
  struct Case {
    unsigned style;
    int answer;
  };
  // Closing gives Cancel where the box has a Cancel button, and otherwise its default button: Yes
  // for a yes/no box, No when MB_DEFBUTTON2 makes No the default, and OK for an OK box.
  const Case cases[] = {{shell::MB_OK, shell::IDOK},
                        {shell::MB_OKCANCEL, shell::IDCANCEL},
                        {0x0003 /* yes, no, cancel */, shell::IDCANCEL},
                        {shell::MB_YESNO, shell::IDYES},
                        {shell::MB_YESNO | shell::MB_DEFBUTTON2, shell::IDNO}};
  // showMessageBox on the main thread blocks in a nested loop. A timeout added before the call
  // fires inside that loop and removes itself once it has answered, so each case adds a new one.
  for (const Case& c : cases) {
    // Answered from inside the nested loop the box runs on the main thread.
    g_timeout_add(
        20,
        [](gpointer) -> gboolean {
          GtkMessageDialog* box = findMessageDialog();
          if (box == nullptr) return G_SOURCE_CONTINUE;
          // GTK_RESPONSE_DELETE_EVENT stands for closing the window rather than pressing a button.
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
  // The expected bytes differ from the input bytes: the box converts the given text to UTF-8
  // before showing it.
  EXPECT_EQ(shown, "\xe5\xa5\xb3\xe6\x80\xa7");
}

TEST_F(OnDisplay, TrayIconIsEmbeddedByATrayHost) {
  TrayIcon icon;
  // No press handler is given. The icon counts as added before any tray host exists, but it is not
  // yet embedded.
  ASSERT_TRUE(icon.add(TrayPicture::normal, "Tolvar Web Support", nullptr));
  EXPECT_TRUE(icon.added());
  // The tray host starts on the private display after the icon is added, so the icon is embedded
  // by a host that appears after it.
  if (!gDisplay->start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--height", "24", "--SetDockType", "false"})) {
    GTEST_SKIP() << "trayer is not installed: the icon cannot be embedded";
  }
  // Embedding arrives as X traffic handled on the main context, so the loop is spun for up to 10
  // s.
  ASSERT_TRUE(spinUntil([&] { return icon.embedded(); }, std::chrono::seconds(10)))
      << "the tray host did not take the icon";
  // An embedded icon has an X window.
  EXPECT_NE(icon.window(), 0u);
  icon.setPicture(TrayPicture::blink);
  EXPECT_EQ(icon.picture(), TrayPicture::blink);
  // remove() clears both added and embedded.
  icon.remove();
  EXPECT_FALSE(icon.added());
  EXPECT_FALSE(icon.embedded());
}

// A private session bus with a status-notifier watcher that has a host, as a desktop panel
// offers; the watcher runs on a thread of its own with its own main context.
class StatusNotifierHost {
 public:
  // Starts a bus daemon that prints its address on its standard output, which is a pipe to this
  // process; its standard error goes to /dev/null. The daemon's copy of the read end is closed,
  // and ours of the write end is closed before reading, so the read loop hits end of file if the
  // daemon exits without printing.
  StatusNotifierHost() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = "dbus-daemon", a1 = "--session", a2 = "--nofork", a3 = "--print-address=1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) daemon_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char c;
    while (daemon_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
    if (address_.empty()) return;
    // Setting the variable in the environment points later session-bus connections made by this
    // process at the private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    std::promise<bool> ready;
    auto started = ready.get_future();
    // serve() runs on its own thread and reports through the promise whether the watcher is up.
    // The constructor waits for that report, so the local ready outlives its use.
    thread_ = std::thread([this, &ready] { serve(ready); });
    ok_ = started.get();
  }
  // The loop is quit and the thread joined, which closes the watcher's bus connection, before the
  // daemon is stopped.
  ~StatusNotifierHost() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    test_support::stopProcess(daemon_);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // Returns a copy taken under the lock, because the watcher thread appends.
  std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  void serve(std::promise<bool>& ready) {
    // A new context is made thread-default before connecting, so calls to the watcher are
    // dispatched on this thread's loop and not on the test's main context.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "</interface></node>",
        nullptr);
    // The method handler records the service name of each item that registers; the property getter
    // answers true for IsStatusNotifierHostRegistered, the only property declared.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StatusNotifierHost*>(data);
          const gchar* service = nullptr;
          // "&s" borrows the string from parameters; push_back copies it into a std::string before
          // the handler returns.
          g_variant_get(parameters, "(&s)", &service);
          {
            std::lock_guard lock(self->mutex_);
            self->registered_.push_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer) -> GVariant* { return g_variant_new_boolean(TRUE); },
        nullptr,
        {}};
    // fine requires the bus, the parsed interface, and the object registered at
    // /StatusNotifierWatcher.
    bool fine = bus != nullptr && node != nullptr &&
                g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                                  node->interfaces[0], &vtable, this, nullptr,
                                                  nullptr) != 0;
    if (fine) {
      // Claims the watcher's well-known name with no flags; a null reply counts as failure.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      fine = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    // loop_ is set before set_value, so the constructor's get() makes it visible to the
    // destructor.
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(fine);
    // If setup failed, the loop never runs and the thread tears down at once.
    if (fine) g_main_loop_run(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  pid_t daemon_ = -1;
  std::string address_;
  bool ok_ = false;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> registered_;
};

TEST_F(OnDisplay, TrayIconIsAStatusNotifierItemWhereTheDesktopHostsThem) {
  // The test is skipped when no bus daemon could be started.
  StatusNotifierHost host;
  if (!host.ok()) GTEST_SKIP() << "no private session bus (dbus-daemon) could be started";
  // With the watcher owning its name and answering true, a host counts as present.
  ASSERT_TRUE(statusNotifierHostPresent());

  TrayIcon icon;
  std::vector<int> presses;
  ASSERT_TRUE(icon.add(TrayPicture::normal, "Tolvar Web Support",
                       [&](int button) { presses.push_back(button); }));
  // Where a host is present, the icon takes the status-notifier path: it counts as embedded at
  // once and has no X window.
  ASSERT_TRUE(icon.statusNotifier());
  EXPECT_TRUE(icon.embedded());
  EXPECT_EQ(icon.window(), 0u);
  // The watcher saw exactly one registration, and its string is the bus name the calls below
  // address.
  const std::vector<std::string> registered = host.registered();
  ASSERT_EQ(registered.size(), 1u);
  const std::string item = registered[0];

  // What a panel does, from a connection of its own on another thread; the item answers on
  // this one's main loop.
  auto asPanel = [&](const std::function<void(GDBusConnection*)>& work) {
    std::atomic<bool> done{false};
    std::thread panel([&] {
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          host.address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus != nullptr) {
        work(bus);
        g_object_unref(bus);
      }
      done = true;
    });
    // Spins for up to 10 s so the item's replies are dispatched, then joins the panel thread.
    EXPECT_TRUE(spinUntil([&] { return done.load(); }, std::chrono::seconds(10)));
    panel.join();
  };
  // Properties.Get returns the value wrapped in a (v) tuple. The unwrapped value goes to the
  // caller, who owns it, or null comes back when the call fails.
  auto get = [&](GDBusConnection* bus, const char* property) -> GVariant* {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  };
  // The first pixel's colour and the pixmap's width.
  auto pixmap = [&](GDBusConnection* bus, std::string& argb, int& width) {
    // Takes the first entry of IconPixmap, an array of (width, height, bytes) entries with four
    // bytes per pixel.
    GVariant* value = get(bus, "IconPixmap");
    ASSERT_NE(value, nullptr);
    ASSERT_GE(g_variant_n_children(value), 1u);
    GVariant* first = g_variant_get_child_value(value, 0);
    int height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(first, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(size, static_cast<gsize>(width) * height * 4);
    // The middle of the tile, where the two pictures differ.
    const gsize middle = (static_cast<gsize>(height / 2) * width + width / 2) * 4;
    // The offset counts whole pixels: for a 24 by 24 tile it is (12 * 24 + 12) * 4 = 1200, the
    // first byte of the middle pixel.
    argb.assign(data + middle, 4);
    g_variant_unref(bytes);
    g_variant_unref(first);
    g_variant_unref(value);
  };

  std::string tooltip, normal, blink;
  int width = 0;
  asPanel([&](GDBusConnection* bus) {
    GVariant* value = get(bus, "ToolTip");
    ASSERT_NE(value, nullptr);
    const gchar* title = nullptr;
    // Child 2 of the tooltip structure is its title.
    g_variant_get_child(value, 2, "&s", &title);
    tooltip = title;
    g_variant_unref(value);
    pixmap(bus, normal, width);
    // The item answers each call, and the press handler receives 1, 3 and 2 for Activate,
    // ContextMenu and SecondaryActivate, as checked below.
    for (const char* method : {"Activate", "ContextMenu", "SecondaryActivate"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
          g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          nullptr);
      EXPECT_NE(reply, nullptr) << method;
      if (reply != nullptr) g_variant_unref(reply);
    }
  });
  EXPECT_EQ(tooltip, "Tolvar Web Support");
  EXPECT_GT(width, 0);
  // Spins until all three presses are recorded, in the order of the calls.
  EXPECT_TRUE(spinUntil([&] { return presses.size() == 3; }));
  EXPECT_EQ(presses, (std::vector<int>{1, 3, 2}));

  icon.setPicture(TrayPicture::blink);
  asPanel([&](GDBusConnection* bus) { pixmap(bus, blink, width); });
  // Only the middle pixel is compared, and the blink picture must change it.
  EXPECT_NE(normal, blink);
  icon.remove();
}

// The blink picture must read as a change even at the tray's small size.
TEST_F(OnDisplay, TheTwoPicturesDifferClearly) {
  // The pictures are compared pixel by pixel, using the channel count and stride of the normal
  // one. A pixel differs when its red, green and blue distances sum to more than 150, and it is
  // opaque when alpha exceeds 200. At size 16 both counts must exceed 128 of the 256 pixels.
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
  // The worker hands the work over and blocks until it has run, and only then sets done; meanwhile
  // the test thread spins the context that runs the idle handoff.
  std::thread worker([&] {
    runOnMainThread([&] { wasMain = onMainThread(); });
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done.load(); }));
  worker.join();
  // wasMain is read after join, which orders the read after the worker's write.
  EXPECT_TRUE(wasMain);
}

TEST_F(OnDisplay, QuitFromAnotherThreadEndsTheLoop) {
  // quit() either reaches run() inside the loop 100 ms later or, if it comes first, is remembered;
  // in both cases run() returns.
  std::thread quitter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit();
  });
  run();  // returns once the other thread quits
  quitter.join();
  // With no loop running, quit() sets the early flag. The next run() returns at once and clears
  // the flag, so no later run is affected.
  quit();  // before run: the next run returns at once
  run();
  SUCCEED();
}

}  // namespace
}  // namespace qor::desktop
