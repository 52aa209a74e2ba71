// The tray companion's desktop: the settings dialog 101, the tray icon, another program's
// windows, the text editor. GtkTrayDesktop shows them with GTK; HeadlessTrayDesktop stands in
// where there is no display (it says on standard error what it cannot show).
#pragma once

#include <chrono>
#include <memory>

#include "platform/desktop/dialog.h"
#include "platform/desktop/tray_icon.h"
#include "tray/tray_desktop.h"

namespace qor::tray {

class Tolvar;

// The controls of dialog 101, in their order.
std::vector<desktop::DialogControl> settingsDialogControls();
inline constexpr char kDialogTitle[] = "Tolvar";

class GtkTrayDesktop final : public TrayDesktop {
 public:
  GtkTrayDesktop() = default;
  ~GtkTrayDesktop() override;

  // The logic whose handlers the dialog and the icon call; set before Tolvar::start().
  void attach(Tolvar* tolvar) { tolvar_ = tolvar; }

  bool createDialog() override;
  bool addTrayIcon(int iconId, const std::string& tooltipUtf8) override;
  void setTrayIcon(int iconId) override;
  void removeTrayIcon() override;
  void destroyDialog() override;
  void openInTextEditor(const std::filesystem::path& file) override;
  void bringToFront(std::int64_t window) override;
  void minimize(std::int64_t window) override;
  void restore(std::int64_t window) override;
  [[noreturn]] void exitProcess(int code) override;

  desktop::Dialog* dialog() { return dialog_.get(); }
  desktop::TrayIcon* trayIcon() { return icon_.get(); }

  // What the dialog's controls and the icon do (public so that tests can run them).
  void onCommand(int id);
  void onCloseRequested();
  void onShowChanged();
  void onTrayPress(int button);

 private:
  Tolvar* tolvar_ = nullptr;
  std::unique_ptr<desktop::Dialog> dialog_;
  std::unique_ptr<desktop::TrayIcon> icon_;
  // When the blink picture was put up, and the glib source that puts the normal one back.
  std::chrono::steady_clock::time_point blinkShownAt_{};
  unsigned pendingNormal_ = 0;
};

class HeadlessTrayDesktop final : public TrayDesktop {
 public:
  bool createDialog() override { return true; }
  bool addTrayIcon(int, const std::string&) override { return true; }
  void setTrayIcon(int) override {}
  void removeTrayIcon() override {}
  void destroyDialog() override {}
  // No editor without a desktop: says which file to edit by hand.
  void openInTextEditor(const std::filesystem::path& file) override;
  // Another program's window may still live on a display named by DISPLAY.
  void bringToFront(std::int64_t window) override;
  void minimize(std::int64_t window) override;
  void restore(std::int64_t window) override;
  [[noreturn]] void exitProcess(int code) override;
};

}  // namespace qor::tray
