#include "link/conversation.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "link/link_log.h"
#include "link/server_settings.h"
#include "link/table_ops.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::link {
namespace {

namespace w = qor::winmsg;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kAckPositive = 0x8000;
// How often a wait for the server's answer makes sure the server is still there.
constexpr unsigned kLivenessCheckMs = 200;

unsigned g_connectLimitMs = 10000;
unsigned g_retryMs = 1000;
HWND g_providerWindow = 0;
std::string g_connectProblem;
unsigned g_failedConnects = 0;
// Whether the open link is the record object's, which starts a server when none answers and
// so may connect again by itself when its server dies under it.
bool g_startsServer = false;
// Set while the link connects again from inside a request (its hello is a request too).
bool g_reconnecting = false;

std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

// The provider window's procedure.
w::LRESULT providerProc(HWND hwnd, w::UINT msg, w::WPARAM wParam, w::LPARAM lParam) {
  LinkState& state = linkState();
  switch (msg) {
    case w::WM_DDE_ACK: {
      // An acknowledgement while no server is known answers an initiate: its sender is the
      // server. The atoms it carries are released either way.
      if (state.serverWindow == 0) state.serverWindow = static_cast<HWND>(wParam);
      if (w::inSendMessage()) {
        w::globalDeleteAtom(static_cast<w::ATOM>(w::loWord(lParam)));
        w::globalDeleteAtom(static_cast<w::ATOM>(w::hiWord(lParam)));
      } else {
        w::freeDDElParam(msg, lParam);
      }
      return 0;
    }
    case w::WM_DDE_TERMINATE:
      if (state.serverWindow != 0 && static_cast<HWND>(wParam) == state.serverWindow) {
        goodbye(hwnd);
        w::postMessage(state.serverWindow, w::WM_DDE_TERMINATE, hwnd, 0);
        state.conversationWindow = 0;
      }
      return 0;
    case w::WM_DESTROY:
      if (state.serverWindow != 0 && w::isWindow(state.serverWindow)) {
        w::postMessage(state.serverWindow, w::WM_DDE_TERMINATE, hwnd, 0);
      }
      // The conversation cannot outlive the window it travels through; the next connect
      // of the process makes its own provider window the conversation window.
      if (state.conversationWindow == hwnd) state.conversationWindow = 0;
      return 0;
    default:
      return w::defWindowProc(hwnd, msg, wParam, lParam);
  }
}

// This copy of the link's module instance: the provider and the record object each carry a
// link, and each registers its window class (with its own procedure and state) as its own.
w::HINSTANCE linkInstance() {
  static const char marker = 0;
  return reinterpret_cast<w::HINSTANCE>(&marker);
}

HWND createProviderWindow(const std::string& className) {
  const std::string cls = className.empty() ? kDefaultClassName : className;
  w::registerClass(cls, providerProc, linkInstance());  // a class registered earlier stays in use
  const HWND hwnd = w::createWindow(cls, kProviderWindowTitle, linkInstance());
  if (hwnd == 0) {
    shell::messageBox("Cannot create a CTaburWnd window.", "CTaburWnd Error",
                      shell::MB_OK | shell::MB_ICONSTOP);
    return 0;
  }
  w::showWindow(hwnd, w::SW_HIDE);
  return hwnd;
}

// Sends one initiate for the application "aTabur" (no topic) to `target`, which may be the
// broadcast address.
void sendInitiate(HWND from, HWND target) {
  const w::ATOM app = w::globalAddAtom("aTabur");
  w::sendMessage(target, w::WM_DDE_INITIATE, from, w::makeLParam(app, 0));
  w::globalDeleteAtom(app);
}

// Forgets the server and the conversation with it: the server is gone, so neither its window
// nor its conversation number means anything any more, and a successor must be allowed to
// acknowledge an initiate.
void forgetServer() {
  LinkState& state = linkState();
  state.serverWindow = 0;
  state.conversation = 0;
  state.serverThread = 0;
  state.conversationWindow = 0;
}

// Forgets a server window kept from an earlier connection when it has gone away (the server
// ended, was restarted or was killed). A window is kept only while it is still the one that
// carries the server's title: one of a killed process may still look alive for a moment to
// the cheaper window test, but it is no longer found by title.
void forgetVanishedServer() {
  const HWND kept = linkState().serverWindow;
  if (kept == 0) return;
  if (!w::isWindow(kept) || w::findWindow("", serverWindowTitle()) != kept) forgetServer();
}

bool timedOut(Clock::time_point start) {
  return Clock::now() - start >= std::chrono::milliseconds(g_connectLimitMs);
}

// Keeps why the connect failed. The record object's box says it under the system's own text;
// the provider's box keeps the text alone (its command's error says why in words).
void reportNoServer(const std::string& why, bool boxSaysWhy) {
  g_connectProblem = why;
  ++g_failedConnects;
  std::string box = "Cannot get a DB window handle.";
  if (boxSaysWhy) box += "\n" + text::utf8ToSjis(why);
  shell::messageBox(box, "CTaburWnd Error", shell::MB_OK | shell::MB_ICONSTOP);
}

void reportConnectTimeout(bool boxSaysWhy) {
  logLine("Timeout(10[s]): cannot invoke a Tabur.", static_cast<long>(g_connectLimitMs / 1000));
  std::string why = "no table server answered within " +
                    std::to_string(g_connectLimitMs / 1000) + " s";
  if (const std::string problem = serverStartProblem(); !problem.empty()) {
    why += ": " + problem;
  } else if (const DataDirChoice choice = chooseDataDir({}); !choice.dir.empty()) {
    why += " (data directory " + choice.dir + " from " + choice.source +
           "); run `tabur32 --data " + choice.dir + "` to see why it does not serve";
  }
  reportNoServer(why, boxSaysWhy);
}

// Hello with "file.tbl" over the provider window; keeps the conversation number and the
// server's thread. Returns the operation's result.
std::uint16_t sayHello(HWND hwnd) {
  LinkState& state = linkState();
  if (state.conversationWindow == 0) {
    state.conversationWindow = hwnd;
    const std::string line =
        "qlink.lib(DD_Hinit)(" + shell::moduleFileName() + ") QlinklibWaitTaburRiskMode";
    logLine(line, 0);
  }
  std::uint32_t conversation = 0;
  const std::uint16_t rc = hello(hwnd, kTableListFile, &conversation);
  if (rc == kLinkOk) {
    state.conversation = conversation;
    state.serverThread = w::getWindowThreadProcessId(state.serverWindow, nullptr);
  }
  return rc;
}

bool failOpen(HWND hwnd) {
  w::destroyWindow(hwnd);
  g_providerWindow = 0;
  return false;
}

bool succeedOpen() {
  g_connectProblem.clear();
  return true;
}

// Waits for a posted message `msg` for `client` that `accept` takes, leaving every other
// message queued. Messages of that kind that `accept` refuses are removed and passed to
// `discard`. Gives up (false) when the server window disappears meanwhile.
template <typename Accept, typename Discard>
bool waitForPosted(HWND client, w::UINT msg, Accept accept, Discard discard) {
  for (;;) {
    w::MSG m;
    while (w::peekMessage(m, client, msg, msg, w::PM_REMOVE)) {
      if (accept(m)) return true;
      discard(m);
    }
    if (!w::waitMessage(kLivenessCheckMs) && !w::isWindow(linkState().serverWindow)) {
      return false;
    }
  }
}

}  // namespace

