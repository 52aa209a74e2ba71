// Window messaging between processes, shaped after the Win32 calls it stands in for.
//
// A window is a handle with a class name, a title and a window procedure, owned by the
// thread that created it. Every thread that owns a window (or sends a message) has a
// message queue: posted messages wait there until the thread asks for them; sent messages
// are served whenever the thread is inside one of the waiting calls below (getMessage,
// peekMessage, waitMessage, sendMessage), exactly as Windows serves them.
//
// Windows of different processes see each other through a per-user runtime directory
// (mode 0700): `$QOR_RUNTIME_DIR` when set, else `$XDG_RUNTIME_DIR/qor`, else
// `/tmp/qor-<uid>`. Each window is a small registry file there; each thread queue is a
// Unix-domain socket there. Messages travel over those sockets; data blocks travel by value.
//
// Global memory blocks. A block is a process-local buffer named by a handle. When a DDE
// message that carries a block (WM_DDE_POKE and WM_DDE_DATA: the low half of the packed
// lParam; WM_DDE_EXECUTE: lParam itself) is posted to a window of another process, the
// block's bytes are handed to the receiver: the receiver gets a fresh block (and a fresh
// lParam naming it), and the sender's block is freed. Within one process the handle is
// passed as it is. Handles are never reused within a process, so freeing a handle that is
// already gone is harmless (globalFree returns the handle to say it failed).
//
// Packed DDE parameters are plain values here: the low 32 bits hold the first value and the
// high 32 bits the second, so freeing one is a no-op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qor::winmsg {

using HWND = std::uint64_t;  // 0 is no window
using UINT = std::uint32_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;
using ATOM = std::uint16_t;
using HGLOBAL = std::uint64_t;  // 0 is no block
using DWORD = std::uint32_t;

constexpr HWND HWND_BROADCAST = 0xFFFF;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr UINT WM_DDE_FIRST = 0x03E0;
constexpr UINT WM_DDE_INITIATE = 0x03E0;
constexpr UINT WM_DDE_TERMINATE = 0x03E1;
constexpr UINT WM_DDE_ADVISE = 0x03E2;
constexpr UINT WM_DDE_UNADVISE = 0x03E3;
constexpr UINT WM_DDE_ACK = 0x03E4;
constexpr UINT WM_DDE_DATA = 0x03E5;
constexpr UINT WM_DDE_REQUEST = 0x03E6;
constexpr UINT WM_DDE_POKE = 0x03E7;
constexpr UINT WM_DDE_EXECUTE = 0x03E8;
constexpr UINT WM_DDE_LAST = 0x03E8;

// peekMessage remove flags
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// showWindow commands
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMINNOACTIVE = 7;

// globalAlloc flags (accepted; every block is movable and shareable here)
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;

constexpr DWORD INFINITE = 0xFFFFFFFF;

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// ---- classes and windows -------------------------------------------------------------

// The module a window class belongs to (a module instance handle): classes of one name
// registered by two modules of a process (a program and a library it loaded, or two
// libraries) are two classes. 0 is the program's own.
using HINSTANCE = std::uintptr_t;

// Registers a window class of module `instance` for this process. False when the module
// already has a class of that name (the first registration stays). Class names compare
// without regard to ASCII case.
bool registerClass(const std::string& className, WindowProc proc, HINSTANCE instance = 0);
bool unregisterClass(const std::string& className, HINSTANCE instance = 0);

// Creates a top-level window of a registered class, owned by the calling thread, and
// publishes it in the runtime directory. The procedure receives WM_CREATE before this
// returns; a WM_CREATE result of -1 refuses the window. Returns 0 when the class is unknown,
// the window is refused or the window cannot be published.
// Windows are created hidden; showWindow records the show state.
HWND createWindow(const std::string& className, const std::string& title, HINSTANCE instance = 0);

// Sends WM_DESTROY to the window's procedure, unpublishes it and forgets it. Only the
// owning thread may destroy a window. False when the handle is no window of this thread.
bool destroyWindow(HWND hwnd);

bool showWindow(HWND hwnd, int cmdShow);

// True while the window exists (in this process or a live other one).
bool isWindow(HWND hwnd);

// First published top-level window whose title equals `title` byte for byte and, when
// `className` is not empty, whose class matches without regard to ASCII case. Entries left
// behind by a dead process are removed as they are met. 0 when none.
HWND findWindow(const std::string& className, const std::string& title);

std::string getWindowText(HWND hwnd);
std::string getClassName(HWND hwnd);

// Thread id of the window's owner (and its process id through `pid` when given); 0 when the
// window does not exist.
DWORD getWindowThreadProcessId(HWND hwnd, DWORD* pid);
DWORD getCurrentThreadId();

// ---- messages ------------------------------------------------------------------------

// Queues a message for the window's thread and returns at once. False when the window does
// not exist or its process cannot be reached. To HWND_BROADCAST: posts to every top-level
// window.
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Calls the window procedure on its owning thread and waits for the result, serving
// messages sent to the calling thread meanwhile. To HWND_BROADCAST: sends to every
// published top-level window in turn (the caller's own included) and returns 0; a window
// that does not answer within 5 seconds is skipped. 0 when the window does not exist.
LRESULT sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// As sendMessage with a time limit; false on timeout or when the window is gone.
bool sendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                        LRESULT* result);

