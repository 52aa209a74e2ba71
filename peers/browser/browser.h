// The web browser stand-in: the automation class "InternetExplorer.Application" served by the
// program web-browser (a local server), one browser window per object.
//
// Members, by name (any case): AddressBar, StatusBar (bool), ToolBar (long 0/1), Left, Top,
// Width, Height (long, pixels of the outer window), Visible (bool), HWND (long, read only),
// LocationURL (read only, the last URL navigated to), Navigate(URL, [Flags],
// [TargetFrameName], [PostData], [Headers]) and Quit(). Only the whole window is navigated:
// a target frame other than "_top" (or none) fails, as do post data and extra headers.
//
// What an object does with its window is a BrowserView: the real one shows a web view in a
// window on the desktop; the recording one (for tests without a display) writes one line per
// change to a file. Objects start hidden at 0,0 with 800 x 600 pixels and all bars shown.
//
// Lifetime: an object whose window is hidden takes the window with it when its last
// reference goes; a shown window stays open (the BrowserHost keeps it) until the user closes
// it. Once the window is closed (by the user or by Quit) every call on its object fails with
// RPC_E_DISCONNECTED, so its holder lets it go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/member_table.h"
#include "platform/automation/running_objects.h"

namespace qor::browser {

inline constexpr const char* kBrowserProgId = "InternetExplorer.Application.1";
inline constexpr const char* kBrowserIndependentProgId = "InternetExplorer.Application";
// {F05F09A1-7292-4272-A382-5F7FC7C96706}
inline constexpr com::CLSID kBrowserClsid{
    0xF05F09A1, 0x7292, 0x4272, {0xA3, 0x82, 0x5F, 0x7F, 0xC7, 0xC9, 0x67, 0x06}};

// The environment variable that selects the recording variant: the file it names receives
// the lines.
inline constexpr const char* kRecordVariable = "QOR_BROWSER_RECORD";

// The settings of one browser window, as last set (or as the user left them).
struct BrowserSettings {
  bool addressBar = true;
  bool statusBar = true;
  bool toolBar = true;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 800;
  std::int32_t height = 600;
  bool visible = false;
  std::string locationUrl;
};

enum class Bar { kAddress, kStatus, kTool };

// One browser window. Every change returns an empty string when done, else what failed in
// words (the change is then not made).
class BrowserView {
 public:
  virtual ~BrowserView() = default;

  // The window handle reported as HWND.
  virtual std::int64_t handle() const = 0;
  // True once the window has been closed (by the user, or by quit()).
  virtual bool closed() const = 0;

  virtual std::string showBar(Bar bar, bool shown) = 0;
  virtual std::string place(std::int32_t left, std::int32_t top, std::int32_t width,
                            std::int32_t height, const char* member) = 0;
  virtual std::string setVisible(bool visible) = 0;
  virtual std::string navigate(const std::string& url, const std::string& target) = 0;
  virtual std::string quit() = 0;
  // The object's last reference went. The view closes the window unless it is shown.
  virtual void released() = 0;

  // Placement the user changed: the view updates it here, the object reads it.
  BrowserSettings settings;
};

// The process's side of the windows: makes views, keeps the shown windows whose objects are
// gone, and tells when nothing is left.
class BrowserHost {
 public:
  using ViewFactory = std::function<std::shared_ptr<BrowserView>(std::string& error)>;

  static BrowserHost& instance();

  void setFactory(ViewFactory factory) { factory_ = std::move(factory); }
  std::shared_ptr<BrowserView> makeView(std::string& error);

  // A view whose object is gone but whose window stays open.
  void keep(std::shared_ptr<BrowserView> view) { kept_.push_back(std::move(view)); }
  // Drops the kept views whose windows have been closed.
  void forgetClosed();
  std::size_t keptWindows() const { return kept_.size(); }

 private:
  ViewFactory factory_;
  std::vector<std::shared_ptr<BrowserView>> kept_;
};

// The recording view: `<HWND> <Member> <value...>` lines appended to `path`, each line
// written with one append so that several processes may share the file. The handle is a
// nonzero number unique to the object among the processes of the machine. When the file
// cannot be written, each change fails saying so (and is not made).
std::shared_ptr<BrowserView> makeRecordingView(const std::string& path, std::string& error);

// The module of the class (its live objects keep the program running).
com::Module& browserModule();

HRESULT createBrowser(com::IUnknown* outer, const com::IID& iid, void** object);

// How many browser objects this process has made so far.
std::size_t browsersCreated();

}  // namespace qor::browser
