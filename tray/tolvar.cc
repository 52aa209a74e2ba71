/*
 * Implements Tolvar's start-up, its event-driven work on the main thread, and its shut-down.
 * Waiting threads block on groups of status events and push each signalled index into
 * `notifications_`. The relay thread posts those indexes to the hidden window, so `windowProc`
 * runs `onNotification` on the main thread. That handler holds the slot's named mutex while it
 * drives the slot's browser or the chart bridge. `shutdown()` reverses `start()` and runs each
 * step only if the matching start step happened, so it also cleans up after a partial start.
 */
#include "tray/tolvar.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/automation/runtime.h"
#include "platform/kernel/file.h"
#include "platform/profile/profile.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "tray/patient_file.h"
#include "tray/patient_record.h"
#include "tray/system_message.h"

namespace qor::tray {
namespace {

using com::ComPtr;
using com::IDispatch;
using com::Variant;

constexpr char kFirstRunText[] =
    "Please specify full path of the remote file after \"remoteCSVfile=\".";
constexpr char kMutexFailedText[] = "Cannot create mutex.";
constexpr char kWindowFailedText[] = "Cannot create the Tolvar message window.";
constexpr char kBrowserProgId[] = "InternetExplorer.Application";
constexpr char kBridgeProgId[] = "VXHlp.VXHlp";
// Thread t follows the 35 consecutive status indexes starting at t*35, so each wait covers 36
// handles including the stop event.
constexpr int kEventsPerThread = 35;
constexpr int kWaitingThreads = kStatusEvents / kEventsPerThread;
// Set as the last error when a post fails, so the fatal path's first message box shows the text
// for this code.
constexpr kernel::DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// Each Tolvar's hidden window has a class of its own, so that two objects in one process
// (tests) never share a procedure.
std::atomic<int> gWindowClasses{0};

// Resolves the member name to a DISPID and then invokes it. A null object gives E_POINTER, and a
// failed name lookup returns its HRESULT without invoking anything.
HRESULT callByName(IDispatch* object, const char16_t* name, std::uint16_t flags,
                   std::initializer_list<Variant> args, Variant* result) {
  if (object == nullptr) return com::E_POINTER;
  com::DISPID id = com::DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(name, &id);
  if (failed(hr)) return hr;
  return invokeMember(object, id, flags, args, result);
}

HRESULT put(IDispatch* object, const char16_t* name, Variant value) {
  return callByName(object, name, com::DISPATCH_PROPERTYPUT, {std::move(value)}, nullptr);
}

// A floating result is truncated toward zero (12.9 gives 12). Any other type must convert to
// VT_I8, otherwise the result is DISP_E_TYPEMISMATCH and `value` is left untouched.
HRESULT getInt(IDispatch* object, const char16_t* name, std::int64_t& value) {
  Variant result;
  const HRESULT hr = callByName(object, name, com::DISPATCH_PROPERTYGET, {}, &result);
  if (failed(hr)) return hr;
  const Variant& v = result.deref();
  double real = 0;
  if (v.type() == com::VT_R8 || v.type() == com::VT_R4) {
    if (!v.toDouble(real)) return com::DISP_E_TYPEMISMATCH;
    value = static_cast<std::int64_t>(real);
    return S_OK;
  }
  Variant as64;
  if (failed(v.changeType(com::VT_I8, as64))) return com::DISP_E_TYPEMISMATCH;
  value = as64.integer();
  return S_OK;
}

HRESULT navigate(IDispatch* browser, const std::string& url) {
  // Optional arguments the call leaves out are passed as this error variant, so only the URL and
  // the "_top" target are given.
  const Variant missing = Variant::error(com::DISP_E_PARAMNOTFOUND);
  return callByName(browser, u"Navigate", com::DISPATCH_METHOD,
                    {Variant(text::sjisToUtf16(url)), missing, Variant(u"_top"), missing, missing},
                    nullptr);
}

// Formats the HRESULT's bits as eight uppercase hex digits for diagnostics, e.g. 5 gives
// "0x00000005".
std::string hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

}  // namespace

// `paths_` reads `options_` and `log_` reads `paths_`; this works only because the members are
// declared in that order.
Tolvar::Tolvar(TolvarOptions options)
    : options_(std::move(options)),
      desktop_(options_.desktop),
      paths_(pathsIn(options_.programFolder)),
      log_(paths_.log) {}

Tolvar::~Tolvar() { shutdown(); }

// The last error is read before the message boxes can change it. The exit code is that error when
// it is between 1 and 255, otherwise 255: code 8 exits with 8, while 0 or 1400 exits with 255.
[[noreturn]] void Tolvar::fatal(int stage) {
  const kernel::DWORD code = kernel::getLastError();
  shell::messageBox(systemMessageText(code), kErrorTitle, shell::MB_OK);
  shell::messageBox(std::to_string(stage), kErrorTitle, shell::MB_OK);
  desktop_->exitProcess(code >= 1 && code <= 255 ? static_cast<int>(code) : 255);
  std::abort();  // exitProcess does not come back
}

int Tolvar::start() {
  // Set first so that `shutdown()` still cleans up after a start that returns -1 part-way.
  started_ = true;
  // 1. One instance: a second one leaves at once, silently.
  instanceMutex_ = kernel::createMutex(true, kInstanceMutexName);
  if (instanceMutex_ == 0) {
    shell::messageBox(kMutexFailedText, kErrorTitle, shell::MB_OK);
    return -1;
  }
  // A second instance closes its handle and marks itself shut down, so the destructor's
  // `shutdown()` does nothing and the process exits with 0.
  if (kernel::getLastError() == kernel::ERROR_ALREADY_EXISTS) {
    kernel::closeHandle(std::exchange(instanceMutex_, 0));
    shutDown_ = true;
    return 0;
  }

  // 3. Settings: the URL's default written back, the first-run prompt for the remote file.
  readUrl(paths_.settings);
  if (readRemoteFile(paths_.settings).empty()) {
    // An empty remote-file setting is written back as an empty key before the editor and the
    // prompt appear; start-up then goes on.
    profile::writePrivateProfileString(kSettingsSection, kRemoteFileKey, std::string_view(),
                                       paths_.settings.string());
    desktop_->openInTextEditor(paths_.settings);
    shell::messageBox(kFirstRunText, "Tolvar", shell::MB_OK);
  }

  // 4. Logging, only for a command line of exactly "/d".
  if (options_.commandLine == "/d") log_.start();

  // 5. The dialog, and the hidden window that receives the threads' messages.
  className_ = "TolvarDialog#" + std::to_string(++gWindowClasses);
  // The procedure captures `this`, so the class must be unregistered before the object goes. Only
  // the three private messages reach `windowProc`; every other message goes to the default
  // procedure.
  winmsg::registerClass(className_, [this](winmsg::HWND hwnd, winmsg::UINT msg,
                                           winmsg::WPARAM wParam, winmsg::LPARAM lParam) {
    if (msg == kStatusMessage || msg == kIconMessage || msg == kExitMessage) {
      return windowProc(this, msg, wParam);
    }
    return winmsg::defWindowProc(hwnd, msg, wParam, lParam);
  });
  hwnd_ = winmsg::createWindow(className_, "Tolvar");
  if (hwnd_ == 0) {
    shell::messageBox(kWindowFailedText, kErrorTitle, shell::MB_OK);
    return -1;
  }
  // Dialog and icon failures do not stop start-up. The flags make `shutdown()` undo only what was
  // made, and `windowProc` ignores icon changes when no icon was added.
  dialogCreated_ = desktop_->createDialog();

  // 6. The tray icon.
  iconAdded_ = desktop_->addTrayIcon(kNormalIcon, kTooltip);

  // 7. The slot mutexes and the write mutex.
  if (!createMutexes()) {
    shell::messageBox(kMutexFailedText, kErrorTitle, shell::MB_OK);
    return -1;
  }

  // 8-10. The events and the waiting threads.
  createEvents();
  startThreads();
  return kRunning;
}

// Stops at the first mutex that cannot be made; the handles made before it are closed later by
// `shutdown()`.
bool Tolvar::createMutexes() {
  for (int slot = 0; slot < kSlots; ++slot) {
    slotMutexes_[slot] =
        kernel::createMutex(false, "TolvarBrowserMutex" + std::to_string(slot));
    if (slotMutexes_[slot] == 0) return false;
  }
  writeMutex_ = kernel::createMutex(false, kWriteMutexName);
  return writeMutex_ != 0;
}

// The window numbers run from 1 to kWindowsPerLine, while `statusIndex` and `slotOf` turn them
// into the flat array indexes. The stage numbers 1 and 2 appear in the fatal path's second message
// box.
void Tolvar::createEvents() {
  // An event the chart program made first is opened: that is the usual order, not an error.
  for (int group = 0; group < kGroups; ++group) {
    for (int kind = 0; kind < kKinds; ++kind) {
      for (int window = 1; window <= kWindowsPerLine; ++window) {
        const StatusKind k = static_cast<StatusKind>(kind);
        const int index = statusIndex(group, k, window);
        statusEvents_[index] = kernel::createEvent(
            true, false, statusEventName(kLineDigits[group], k, window));
        if (statusEvents_[index] == 0) fatal(1);
      }
    }
  }
  for (int group = 0; group < kGroups; ++group) {
    for (int window = 1; window <= kWindowsPerLine; ++window) {
      const int slot = slotOf(group, window);
      completionEvents_[slot] =
          kernel::createEvent(true, false, completionEventName(kLineDigits[group], window));
      if (completionEvents_[slot] == 0) fatal(2);
    }
  }
}

void Tolvar::startThreads() {
  // Besides its 35 status events each thread waits on one private event that shut-down sets,
  // so that the threads end and their handles close before the object goes.
  stopEvent_ = kernel::createEvent(true, false);
  if (stopEvent_ == 0) fatal(3);
  // A queue that failed to set itself up leaves no meaningful last error, so one is set before the
  // fatal path shows it.
  if (!notifications_.ok()) {
    kernel::setLastError(kernel::ERROR_NOT_ENOUGH_MEMORY);
    fatal(3);
  }
  // The relay starts before any waiting thread, so every index that is pushed has a consumer.
  relay_ = kernel::createThread([this] { return relayThread(); });
  if (relay_ == 0) fatal(3);
  for (int t = 0; t < kWaitingThreads; ++t) {
    const int first = t * kEventsPerThread;
    const kernel::HANDLE thread = kernel::createThread([this, first] { return waitingThread(first); });
    if (thread == 0) fatal(3);
    threads_.push_back(thread);
  }
}

// Maps the wait result back to a status index: with first = 70 and a result of WAIT_OBJECT_0 + 3,
// the index pushed is 73.
kernel::DWORD Tolvar::waitingThread(int first) {
  std::array<kernel::HANDLE, kEventsPerThread + 1> handles{};
  for (int r = 0; r < kEventsPerThread; ++r) handles[r] = statusEvents_[first + r];
  handles[kEventsPerThread] = stopEvent_;
  while (!quit_.load()) {
    // Clearing the last error before each wait lets a non-zero value after a signalled wait be
    // treated as a failure (stage 200).
    kernel::setLastError(kernel::ERROR_SUCCESS);
    const kernel::DWORD got =
        kernel::waitForMultipleObjects(static_cast<kernel::DWORD>(handles.size()),
                                       handles.data(), false, kernel::INFINITE);
    if (got >= kernel::WAIT_OBJECT_0 + kEventsPerThread) {
      // The stop event, or a failed wait: the thread ends, the events are no longer followed.
      return got == kernel::WAIT_OBJECT_0 + kEventsPerThread ? 0 : static_cast<kernel::DWORD>(-1);
    }
    // A pulse that arrives while shut-down has begun is not forwarded.
    if (quit_.load()) break;
    if (kernel::getLastError() != kernel::ERROR_SUCCESS) fatal(200);
    // Handed over, and back into the wait at once: the relay posts it.
    notifications_.push(first + static_cast<int>(got - kernel::WAIT_OBJECT_0));
  }
  return 0;
}

// Drains the queue in order before it checks the stop flag. Indexes queued before `shutdown()`
// sets the flag are therefore still posted, and the relay sleeps only once the queue is empty.
kernel::DWORD Tolvar::relayThread() {
  for (;;) {
    int index = 0;
    while (notifications_.take(index)) {
      if (!winmsg::postMessage(hwnd_, kStatusMessage, static_cast<winmsg::WPARAM>(index), 0)) {
        kernel::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        fatal(4);
      }
    }
    if (relayStop_.load()) return 0;
    notifications_.sleep();
  }
}

// Returns 0 for every message it handles, including indexes that `onNotification` rejects.
winmsg::LRESULT Tolvar::windowProc(Tolvar* self, winmsg::UINT msg, winmsg::WPARAM wParam) {
  switch (msg) {
    case kStatusMessage:
      self->onNotification(static_cast<int>(wParam));
      break;
    case kIconMessage:
      if (self->iconAdded_) self->desktop_->setTrayIcon(static_cast<int>(wParam));
      break;
    case kExitMessage:
      self->exitRequested();
      break;
    default:
      break;
  }
  return 0;
}

DialogTexts Tolvar::dialogTexts() {
  DialogTexts texts;
  texts.url = text::sjisToUtf8(profile::getPrivateProfileString(kSettingsSection, kUrlKey, "",
                                                                paths_.settings.string()));
  const std::string remote = readRemoteFile(paths_.settings);
  texts.remoteFile = text::sjisToUtf8(remote);
  texts.localFile = paths_.local.string();
  // With no remote file configured, availability stays empty. Otherwise the probe may create the
  // file, because it opens it with openAlways.
  if (!remote.empty()) {
    kernel::UnsharedFile file = kernel::UnsharedFile::open(
        remote, kernel::Access::write, kernel::Disposition::openAlways, kernel::Creation::shared);
    texts.availability = file.isOpen() ? "(available)" : "(unavailable)";
  }
  return texts;
}

void Tolvar::editSettings() { desktop_->openInTextEditor(paths_.settings); }

void Tolvar::exitRequested() {
  // A second Exit does nothing, so the write mutex is never waited for twice.
  if (quit_.load()) return;
  // Never quit while another holder writes the new-patient files.
  if (writeMutex_ != 0 && !writeMutexTaken_) {
    const kernel::DWORD got = kernel::waitForSingleObject(writeMutex_, kernel::INFINITE);
    // An abandoned mutex also counts as owned. The flag keeps it held until `shutdown()` releases
    // it, so no other holder can start writing in between.
    writeMutexTaken_ = got == kernel::WAIT_OBJECT_0 || got == kernel::WAIT_ABANDONED_0;
  }
  quit_.store(true);
  // Ends the message loop, whichever serves the window layer: the headless loop wakes and sees
  // the quit flag, the desktop's loop ends on the quit message.
  winmsg::postQuitMessage(0);
}

void Tolvar::postExitRequest() {
  // Before start-up or after shut-down there is no window, and the request is dropped.
  if (hwnd_ != 0) winmsg::postMessage(hwnd_, kExitMessage, 0, 0);
}

// The deadline is fixed once, so time spent dispatching counts against `timeoutMs`. Returns true
// when the time runs out and false once quit is set.
bool Tolvar::pumpMessages(kernel::DWORD timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    winmsg::MSG msg{};
    while (!quit_.load() && winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) {
      winmsg::dispatchMessage(msg);
    }
    if (quit_.load()) return false;
    const auto now = Clock::now();
    if (timeoutMs != kernel::INFINITE && now >= until) return true;
    const kernel::DWORD left =
        timeoutMs == kernel::INFINITE
            ? kernel::INFINITE
            : static_cast<kernel::DWORD>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    winmsg::waitMessage(left);
  }
}

