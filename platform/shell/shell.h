// Starting programs and showing message boxes, shaped after the Win32 calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qor::shell {

// Message box styles and answers (the Win32 values).
constexpr unsigned MB_OK = 0x0000;
constexpr unsigned MB_OKCANCEL = 0x0001;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x0002;
constexpr unsigned MB_YESNOCANCEL = 0x0003;
constexpr unsigned MB_YESNO = 0x0004;
constexpr unsigned MB_RETRYCANCEL = 0x0005;
constexpr unsigned MB_ICONSTOP = 0x0010;
constexpr unsigned MB_ICONQUESTION = 0x0020;
constexpr unsigned MB_ICONEXCLAMATION = 0x0030;
constexpr unsigned MB_ICONINFORMATION = 0x0040;
constexpr unsigned MB_DEFBUTTON2 = 0x0100;
constexpr unsigned MB_DEFBUTTON3 = 0x0200;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct MessageBoxCall {
  std::string text;     // Shift-JIS, as the caller passed it
  std::string caption;  // Shift-JIS
  unsigned style = 0;
};

// The process-wide sink that every message box goes to. It returns the answer.
using MessageBoxSink = std::function<int(const MessageBoxCall&)>;

// Shows a message box through the current sink. The default sink prints
// "caption: text" (converted to UTF-8) on standard error and returns the default button's
// answer (IDOK, IDYES, or the second button with MB_DEFBUTTON2). The sink is called outside
// the lock that guards it, so a sink that waits for a user does not hold up the boxes of
// other threads.
int messageBox(const std::string& text, const std::string& caption, unsigned style);

// The default sink itself, for a sink that looks at a box and then shows it as usual.
int defaultMessageBox(const MessageBoxCall& call);

// Installs a sink (an empty function restores the default); returns the previous one (the
// empty function when the default was installed).
MessageBoxSink setMessageBoxSink(MessageBoxSink sink);

// One button of a message box: its label and the answer it gives.
struct MessageBoxButton {
  const char* label;
  int answer;
};

// The buttons of a style's button group, in order (OK alone for an unknown group).
std::vector<MessageBoxButton> messageBoxButtons(unsigned style);

// The default sink's answer for a style: the first button of the style's button group, or
// the second or third with MB_DEFBUTTON2 or MB_DEFBUTTON3; a group with fewer
// buttons answers with its first. Covers every Win32 group (abort/retry/ignore 3/4/5,
// yes/no/cancel, retry/cancel).
int defaultAnswer(unsigned style);

// Records every message box and answers with `answer` (or the default answer when answer is
// 0) while it lives; restores the previous sink when destroyed. For tests. Boxes may come
// from several threads; read calls() once they are done, and destroy the capture only when
// no other thread is showing a box.
class MessageBoxCapture {
 public:
  explicit MessageBoxCapture(int answer = 0);
  ~MessageBoxCapture();
  MessageBoxCapture(const MessageBoxCapture&) = delete;
  MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;
  const std::vector<MessageBoxCall>& calls() const { return calls_; }
  std::vector<std::string> textsUtf8() const;

 private:
  std::vector<MessageBoxCall> calls_;
  MessageBoxSink previous_;
  int answer_;
};

// Show modes (the Win32 values).
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMINNOACTIVE = 7;

// Starts a program by file name, like WinExec: `commandLine` is the program's file name,
// optionally followed by blank-separated arguments. A name ending in ".exe" (any case) names
// our program of the same base name in lower case ("TABUR32.EXE" is `tabur32`). The program
// is looked up in `$QOR_BIN_DIR`, then beside the calling module (the shared library or
// program that holds this code), then beside the running program, then on PATH. The show
// mode is passed to the program in the environment variable QOR_SHOW_MODE. The child runs
// detached (its own session; its standard streams go to /dev/null unless `keepStdio`).
// Returns the process id, or -1 when the program cannot be found or started.
//
// Words are separated by blanks and tabs; there is no quoting. The program gets the path it
// was found at as its first argument, the rest of this process's environment, no blocked
// signals, the default action for the usual termination signals, and no open files beyond
// its standard streams. A background thread of this process waits for the child's end so
// that no zombie stays behind: do not wait for the returned id yourself (it would fail);
// `kill(pid, 0)` tells whether the program still runs.
int startProgram(const std::string& commandLine, int showMode, bool keepStdio = false);

// Waits for a started child in a short-lived thread of its own, so that it leaves no zombie
// behind; the caller never waits for it. Touches no process-wide signal state.
void reapInBackground(pid_t pid);

// Where startProgram would find a program (empty when nowhere): an executable regular file.
// A Windows path ("X:\qor\TABUR32.EXE") is looked up by its last component; a name with a
// '/' is used as that path (the ".exe" rule applied to its last component first); an empty
// PATH entry is the current directory.
std::string findProgram(const std::string& fileName);

// The path of the module (shared library or program) that holds `address`.
std::string moduleFileNameOf(const void* address);

namespace {
// The path of the module (shared library or program) whose code calls this: each module that
// includes this header has its own copy of the marker.
[[maybe_unused]] inline std::string moduleFileName() {
  static const char marker = 0;
  return moduleFileNameOf(&marker);
}
}  // namespace

}  // namespace qor::shell
