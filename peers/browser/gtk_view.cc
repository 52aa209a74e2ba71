// The browser window built from GTK widgets and a WebKitGTK web view.
//
// The window is realised at once (hidden), so its X11 window id, the handle the object
// reports, exists from the start. Placement is that of the outer window: the frame's position
// and size where a window manager draws one. The user may move, size and close the window;
// moves and sizes are followed, a close ends the window and makes the object's later calls
// fail.
#include "peers/browser/gtk_view.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>

namespace qor::browser {
namespace {

using Clock = std::chrono::steady_clock;

// The window title used while the page has no title or an empty one.
constexpr const char* kDefaultTitle = "web-browser";
// Configure events this soon after a placement of ours report our own request (possibly in
// steps); only later ones are the user's.
constexpr std::chrono::milliseconds kOwnPlacementSettle{700};

// window_ being null is the closed state that every later call depends on; settings is also
// written by onConfigure after a user's move and by onEntry after a typed address.
class GtkView final : public BrowserView {
 public:
  GtkView() = default;
  ~GtkView() override { destroyWindow(); }
  GtkView(const GtkView&) = delete;
  GtkView& operator=(const GtkView&) = delete;

  bool build(std::string& error);

  std::int64_t handle() const override { return handle_; }
  bool closed() const override { return window_ == nullptr; }

  // Address maps to the entry, status to the label and tool to the toolbar; hiding a widget lets
  // the box give its space to the rest.
  std::string showBar(Bar bar, bool shown) override {
    GtkWidget* widget = bar == Bar::kAddress ? entry_ : bar == Bar::kStatus ? status_ : toolbar_;
    gtk_widget_set_visible(widget, shown ? TRUE : FALSE);
    return {};
  }

  // The member name is not used here, and a placement never fails in this view.
  std::string place(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                    const char*) override {
    applyPlacement(left, top, width, height);
    return {};
  }

  // The stored placement is applied before showing, so the window maps where it was last placed;
  // onMap then corrects the size for the frame.
  std::string setVisible(bool visible) override {
    if (visible) {
      applyPlacement(settings.left, settings.top, settings.width, settings.height);
      gtk_widget_show(GTK_WIDGET(window_));
    } else {
      gtk_widget_hide(GTK_WIDGET(window_));
    }
    return {};
  }

  // The target is not used; the entry shows the URL at once, and onUri may later replace it with
  // the URI the engine reports.
  std::string navigate(const std::string& url, const std::string&) override {
    webkit_web_view_load_uri(web_, url.c_str());
    gtk_entry_set_text(GTK_ENTRY(entry_), url.c_str());
    return {};
  }

  std::string quit() override {
    destroyWindow();
    return {};
  }

  // A hidden window is destroyed here, while a shown one stays open after its object is gone.
  void released() override {
    if (!settings.visible) destroyWindow();
  }

 private:
  // Turns the wanted outer size into the client size GTK resizes. With a frame of 510x434 around a
  // client of 500x400, the extra is 10x34, so asking for 500x400 resizes the client to 490x366.
  // Before the window is shown, the extra is 0 and onMap corrects it later.
  void applyPlacement(int left, int top, int width, int height) {
    int extraWidth = 0;
    int extraHeight = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      extraWidth = std::max(0, frame.width - gdk_window_get_width(gdk));
      extraHeight = std::max(0, frame.height - gdk_window_get_height(gdk));
    }
    // Marks the time so that onConfigure ignores the events this placement itself causes.
    placedAt_ = Clock::now();
    gtk_window_move(window_, left, top);
    // A lower bound of 1 keeps a frame wider than the asked size from giving GTK a zero or
    // negative size.
    gtk_window_resize(window_, std::max(1, width - extraWidth), std::max(1, height - extraHeight));
  }

  void destroyWindow() {
    if (window_ == nullptr) return;
    GtkWidget* window = GTK_WIDGET(window_);
    window_ = nullptr;  // closed from now on, also for the handlers the destruction runs
    // Once the handlers are disconnected, nothing from the dying widgets reaches this object;
    // setting web_ to null makes the tool buttons do nothing.
    g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(web_, this);
    g_signal_handlers_disconnect_by_data(entry_, this);
    gtk_widget_destroy(window);
    web_ = nullptr;
  }

