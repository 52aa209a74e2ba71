// The client side of the conversation with the table server: the provider window, finding
// (and, for the record object, starting) the server, the initiate handshake, hello, the
// transport of one request and the teardown.
#pragma once

#include <cstdint>
#include <string>

#include "link/messages.h"
#include "platform/winmsg/winmsg.h"

namespace qor::link {

using winmsg::HGLOBAL;
using winmsg::HWND;

// Window class names, title and texts of the link.
inline constexpr const char* kProviderClassName = "TABURProviderWindClass";
inline constexpr const char* kDefaultClassName = "TaburWndClass";
inline constexpr const char* kProviderWindowTitle = "Tabur Communication Window";
inline constexpr const char* kServerWindowTitleUtf8 = "Ｔ.Ａ.ｂｕｒ３２";
inline constexpr const char* kTableListFile = "file.tbl";
inline constexpr const char* kServerProgramProvider = "tabur32.exe";
inline constexpr const char* kServerProgramRecordObject = "TABUR32.EXE";

// The process-wide link state.
struct LinkState {
  HWND serverWindow = 0;        // none until a server acknowledges an initiate
  std::uint32_t conversation = 0;
  std::uint32_t serverThread = 0;
  std::uint32_t ddeFormat = 0;  // registered "DDE_FMT"
  std::uint32_t msgFormat = 0;  // registered "MSG_FMT"
  HWND conversationWindow = 0;  // the client window every request travels through
  MessageHeader lastReplyHeader;
};

LinkState& linkState();

// The server window's title as the window system holds it (Shift-JIS).
const std::string& serverWindowTitle();

// Registers the data formats once per process (done by every entry point below).
void registerFormats();

// Creates the provider window of class `className` (the default class name when empty) and
// connects to the server: directed initiate, then broadcast initiates every second, then
// hello. A server that never answers is given up after the connect time limit (10 s) with
// the texts "Timeout(10[s]): cannot invoke a Tabur." (log) and "Cannot get a DB window
// handle." (message box). False on any failure; the provider window is then destroyed.
bool openLink(const std::string& className);

// The record object's connect: directed initiate to the window found by title; when none
// answers, start "TABUR32.EXE" once (minimised, not activated) and repeat the directed
// initiate every second until the time limit. A failed hello is reported as "コードは%dです。".
// When no server runs and none can start (see serverStartProblem), it fails at once instead
// of waiting out the time limit; the box "Cannot get a DB window handle." then says why.
bool openLinkForRecordObject(const std::string& className);

// Why the last connect of this process failed, in words (UTF-8) with what to do about it;
// empty after a connect that succeeded. `failedConnects` counts the failed connects, so that
// a caller can say the reason once per failure rather than at every request it refuses.
const std::string& connectProblem();
unsigned failedConnects();

// Destroys the provider window (which ends the conversation with the server).
void closeLink();

// The provider window made by the last successful openLink (0 after closeLink).
HWND providerWindow();

// Sends one request block with `code` as its item and returns the reply block, or 0 when no
// reply came (server or client window gone, negative acknowledgement). The request block is
// freed in every case; the caller owns the reply block.
HGLOBAL sendRequest(HWND client, HGLOBAL request, std::uint16_t code);

// Time limit of a connect and pause between initiate rounds, in milliseconds (10000 and
// 1000 unless changed; tests shorten them).
void setConnectTiming(unsigned limitMs, unsigned retryMs);

}  // namespace qor::link
