#include "platform/desktop/tray_icon.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <numbers>

#include "platform/desktop/desktop.h"
#include "platform/desktop/status_notifier.h"

namespace qor::desktop {
namespace {

// The pictures are drawn large and scaled down by the status icon to the host's size.
constexpr int kDrawnSize = 48;

struct Colours {
  double back[3];
  double edge[3];
  double mark[3];
};

// Normal: a blue tile with a white page and a dark line of text. Blink: an orange tile
// whose page is dark, so that the change reads even at 16 pixels.
constexpr Colours kNormal{{0.13, 0.38, 0.75}, {0.05, 0.18, 0.42}, {1.0, 1.0, 1.0}};
constexpr Colours kBlink{{1.0, 0.62, 0.0}, {0.55, 0.25, 0.0}, {0.15, 0.1, 0.05}};

}  // namespace

GdkPixbuf* drawTrayPicture(TrayPicture picture, int size) {
  const Colours& c = picture == TrayPicture::normal ? kNormal : kBlink;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size / 48.0;
  cairo_scale(cr, s, s);
  // The rounded tile.
  constexpr double pi = std::numbers::pi;
  const double r = 9, x = 2, y = 2, w = 44, h = 44;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, c.back[0], c.back[1], c.back[2]);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 3);
  cairo_set_source_rgb(cr, c.edge[0], c.edge[1], c.edge[2]);
  cairo_stroke(cr);
  // The page.
  cairo_rectangle(cr, 13, 9, 22, 30);
  cairo_set_source_rgb(cr, c.mark[0], c.mark[1], c.mark[2]);
  cairo_fill(cr);
  // Its lines of text.
  cairo_set_source_rgb(cr, c.edge[0], c.edge[1], c.edge[2]);
  for (int line = 0; line < 4; ++line) {
    cairo_rectangle(cr, 16, 14 + line * 6, line == 3 ? 10 : 16, 3);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// GtkStatusIcon is the XEmbed tray client of GTK 3; it is marked deprecated because GTK 4
// has no tray, yet it is the one that works with the tray hosts of X11 desktops.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct TrayIcon::Impl {
  GtkStatusIcon* icon = nullptr;
  std::unique_ptr<StatusNotifierItem> item;
  GdkPixbuf* pictures[2] = {nullptr, nullptr};
  PressHandler onPress;
  gulong pressHandler = 0;

  ~Impl() {
    if (icon != nullptr) {
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
    for (GdkPixbuf* p : pictures) {
      if (p != nullptr) g_object_unref(p);
    }
  }

  static gboolean pressed(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->type == GDK_BUTTON_PRESS && self->onPress) {
      self->onPress(static_cast<int>(event->button));
    }
    return TRUE;
  }
};

TrayIcon::TrayIcon() = default;

TrayIcon::~TrayIcon() { remove(); }

bool TrayIcon::add(TrayPicture picture, const std::string& tooltipUtf8, PressHandler onPress) {
  if (!available()) return false;
  remove();
  impl_ = std::make_unique<Impl>();
  impl_->pictures[0] = drawTrayPicture(TrayPicture::normal, kDrawnSize);
  impl_->pictures[1] = drawTrayPicture(TrayPicture::blink, kDrawnSize);
  impl_->onPress = std::move(onPress);
  picture_ = picture;
  GdkPixbuf* shown = impl_->pictures[picture == TrayPicture::blink];
  // A desktop whose panel hosts status-notifier items gets one; the XEmbed icon otherwise
  // (and where registering the item fails).
  if (statusNotifierHostPresent()) {
    const char* name = g_get_prgname();
    Impl* impl = impl_.get();
    impl_->item = StatusNotifierItem::create(name != nullptr ? name : "qor", tooltipUtf8, shown,
                                             [impl](int button) {
                                               if (impl->onPress) impl->onPress(button);
                                             });
    if (impl_->item) return true;
  }
  impl_->icon = gtk_status_icon_new_from_pixbuf(impl_->pictures[picture == TrayPicture::blink]);
  gtk_status_icon_set_tooltip_text(impl_->icon, tooltipUtf8.c_str());
  gtk_status_icon_set_title(impl_->icon, tooltipUtf8.c_str());
  impl_->pressHandler = g_signal_connect(impl_->icon, "button-press-event",
                                         G_CALLBACK(Impl::pressed), impl_.get());
  gtk_status_icon_set_visible(impl_->icon, TRUE);
  return true;
}

void TrayIcon::setPicture(TrayPicture picture) {
  picture_ = picture;
  if (!impl_) return;
  GdkPixbuf* shown = impl_->pictures[picture == TrayPicture::blink];
  if (impl_->item) {
    impl_->item->setPicture(shown);
  } else {
    gtk_status_icon_set_from_pixbuf(impl_->icon, shown);
  }
}

void TrayIcon::remove() { impl_.reset(); }

bool TrayIcon::added() const { return impl_ != nullptr; }

bool TrayIcon::embedded() const {
  if (!impl_) return false;
  return impl_->item != nullptr || gtk_status_icon_is_embedded(impl_->icon);
}

bool TrayIcon::statusNotifier() const { return impl_ && impl_->item != nullptr; }

unsigned long TrayIcon::window() const {
  if (!embedded() || impl_->item) return 0;
  return gtk_status_icon_get_x11_window_id(impl_->icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace qor::desktop