int Tolvar::runHeadlessLoop() {
  // With INFINITE, `pumpMessages` returns only on quit, so this loop exits once Exit has been
  // asked for.
  while (pumpMessages(kernel::INFINITE)) {
  }
  return 0;
}

bool Tolvar::slotHasBrowser(int slot) const {
  // Out-of-range slots report no browser instead of indexing the array.
  return slot >= 0 && slot < kSlots && static_cast<bool>(browsers_[slot]);
}

// ---- status notifications -------------------------------------------------------------------

void Tolvar::onNotification(int index) {
  // The index arrives as a message parameter, so it is range-checked before `statusTarget` uses
  // it.
  if (index < 0 || index >= kStatusEvents) return;
  const StatusTarget target = statusTarget(index);
  const kernel::HANDLE mutex = slotMutexes_[target.slot];
  if (mutex == 0) return;
  // Waits at most kSlotWaitMs (5000 ms). A timeout or a failed wait drops the notification with no
  // blink and nothing released. Once the mutex is held, every case breaks out of the switch to the
  // release at the end.
  const kernel::DWORD got = kernel::waitForSingleObject(mutex, kSlotWaitMs);
  if (got != kernel::WAIT_OBJECT_0 && got != kernel::WAIT_ABANDONED_0) return;
  startBlink();
  const int slot = target.slot;
  switch (target.kind) {
    case StatusKind::dataLoaded: {
      // Nothing is shown when the bridge object cannot be created. An unbound bridge still reaches
      // `showPatientPage`.
      Bridge bridge = openBridge(target.lineDigit, target.window);
      if (bridge.root) {
        showPatientPage(slot, bridge);
        lastActivated_ = slot;
        endBridge(bridge);
      }
      break;
    }
    case StatusKind::dataUnloaded:
      closeBrowser(slot);
      break;
    case StatusKind::activated: {
      std::int64_t window = 0;
      // Repeated activations of the same slot do not bring its browser to the front again.
      if (slot != lastActivated_ && browserHandle(slot, window)) {
        desktop_->bringToFront(window);
        lastActivated_ = slot;
      }
      break;
    }
    case StatusKind::minimized: {
      std::int64_t window = 0;
      if (browserHandle(slot, window)) desktop_->minimize(window);
      break;
    }
    case StatusKind::restored: {
      std::int64_t window = 0;
      if (browserHandle(slot, window)) desktop_->restore(window);
      break;
    }
    case StatusKind::numberObtained:
      break;
    case StatusKind::headerUpdated: {
      // The moniker is computed separately so the log can name the window even when the bridge
      // could not be made.
      const std::string moniker = bridgeMoniker(target.lineDigit, target.window);
      Bridge bridge = openBridge(target.lineDigit, target.window);
      writeRecord(bridge, moniker);
      // The chart program waits for this whether or not a record was written.
      kernel::pulseEvent(completionEvents_[slot]);
      endBridge(bridge);
      break;
    }
  }
  kernel::releaseMutex(mutex);
}

