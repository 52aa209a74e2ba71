#include "tray/app/gtk_tray_desktop.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "platform/desktop/desktop.h"
#include "platform/desktop/text_editor.h"
#include "platform/desktop/x11_windows.h"
#include "tray/tolvar.h"

namespace qor::tray {
namespace {

using Kind = desktop::DialogControl::Kind;

constexpr int kIdOk = 1;
constexpr int kIdEditSettings = 3;
constexpr int kIdExit = 1002;
constexpr int kIdUrl = 1010;
constexpr int kIdRemoteFile = 1011;
constexpr int kIdAvailability = 1009;
constexpr int kIdLocalFile = 1012;

desktop::TrayPicture pictureOf(int iconId) {
  return iconId == kBlinkIcon ? desktop::TrayPicture::blink : desktop::TrayPicture::normal;
}

[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still run (the fatal path is taken from a waiting thread too): no
  // destructors of this process's objects run under them.
  ::_exit(code);
}

}  // namespace

std::vector<desktop::DialogControl> settingsDialogControls() {
  return {
      {1006, Kind::label,
       "URL\nTolvar will automatically append patient number to this URL and view the page "
       "when a patient is loaded."},
      {kIdUrl, Kind::sunkenLabel, ""},
      {1007, Kind::label, "Remote File Path\nNew patients information will be put to this file."},
      {kIdRemoteFile, Kind::sunkenLabel, ""},
      {kIdAvailability, Kind::label, ""},
      {1008, Kind::label,
       "Local File Path\nThis file will be used instead if the remote file is not available."},
      {kIdLocalFile, Kind::sunkenLabel, ""},
      {kIdOk, Kind::defaultButton, "OK"},
      {kIdExit, Kind::button, "Exit"},
      {kIdEditSettings, Kind::button, "Edit Settings..."},
  };
}

GtkTrayDesktop::~GtkTrayDesktop() {
  if (pendingNormal_ != 0) g_source_remove(pendingNormal_);
}

bool GtkTrayDesktop::createDialog() {
  desktop::Dialog::Handlers handlers;
  handlers.command = [this](int id) { onCommand(id); };
  handlers.closeRequested = [this] { onCloseRequested(); };
  handlers.showChanged = [this](bool) { onShowChanged(); };
  dialog_ = std::make_unique<desktop::Dialog>(kDialogTitle, settingsDialogControls(),
                                              std::move(handlers));
  if (!dialog_->create()) {
    dialog_.reset();
    return false;
  }
  return true;
}

bool GtkTrayDesktop::addTrayIcon(int iconId, const std::string& tooltipUtf8) {
  icon_ = std::make_unique<desktop::TrayIcon>();
  if (!icon_->add(pictureOf(iconId), tooltipUtf8, [this](int button) { onTrayPress(button); })) {
    icon_.reset();
    return false;
  }
  return true;
}

// The blink thread asks for the blink picture and, 300 ms later, for the normal one; both
// requests reach this thread as messages. While a status handler keeps the main thread busy
// for longer than that (a page is opened after a pause of 500 ms), both wait in the queue and
// would be handled back to back, so that the blink never showed. The blink picture therefore
// stays up for its 300 ms counted from when it is shown.
void GtkTrayDesktop::setTrayIcon(int iconId) {
  if (!icon_) return;
  if (pendingNormal_ != 0) {
    g_source_remove(pendingNormal_);
    pendingNormal_ = 0;
  }
  if (iconId == kBlinkIcon) {
    blinkShownAt_ = std::chrono::steady_clock::now();
    icon_->setPicture(desktop::TrayPicture::blink);
    return;
  }
  const auto shown = std::chrono::steady_clock::now() - blinkShownAt_;
  const auto left = std::chrono::milliseconds(kBlinkMs) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(shown);
  if (icon_->picture() == desktop::TrayPicture::blink && left.count() > 0) {
    pendingNormal_ = g_timeout_add(
        static_cast<guint>(left.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkTrayDesktop*>(data);
          self->pendingNormal_ = 0;
          if (self->icon_) self->icon_->setPicture(desktop::TrayPicture::normal);
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  icon_->setPicture(desktop::TrayPicture::normal);
}

void GtkTrayDesktop::removeTrayIcon() {
  if (pendingNormal_ != 0) {
    g_source_remove(pendingNormal_);
    pendingNormal_ = 0;
  }
  icon_.reset();
}

void GtkTrayDesktop::destroyDialog() { dialog_.reset(); }

void GtkTrayDesktop::openInTextEditor(const std::filesystem::path& file) {
  desktop::openInTextEditor(file);
}

void GtkTrayDesktop::bringToFront(std::int64_t window) { desktop::bringWindowToFront(window); }

void GtkTrayDesktop::minimize(std::int64_t window) { desktop::minimizeWindow(window); }

void GtkTrayDesktop::restore(std::int64_t window) { desktop::restoreWindow(window); }

void GtkTrayDesktop::exitProcess(int code) { endProcess(code); }

void GtkTrayDesktop::onCommand(int id) {
  if (!dialog_) return;
  switch (id) {
    case kIdOk:
      dialog_->hide();
      break;
    case kIdEditSettings:
      if (tolvar_ != nullptr) tolvar_->editSettings();
      break;
    case kIdExit:
      // Waits for the write mutex; the loop ends once the logic has set its quit flag.
      if (tolvar_ != nullptr) tolvar_->exitRequested();
      desktop::quit();
      break;
    default:
      break;
  }
}

void GtkTrayDesktop::onCloseRequested() {
  if (!dialog_) return;
  dialog_->hide();
  dialog_->focus(kIdUrl);
}

void GtkTrayDesktop::onShowChanged() {
  if (!dialog_ || tolvar_ == nullptr) return;
  const DialogTexts texts = tolvar_->dialogTexts();
  dialog_->setText(kIdUrl, texts.url);
  dialog_->setText(kIdRemoteFile, texts.remoteFile);
  dialog_->setText(kIdAvailability, texts.availability);
  dialog_->setText(kIdLocalFile, texts.localFile);
}

void GtkTrayDesktop::onTrayPress(int button) {
  // The left or the right button opens the settings.
  if ((button == 1 || button == 3) && dialog_) dialog_->present();
}

void HeadlessTrayDesktop::openInTextEditor(const std::filesystem::path& file) {
  std::fprintf(stderr, "Tolvar: no desktop to open the text editor on; edit %s by hand\n",
               file.c_str());
}

void HeadlessTrayDesktop::bringToFront(std::int64_t window) {
  desktop::bringWindowToFront(window);
}

void HeadlessTrayDesktop::minimize(std::int64_t window) { desktop::minimizeWindow(window); }

void HeadlessTrayDesktop::restore(std::int64_t window) { desktop::restoreWindow(window); }

void HeadlessTrayDesktop::exitProcess(int code) { endProcess(code); }

}  // namespace qor::tray
