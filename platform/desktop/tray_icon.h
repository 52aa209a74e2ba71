// An icon in the desktop's notification area, with a tooltip and a callback for button
// presses: a status-notifier item where the session bus has a status-notifier host (the
// panels of KDE Plasma, and others), else an icon in the XEmbed system tray that hosts such
// as trayer offer. Two pictures are drawn
// in code: the normal one and a blink one in other colours, so that a blink is plain to see.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace qor::desktop {

enum class TrayPicture { normal, blink };

// The picture as an RGBA image of size × size pixels (a new reference; the caller unrefs).
GdkPixbuf* drawTrayPicture(TrayPicture picture, int size);

class TrayIcon {
 public:
  // Which mouse button was pressed on the icon (1 left, 3 right, ...).
  using PressHandler = std::function<void(int button)>;

  TrayIcon();
  ~TrayIcon();  // removes the icon
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Puts the icon in the notification area. False without a desktop. The icon is offered
  // even when no tray host runs yet: a host started later picks it up.
  bool add(TrayPicture picture, const std::string& tooltipUtf8, PressHandler onPress);
  void setPicture(TrayPicture picture);
  void remove();

  bool added() const;
  TrayPicture picture() const { return picture_; }
  // Whether a host shows the icon right now (a status-notifier item counts as shown).
  bool embedded() const;
  // Whether the icon is a status-notifier item rather than an XEmbed icon.
  bool statusNotifier() const;
  // The X11 window the XEmbed host embedded the icon in (0 when not embedded, and for a
  // status-notifier item).
  unsigned long window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TrayPicture picture_ = TrayPicture::normal;
};

}  // namespace qor::desktop