// Finished blink threads are joined before the lock is taken here, because `joinBlinks` takes the
// same non-recursive mutex. The thread captures only the window handle and its own flag, so it
// never touches the object, and the icon itself changes on the main thread.
void Tolvar::startBlink() {
  joinBlinks(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const winmsg::HWND hwnd = hwnd_;
  std::thread thread([hwnd, done] {
    winmsg::postMessage(hwnd, kIconMessage, kBlinkIcon, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kBlinkMs));
    winmsg::postMessage(hwnd, kIconMessage, kNormalIcon, 0);
    done->store(true);
  });
  std::lock_guard lock(blinkLock_);
  blinks_.push_back({std::move(thread), std::move(done)});
}

void Tolvar::joinBlinks(bool all) {
  std::lock_guard lock(blinkLock_);
  for (auto it = blinks_.begin(); it != blinks_.end();) {
    // Joining a thread whose flag is set waits only for its return. With `all` set, a blink still
    // running is waited for, at most about kBlinkMs.
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = blinks_.erase(it);
    } else {
      ++it;
    }
  }
}

// The bridge counts as bound only when the init call succeeds and answers a positive int32: an
// answer of 0 or -1 leaves it unbound. The root is kept either way, so `endBridge` still releases
// the link.
Tolvar::Bridge Tolvar::openBridge(int lineDigit, int window) {
  Bridge bridge;
  if (failed(com::createInstance(kBridgeProgId, bridge.root)) || !bridge.root) {
    bridge.root.reset();
    return bridge;
  }
  Variant result;
  const HRESULT hr = invokeMember(
      bridge.root.get(), members::kRootInitReadOnly, com::DISPATCH_METHOD,
      {Variant(text::sjisToUtf16(bridgeMoniker(lineDigit, window)))}, &result);
  std::int32_t answer = 0;
  bridge.bound = succeeded(hr) && result.toInt32(answer) && answer > 0;
  return bridge;
}

