// web-browser: the local server of "InternetExplorer.Application", one browser window per
// object. `web-browser --regserver` (or `regsvr web-browser`) registers it; creating the class
// then starts it with -Embedding. It ends when no object and no window is left (or, started
// for nothing, after a minute), and on SIGTERM or SIGINT.
//
// With QOR_BROWSER_RECORD naming a file it opens no window and needs no display: each object
// appends what is done to it to that file (the recording variant, for tests). Otherwise it
// needs an X11 display.
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peers/browser/browser.h"
#include "peers/browser/gtk_view.h"
#include "platform/automation/running_objects.h"
#include "platform/desktop/message_source.h"
#include "platform/winmsg/winmsg.h"

// The toolkit and the web engine keep caches for the life of the process; they are not leaks
// of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libglib-2\nleak:libgobject-2\nleak:libgio-2\nleak:libfontconfig\n"
         "leak:libpango\nleak:libcairo\nleak:libX11\nleak:libatk\nleak:libharfbuzz\n"
         "leak:libdbus-1\nleak:libatspi\nleak:libgdk_pixbuf\nleak:libepoxy\nleak:libsoup\n";
}

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

constexpr guint kCheckIntervalMs = 200;
constexpr std::chrono::minutes kIdleLimit{1};

struct Server {
  GMainLoop* loop = nullptr;
  Clock::time_point idleLimit;
  bool served = false;
};

gboolean checkLife(gpointer data) {
  auto* server = static_cast<Server*>(data);
  com::dropReferencesOfEndedClients();
  browser::BrowserHost& host = browser::BrowserHost::instance();
  host.forgetClosed();
  const bool busy = browser::browserModule().count() > 0 || com::exportedObjectCount() > 0 ||
                    host.keptWindows() > 0;
  server->served = server->served || busy || browser::browsersCreated() > 0;
  if (!busy && (server->served || Clock::now() >= server->idleLimit)) {
    g_main_loop_quit(server->loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean onSignal(gpointer data) {
  g_main_loop_quit(static_cast<Server*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

int serve(const char* program) {
  com::Module& module = browser::browserModule();
  std::vector<com::DWORD> cookies;
  for (const com::ModuleClass& cls : module.classes()) {
    com::ComPtr<com::IClassFactory> factory;
    com::DWORD cookie = 0;
    HRESULT hr = module.getClassObject(cls.clsid, com::IClassFactory::kIid, factory.putVoid());
    if (succeeded(hr)) hr = com::registerClassObject(cls.clsid, factory.get(), &cookie);
    if (failed(hr)) {
      std::fprintf(stderr, "%s: cannot serve class %s (0x%08X)\n", program,
                   com::guidToString(cls.clsid).c_str(), static_cast<unsigned>(hr));
      for (com::DWORD c : cookies) com::revokeClassObject(c);
      return 1;
    }
    cookies.push_back(cookie);
  }

  Server server;
  server.loop = g_main_loop_new(nullptr, FALSE);
  server.idleLimit = Clock::now() + kIdleLimit;
  const unsigned messages =
      desktop::attachWindowMessages([&server](int) { g_main_loop_quit(server.loop); });
  if (messages == 0) {
    std::fprintf(stderr, "%s: the window layer cannot be used (runtime directory %s)\n", program,
                 winmsg::runtimeDir().c_str());
    for (com::DWORD c : cookies) com::revokeClassObject(c);
    g_main_loop_unref(server.loop);
    return 1;
  }
  g_timeout_add(kCheckIntervalMs, checkLife, &server);
  g_unix_signal_add(SIGTERM, onSignal, &server);
  g_unix_signal_add(SIGINT, onSignal, &server);
  g_main_loop_run(server.loop);

  for (com::DWORD c : cookies) com::revokeClassObject(c);
  // Calls that arrived while withdrawing are answered before the process goes.
  winmsg::MSG msg;
  while (winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) winmsg::dispatchMessage(msg);
  desktop::detachWindowMessages(messages);
  g_main_loop_unref(server.loop);
  return 0;
}

std::string folded(const char* arg) {
  std::string out = arg;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && (out[0] == '-' || out[0] == '/')) out.erase(0, 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = folded(argv[i]);
    if (arg == "regserver" || arg == "unregserver") {
      return com::runLocalServer(browser::browserModule(), argc, argv);
    }
  }
  const char* record = std::getenv(browser::kRecordVariable);
  browser::BrowserHost& host = browser::BrowserHost::instance();
  if (record != nullptr && *record != '\0') {
    const std::string path = record;
    host.setFactory([path](std::string& error) { return browser::makeRecordingView(path, error); });
  } else {
    // No GPU is needed: the engine draws in software.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    ::setenv("GDK_BACKEND", "x11", 0);
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr,
                   "%s: no X11 display can be opened (DISPLAY=%s); set %s to a file to run the "
                   "recording browser without one\n",
                   argv[0], std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "",
                   browser::kRecordVariable);
      return 1;
    }
    browser::prepareWebEngine();
    host.setFactory([](std::string& error) { return browser::makeGtkView(error); });
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = folded(argv[i]);
    if (arg != "embedding" && arg != "automation") {
      std::fprintf(stderr,
                   "%s: unknown argument %s (use --regserver, --unregserver or -Embedding)\n",
                   argv[0], argv[i]);
      return 1;
    }
  }
  return serve(argv[0]);
}