  void setStatus(const std::string& text) {
    if (status_ != nullptr) gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  }

  // ---- signal handlers ----

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkView*>(self)->destroyWindow();  // the user closed it
    // TRUE stops GTK's default handling, because destroyWindow has already destroyed the window.
    return TRUE;
  }

  static void onPageClose(WebKitWebView*, gpointer self) {  // window.close() from the page
    static_cast<GtkView*>(self)->destroyWindow();
  }

  // Once mapped, the frame the window manager added is known: the outer size is made what
  // was asked for.
  static gboolean onMap(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    const BrowserSettings& s = self->settings;
    self->applyPlacement(s.left, s.top, s.width, s.height);
    return FALSE;
  }

  static gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    // Events within 700 ms of our own placement are ours, so they do not overwrite the settings
    // with steps along the way.
    if (Clock::now() - self->placedAt_ < kOwnPlacementSettle) return FALSE;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk == nullptr || !gtk_widget_get_visible(widget)) return FALSE;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    // The frame extents are the outer placement, the same measure Left, Top, Width and Height use,
    // so later reads return where the user moved or sized the window.
    self->settings.left = frame.x;
    self->settings.top = frame.y;
    self->settings.width = frame.width;
    self->settings.height = frame.height;
    return FALSE;
  }

  static void onTitle(WebKitWebView* web, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    const char* title = webkit_web_view_get_title(web);
    // An empty title from the engine falls back to kDefaultTitle rather than leaving the window
    // untitled.
    gtk_window_set_title(self->window_, title != nullptr && *title != '\0' ? title : kDefaultTitle);
  }

  static void onUri(WebKitWebView* web, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    const char* uri = webkit_web_view_get_uri(web);
    // The entry is not overwritten while it has focus, so text the user is typing survives.
    if (uri != nullptr && !gtk_widget_has_focus(self->entry_)) {
      gtk_entry_set_text(GTK_ENTRY(self->entry_), uri);
    }
  }

  static void onLoad(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    const char* uri = webkit_web_view_get_uri(web);
    const std::string where = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) self->setStatus("Loading " + where + " ...");
    if (event == WEBKIT_LOAD_FINISHED) self->setStatus("Done");
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    self->setStatus(std::string("Cannot open ") + (uri != nullptr ? uri : "the page") + ": " +
                    (error != nullptr ? error->message : "unknown error"));
    return FALSE;  // the engine shows its error page
  }

  static void onHover(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    const char* link = webkit_hit_test_result_context_is_link(hit)
                           ? webkit_hit_test_result_get_link_uri(hit)
                           : nullptr;
    // Moving off a link sets an empty status, which clears the shown link.
    self->setStatus(link != nullptr ? link : "");
  }

  static void onCrash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkView*>(data)->setStatus("The page's process ended; reload to show it again");
  }

  static void onEntry(GtkEntry* entry, gpointer data) {
    auto* self = static_cast<GtkView*>(data);
    const std::string url = gtk_entry_get_text(entry);
    // An empty entry loads nothing.
    if (url.empty()) return;
    // The typed address becomes LocationURL, as if Navigate had been called.
    self->settings.locationUrl = url;
    webkit_web_view_load_uri(self->web_, url.c_str());
    gtk_widget_grab_focus(GTK_WIDGET(self->web_));
  }

  // The action is stored on the item as object data, so one captureless handler serves every
  // button; the + turns the lambda into a plain function pointer for G_CALLBACK.
  GtkToolItem* toolButton(const char* icon, const char* label, void (*action)(WebKitWebView*)) {
    GtkToolItem* item = gtk_tool_button_new(nullptr, label);
    gtk_tool_button_set_icon_name(GTK_TOOL_BUTTON(item), icon);
    gtk_tool_item_set_is_important(item, TRUE);
    gtk_tool_item_set_tooltip_text(item, label);
    g_object_set_data(G_OBJECT(item), "qor-action", reinterpret_cast<gpointer>(action));
    g_signal_connect(item, "clicked", G_CALLBACK(+[](GtkToolButton* button, gpointer data) {
                       auto* self = static_cast<GtkView*>(data);
                       auto act = reinterpret_cast<void (*)(WebKitWebView*)>(
                           g_object_get_data(G_OBJECT(button), "qor-action"));
                       if (self->web_ != nullptr && act != nullptr) act(self->web_);
                     }),
                     this);
    return item;
  }

  // Null once the window has been destroyed; closed() reads only this field.
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* toolbar_ = nullptr;
  std::int64_t handle_ = 0;
  // The time of our last applyPlacement, compared against kOwnPlacementSettle.
  Clock::time_point placedAt_{};
};

