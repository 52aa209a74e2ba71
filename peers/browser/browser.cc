/*
 * Provides a scriptable web browser class. Each WebBrowser object owns a BrowserView. Its property
 * setters and methods ask the view to make a change, and they copy the new value into the view's
 * settings only when the view returns an empty error string. Getters read those settings. Once the
 * view is closed, every member fails with RPC_E_DISCONNECTED. RecordingView is a view that appends
 * one text line per change to a file. BrowserHost makes views through its factory, and keeps views
 * whose object was released while their window was still open. createBrowser, registered in
 * browserModule, is the class factory.
 */
#include "peers/browser/browser.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <span>
#include <sstream>
#include <utility>

#include "platform/text/text.h"

namespace qor::browser {
namespace {

// Incremented by createBrowser for each object it builds, and read by browsersCreated.
std::atomic<std::size_t> gCreated{0};

using namespace qor::com;
using Args = std::span<Variant>;

// The names match the property names: they are the first word of a recorded line and the prefix of
// a failed setter's message.
const char* barName(Bar bar) {
  switch (bar) {
    case Bar::kAddress:
      return "AddressBar";
    case Bar::kStatus:
      return "StatusBar";
    case Bar::kTool:
      return "ToolBar";
  }
  return "";
}

// ---- the recording view ---------------------------------------------------------------------

class RecordingView final : public BrowserView {
 public:
  RecordingView(std::string path, std::int64_t handle) : path_(std::move(path)), handle_(handle) {}

  std::int64_t handle() const override { return handle_; }
  bool closed() const override { return closed_; }

  // For example, a view with handle 4242001 showing the address bar appends "4242001 AddressBar
  // 1".
  std::string showBar(Bar bar, bool shown) override {
    return record(std::string(barName(bar)) + (shown ? " 1" : " 0"));
  }
  std::string place(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                    const char* member) override {
    const std::string m = member;
    // Only the named coordinate is recorded: for "Top" with top 20 the line is "Top 20". Any name
    // other than Left, Top or Width records the height.
    const std::int32_t value = m == "Left"    ? left
                               : m == "Top"   ? top
                               : m == "Width" ? width
                                              : height;
    return record(m + " " + std::to_string(value));
  }
  std::string setVisible(bool visible) override {
    return record(std::string("Visible ") + (visible ? "1" : "0"));
  }
  std::string navigate(const std::string& url, const std::string& target) override {
    return record("Navigate " + url + (target.empty() ? "" : " " + target));
  }
  std::string quit() override {
    std::string error = record("Quit");
    // The view is marked closed only when the line was written, so a failed Quit leaves the object
    // usable.
    if (error.empty()) closed_ = true;
    return error;
  }
  // No window to leave open: the object's end is the end of its window.
  void released() override {
    record("Released");  // nobody to tell when the file cannot be written
    closed_ = true;
  }

 private:
  // One line, appended with one write so that lines of several processes do not mix.
  std::string record(const std::string& what) {
    const std::string line = std::to_string(handle_) + " " + what + "\n";
    // The file is opened in append mode for each line; no stream stays open between changes.
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    if (out) {
      out.rdbuf()->pubsetbuf(nullptr, 0);  // unbuffered: the whole line goes in one write
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    // The stream is checked after the write, so an open failure and a write failure give the same
    // message.
    if (!out) return "the record file " + path_ + " cannot be written";
    return {};
  }

  std::string path_;
  std::int64_t handle_;
  bool closed_ = false;
};

// ---- the automation class --------------------------------------------------------------------

// A string argument that may be missing (VT_EMPTY, VT_NULL, a missing optional).
bool optionalText(const Variant& value, std::string& out) {
  // deref reaches the value behind a by-reference argument before its type is tested.
  const Variant& v = value.deref();
  out.clear();
  // An omitted optional argument arrives as VT_ERROR, and it counts as no text, just like empty or
  // null.
  if (v.type() == VT_EMPTY || v.type() == VT_NULL || v.type() == VT_ERROR) return true;
  std::u16string text;
  // A value that does not convert to a string returns false; the callers turn that into
  // E_INVALIDARG.
  if (!v.toString(text)) return false;
  out = text::utf16ToUtf8(text);
  return true;
}

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    // Only single bytes below 0x20 and 0x7F are counted; UTF-8 bytes of 0x80 and above pass.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

class WebBrowser final : public DispatchClass<WebBrowser> {
 public:
  explicit WebBrowser(std::shared_ptr<BrowserView> view) : view_(std::move(view)) {}
  ~WebBrowser() override {
    // released runs first, so a recording view is closed by then and is never kept. A view still
    // open after released goes to the host, which holds it beyond this object.
    view_->released();
    if (!view_->closed()) BrowserHost::instance().keep(view_);
  }