void Tolvar::endBridge(Bridge& bridge) {
  if (!bridge.root) return;
  invokeMember(bridge.root.get(), members::kRootReleaseReadOnlyLink, com::DISPATCH_METHOD, {},
               nullptr);
  bridge.root.reset();
}

// Each failed precondition is logged under the window's moniker. The remote path is re-read for
// every record, so an edited setting takes effect without a restart.
void Tolvar::writeRecord(Bridge& bridge, const std::string& moniker) {
  if (!bridge.root) {
    log_.write("no record for " + moniker + "\tthe chart bridge could not be created");
    return;
  }
  if (!bridge.bound) {
    log_.write("no record for " + moniker + "\tthe chart window could not be bound");
    return;
  }
  PatientValues values;
  std::string why;
  if (!readPatient(bridge.root.get(), values, why)) {
    log_.write("no record for " + moniker + "\t" + why);
    return;
  }
  const std::string record = buildRecord(values);
  const std::string remote = readRemoteFile(paths_.settings);
  appendRecord(record, std::filesystem::path(remote), paths_.local, log_);
}

// ---- browsers -------------------------------------------------------------------------------

void Tolvar::dropBrowser(int slot, const char* why) {
  // Does nothing for an empty slot, so the failure paths may call it more than once. The reason
  // goes only to the diagnostic line.
  if (!browsers_[slot]) return;
  log_.diagnose("browser of slot " + std::to_string(slot) + " released (" + why + ")");
  browsers_[slot].reset();
}

