// What the tray companion's logic asks of the desktop: the tray icon, the hidden dialog,
// another program's windows, the text editor and the end of the process. The program joins
// the logic to the GTK desktop through this interface; the tests record the calls instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qor::tray {

// What the logic asks of the desktop. Called on the main thread only.
class TrayDesktop {
 public:
  virtual ~TrayDesktop() = default;
  virtual bool createDialog() = 0;              // start-up step 5: dialog 101, hidden
  virtual bool addTrayIcon(int iconId, const std::string& tooltipUtf8) = 0;  // step 6
  virtual void setTrayIcon(int iconId) = 0;     // 102 normal, 106 blink
  virtual void removeTrayIcon() = 0;
  virtual void destroyDialog() = 0;
  virtual void openInTextEditor(const std::filesystem::path& file) = 0;  // never waits
  // Another program's window by the handle a browser reports (HWND member).
  virtual void bringToFront(std::int64_t window) = 0;   // foreground + focus
  virtual void minimize(std::int64_t window) = 0;
  virtual void restore(std::int64_t window) = 0;
  // Ends the process (the fatal path's last step); tests record the code instead.
  [[noreturn]] virtual void exitProcess(int code) = 0;
};

}  // namespace qor::tray
