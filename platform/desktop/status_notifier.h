// The notification-area icon as a status-notifier item on the session bus, for desktops whose
// panel hosts such items instead of (or besides) the XEmbed tray. Used by TrayIcon; it is
// chosen only when a session bus is named (DBUS_SESSION_BUS_ADDRESS) and a status-notifier
// watcher with a registered host runs on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace qor::desktop {

// Whether the session bus has a status-notifier watcher with a host (asked with a short
// time limit; false without a session bus).
bool statusNotifierHostPresent();

class StatusNotifierItem {
 public:
  // Button numbers as for a press on the XEmbed icon: 1 activate (left), 2 secondary
  // (middle), 3 context menu (right).
  using PressHandler = std::function<void(int button)>;

  // Exports the item and registers it with the watcher; nullptr when that fails.
  static std::unique_ptr<StatusNotifierItem> create(const std::string& id,
                                                    const std::string& tooltipUtf8,
                                                    GdkPixbuf* picture, PressHandler onPress);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Shows another picture (the host is told with NewIcon).
  void setPicture(GdkPixbuf* picture);
  // The bus name the item is registered under.
  const std::string& busName() const;

 private:
  struct Impl;
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::desktop