  const MemberTable<WebBrowser>& members() const override {
    using M = Member<WebBrowser>;
    // Built once and shared by every object; each property pairs a getter with a setter that takes
    // the new value from the last argument.
    static const MemberTable<WebBrowser> table(
        kBrowserIndependentProgId,
        {
            M::property(
                "AddressBar", VT_BOOL,
                [](WebBrowser& self, Args, Variant& r) {
                  return self.read([&](const BrowserSettings& s) { r = s.addressBar; });
                },
                [](WebBrowser& self, Args a, Variant&) {
                  return self.putBar(Bar::kAddress, a.back().boolean());
                }),
            M::property(
                "StatusBar", VT_BOOL,
                [](WebBrowser& self, Args, Variant& r) {
                  return self.read([&](const BrowserSettings& s) { r = s.statusBar; });
                },
                [](WebBrowser& self, Args a, Variant&) {
                  return self.putBar(Bar::kStatus, a.back().boolean());
                }),
            M::property(
                "ToolBar", VT_I4,
                [](WebBrowser& self, Args, Variant& r) {
                  return self.read([&](const BrowserSettings& s) {
                    r = static_cast<std::int32_t>(s.toolBar ? 1 : 0);
                  });
                },
                [](WebBrowser& self, Args a, Variant&) {
                  // ToolBar reads back as 1 or 0, and any non-zero value written counts as shown.
                  return self.putBar(Bar::kTool, a.back().integer() != 0);
                }),
            placement("Left", &BrowserSettings::left),
            placement("Top", &BrowserSettings::top),
            placement("Width", &BrowserSettings::width),
            placement("Height", &BrowserSettings::height),
            M::property(
                "Visible", VT_BOOL,
                [](WebBrowser& self, Args, Variant& r) {
                  return self.read([&](const BrowserSettings& s) { r = s.visible; });
                },
                [](WebBrowser& self, Args a, Variant&) {
                  return self.putVisible(a.back().boolean());
                }),
            M::propertyGet("HWND", VT_I4,
                           [](WebBrowser& self, Args, Variant& r) {
                             if (HRESULT hr = self.usable(); failed(hr)) return hr;
                             // The view's 64-bit handle is narrowed to fit VT_I4.
                             r = static_cast<std::int32_t>(self.view_->handle());
                             return S_OK;
                           }),
            M::propertyGet("LocationURL", VT_BSTR,
                           [](WebBrowser& self, Args, Variant& r) {
                             return self.read([&](const BrowserSettings& s) {
                               r = text::utf8ToUtf16(s.locationUrl);
                             });
                           }),
            M::method("Navigate",
                      {VT_BSTR,
                       {VT_VARIANT, Variant()},
                       {VT_VARIANT, Variant()},
                       {VT_VARIANT, Variant()},
                       {VT_VARIANT, Variant()}},
                      VT_EMPTY,
                      [](WebBrowser& self, Args a, Variant&) { return self.navigate(a); }),
            M::method("Quit", {}, VT_EMPTY,
                      [](WebBrowser& self, Args, Variant&) {
                        // Quit on a closed window fails like any other member instead of reaching
                        // the view again.
                        if (HRESULT hr = self.usable(); failed(hr)) return hr;
                        return self.done(self.view_->quit(), "Quit");
                      }),
        });
    return table;
  }