LinkState& linkState() {
  static LinkState state;
  return state;
}

const std::string& serverWindowTitle() {
  static const std::string title = sjis(kServerWindowTitleUtf8);
  return title;
}

void registerFormats() {
  LinkState& state = linkState();
  if (state.ddeFormat == 0) state.ddeFormat = w::registerClipboardFormat("DDE_FMT");
  if (state.msgFormat == 0) state.msgFormat = w::registerClipboardFormat("MSG_FMT");
}

const std::string& connectProblem() { return g_connectProblem; }

unsigned failedConnects() { return g_failedConnects; }

void setConnectTiming(unsigned limitMs, unsigned retryMs) {
  g_connectLimitMs = limitMs;
  g_retryMs = retryMs;
}

HWND providerWindow() { return g_providerWindow; }

namespace {

// The first steps of both connects: the provider window and the directed initiate to the
// window found by title. 0 when the window cannot be made.
HWND beginConnect(const std::string& className) {
  registerFormats();
  const HWND hwnd = createProviderWindow(className);
  if (hwnd == 0) return 0;
  g_providerWindow = hwnd;
  forgetVanishedServer();
  sendInitiate(hwnd, w::findWindow("", serverWindowTitle()));
  return hwnd;
}

}  // namespace

bool openLink(const std::string& className) {
  const auto start = Clock::now();
  const HWND hwnd = beginConnect(className);
  if (hwnd == 0) return false;
  // Broadcasts until a server answers.
  LinkState& state = linkState();
  while (state.serverWindow == 0) {
    sendInitiate(hwnd, w::HWND_BROADCAST);
    if (state.serverWindow != 0) break;
    if (timedOut(start)) {
      reportConnectTimeout(false);
      return failOpen(hwnd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retryMs));
  }
  if (sayHello(hwnd) != kLinkOk) return failOpen(hwnd);
  g_startsServer = false;
  return succeedOpen();
}