// Sends a message that carries a data block by value (lParam is 0) and waits, as
// sendMessageTimeout does, for the result and for the data block the procedure answers with
// (replyMessageData; empty when it sets none). `timeoutMs` INFINITE: no limit; a window whose
// process ends meanwhile ends the wait. False on timeout, when the window is gone or cannot
// be reached, and for HWND_BROADCAST.
bool sendMessageData(HWND hwnd, UINT msg, WPARAM wParam, const std::vector<std::uint8_t>& data,
                     DWORD timeoutMs, LRESULT* result, std::vector<std::uint8_t>* reply);

// While a procedure serves a message sent with sendMessageData: the data block it carries
// (valid until the procedure returns). nullptr for every other message.
const std::vector<std::uint8_t>* sentMessageData();

// Sets the data block that goes back to the sender of the message being served with
// sendMessageData (the last call wins); ignored for other messages.
void replyMessageData(std::vector<std::uint8_t> data);

// Waits for a posted message for the calling thread that matches the filter (hwnd 0: any
// window of the thread; min = max = 0: any message) and removes it from the queue, serving
// sent messages meanwhile. Returns 0 for WM_QUIT, -1 when the filter window is not (or no
// longer) a window of this thread, else 1. Messages that do not match stay queued in their
// order. A quit request is taken once no matching posted message is queued, whatever the
// filter.
int getMessage(MSG& msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);

// As getMessage without waiting: serves pending sent messages, then looks for a matching
// posted message; true when one was found (removed with PM_REMOVE, left with PM_NOREMOVE).
bool peekMessage(MSG& msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);

// Blocks until a message arrives that the thread has not yet been told about (serving sent
// messages meanwhile), or until `timeoutMs` passes. True when a new message arrived.
bool waitMessage(DWORD timeoutMs = INFINITE);

// For a thread that waits in another event loop (a toolkit's main loop) instead of the calls
// above: sets `fds` to the descriptors its queue receives on (creating the queue when it has
// none; empty when it cannot be created). When one is readable, or when this returns true,
// peekMessage takes what has arrived. True when the queue already holds posted messages, a
// quit request or sent messages not yet served, so the loop must not wait. The set changes
// as other queues connect and go, so ask again before every wait.
bool queuePollDescriptors(std::vector<int>& fds);

// Calls the procedure of msg.hwnd on the calling thread (which must own it).
LRESULT dispatchMessage(const MSG& msg);

// Default handling for messages a procedure does not handle itself (so a procedure may end
// with `return defWindowProc(...)`): WM_CLOSE destroys the window; everything else gives 0.
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

void postQuitMessage(int exitCode);

// True while the calling thread's window procedure is serving a message sent by another
// thread (the sender waits for the result), false for posted or same-thread messages.
bool inSendMessage();

// ---- atoms and registered formats -----------------------------------------------------

// Global atoms, shared by every process of the runtime directory, with reference counts.
// Names compare without regard to ASCII case. Atom values are 0xC000 and above.
ATOM globalAddAtom(const std::string& name);
ATOM globalDeleteAtom(ATOM atom);  // 0 on success, else the atom
ATOM globalFindAtom(const std::string& name);
std::string globalGetAtomName(ATOM atom);  // empty when unknown

// Registered data formats share the atom table and are never deleted; the same name gives
// the same number in every process.
UINT registerClipboardFormat(const std::string& name);

// ---- global memory blocks -------------------------------------------------------------

HGLOBAL globalAlloc(UINT flags, std::size_t bytes);  // contents zeroed; 0 when out of memory
void* globalLock(HGLOBAL mem);                        // nullptr when unknown
bool globalUnlock(HGLOBAL mem);                       // true while still locked
HGLOBAL globalFree(HGLOBAL mem);  // 0 on success, else the handle
std::size_t globalSize(HGLOBAL mem);
std::size_t globalCompact(std::size_t minFree);

// ---- packed DDE parameters ------------------------------------------------------------

LPARAM packDDElParam(UINT msg, std::uint64_t lo, std::uint64_t hi);
bool unpackDDElParam(UINT msg, LPARAM lParam, std::uint64_t* lo, std::uint64_t* hi);
bool freeDDElParam(UINT msg, LPARAM lParam);

constexpr LPARAM makeLParam(std::uint32_t lo, std::uint32_t hi) {
  return static_cast<LPARAM>((static_cast<std::uint64_t>(hi) << 32) | lo);
}
constexpr std::uint32_t loWord(LPARAM v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFF); }
constexpr std::uint32_t hiWord(LPARAM v) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) >> 32) & 0xFFFFFFFF);
}

// ---- runtime directory ----------------------------------------------------------------

// The runtime directory in use (created with mode 0700 on first use). Empty when it cannot
// be used: it must be a real directory of this user that no one else may enter or write.
std::string runtimeDir();
// Empty when runtimeDir() is usable; otherwise a sentence saying why not and, for a directory
// of this user that others may enter or write, the chmod command that puts it right.
std::string runtimeDirProblem();

}  // namespace qor::winmsg
