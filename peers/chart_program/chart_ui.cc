/*
 * Builds and drives the chart program's windows. create registers the two window classes and makes
 * the hidden control window. It then makes one window-layer window per chart window, and also a
 * GTK window when a desktop is available. show mirrors each request on both windows. refresh
 * rewrites a GTK window's title and label only when its window's loaded patient number has
 * changed. The destructor tears down what create made.
 */
#include "peers/chart_program/chart_ui.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/x11_windows.h"
#include "platform/text/text.h"

namespace qor::chart {
namespace {

constexpr char kWindowClass[] = "QorChartWindow";
constexpr char kControlClass[] = "QorChartProgramControl";

winmsg::LRESULT windowProc(winmsg::HWND hwnd, winmsg::UINT msg, winmsg::WPARAM wParam,
                           winmsg::LPARAM lParam) {
  // Closing a chart window from outside only hides it: the chart window lives as long as
  // the program, its root object stays published.
  if (msg == winmsg::WM_CLOSE) {
    winmsg::showWindow(hwnd, winmsg::SW_HIDE);
    return 0;
  }
  return winmsg::defWindowProc(hwnd, msg, wParam, lParam);
}

// Patient texts are held in Shift JIS; GTK needs UTF-8.
std::string utf8(const std::string& sjis) { return text::sjisToUtf8(sjis); }

// The real window's close button hides it, as for the window-layer window.
gboolean hideOnDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

}  // namespace

// GTK windows go first, then the window-layer windows, then the control window, whose procedure
// captures this object.
ChartUi::~ChartUi() {
  for (auto& [number, real] : real_) {
    if (real.window != nullptr) gtk_widget_destroy(real.window);
  }
  for (auto& [number, hwnd] : windows_) winmsg::destroyWindow(hwnd);
  if (control_ != 0) winmsg::destroyWindow(control_);
}

bool ChartUi::create(ChartProgram& program) {
  program_ = &program;
  winmsg::registerClass(kWindowClass, windowProc);
  // The procedure captures this, so the control window must not outlive the ChartUi; the
  // destructor destroys it.
  winmsg::registerClass(kControlClass, [this](winmsg::HWND hwnd, winmsg::UINT msg,
                                              winmsg::WPARAM wParam, winmsg::LPARAM lParam) {
    // Without a handler the message falls through to the default procedure and is dropped.
    if (msg == kCommandsWaiting && commandsWaiting_) {
      commandsWaiting_();
      return winmsg::LRESULT{0};
    }
    return winmsg::defWindowProc(hwnd, msg, wParam, lParam);
  });
  control_ = winmsg::createWindow(kControlClass, "chart-program control");
  // A failure here or in the loop returns early; windows already made are left for the destructor
  // to destroy.
  if (control_ == 0) return false;
  for (const auto& w : program.windows()) {
    winmsg::HWND hwnd = winmsg::createWindow(kWindowClass, w->displayName());
    if (hwnd == 0) return false;
    winmsg::showWindow(hwnd, winmsg::SW_SHOWNORMAL);
    windows_[w->number()] = hwnd;
    // The chart window keeps its handle so its windowHandle member can answer it.
    w->windowHandle = hwnd;
    if (desktop::available()) createRealWindow(*w);
  }
  return true;
}

std::string ChartUi::titleOf(const ChartWindow& window) {
  if (!window.loaded()) return window.displayName();
  return window.displayName() + " - " + utf8(window.patient().name);
}

std::string ChartUi::bodyOf(const ChartWindow& window) {
  if (!window.loaded()) return "No patient loaded";
  const Patient& p = window.patient();
  return "Patient number: " + std::to_string(window.pidnum()) + "\nName: " + utf8(p.name) +
         "\nKana: " + utf8(p.kana) + "\nAddress: " + utf8(p.address);
}

void ChartUi::createRealWindow(ChartWindow& w) {
  RealWindow real;
  real.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(real.window), 420, 200);
  // Two to a row, so that several chart windows do not hide one another.
  const int slot = w.number() - 1;
  // Example: window 3 gives slot 2, so column 0 and row 1, placed at (20, 300).
  gtk_window_move(GTK_WINDOW(real.window), 20 + (slot % 2) * 460, 60 + (slot / 2) * 240);
  gtk_container_set_border_width(GTK_CONTAINER(real.window), 16);
  real.body = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(real.body), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(real.body), 0.0f);
  gtk_container_add(GTK_CONTAINER(real.window), real.body);
  g_signal_connect(real.window, "delete-event", G_CALLBACK(hideOnDelete), nullptr);
  real_[w.number()] = real;
  // shownPidnum starts at -1, which never equals 0 or a loaded number, so this first refresh
  // always fills in the title and body before the window appears.
  refresh();
  gtk_widget_show_all(real.window);
}

void ChartUi::refresh() {
  if (program_ == nullptr) return;
  for (auto& [number, real] : real_) {
    const ChartWindow* w = program_->window(number);
    if (w == nullptr || real.window == nullptr) continue;
    // An unloaded window counts as patient number 0, so unloading a patient also triggers a
    // rewrite.
    const std::int32_t pidnum = w->loaded() ? w->pidnum() : 0;
    if (pidnum == real.shownPidnum) continue;
    real.shownPidnum = pidnum;
    gtk_window_set_title(GTK_WINDOW(real.window), titleOf(*w).c_str());
    gtk_label_set_text(GTK_LABEL(real.body), bodyOf(*w).c_str());
  }
}

GtkWidget* ChartUi::realWindow(int window) const {
  auto it = real_.find(window);
  return it == real_.end() ? nullptr : it->second.window;
}

void ChartUi::show(int window, Show how) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  winmsg::showWindow(it->second,
                     how == Show::minimized ? winmsg::SW_SHOWMINIMIZED : winmsg::SW_SHOWNORMAL);
  GtkWidget* real = realWindow(window);
  if (real == nullptr) return;
  // Through the window manager's requests, with the direct fall-back where none runs (a
  // bare X server), as for any other program's window.
  gtk_widget_show(real);
  // The flush pushes the show to the X server before its window id is handed to the desktop calls.
  gdk_display_flush(gtk_widget_get_display(real));
  const std::int64_t xid =
      static_cast<std::int64_t>(gdk_x11_window_get_xid(gtk_widget_get_window(real)));
  switch (how) {
    case Show::minimized:
      desktop::minimizeWindow(xid);
      break;
    case Show::normal:
      desktop::restoreWindow(xid);
      break;
    case Show::activated:
      desktop::restoreWindow(xid);
      desktop::bringWindowToFront(xid);
      break;
  }
}

}  // namespace qor::chart