bool Tolvar::browserHandle(int slot, std::int64_t& window) {
  if (!browsers_[slot]) return false;
  // When this read fails the slot is emptied, so the next dataLoaded creates a fresh browser.
  const HRESULT hr = getInt(browsers_[slot].get(), u"HWND", window);
  if (failed(hr)) {
    // The user closed the window: the browser is released and the slot emptied.
    log_.diagnose("browser of slot " + std::to_string(slot) + " does not answer (" + hex(hr) +
                  ")");
    dropBrowser(slot, "its window was closed");
    return false;
  }
  return true;
}

bool Tolvar::prepareBrowser(int slot) {
  ComPtr<IDispatch> browser;
  const HRESULT hr = com::createInstance(kBrowserProgId, browser);
  if (failed(hr) || !browser) {
    log_.diagnose(std::string("cannot create ") + kBrowserProgId + " (" + hex(hr) + ")");
    return false;
  }
  IDispatch* b = browser.get();
  // The browser is stored in the slot only if all three bar settings succeed; otherwise the local
  // pointer releases it on return.
  if (failed(put(b, u"AddressBar", Variant(false))) || failed(put(b, u"StatusBar", Variant(false))) ||
      failed(put(b, u"ToolBar", Variant(std::int32_t{0})))) {
    log_.diagnose("the new browser refused its bar settings");
    return false;
  }
  browsers_[slot] = std::move(browser);
  return true;
}