 private:
  // Builds the four coordinate properties from one pattern, selecting the settings field through a
  // pointer to member.
  static Member<WebBrowser> placement(const char* name, std::int32_t BrowserSettings::*field) {
    return Member<WebBrowser>::property(
        name, VT_I4,
        [field](WebBrowser& self, Args, Variant& r) {
          return self.read([&](const BrowserSettings& s) { r = s.*field; });
        },
        [field, name](WebBrowser& self, Args a, Variant&) {
          if (HRESULT hr = self.usable(); failed(hr)) return hr;
          // A copy of the settings gets the one new value, so place sees the full rectangle.
          // Setting Width to 800 passes the stored left, top and height with width 800, and the
          // stored width changes only if place succeeds.
          BrowserSettings wanted = self.view_->settings;
          wanted.*field = static_cast<std::int32_t>(a.back().integer());
          std::string error =
              self.view_->place(wanted.left, wanted.top, wanted.width, wanted.height, name);
          if (error.empty()) self.view_->settings.*field = wanted.*field;
          return self.done(error, name);
        });
  }

  // The call fails once the window is closed: the caller then lets the object go.
  HRESULT usable() const {
    // Error info is set along with the return code, so the caller also gets the description.
    if (!view_->closed()) return S_OK;
    ErrorInfo info;
    info.code = RPC_E_DISCONNECTED;
    info.iid = IDispatch::kIid;
    info.source = text::utf8ToUtf16(kBrowserIndependentProgId);
    info.description = u"the browser window has been closed";
    setErrorInfo(std::move(info));
    return RPC_E_DISCONNECTED;
  }

  template <class Reader>
  HRESULT read(Reader reader) const {
    if (HRESULT hr = usable(); failed(hr)) return hr;
    reader(view_->settings);
    return S_OK;
  }

  // A non-empty error becomes E_FAIL with the member name in front, for example "Visible: the
  // record file … cannot be written".
  static HRESULT done(const std::string& error, const char* member) {
    if (error.empty()) return S_OK;
    return raiseException(E_FAIL, std::string(member) + ": " + error);
  }

  HRESULT putBar(Bar bar, bool shown) {
    if (HRESULT hr = usable(); failed(hr)) return hr;
    const char* name = barName(bar);
    std::string error = view_->showBar(bar, shown);
    // The matching flag changes only after the view accepted the change, so settings always match
    // what the view last confirmed.
    if (error.empty()) {
      BrowserSettings& s = view_->settings;
      (bar == Bar::kAddress ? s.addressBar : bar == Bar::kStatus ? s.statusBar : s.toolBar) = shown;
    }
    return done(error, name);
  }

  HRESULT putVisible(bool visible) {
    if (HRESULT hr = usable(); failed(hr)) return hr;
    std::string error = view_->setVisible(visible);
    if (error.empty()) view_->settings.visible = visible;
    return done(error, "Visible");
  }

