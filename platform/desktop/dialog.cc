/*
 * Builds a GTK dialog window from the `controls_` list and routes its window and button signals to
 * the owner's handlers. `create()` makes an `Impl` that holds the window and a map from control id
 * to the widget that shows that control's text. Every signal is connected with the `Impl` as its
 * data, and each callback reaches the handlers through `owner`. The text, focus and press methods
 * find their widget through `control()`, so they do nothing and report false or an empty text
 * until `create()` has succeeded.
 */
#include "platform/desktop/dialog.h"

#include <gtk/gtk.h>

#include <map>
#include <set>

#include "platform/desktop/desktop.h"

namespace qor::desktop {

struct Dialog::Impl {
  Dialog* owner = nullptr;
  GtkWidget* window = nullptr;
  // The widget that holds each control's text (a GtkLabel or a GtkButton).
  std::map<int, GtkWidget*> controls;

  // Returning TRUE stops GTK's default handling, so the window is neither hidden nor destroyed by
  // its close button.
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->owner->handlers_.closeRequested) self->owner->handlers_.closeRequested();
    return TRUE;  // the window stays; the handler decides what happens
  }
  static void shown(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->owner->handlers_.showChanged) self->owner->handlers_.showChanged(true);
  }
  static void hidden(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->owner->handlers_.showChanged) self->owner->handlers_.showChanged(false);
  }
  static void clicked(GtkButton* button, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The id was stored on the button as pointer data when it was built, so a single callback can
    // serve every button.
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "qor-control-id"));
    if (self->owner->handlers_.command) self->owner->handlers_.command(id);
  }
};

Dialog::Dialog(std::string titleUtf8, std::vector<DialogControl> controls, Handlers handlers)
    : title_(std::move(titleUtf8)), controls_(std::move(controls)),
      handlers_(std::move(handlers)) {}

// The window exists only after a successful `create()`; `impl_` itself is released after this
// body.
Dialog::~Dialog() {
  if (impl_ && impl_->window != nullptr) {
    // No handler runs while the window goes.
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
}

bool Dialog::create() {
  // A second call returns true without building anything; with no desktop the result is always
  // false.
  if (!available() || impl_) return available() && impl_ != nullptr;
  std::set<int> ids;
  for (const auto& c : controls_) {
    // Duplicate ids are rejected before any widget exists, so a failed call leaves no window
    // behind; with ids 1, 2, 1 the third insert fails.
    if (!ids.insert(c.id).second) return false;
  }
  auto impl = std::make_unique<Impl>();
  impl->owner = this;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), title_.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(window), 12);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(window), column);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  GtkWidget* defaultButton = nullptr;

  for (const auto& c : controls_) {
    switch (c.kind) {
      case DialogControl::Kind::label: {
        GtkWidget* label = gtk_label_new(c.text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
        gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
        // Labels are stored directly, so `setText` and `text` reach the label itself.
        impl->controls[c.id] = label;
        break;
      }
      case DialogControl::Kind::sunkenLabel: {
        GtkWidget* frame = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
        GtkWidget* label = gtk_label_new(c.text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        // Selectable, so that a path can be copied, but no stop for the Tab key: the dialog
        // opens with the focus on its first button, as a dialog of static texts does.
        gtk_label_set_selectable(GTK_LABEL(label), TRUE);
        gtk_widget_set_can_focus(label, FALSE);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_width_chars(GTK_LABEL(label), 60);
        gtk_widget_set_margin_start(label, 4);
        gtk_widget_set_margin_end(label, 4);
        gtk_widget_set_margin_top(label, 2);
        gtk_widget_set_margin_bottom(label, 2);
        gtk_container_add(GTK_CONTAINER(frame), label);
        gtk_box_pack_start(GTK_BOX(column), frame, FALSE, FALSE, 0);
        // The label rather than its frame is stored, so `setText` can change its text and tooltip.
        impl->controls[c.id] = label;
        break;
      }
      case DialogControl::Kind::button:
      case DialogControl::Kind::defaultButton: {
        GtkWidget* button = gtk_button_new_with_label(c.text.c_str());
        g_object_set_data(G_OBJECT(button), "qor-control-id", GINT_TO_POINTER(c.id));
        // `impl.get()` stays valid after `impl` moves into `impl_`, because moving a `unique_ptr`
        // does not move the object it owns.
        g_signal_connect(button, "clicked", G_CALLBACK(Impl::clicked), impl.get());
        gtk_container_add(GTK_CONTAINER(buttons), button);
        // If the list has more than one default button, the last one wins.
        if (c.kind == DialogControl::Kind::defaultButton) {
          gtk_widget_set_can_default(button, TRUE);
          defaultButton = button;
        }
        impl->controls[c.id] = button;
        break;
      }
    }
  }
  gtk_widget_set_margin_top(buttons, 6);
  // Packed at the end, the button row sits below every label whatever the list's order.
  gtk_box_pack_end(GTK_BOX(column), buttons, FALSE, FALSE, 0);
  // Only the contents are shown; the window itself stays hidden until `show()` or `present()`.
  gtk_widget_show_all(column);
  // Set after `set_can_default`, which GTK needs before a widget can become the default.
  if (defaultButton != nullptr) gtk_window_set_default(GTK_WINDOW(window), defaultButton);

  // Connected after the building is done, so `showChanged` first fires on the first `show()`.
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::deleteEvent), impl.get());
  g_signal_connect(window, "show", G_CALLBACK(Impl::shown), impl.get());
  g_signal_connect(window, "hide", G_CALLBACK(Impl::hidden), impl.get());
  impl_ = std::move(impl);
  return true;
}