void Tolvar::showPatientPage(int slot, Bridge& bridge) {
  const std::string url = readUrl(paths_.settings);
  const Placement placement = readPlacement(paths_.settings);
  // An all-zero placement means no page is shown at all. A placement with only some values set
  // shows the page without moving the window.
  if (placement.allZero()) return;
  // A browser whose window the user closed fails its first call: it is replaced at once.
  for (int round = 0; round < 2; ++round) {
    if (!browsers_[slot] && !prepareBrowser(slot)) return;
    IDispatch* b = browsers_[slot].get();
    if (placement.allSet()) {
      if (failed(put(b, u"Left", Variant(std::int32_t{placement.left}))) ||
          failed(put(b, u"Top", Variant(std::int32_t{placement.top}))) ||
          failed(put(b, u"Width", Variant(std::int32_t{placement.width}))) ||
          failed(put(b, u"Height", Variant(std::int32_t{placement.height})))) {
        dropBrowser(slot, "its placement could not be set");
        continue;
      }
    }
    // Runs on the main thread, so other notifications wait for this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(kNavigatePauseMs));
    Variant number;
    std::int32_t pidnum = 0;
    if (failed(invokeMember(bridge.root.get(), members::kRootPidnum,
                            com::DISPATCH_PROPERTYGET, {}, &number)) ||
        !number.toInt32(pidnum)) {
      // When the number cannot be read, 0 is appended: a URL setting "X" becomes "X0", while a
      // number of 1234 gives "X1234".
      pidnum = 0;
    }
    if (failed(navigate(b, url + std::to_string(pidnum))) ||
        failed(put(b, u"Visible", Variant(true)))) {
      dropBrowser(slot, "it could not show the page");
      continue;
    }
    std::int64_t window = 0;
    if (!browserHandle(slot, window)) continue;
    desktop_->bringToFront(window);
    return;
  }
}

