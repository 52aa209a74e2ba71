// The per-user runtime directory and the window records published in it.
//
// Layout:
//   <dir>/q/<pid>.<tid>     listening socket of one thread's message queue
//   <dir>/win/<hwnd>        one record per window (16 hex digits), replaced atomically
//   <dir>/atoms, atoms.lock the global atom table (global_memory.cc)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/winmsg/winmsg_internal.h"

namespace qor::winmsg::internal {
namespace {

// The resolved directory, empty until resolved. Never destroyed, so that threads still
// running while the process exits may use it.
struct DirCache {
  // Guards `dir`. runtimeDirAtFork also holds it across fork.
  std::mutex mu;
  std::string dir;
};

DirCache& dirCache() {
  static DirCache* cache = new DirCache;
  return *cache;
}

// The first non-empty choice wins: QOR_RUNTIME_DIR as given, then "qor" under XDG_RUNTIME_DIR,
// then /tmp/qor-<effective uid>, e.g. /tmp/qor-1000.
std::string configuredDir() {
  const char* own = std::getenv("QOR_RUNTIME_DIR");
  if (own != nullptr && *own != '\0') return own;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/qor";
  return "/tmp/qor-" + std::to_string(geteuid());
}

// Absolute, without trailing slashes (other processes may run elsewhere).
std::string normalizedDir(std::string path) {
  // A relative path is made absolute from the current directory. An empty result means getcwd
  // failed.
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {};
    path = std::string(cwd) + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// mkdir -p; every directory created here gets mode 0700 whatever the umask.
bool makeDirs(const std::string& path) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash. For "/a/b" the prefixes are "/a" and then,
    // once find returns npos, the whole "/a/b".
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode is reduced by the umask, hence the chmod. Directories that already exist keep
      // their mode; runtimeDirPath checks only the final ones, through isPrivateDir.
      if (chmod(prefix.c_str(), 0700) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// A real directory (not a link) owned by us that no one else may enter.
bool isPrivateDir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool ensurePrivateDir(const std::string& path) { return makeDirs(path) && isPrivateDir(path); }

std::string recordName(HWND hwnd) {
  char name[17];
  // Zero-padded to 16 lowercase hex digits: handle 0x2a gives "000000000000002a". parseRecordName
  // accepts exactly this length.
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hwnd));
  return name;
}

std::string recordPath(const std::string& dir, HWND hwnd) {
  return dir + "/win/" + recordName(hwnd);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Reading stops once more than 1 MiB has been gathered. End of file or a read error also ends
    // the loop, with what was read so far.
    if (data.size() > (1u << 20)) break;  // no record is this large
  }
  ::close(fd);
  return data;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// A final newline adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "", "b". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

namespace {

std::optional<WindowRecord> parseRecord(HWND hwnd, const std::string& text) {
  WindowRecord rec;
  rec.hwnd = hwnd;
  bool havePid = false, haveTid = false, haveClass = false, haveTitle = false;
  for (const std::string& line : splitLines(text)) {
    std::size_t eq = line.find('=');
    // Lines without '=' and unknown keys are skipped. A repeated key keeps its last value.
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "pid") {
      rec.owner.pid = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      havePid = true;
    } else if (key == "tid") {
      rec.owner.tid = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      haveTid = true;
    } else if (key == "top") {
      rec.topLevel = value == "1";
    } else if (key == "class") {
      auto v = fromHex(value);
      // Bad hex in class or title rejects the whole record.
      if (!v) return std::nullopt;
      rec.className = std::move(*v);
      haveClass = true;
    } else if (key == "title") {
      auto v = fromHex(value);
      if (!v) return std::nullopt;
      rec.title = std::move(*v);
      haveTitle = true;
    }
  }
  // "top" is optional, but pid, tid, class and title must all appear, or the record reads as
  // absent.
  if (!havePid || !haveTid || !haveClass || !haveTitle) return std::nullopt;
  return rec;
}

std::optional<HWND> parseRecordName(const char* name) {
  std::size_t len = std::char_traits<char>::length(name);
  // Only names of exactly 16 hex digits are records. Upper-case digits are accepted as well.
  if (len != 16) return std::nullopt;
  HWND value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int d = hexValue(name[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<HWND>(d);
  }
  return value;
}

// A temporary file of a writer that died before renaming it: ".tmp-<pid>-...".
void removeDeadWritersTemp(const std::string& dir, const char* name) {
  // "." and ".." fail this prefix test and are left alone.
  if (std::char_traits<char>::compare(name, ".tmp-", 5) != 0) return;
  auto pid = static_cast<std::uint32_t>(std::strtoul(name + 5, nullptr, 10));
  // The writer's pid is read from the name. The file is removed only when that process no longer
  // exists, so a temp still being written by a live writer survives.
  if (pid != 0 && !processAlive(pid)) ::unlink((dir + "/win/" + name).c_str());
}

}  // namespace

// Same rule as text::toUpperSjis: a lead byte skips its trail byte, so a trail byte in 0x61-0x7A
// stays lower-case. A lead byte at the end just ends the loop.
std::string foldName(const std::string& name) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
      ++i;  // lead byte: its trail byte stays as it is
    } else if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Lowercase, two digits per byte, high nibble first: "A" (0x41) becomes "41".
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::optional<std::string> fromHex(const std::string& hex) {
  // An odd digit count or any non-hex character gives nullopt. Empty input gives an empty string.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string runtimeDirPath() {
  ensureForkHandlers();
  DirCache& cache = dirCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  // Only success is cached. A failed resolution returns empty and is tried again on the next call.
  if (!cache.dir.empty()) return cache.dir;
  std::string dir = normalizedDir(configuredDir());
  if (dir.empty() || !ensurePrivateDir(dir)) return {};
  // Both subdirectories must pass the same private check before the path is cached.
  if (!ensurePrivateDir(dir + "/q") || !ensurePrivateDir(dir + "/win")) return {};
  cache.dir = dir;
  return cache.dir;
}

std::string runtimeDirProblemText() {
  // Empty when the directory is usable. Otherwise the checks run again over the directory and its
  // two subdirectories, naming the first that fails.
  if (!runtimeDirPath().empty()) return {};
  const std::string dir = normalizedDir(configuredDir());
  if (dir.empty()) return "the runtime directory cannot be named (the current directory is gone)";
  for (const std::string& path : {dir, dir + "/q", dir + "/win"}) {
    const std::string named = "the runtime directory " + path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      return named + " cannot be created; it must be a directory of this user that no one "
                     "else may enter (mode 0700)";
    }
    if (S_ISLNK(st.st_mode)) {
      return named + " is a symbolic link, so it is not used; it must be a directory itself";
    }
    if (!S_ISDIR(st.st_mode)) return named + " is not a directory, so it is not used";
    if (st.st_uid != geteuid()) {
      return named + " belongs to another user (uid " + std::to_string(st.st_uid) +
             "), so it is not used; set QOR_RUNTIME_DIR to a directory of your own";
    }
    // Write access for others is reported before mere entry, so the message names the more serious
    // permission.
    if ((st.st_mode & 022) != 0) {
      return named + " can be written by others, not only by you, so it is not used; make " +
             "it private with: chmod 700 '" + path + "'";
    }
    if ((st.st_mode & 077) != 0) {
      return named + " can be entered by others, so it is not used; make it private with: " +
             "chmod 700 '" + path + "'";
    }
  }
  // Reached when every directory passes these checks and runtimeDirPath still failed.
  return "the runtime directory " + dir +
         " cannot be used: it must be a directory of this user that no one else may enter "
         "(mode 0700)";
}

