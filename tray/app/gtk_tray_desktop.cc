#include "tray/app/gtk_tray_desktop.h"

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

GtkTrayDesktop::~GtkTrayDesktop() = default;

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

void GtkTrayDesktop::setTrayIcon(int iconId) {
  if (icon_) icon_->setPicture(pictureOf(iconId));
}

void GtkTrayDesktop::removeTrayIcon() { icon_.reset(); }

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