// Builds the widget tree from the default settings (800x600 at 0,0), connects the handlers and
// realises the window while it is still hidden.
bool GtkView::build(std::string& error) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, kDefaultTitle);
  gtk_window_set_default_size(window_, settings.width, settings.height);
  gtk_window_move(window_, settings.left, settings.top);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  toolbar_ = gtk_toolbar_new();
  gtk_toolbar_set_style(GTK_TOOLBAR(toolbar_), GTK_TOOLBAR_BOTH_HORIZ);
  gtk_toolbar_set_icon_size(GTK_TOOLBAR(toolbar_), GTK_ICON_SIZE_SMALL_TOOLBAR);
  gtk_toolbar_insert(GTK_TOOLBAR(toolbar_),
                     toolButton("go-previous", "Back", webkit_web_view_go_back), -1);
  gtk_toolbar_insert(GTK_TOOLBAR(toolbar_),
                     toolButton("go-next", "Forward", webkit_web_view_go_forward), -1);
  gtk_toolbar_insert(GTK_TOOLBAR(toolbar_),
                     toolButton("view-refresh", "Reload", webkit_web_view_reload), -1);
  gtk_toolbar_insert(GTK_TOOLBAR(toolbar_),
                     toolButton("process-stop", "Stop", webkit_web_view_stop_loading), -1);
  gtk_box_pack_start(GTK_BOX(box), toolbar_, FALSE, FALSE, 0);

  entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Address");
  gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);

  web_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (web_ == nullptr) {
    // The window is destroyed directly here because no handlers have been connected yet.
    gtk_widget_destroy(window);
    window_ = nullptr;
    error = "the web view cannot be created";
    return false;
  }
  WebKitSettings* engine = webkit_web_view_get_settings(web_);
  // Hardware acceleration is turned off, which lets the view draw on a plain X display such as
  // Xvfb.
  webkit_settings_set_hardware_acceleration_policy(engine,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_), TRUE, TRUE, 0);

  status_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(status_), 0.0F);
  gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_END);
  gtk_widget_set_margin_start(status_, 4);
  gtk_widget_set_margin_end(status_, 4);
  gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 2);

  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window, "map-event", G_CALLBACK(onMap), this);
  g_signal_connect(web_, "close", G_CALLBACK(onPageClose), this);
  g_signal_connect(web_, "notify::title", G_CALLBACK(onTitle), this);
  g_signal_connect(web_, "notify::uri", G_CALLBACK(onUri), this);
  g_signal_connect(web_, "load-changed", G_CALLBACK(onLoad), this);
  g_signal_connect(web_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(web_, "mouse-target-changed", G_CALLBACK(onHover), this);
  g_signal_connect(web_, "web-process-terminated", G_CALLBACK(onCrash), this);
  g_signal_connect(entry_, "activate", G_CALLBACK(onEntry), this);

  gtk_widget_show_all(box);  // the window itself stays hidden until Visible
  // Realising creates the X window without showing it, so handle() is valid from creation.
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A GDK backend other than X11 gives no X window id, so the view cannot be built.
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) {
    destroyWindow();
    error = "the window has no X11 window (the browser needs an X11 display)";
    return false;
  }
  handle_ = static_cast<std::int64_t>(gdk_x11_window_get_xid(gdk));
  return true;
}

}  // namespace

// Sets the cache model of the default web context that every web view created afterwards uses.
void prepareWebEngine() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

std::shared_ptr<BrowserView> makeGtkView(std::string& error) {
  auto view = std::make_shared<GtkView>();
  // On failure the half-built view is dropped and error holds the reason.
  if (!view->build(error)) return nullptr;
  return view;
}

}  // namespace qor::browser
