#include "platform/shell/shell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/text/text.h"

extern char** environ;

namespace qor::shell {
namespace {

constexpr unsigned kTypeMask = 0x000F;
constexpr unsigned kDefaultButtonMask = 0x0F00;

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// The installed sink; empty means the default one.
MessageBoxSink& currentSink() {
  static MessageBoxSink sink;
  return sink;
}

// Guards the records of every MessageBoxCapture (boxes may come from several threads).
std::mutex& captureMutex() {
  static std::mutex mutex;
  return mutex;
}

int defaultSink(const MessageBoxCall& call) {
  std::string line = text::sjisToUtf8(call.caption) + ": " + text::sjisToUtf8(call.text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return defaultAnswer(call.style);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string runningProgram() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Our file name of a program named the Windows way: "TABUR32.EXE" is "tabur32".
std::string mapExeName(const std::string& name) {
  if (name.size() > 4) {
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == ".exe") {
      std::string base = name.substr(0, name.size() - 4);
      for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return base;
    }
  }
  return name;
}

std::vector<std::string> splitBlanks(const std::string& commandLine) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < commandLine.size()) {
    while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t') ++i;
    if (i > start) words.push_back(commandLine.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::vector<MessageBoxButton> messageBoxButtons(unsigned style) {
  switch (style & kTypeMask) {
    case MB_OKCANCEL:
      return {{"OK", IDOK}, {"Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
      return {{"Abort", IDABORT}, {"Retry", IDRETRY}, {"Ignore", IDIGNORE}};
    case MB_YESNOCANCEL:
      return {{"Yes", IDYES}, {"No", IDNO}, {"Cancel", IDCANCEL}};
    case MB_YESNO:
      return {{"Yes", IDYES}, {"No", IDNO}};
    case MB_RETRYCANCEL:
      return {{"Retry", IDRETRY}, {"Cancel", IDCANCEL}};
    default:
      return {{"OK", IDOK}};
  }
}

int defaultAnswer(unsigned style) {
  const unsigned defaultButton = style & kDefaultButtonMask;
  const std::size_t index = defaultButton == MB_DEFBUTTON2 ? 1 : defaultButton == MB_DEFBUTTON3 ? 2 : 0;
  const std::vector<MessageBoxButton> buttons = messageBoxButtons(style);
  return buttons[index < buttons.size() ? index : 0].answer;
}

int messageBox(const std::string& text, const std::string& caption, unsigned style) {
  MessageBoxSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = currentSink();
  }
  MessageBoxCall call{text, caption, style};
  // The sink runs outside the lock: a real dialog may wait for the user, and other threads
  // must still be able to show their own boxes meanwhile.
  return sink ? sink(call) : defaultSink(call);
}

int defaultMessageBox(const MessageBoxCall& call) { return defaultSink(call); }

MessageBoxSink setMessageBoxSink(MessageBoxSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

MessageBoxCapture::MessageBoxCapture(int answer) : answer_(answer) {
  previous_ = setMessageBoxSink([this](const MessageBoxCall& call) {
    {
      std::lock_guard<std::mutex> lock(captureMutex());
      calls_.push_back(call);
    }
    return answer_ != 0 ? answer_ : defaultAnswer(call.style);
  });
}

MessageBoxCapture::~MessageBoxCapture() { setMessageBoxSink(std::move(previous_)); }

std::vector<std::string> MessageBoxCapture::textsUtf8() const {
  std::lock_guard<std::mutex> lock(captureMutex());
  std::vector<std::string> texts;
  texts.reserve(calls_.size());
  for (const MessageBoxCall& call : calls_) texts.push_back(text::sjisToUtf8(call.text));
  return texts;
}

std::string moduleFileNameOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    // A shared library: its name as loaded, made absolute.
    char* real = realpath(map->l_name, nullptr);
    if (real != nullptr) {
      std::string path(real);
      std::free(real);
      return path;
    }
    return map->l_name;
  }
  // Linked into the program itself (the main link map has no name).
  return runningProgram();
}

std::string findProgram(const std::string& fileName) {
  if (fileName.empty()) return std::string();
  // A Windows path ("X:\qor\TABUR32.EXE") names the program by its last component.
  std::string name = fileName;
  std::size_t backslash = name.rfind('\\');
  if (backslash != std::string::npos) name = name.substr(backslash + 1);
  if (name.empty()) return std::string();

  if (name.find('/') != std::string::npos) {
    // An explicit path is used as it is, with the ".exe" rule applied to its last part.
    std::string dir = directoryOf(name);
    std::string mapped = joinPath(dir, mapExeName(name.substr(name.rfind('/') + 1)));
    if (isExecutableFile(mapped)) return mapped;
    return isExecutableFile(name) ? name : std::string();
  }

  name = mapExeName(name);
  std::vector<std::string> dirs;
  if (const char* bin = std::getenv("QOR_BIN_DIR"); bin != nullptr && bin[0] != '\0') {
    dirs.emplace_back(bin);
  }
  if (std::string module = moduleFileName(); !module.empty()) dirs.push_back(directoryOf(module));
  if (std::string program = runningProgram(); !program.empty()) {
    dirs.push_back(directoryOf(program));
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string list(path);
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t colon = list.find(':', start);
      if (colon == std::string::npos) colon = list.size();
      std::string dir = list.substr(start, colon - start);
      dirs.push_back(dir.empty() ? std::string(".") : dir);  // an empty entry is the current directory
      start = colon + 1;
    }
  }
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::string();
}

int startProgram(const std::string& commandLine, int showMode, bool keepStdio) {
  std::vector<std::string> words = splitBlanks(commandLine);
  if (words.empty()) return -1;
  std::string path = findProgram(words[0]);
  if (path.empty()) return -1;
  words[0] = path;

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The environment as it is, with our show mode in place of any inherited one.
  static const char kShowModeName[] = "QOR_SHOW_MODE=";
  std::string showModeEntry = kShowModeName + std::to_string(showMode);
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kShowModeName, sizeof kShowModeName - 1) != 0) envp.push_back(*entry);
  }
  envp.push_back(showModeEntry.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  // Own session (no terminal signals from us), no blocked signals, default dispositions.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
  if (!keepStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our sockets and files are not the child's business (a kept connection would also keep
  // its peer from seeing it close).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  reapInBackground(pid);
  return static_cast<int>(pid);
}

// One short-lived thread per child: a SIGCHLD handler or SA_NOCLDWAIT would take other
// code's children too, and a thread needs no fork in a process that may run many threads.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread available: the child is reaped by nobody until we exit; still started.
  }
}

}  // namespace qor::shell
