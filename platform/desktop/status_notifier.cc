/*
 * Exports a notification-area icon as a status-notifier item object on the session bus and
 * registers it with the watcher, and separately asks whether that watcher has a host. create takes
 * the session connection, turns the picture into a pixmap variant, registers the object with a
 * static vtable whose callbacks read the Impl, owns a per-process unique name and then calls
 * RegisterStatusNotifierItem. Any failing step returns nullptr, and ~Impl undoes whatever was
 * already set up. Property reads are answered from Impl fields when they arrive, so setPicture
 * only swaps the stored pixmap and emits NewIcon for the host to read it again.
 */
#include "platform/desktop/status_notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qor::desktop {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
// Time limit in milliseconds for each synchronous call to the watcher, so a watcher that never
// answers delays the caller by about a second at most.
constexpr int kAskMs = 1000;

// Property reads go to Impl::property and method calls to Impl::call, so anything added here must
// be handled there as well.
constexpr char kIntrospection[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewIcon'/><signal name='NewToolTip'/><signal name='NewTitle'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// The picture as the item's pixmap: ARGB32 in network byte order, not premultiplied.
GVariant* pixmapOf(GdkPixbuf* picture) {
  // The array gets zero or one entry: a null picture gives an empty a(iiay).
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (picture != nullptr) {
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows are addressed by rowstride, which can be larger than width times channels; x times
        // channels steps over RGB or RGBA pixels.
        const guchar* p = pixels + y * stride + x * channels;
        // Each pixel is reordered to A, R, G, B, and pixels without an alpha channel are opaque;
        // for example, RGBA 10,20,30,128 becomes 128,10,20,30.
        argb.push_back(channels == 4 ? p[3] : 255);
        argb.push_back(p[0]);
        argb.push_back(p[1]);
        argb.push_back(p[2]);
      }
    }
    // The bytes are copied into the variant, so argb may be destroyed when this block ends.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

bool statusNotifierHostPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a named session bus GIO might start one of its own: never on a guess.
  if (address == nullptr || *address == '\0') return false;
  // A connection that cannot be had counts as no host.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  // NO_AUTO_START asks only a watcher that already runs; an error, a timeout or a reply not of
  // type (v) gives null and leaves present false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskMs, nullptr, nullptr);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Only a boolean that is true counts; a value of any other type counts as no host.
    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

struct StatusNotifierItem::Impl {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object = 0;
  guint name = 0;
  std::string busName;
  std::string id;
  std::string tooltip;
  GVariant* pixmap = nullptr;  // floating reference sunk on store
  PressHandler onPress;

  // The name is released and the object unregistered while the connection reference is still held.
  ~Impl() {
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (pixmap != nullptr) g_variant_unref(pixmap);
    if (bus != nullptr) g_object_unref(bus);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    // Scroll, or any other method, maps to 0: it is acknowledged but reaches no handler.
    const int button = m == "Activate" ? 1 : m == "SecondaryActivate" ? 2
                       : m == "ContextMenu" ? 3 : 0;
    // The reply goes out first, so the caller is answered however long the handler runs.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (button != 0 && self->onPress) self->onPress(button);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id.c_str());
    if (p == "Title") return g_variant_new_string(self->tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // Hands out an added reference and keeps the stored pixmap for later reads.
    if (p == "IconPixmap") return g_variant_ref(self->pixmap);
    if (p == "ToolTip") {
      // The fields are icon name, icon pixmap (empty here), title (the tooltip text) and
      // description.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"),
                                                                      nullptr, 0),
                           self->tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // ItemIsMenu is false and this path has no object registered for it.
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    // IconName, OverlayIconName and AttentionIconName all end here.
    return g_variant_new_string("");  // the icon names: the pixmap is the picture
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(const std::string& id,
                                                               const std::string& tooltipUtf8,
                                                               GdkPixbuf* picture,
                                                               PressHandler onPress) {
  auto impl = std::make_unique<Impl>();
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (impl->bus == nullptr) return nullptr;
  impl->id = id;
  impl->tooltip = tooltipUtf8;
  // Sinking the floating result gives Impl its own reference, which ~Impl or setPicture releases.
  impl->pixmap = g_variant_ref_sink(pixmapOf(picture));
  impl->onPress = std::move(onPress);
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Each early return destroys impl, and ~Impl releases only the parts already set up.
  if (impl->node == nullptr) return nullptr;
  // The vtable is static because the registration keeps pointing at it; the Impl pointer stays
  // valid because the heap object does not move when the unique_ptr is moved.
  static const GDBusInterfaceVTable vtable = {Impl::call, Impl::property, nullptr, {}};
  impl->object = g_dbus_connection_register_object(
      impl->bus, kItemPath, g_dbus_node_info_lookup_interface(impl->node, kItemInterface),
      &vtable, impl.get(), nullptr, nullptr);
  if (impl->object == 0) return nullptr;
  // The process id and the counter together give each item of this process its own name, for
  // example -1234-1 and then -1234-2.
  static int counter = 0;
  impl->busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                  std::to_string(++counter);
  // No callbacks are passed, so whether the name is acquired is never reported here.
  impl->name = g_bus_own_name_on_connection(impl->bus, impl->busName.c_str(),
                                            G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                            nullptr, nullptr);
  // The name request goes out before the registration on the same connection, so the
  // watcher finds the name owned when it looks.
  GVariant* reply = g_dbus_connection_call_sync(
      impl->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", impl->busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kAskMs, nullptr, nullptr);
  // Without a watcher, or when it refuses, ~Impl gives up the name and unregisters the object.
  if (reply == nullptr) return nullptr;
  g_variant_unref(reply);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

void StatusNotifierItem::setPicture(GdkPixbuf* picture) {
  // The new pixmap is stored before the old one is released, so later reads return the new
  // picture.
  GVariant* old = impl_->pixmap;
  impl_->pixmap = g_variant_ref_sink(pixmapOf(picture));
  g_variant_unref(old);
  // A null destination broadcasts the signal to every listener on the bus.
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, kItemInterface, "NewIcon",
                                nullptr, nullptr);
}

const std::string& StatusNotifierItem::busName() const { return impl_->busName; }

}  // namespace qor::desktop