// Any failed read means the user closed the window; the slot is then emptied and no placement is
// saved.
void Tolvar::closeBrowser(int slot) {
  if (!browsers_[slot]) return;
  IDispatch* b = browsers_[slot].get();
  std::int64_t left = 0, top = 0, width = 0, height = 0;
  if (failed(getInt(b, u"Left", left)) || failed(getInt(b, u"Top", top)) ||
      failed(getInt(b, u"Width", width)) || failed(getInt(b, u"Height", height))) {
    dropBrowser(slot, "its window was closed");
    return;
  }
  // Negative or all-zero bounds are not saved: a left of -8 keeps the previous placement in the
  // settings.
  if (left >= 0 && top >= 0 && width >= 0 && height >= 0 && left + top + width + height != 0) {
    writePlacement(paths_.settings, {static_cast<int>(left), static_cast<int>(top),
                                     static_cast<int>(width), static_cast<int>(height)});
  }
  // The results are not checked, since the browser is released right after either way.
  put(b, u"Visible", Variant(false));
  navigate(b, "about:blank");
  dropBrowser(slot, "the patient was unloaded");
}

// ---- shut-down ------------------------------------------------------------------------------

int Tolvar::shutdown() {
  // Does nothing for an object that never started, for a second instance, or on a second call.
  if (shutDown_ || !started_) return 0;
  shutDown_ = true;
  // Quit is set before the stop event, so a waiting thread woken in the meantime forwards nothing.
  quit_.store(true);
  if (stopEvent_ != 0) kernel::setEvent(stopEvent_);
  for (kernel::HANDLE thread : threads_) {
    kernel::waitForSingleObject(thread, kernel::INFINITE);
    kernel::closeHandle(thread);
  }
  threads_.clear();
  // The relay is stopped only after the waiting threads have ended, so nothing is pushed once it
  // has drained the queue.
  if (relay_ != 0) {
    relayStop_.store(true);
    notifications_.wake();
    kernel::waitForSingleObject(relay_, kernel::INFINITE);
    kernel::closeHandle(std::exchange(relay_, 0));
  }
  // Events are closed only after every thread that waits on them has ended.
  for (kernel::HANDLE& h : statusEvents_) kernel::closeHandle(std::exchange(h, 0));
  for (kernel::HANDLE& h : completionEvents_) kernel::closeHandle(std::exchange(h, 0));
  kernel::closeHandle(std::exchange(stopEvent_, 0));
  // Blink threads post to `hwnd_`, so they are joined before the window is destroyed.
  joinBlinks(true);

  if (writeMutexTaken_) kernel::releaseMutex(writeMutex_);
  kernel::closeHandle(std::exchange(writeMutex_, 0));
  for (int slot = 0; slot < kSlots; ++slot) {
    browsers_[slot].reset();
    kernel::closeHandle(std::exchange(slotMutexes_[slot], 0));
  }
  if (iconAdded_) desktop_->removeTrayIcon();
  iconAdded_ = false;
  if (dialogCreated_) desktop_->destroyDialog();
  dialogCreated_ = false;
  if (hwnd_ != 0) winmsg::destroyWindow(std::exchange(hwnd_, 0));
  // The class is unregistered after its window, and with it the procedure that captured `this`.
  if (!className_.empty()) winmsg::unregisterClass(className_);
  // Released last, so a new instance can start only after this one has finished cleaning up.
  if (instanceMutex_ != 0) {
    kernel::releaseMutex(instanceMutex_);
    kernel::closeHandle(std::exchange(instanceMutex_, 0));
  }
  return 0;
}

}  // namespace qor::tray