  HRESULT navigate(Args a) {
    if (HRESULT hr = usable(); failed(hr)) return hr;
    // Arguments are checked in order (URL, target, post data, headers), and the first failure
    // raises E_INVALIDARG before the view is touched.
    const std::string url = text::utf16ToUtf8(a[0].string());
    std::string target;
    std::string headers;
    if (url.empty()) return raiseException(E_INVALIDARG, "Navigate: the URL is empty");
    if (hasControlCharacter(url)) {
      return raiseException(E_INVALIDARG, "Navigate: the URL contains a control character");
    }
    if (!optionalText(a[2], target)) {
      return raiseException(E_INVALIDARG, "Navigate: the target frame name is not text");
    }
    // The target is compared case-insensitively, so "_TOP" is accepted, but the view receives it
    // exactly as given.
    std::string folded = target;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!target.empty() && folded != "_top") {
      return raiseException(E_INVALIDARG, "Navigate: target frame \"" + target +
                                              "\" is not supported; only \"_top\" (or none) "
                                              "navigates this browser");
    }
    const Variant& postData = a[3].deref();
    // An empty byte array or an empty string counts as no post data, like an omitted argument.
    const bool noPostData = postData.type() == VT_EMPTY || postData.type() == VT_NULL ||
                            postData.type() == VT_ERROR ||
                            (postData.type() == (VT_ARRAY | VT_UI1) && postData.bytes().empty()) ||
                            (postData.type() == VT_BSTR && postData.string().empty());
    if (!noPostData) {
      return raiseException(E_INVALIDARG, "Navigate: post data is not supported by this browser");
    }
    // Headers that are not text are refused just like non-empty ones.
    if (!optionalText(a[4], headers) || !headers.empty()) {
      return raiseException(E_INVALIDARG,
                            "Navigate: extra headers are not supported by this browser");
    }
    std::string error = view_->navigate(url, target);
    // LocationURL changes only when the view accepted the navigation.
    if (error.empty()) view_->settings.locationUrl = url;
    return done(error, "Navigate");
  }

  std::shared_ptr<BrowserView> view_;
  ModuleReference reference_{browserModule()};
};

}  // namespace

// ---- the host -----------------------------------------------------------------------------------

BrowserHost& BrowserHost::instance() {
  // The host is allocated once and never deleted, so it is not destroyed while other static
  // objects still run their destructors.
  static auto* host = new BrowserHost;
  return *host;
}

std::shared_ptr<BrowserView> BrowserHost::makeView(std::string& error) {
  // Without a factory, makeView fails with an explanation that createBrowser passes to the caller.
  if (!factory_) {
    error = "no browser window can be made in this process";
    return nullptr;
  }
  return factory_(error);
}

void BrowserHost::forgetClosed() {
  // Drops the kept views whose windows have since closed.
  std::erase_if(kept_, [](const std::shared_ptr<BrowserView>& v) { return v->closed(); });
}

std::shared_ptr<BrowserView> makeRecordingView(const std::string& path, std::string& /*error*/) {
  static std::atomic<std::int64_t> counter{0};
  // Unique among processes: the process id, then the object's number in it (1 to 999).
  const std::int64_t number = counter++ % 999 + 1;
  // A process id of 4242 and object number 1 give 4242001; the pid is reduced modulo 2000000
  // first.
  const std::int64_t handle = static_cast<std::int64_t>(::getpid() % 2000000) * 1000 + number;
  // A file that cannot be written fails each change with its name, where the caller sees it.
  return std::make_shared<RecordingView>(path, handle);
}

std::size_t browsersCreated() { return gCreated.load(); }

com::Module& browserModule() {
  // Registers the one browser class with createBrowser as its factory.
  static com::Module instance({
      {kBrowserClsid,
       kBrowserProgId,
       kBrowserIndependentProgId,
       "Web browser (one window per object)",
       &createBrowser,
       {{"Programmable", ""}}},
  });
  return instance;
}

HRESULT createBrowser(com::IUnknown* outer, const com::IID& iid, void** object) {
  // The out pointer is checked and cleared before any other failure can return.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Aggregation is refused, so the object is always its own outermost unknown.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  std::string error;
  std::shared_ptr<BrowserView> view = BrowserHost::instance().makeView(error);
  // The error info carries the factory's own message after a fixed prefix.
  if (!view) {
    ErrorInfo info;
    info.code = E_FAIL;
    info.source = text::utf8ToUtf16(kBrowserIndependentProgId);
    info.description = text::utf8ToUtf16("a browser window cannot be made: " + error);
    setErrorInfo(std::move(info));
    return E_FAIL;
  }
  // The nothrow form turns an allocation failure into E_OUTOFMEMORY instead of an exception.
  auto* created = new (std::nothrow) WebBrowser(std::move(view));
  if (created == nullptr) return E_OUTOFMEMORY;
  // The count rises before QueryInterface, so an object whose interface request fails is still
  // counted.
  ++gCreated;
  HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

}  // namespace qor::browser