namespace {

// The record object's connect over its provider window `hwnd`: starts the server once when
// none answers, then directed initiates until one does, then hello. False on any failure,
// said as on every connect; the window is left to the caller.
bool connectStartingServer(HWND hwnd, Clock::time_point start) {
  LinkState& state = linkState();
  bool started = false;
  while (state.serverWindow == 0) {
    if (!started) {
      // A server that cannot start would only be waited for in vain.
      if (w::findWindow("", serverWindowTitle()) == 0) {
        if (const std::string problem = serverStartProblem(); !problem.empty()) {
          reportNoServer("no table server runs and none can start: " + problem, true);
          return false;
        }
      }
      shell::startProgram(kServerProgramRecordObject, shell::SW_SHOWMINNOACTIVE);
      started = true;
    }
    if (timedOut(start)) {
      reportConnectTimeout(true);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retryMs));
    const HWND server = w::findWindow("", serverWindowTitle());
    if (server != 0) sendInitiate(hwnd, server);
  }
  const std::uint16_t rc = sayHello(hwnd);
  if (rc != kLinkOk) {
    char text[64];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(rc));
    shell::messageBox(sjis("コードは") + text + sjis("です。"), "QorDealObject",
                      shell::MB_OK | shell::MB_ICONSTOP);
    g_connectProblem = std::string("the table server refused the conversation (code ") + text + ")";
    ++g_failedConnects;
    return false;
  }
  return succeedOpen();
}

// The record object's link lost its server (it died, or its window no longer takes
// messages): forgets it and its conversation and connects again through the same provider
// window, starting a server as on first use. False when no link is open, when this is
// already such a connect, or when the connect fails.
bool reconnect() {
  if (!g_startsServer || g_providerWindow == 0 || g_reconnecting) return false;
  g_reconnecting = true;
  forgetServer();
  logLine("the table server is gone; connecting again", 0);
  sendInitiate(g_providerWindow, w::findWindow("", serverWindowTitle()));
  const bool ok = connectStartingServer(g_providerWindow, Clock::now());
  g_reconnecting = false;
  return ok;
}

// Writes the conversation number into a request block built for an earlier conversation
// (its prefix: flags, format, then the number, each little-endian).
void renumberRequest(HGLOBAL request, std::uint32_t conversation) {
  if (w::globalSize(request) < 8) return;
  auto* p = static_cast<unsigned char*>(w::globalLock(request));
  if (p == nullptr) return;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(conversation >> (8 * i));
  w::globalUnlock(request);
}

}  // namespace

bool openLinkForRecordObject(const std::string& className) {
  const auto start = Clock::now();
  const HWND hwnd = beginConnect(className);
  if (hwnd == 0) return false;
  if (!connectStartingServer(hwnd, start)) return failOpen(hwnd);
  g_startsServer = true;
  return true;
}

void closeLink() {
  if (g_providerWindow != 0) w::destroyWindow(g_providerWindow);
  g_providerWindow = 0;
  g_startsServer = false;
}

HGLOBAL sendRequest(HWND client, HGLOBAL request, std::uint16_t code) {
  LinkState& state = linkState();
  // A server that is gone before the request leaves has seen nothing of it: the record
  // object's link connects again (starting a server as on first use) and sends it there.
  // One that goes away while it holds the request may have acted on it, so that request
  // fails; the server is forgotten and the next request finds or starts another.
  const auto posted = [&] {
    const HWND server = state.serverWindow;
    const HWND from = state.conversationWindow != 0 ? state.conversationWindow : client;
    return server != 0 && w::isWindow(server) && w::isWindow(from) &&
           w::postMessage(server, w::WM_DDE_POKE, from,
                          w::packDDElParam(w::WM_DDE_POKE, request, code));
  };
  bool sent = posted();
  if (!sent && !g_reconnecting) {
    forgetVanishedServer();
    if (state.serverWindow == 0 && reconnect()) {
      renumberRequest(request, state.conversation);
      sent = posted();
    }
  }
  if (!sent) {
    w::globalFree(request);
    return 0;
  }
  if (state.conversationWindow != 0) client = state.conversationWindow;

  // The acknowledgement of the poke.
  std::uint64_t status = 0;
  const bool acked = waitForPosted(
      client, w::WM_DDE_ACK,
      [&](const w::MSG& m) {
        std::uint64_t item = 0;
        w::unpackDDElParam(m.message, m.lParam, &status, &item);
        w::freeDDElParam(m.message, m.lParam);
        return true;
      },
      [](const w::MSG&) {});
  if (!acked) forgetVanishedServer();
  if (!acked || (status & kAckPositive) == 0) {
    w::globalFree(request);
    return 0;
  }

  // The data message carrying this request's item; others are not the reply.
  HGLOBAL reply = 0;
  const bool answered = waitForPosted(
      client, w::WM_DDE_DATA,
      [&](const w::MSG& m) {
        std::uint64_t data = 0;
        std::uint64_t item = 0;
        w::unpackDDElParam(m.message, m.lParam, &data, &item);
        if (item != code) return false;
        w::freeDDElParam(m.message, m.lParam);
        reply = static_cast<HGLOBAL>(data);
        return true;
      },
      [](const w::MSG& m) {
        std::uint64_t data = 0;
        std::uint64_t item = 0;
        w::unpackDDElParam(m.message, m.lParam, &data, &item);
        w::freeDDElParam(m.message, m.lParam);
        w::globalFree(static_cast<HGLOBAL>(data));
      });
  if (!answered) forgetVanishedServer();
  w::globalFree(request);  // harmless when the block was handed to the server
  return reply;
}

}  // namespace qor::link
