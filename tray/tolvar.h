// Tolvar, the tray companion's logic: start-up and settings, the waiting threads that follow
// the chart program's status events, the browser shown beside each chart window, the
// new-patient records and shut-down. It runs headless; the program joins it to the desktop
// through TrayDesktop, and tests drive it with a recording desktop.
//
// Threads. start(), the handlers and shutdown() run on one thread, the main thread. start()
// creates there a hidden window of the window layer that stands for the settings dialog: the
// status events' indexes reach it as kStatusMessage and the blink thread posts kIconMessage
// (an icon id), so that only the main thread touches the desktop, the browsers and the chart
// bridge. The four waiting threads do nothing between a wake and their next wait but hand the
// index to a queue (no lock, one write(2)); a relay thread takes the indexes in their order
// and posts them. A status event is a pulse, seen only by a thread that is waiting when it
// comes, so the time a waiting thread spends outside its wait is kept as short as it can be. The main thread must serve its window-layer queue: either
// runHeadlessLoop() or pumpMessages(), or the desktop's main loop with the window layer
// attached.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/kernel/kernel.h"
#include "platform/winmsg/winmsg.h"
#include "tray/notification_queue.h"
#include "tray/settings.h"
#include "tray/status_events.h"
#include "tray/tray_desktop.h"
#include "tray/tray_log.h"

namespace qor::tray {

// start() returns this when the message loop should run; any other value is the exit code.
inline constexpr int kRunning = -1000;

inline constexpr int kDialogId = 101;
inline constexpr int kNormalIcon = 102;
inline constexpr int kBlinkIcon = 106;
inline constexpr char kTooltip[] = "Tolvar Web Support";
inline constexpr char kErrorTitle[] = "Tolvar Error";
inline constexpr char kInstanceMutexName[] = "KW832TOLVARSUPPORT";
inline constexpr char kWriteMutexName[] = "TolvarWritePatientCSVmutex";

// Messages of the hidden window.
inline constexpr winmsg::UINT kStatusMessage = 0x401;  // wParam: status-event index
inline constexpr winmsg::UINT kIconMessage = 0x402;    // wParam: icon id to show
inline constexpr winmsg::UINT kExitMessage = 0x403;    // the Exit button, from any thread

// How long a handler waits for its slot's mutex, and the pause before navigating.
inline constexpr kernel::DWORD kSlotWaitMs = 5000;
inline constexpr int kNavigatePauseMs = 500;
inline constexpr int kBlinkMs = 300;

struct TolvarOptions {
  std::filesystem::path programFolder;  // where Tolvar.ini, Tolvar.log and newPatients.txt live
  std::string commandLine;              // after the program name; "/d" exactly turns logging on
  TrayDesktop* desktop = nullptr;       // required
};

// The texts of the settings dialog's value labels, in UTF-8.
struct DialogTexts {
  std::string url;           // 1010: the "URL" setting
  std::string remoteFile;    // 1011: the "remoteCSVfile" setting
  std::string availability;  // 1009: "(available)", "(unavailable)" or empty
  std::string localFile;     // 1012: the local new-patient file
};

class Tolvar {
 public:
  explicit Tolvar(TolvarOptions options);
  ~Tolvar();
  Tolvar(const Tolvar&) = delete;
  Tolvar& operator=(const Tolvar&) = delete;

  // Start-up in order: the instance mutex (a second instance returns 0 at once), the settings
  // with their defaults and the first-run prompt, logging, the dialog and the tray icon, the
  // slot and write mutexes (-1 when one cannot be made), the status and completion events and
  // the waiting threads (a failure ends the process through the fatal path). kRunning when
  // the loop should run.
  int start();

  // The dialog was shown or hidden: the labels' texts, with the remote file's availability
  // (opened for writing without sharing, created when missing, closed at once).
  DialogTexts dialogTexts();
  // "Edit Settings...": opens the settings file in the text editor, without waiting.
  void editSettings();
  // "Exit": waits without limit for the write mutex, then sets the quit flag; the loops end.
  void exitRequested();
  // Asks the main thread for Exit; callable from any thread.
  void postExitRequest();
  bool quitRequested() const { return quit_.load(); }

  // A status event's notification (kStatusMessage), on the main thread.
  void onNotification(int index);

  // After the loop: stops the waiting threads, closes the events and mutexes, releases the
  // browsers, removes the icon and the dialog. Returns 0. Safe to call twice.
  int shutdown();

  // Serves the window-layer queue until Exit; returns 0.
  int runHeadlessLoop();
  // Serves the queue for at most `timeoutMs` (dispatches whatever arrives); false once Exit
  // was asked for.
  bool pumpMessages(kernel::DWORD timeoutMs);

  winmsg::HWND window() const { return hwnd_; }
  bool loggingOn() const { return log_.on(); }
  const TolvarPaths& paths() const { return paths_; }
  // The slot whose browser was last brought to the front; -1 for none.
  int lastActivatedSlot() const { return lastActivated_; }
  bool slotHasBrowser(int slot) const;

 private:
  struct Bridge {
    com::ComPtr<com::IDispatch> root;
    bool bound = false;
  };
  struct BlinkThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static winmsg::LRESULT windowProc(Tolvar* self, winmsg::UINT msg, winmsg::WPARAM wParam);
  [[noreturn]] void fatal(int stage);
  bool createMutexes();
  void createEvents();
  void startThreads();
  kernel::DWORD waitingThread(int first);
  kernel::DWORD relayThread();
  void startBlink();
  void joinBlinks(bool all);

  Bridge openBridge(int lineDigit, int window);
  void endBridge(Bridge& bridge);
  void showPatientPage(int slot, Bridge& bridge);
  bool prepareBrowser(int slot);
  void closeBrowser(int slot);
  void dropBrowser(int slot, const char* why);
  bool browserHandle(int slot, std::int64_t& hwnd);
  void writeRecord(Bridge& bridge, const std::string& moniker);

  TolvarOptions options_;
  TrayDesktop* desktop_;
  TolvarPaths paths_;
  TrayLog log_;
  std::string className_;
  winmsg::HWND hwnd_ = 0;
  bool started_ = false;
  bool shutDown_ = false;
  bool iconAdded_ = false;
  bool dialogCreated_ = false;
  std::atomic<bool> quit_{false};

  kernel::HANDLE instanceMutex_ = 0;
  kernel::HANDLE writeMutex_ = 0;
  bool writeMutexTaken_ = false;
  std::array<kernel::HANDLE, kSlots> slotMutexes_{};
  std::array<kernel::HANDLE, kStatusEvents> statusEvents_{};
  std::array<kernel::HANDLE, kSlots> completionEvents_{};
  kernel::HANDLE stopEvent_ = 0;
  std::vector<kernel::HANDLE> threads_;
  NotificationQueue notifications_;
  kernel::HANDLE relay_ = 0;
  std::atomic<bool> relayStop_{false};
  std::array<com::ComPtr<com::IDispatch>, kSlots> browsers_;
  int lastActivated_ = -1;
  std::mutex blinkLock_;
  std::vector<BlinkThread> blinks_;
};

}  // namespace qor::tray