void forgetRuntimeDir() {
  DirCache& cache = dirCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  // The next runtimeDirPath resolves and checks the directory again from the environment.
  cache.dir.clear();
}

void runtimeDirAtFork(ForkPhase phase) {
  switch (phase) {
    case ForkPhase::kPrepare:
      // Taken before fork, so the child never inherits the mutex held by a thread that does not
      // exist there.
      dirCache().mu.lock();
      break;
    case ForkPhase::kParent:
      dirCache().mu.unlock();
      break;
    case ForkPhase::kChild:
      dirCache().mu.unlock();
      dirCache().dir.clear();  // the child reads the environment afresh
      break;
  }
}

std::string queueSocketPath(const std::string& dir, QueueAddr addr) {
  std::string path =
      dir + "/q/" + std::to_string(addr.pid) + "." + std::to_string(addr.tid);
  // Empty when the path would not fit sockaddr_un::sun_path with its terminating nul. For example,
  // pid 4321 and tid 4322 give "<dir>/q/4321.4322".
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

bool publishWindow(const std::string& dir, const WindowRecord& record) {
  // Together with pid and tid, this makes each temp name distinct across threads and calls.
  static std::atomic<std::uint64_t> tempCounter{0};
  // Example: class "AB" with an empty title gives "pid=10\ntid=11\ntop=1\nclass=4142\ntitle=\n".
  // Hex keeps a newline or '=' in a name from breaking the format.
  std::string text = "pid=" + std::to_string(record.owner.pid) + "\n" +
                     "tid=" + std::to_string(record.owner.tid) + "\n" +
                     "top=" + (record.topLevel ? "1" : "0") + "\n" +
                     "class=" + toHex(record.className) + "\n" +
                     "title=" + toHex(record.title) + "\n";
  std::string temp = dir + "/win/.tmp-" + std::to_string(record.owner.pid) + "-" +
                     std::to_string(record.owner.tid) + "-" + std::to_string(++tempCounter);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text);
  ok = (::close(fd) == 0) && ok;
  // The temp file sits in the same directory, so rename replaces the record in one step. Readers
  // see the old or the new record, never a partial one.
  if (ok) ok = ::rename(temp.c_str(), recordPath(dir, record.hwnd).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Failure, including a record that is already gone, is ignored.
void unpublishWindow(const std::string& dir, HWND hwnd) {
  ::unlink(recordPath(dir, hwnd).c_str());
}

bool windowRecordExists(const std::string& dir, HWND hwnd) {
  struct stat st {};
  // Only tests presence: a record that exists but does not parse still counts.
  return ::stat(recordPath(dir, hwnd).c_str(), &st) == 0;
}

std::optional<WindowRecord> readWindowRecord(const std::string& dir, HWND hwnd) {
  auto text = readSmallFile(recordPath(dir, hwnd));
  if (!text) return std::nullopt;
  return parseRecord(hwnd, *text);
}

std::vector<WindowRecord> listWindowRecords(const std::string& dir) {
  std::vector<WindowRecord> out;
  std::string winDir = dir + "/win";
  DIR* d = ::opendir(winDir.c_str());
  if (d == nullptr) return out;
  std::vector<HWND> handles;
  while (dirent* e = ::readdir(d)) {
    // Dot names are temp files, "." and "..". Listing also sweeps away temp files left by dead
    // writers.
    if (e->d_name[0] == '.') {
      removeDeadWritersTemp(dir, e->d_name);
      continue;
    }
    if (auto hwnd = parseRecordName(e->d_name)) handles.push_back(*hwnd);
  }
  ::closedir(d);
  // Sorted by handle value, so the order does not depend on directory order.
  std::sort(handles.begin(), handles.end());
  for (HWND hwnd : handles) {
    // A record removed or found malformed between listing and reading is skipped.
    if (auto rec = readWindowRecord(dir, hwnd)) out.push_back(std::move(*rec));
  }
  return out;
}

bool processAlive(std::uint32_t pid) {
  // pid 0 would address our own process group, and values above INT32_MAX would turn negative as
  // pid_t, which kill reads as a group. Both therefore count as not alive.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 only probes. Any error but ESRCH, such as EPERM for another user's process, means the
  // process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace qor::winmsg::internal