bool Dialog::created() const { return impl_ != nullptr; }

void Dialog::show() {
  if (impl_) gtk_widget_show(impl_->window);
}

void Dialog::hide() {
  if (impl_) gtk_widget_hide(impl_->window);
}

void Dialog::present() {
  if (!impl_) return;
  gtk_widget_show(impl_->window);
  // The time of the click that asked for it (while its handler runs), so that the window
  // manager's focus-stealing rule lets the dialog have the focus.
  gtk_window_present_with_time(GTK_WINDOW(impl_->window), gtk_get_current_event_time());
}

// False before `create()` as well as while the window is hidden.
bool Dialog::visible() const { return impl_ && gtk_widget_get_visible(impl_->window); }

bool Dialog::setText(int id, const std::string& utf8) {
  GtkWidget* widget = control(id);
  if (widget == nullptr) return false;
  // Only sunken labels are made selectable in `create()`, so the selectable test picks them out
  // from plain labels.
  if (GTK_IS_LABEL(widget)) {
    gtk_label_set_text(GTK_LABEL(widget), utf8.c_str());
    // The full text stays readable when the sunken label has to shorten it.
    if (gtk_label_get_selectable(GTK_LABEL(widget))) {
      // An empty text clears the tooltip instead of leaving an empty one.
      gtk_widget_set_tooltip_text(widget, utf8.empty() ? nullptr : utf8.c_str());
    }
  } else {
    gtk_button_set_label(GTK_BUTTON(widget), utf8.c_str());
  }
  return true;
}

std::string Dialog::text(int id) const {
  GtkWidget* widget = control(id);
  if (widget == nullptr) return {};
  const char* t = GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget))
                                       : gtk_button_get_label(GTK_BUTTON(widget));
  // A button made without a label can yield null; the caller gets "" instead.
  return t != nullptr ? t : "";
}

bool Dialog::focus(int id) {
  GtkWidget* widget = control(id);
  if (widget == nullptr) return false;
  // The sunken label stays focusable from then on, so it also becomes a stop for the Tab key.
  if (GTK_IS_LABEL(widget)) gtk_widget_set_can_focus(widget, TRUE);
  gtk_widget_grab_focus(widget);
  return true;
}

bool Dialog::press(int id) {
  GtkWidget* widget = control(id);
  // Labels are refused, so a label's id returns false.
  if (widget == nullptr || !GTK_IS_BUTTON(widget)) return false;
  // This emits "clicked", which runs `Impl::clicked` and with it the `command` handler, exactly as
  // a real click does.
  gtk_button_clicked(GTK_BUTTON(widget));
  return true;
}

GtkWidget* Dialog::window() const { return impl_ ? impl_->window : nullptr; }

GtkWidget* Dialog::control(int id) const {
  if (!impl_) return nullptr;
  auto it = impl_->controls.find(id);
  return it == impl_->controls.end() ? nullptr : it->second;
}

}  // namespace qor::desktop
