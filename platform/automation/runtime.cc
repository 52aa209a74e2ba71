/*
 * Keeps the per-user class registry, a small text file of bracketed sections and name=value lines,
 * and turns its entries into objects. Registering and unregistering classes rewrite the whole file
 * under an exclusive lock file and swap it in by renaming a temporary file; lookups read and parse
 * the file whole without the lock. Writes and lookups both first refuse a file that others can
 * write. createInstance sends a class either to an in-process library, loaded once per path and
 * asked for its class factory, or to the local-server path of the remoting layer. ProgID sections
 * map names to class ids, and re-registering a class replaces its section and takes its ProgIDs
 * with it.
 */
#include "platform/automation/runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/automation/remoting_internal.h"
#include "platform/kernel/private_files.h"
#include "platform/text/text.h"

namespace qor::com {

namespace {

namespace fs = std::filesystem;

// The registry file: "[section]" lines followed by "name=value" lines. Section and value
// names compare without regard to case. The file is small, so it is read whole, changed in
// memory and written whole.
//
//   [CLSID\{GUID}]        ProgID, VersionIndependentProgID, DisplayName, InprocServer32,
//                         ThreadingModel, TypeLib and the further values of the class
//   [ProgID\Name]         CLSID, and CurVer for a version-independent name
struct Section {
  // Kept as written in the file; lookups compare it without regard to ASCII case through sameName.
  std::string name;
  // A vector rather than a map, so the order and any duplicate names in the file survive a
  // rewrite. findValue returns the first match.
  std::vector<std::pair<std::string, std::string>> values;
};
using Registry = std::vector<Section>;

constexpr const char* kProgIdKey = "ProgID";
constexpr const char* kIndependentKey = "VersionIndependentProgID";
constexpr const char* kDisplayKey = "DisplayName";
constexpr const char* kServerKey = "InprocServer32";
constexpr const char* kThreadingKey = "ThreadingModel";
constexpr const char* kLocalServerKey = "LocalServer32";
constexpr const char* kTypeLibKey = "TypeLib";
// registerClass writes these names itself, so extra values may not use them; otherwise findClass
// would read them back as the built-in fields.
constexpr const char* kReservedKeys[] = {kProgIdKey,    kIndependentKey, kDisplayKey,
                                         kServerKey,    kThreadingKey,   kTypeLibKey,
                                         kLocalServerKey};

// Folds only ASCII letters; other bytes, such as those of multibyte UTF-8 characters, must match
// exactly. "progid" equals "ProgID", but "é" and "É" differ.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  // A trailing carriage return is stripped along with blanks, so a file with CRLF line ends parses
  // like one with LF.
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// Blank lines and lines starting with ';' are skipped. "[...]" starts a section named by the text
// up to the last ']'. A line splits at its first '=', so " ProgID = A.B=2 " gives name "ProgID"
// and value "A.B=2". Lines without '=' and lines before the first section are dropped.
Registry parseRegistry(const std::string& content) {
  Registry registry;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      std::size_t close = text.rfind(']');
      if (close == std::string::npos || close == 0) continue;
      registry.push_back(Section{trim(std::string_view(text).substr(1, close - 1)), {}});
      continue;
    }
    std::size_t equals = text.find('=');
    if (equals == std::string::npos || registry.empty()) continue;
    registry.back().values.emplace_back(trim(std::string_view(text).substr(0, equals)),
                                        trim(std::string_view(text).substr(equals + 1)));
  }
  return registry;
}

// Writes sections with a blank line between them. Comment lines are not kept by parseRegistry, so
// they vanish on the next rewrite.
std::string formatRegistry(const Registry& registry) {
  std::string out;
  for (const Section& section : registry) {
    if (!out.empty()) out += '\n';
    out += '[' + section.name + "]\n";
    for (const auto& [name, value] : section.values) out += name + '=' + value + '\n';
  }
  return out;
}

// A registry file that others can write could name any library or program for a class, so
// it is not used: the refusal is told once per process on stderr (the user of a client has no
// other way to learn why classes vanished) and left in the thread's error object each time.
bool refuseUnsafeRegistry(const std::string& path, HRESULT code) {
  // An empty text from registryProblem means the file may be used.
  const std::string problem = registryProblem(path);
  if (problem.empty()) return false;
  // The stderr line appears once per process, while the error object below is set on every
  // refusal.
  static std::once_flag told;
  std::call_once(told, [&] { std::fprintf(stderr, "%s\n", problem.c_str()); });
  ErrorInfo info;
  info.code = code;
  info.description = text::utf8ToUtf16(problem);
  setErrorInfo(std::move(info));
  return true;
}

// A missing or unreadable file gives an empty registry: lookups then report the class as not
// registered, and changeRegistry starts from nothing.
Registry readRegistry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return parseRegistry(content.str());
}

// Returns the first matching section. The pointer stays valid only until the registry vector is
// changed.
Section* findSection(Registry& registry, std::string_view name) {
  for (Section& section : registry) {
    if (sameName(section.name, name)) return &section;
  }
  return nullptr;
}

const std::string* findValue(const Section& section, std::string_view name) {
  for (const auto& [key, value] : section.values) {
    if (sameName(key, name)) return &value;
  }
  return nullptr;
}

std::string classSectionName(const CLSID& clsid) { return "CLSID\\" + guidToString(clsid); }
std::string progIdSectionName(std::string_view progId) { return "ProgID\\" + std::string(progId); }

// Removes the class's section and every ProgID section that names it.
void removeClass(Registry& registry, const CLSID& clsid) {
  const std::string classSection = classSectionName(clsid);
  const std::string clsidText = guidToString(clsid);
  std::erase_if(registry, [&](const Section& section) {
    if (sameName(section.name, classSection)) return true;
    // 7 is the length of "ProgID\\". A ProgID section goes when its CLSID value equals this
    // class's text, compared without regard to ASCII case.
    if (section.name.size() > 7 && sameName(section.name.substr(0, 7), "ProgID\\")) {
      const std::string* target = findValue(section, "CLSID");
      return target != nullptr && sameName(*target, clsidText);
    }
    return false;
  });
}

// Whether a text can be stored on one line of the file.
bool storable(std::string_view text) {
  // A line break in a value would split the entry on the next read. '=' or ';' inside a value is
  // harmless, since only the first '=' splits the line.
  return text.find_first_of("\r\n") == std::string_view::npos;
}
bool storableName(std::string_view text) {
  // Names also must not be empty or contain '=', which would move the split, or '[', ']' or ';',
  // which mark sections and comments. They must not start or end with blanks, which trim would
  // drop on the next read.
  return storable(text) && !text.empty() && text.find_first_of("=[];") == std::string_view::npos &&
         trim(text) == text;
}

// Writers of one registry file take turns through a lock file beside it (flock, which also
// serialises the threads of one process since each takes its own open file), and replace
// the file by renaming a complete temporary one, so that readers never see half a file.
HRESULT changeRegistry(const std::function<bool(Registry&)>& change) {
  const fs::path path = registryPath();
  if (!kernel::makePrivateDirs(path.parent_path())) return REGDB_E_WRITEREGDB;
  const std::string lockPath = path.string() + ".lock";
  // The lock file is created once and never removed; O_CLOEXEC keeps the descriptor out of child
  // processes.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return REGDB_E_WRITEREGDB;
  // A wait cut short by a signal is retried; any other flock error gives up.
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lockFd);
      return REGDB_E_WRITEREGDB;
    }
  }
  HRESULT result = S_OK;
  // The safety check runs after the lock is taken, so it and the read below see the same file.
  if (refuseUnsafeRegistry(path.string(), REGDB_E_WRITEREGDB)) {
    ::close(lockFd);
    return REGDB_E_WRITEREGDB;
  }
  Registry registry = readRegistry(path.string());
  // A change that returns false yields E_INVALIDARG and leaves the file as it was.
  if (!change(registry)) {
    result = E_INVALIDARG;
  } else {
    // The temporary file sits beside the target, so the rename below stays on one filesystem and
    // replaces the file in one step. mkstemp fills in the X's.
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
      result = REGDB_E_WRITEREGDB;
    } else {
      const std::string content = formatRegistry(registry);
      std::size_t written = 0;
      while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A zero or failed write ends the loop; the short count is caught by the size check below.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      // The mode is set to 0600 and the data is flushed to disk before the file is renamed into
      // place.
      bool ok = written == content.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
      // close runs even when an earlier step failed, and its own failure also counts.
      ok = ::close(fd) == 0 && ok;
      // On any failure the temporary file is removed and the registry file stays unchanged.
      if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        result = REGDB_E_WRITEREGDB;
      }
    }
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return result;
}

// Libraries stay loaded for the life of the process, one handle per path.
std::mutex libraryMutex;
// Never freed, and no library is unloaded, so entry points taken from a library stay valid for the
// life of the process.
std::unordered_map<std::string, void*>& loadedLibraries() {
  static auto* libraries = new std::unordered_map<std::string, void*>();
  return *libraries;
}

// The mutex covers both the lookup and the dlopen, so two threads loading one path share one
// handle. RTLD_NOW resolves all symbols at load, so unresolved ones fail here rather than at a
// later call.
HRESULT loadLibrary(const std::string& path, void** handle, std::string& message) {
  std::lock_guard lock(libraryMutex);
  auto& libraries = loadedLibraries();
  if (auto found = libraries.find(path); found != libraries.end()) {
    *handle = found->second;
    return S_OK;
  }
  void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    const char* error = ::dlerror();
    message = error ? error : ("cannot load " + path);
    return E_MOD_NOT_FOUND;
  }
  libraries.emplace(path, loaded);
  *handle = loaded;
  return S_OK;
}

HRESULT findEntry(const std::string& path, const char* name, void** entry, std::string& message) {
  void* handle = nullptr;
  if (HRESULT hr = loadLibrary(path, &handle, message); failed(hr)) return hr;
  ::dlerror();
  *entry = ::dlsym(handle, name);
  if (*entry == nullptr) {
    message = std::string(name) + " not found in " + path;
    return E_PROC_NOT_FOUND;
  }
  return S_OK;
}

void reportLoadFailure(HRESULT code, const std::string& message) {
  ErrorInfo info;
  info.code = code;
  info.description = text::utf8ToUtf16(message);
  setErrorInfo(std::move(info));
}

}  // namespace

std::string registryProblem(const std::string& path) {
  return kernel::othersCanWriteProblem(path, "the registry file");
}

// Order: $QOR_REGISTRY, then $XDG_CONFIG_HOME/qor/registry.ini, then
// $HOME/.config/qor/registry.ini, and "." when HOME is unset. With only HOME=/home/u set, this
// gives /home/u/.config/qor/registry.ini.
std::string registryPath() {
  if (const char* path = std::getenv("QOR_REGISTRY"); path != nullptr && *path != '\0') {
    return path;
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return (fs::path(config) / "qor" / "registry.ini").string();
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : ".") / ".config" / "qor" / "registry.ini").string();
}

HRESULT registerClass(const ClassRegistration& registration) {
  const ClassRegistration& r = registration;
  // All checks run before the lock is taken. Any text with a line break, a malformed ProgID or an
  // extra value with a reserved name gives E_INVALIDARG and leaves the file untouched.
  if (!storable(r.progId) || !storable(r.versionIndependentProgId) || !storable(r.displayName) ||
      !storable(r.libraryPath) || !storable(r.threadingModel) || !storable(r.localServerPath) ||
      (!r.progId.empty() && !storableName(r.progId)) ||
      (!r.versionIndependentProgId.empty() && !storableName(r.versionIndependentProgId))) {
    return E_INVALIDARG;
  }
  for (const auto& [name, value] : r.values) {
    if (!storableName(name) || !storable(value)) return E_INVALIDARG;
    for (const char* reserved : kReservedKeys) {
      if (sameName(name, reserved)) return E_INVALIDARG;
    }
  }
  const std::string clsidText = guidToString(r.clsid);
  return changeRegistry([&](Registry& registry) {
    // The old section and its ProgIDs go first, so registering again replaces the class rather
    // than adding to it.
    removeClass(registry, r.clsid);
    Section cls{classSectionName(r.clsid), {}};
    if (!r.progId.empty()) cls.values.emplace_back(kProgIdKey, r.progId);
    if (!r.versionIndependentProgId.empty()) {
      cls.values.emplace_back(kIndependentKey, r.versionIndependentProgId);
    }
    // DisplayName and ThreadingModel are written even when empty.
    cls.values.emplace_back(kDisplayKey, r.displayName);
    // InprocServer32 is written when there is a library or when there is no local server. It is
    // left out only for a class with just a local server, and findClass then reads libraryPath as
    // empty.
    if (!r.libraryPath.empty() || r.localServerPath.empty()) {
      cls.values.emplace_back(kServerKey, r.libraryPath);
    }
    if (!r.localServerPath.empty()) cls.values.emplace_back(kLocalServerKey, r.localServerPath);
    cls.values.emplace_back(kThreadingKey, r.threadingModel);
    if (r.typeLib != GUID_NULL) cls.values.emplace_back(kTypeLibKey, guidToString(r.typeLib));
    for (const auto& [name, value] : r.values) cls.values.emplace_back(name, value);
    registry.push_back(std::move(cls));
    // A ProgID names one class: registering it again moves it to the new class.
    auto setProgId = [&](const std::string& progId, const std::string& current) {
      std::string name = progIdSectionName(progId);
      std::erase_if(registry, [&](const Section& s) { return sameName(s.name, name); });
      Section section{name, {{"CLSID", clsidText}}};
      // CurVer points the version-independent name at the versioned one; for example, "App.Doc"
      // gets CurVer "App.Doc.2".
      if (!current.empty()) section.values.emplace_back("CurVer", current);
      registry.push_back(std::move(section));
    };
    if (!r.progId.empty()) setProgId(r.progId, "");
    // Skipped when both ProgIDs are one name, compared without regard to ASCII case, so that
    // name's section does not end up with a CurVer naming itself.
    if (!r.versionIndependentProgId.empty() && !sameName(r.versionIndependentProgId, r.progId)) {
      setProgId(r.versionIndependentProgId, r.progId);
    }
    return true;
  });
}

HRESULT unregisterClass(const CLSID& clsid) {
  return changeRegistry([&](Registry& registry) {
    removeClass(registry, clsid);
    return true;
  });
}

HRESULT findClass(const CLSID& clsid, ClassRegistration& registration) {
  // Reads without the lock: writers only ever rename a complete file into place, so a reader sees
  // either the old file or the new one whole.
  const std::string path = registryPath();
  if (refuseUnsafeRegistry(path, REGDB_E_READREGDB)) return REGDB_E_READREGDB;
  Registry registry = readRegistry(path);
  const Section* section = findSection(registry, classSectionName(clsid));
  if (section == nullptr) return REGDB_E_CLASSNOTREG;
  ClassRegistration result;
  result.clsid = clsid;
  // Cleared so that a section without ThreadingModel reads back as empty, whatever the struct
  // starts with.
  result.threadingModel.clear();
  for (const auto& [name, value] : section->values) {
    if (sameName(name, kProgIdKey)) result.progId = value;
    else if (sameName(name, kIndependentKey)) result.versionIndependentProgId = value;
    else if (sameName(name, kDisplayKey)) result.displayName = value;
    else if (sameName(name, kServerKey)) result.libraryPath = value;
    else if (sameName(name, kThreadingKey)) result.threadingModel = value;
    else if (sameName(name, kLocalServerKey)) result.localServerPath = value;
    else if (sameName(name, kTypeLibKey)) guidFromString(value, result.typeLib);
    else result.values.emplace(name, value);
  }
  registration = std::move(result);
  return S_OK;
}

// Uses the CLSID value of the ProgID's own section; CurVer is not followed, since the
// version-independent section carries its own CLSID.
HRESULT clsidFromProgId(const std::string& progId, CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  if (progId.empty()) return CO_E_CLASSSTRING;
  const std::string path = registryPath();
  if (refuseUnsafeRegistry(path, REGDB_E_READREGDB)) return REGDB_E_READREGDB;
  Registry registry = readRegistry(path);
  const Section* section = findSection(registry, progIdSectionName(progId));
  if (section == nullptr) return CO_E_CLASSSTRING;
  const std::string* text = findValue(*section, "CLSID");
  if (text == nullptr || !guidFromString(*text, *clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT createInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  ClassRegistration registration;
  if (HRESULT hr = findClass(clsid, registration); failed(hr)) return hr;
  // A library path takes precedence. Without one, the local server is used, but an outer object
  // cannot aggregate across processes (CLASS_E_NOAGGREGATION); with neither, the class counts as
  // not registered.
  if (registration.libraryPath.empty()) {
    if (registration.localServerPath.empty() || outer != nullptr) {
      return registration.localServerPath.empty() ? REGDB_E_CLASSNOTREG : CLASS_E_NOAGGREGATION;
    }
    return remote::createLocalInstance(clsid, registration.localServerPath, iid, object);
  }
  void* entry = nullptr;
  std::string message;
  if (HRESULT hr = findEntry(registration.libraryPath, "DllGetClassObject", &entry, message);
      failed(hr)) {
    // Load and symbol failures also go to the error object with their message; failures of the
    // factory itself are returned as they are.
    reportLoadFailure(hr, message);
    return hr;
  }
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(entry);
  ComPtr<IClassFactory> factory;
  if (HRESULT hr = getClassObject(clsid, IClassFactory::kIid, factory.putVoid()); failed(hr)) {
    return hr;
  }
  // A factory entry that reports success but gives no factory is treated as E_UNEXPECTED.
  if (!factory) return E_UNEXPECTED;
  return factory->CreateInstance(outer, iid, object);
}

HRESULT createInstance(const std::string& progId, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CLSID clsid;
  if (HRESULT hr = clsidFromProgId(progId, &clsid); failed(hr)) return hr;
  // Creation by ProgID never aggregates.
  return createInstance(clsid, nullptr, iid, object);
}

HRESULT callRegistrationEntry(const std::string& libraryPath, bool unregister,
                              std::string& message) {
  message.clear();
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  void* entry = nullptr;
  if (HRESULT hr = findEntry(libraryPath, name, &entry, message); failed(hr)) {
    reportLoadFailure(hr, message);
    return hr;
  }
  // The library stays loaded afterwards; the result is whatever its self-registration entry
  // returns.
  return reinterpret_cast<DllRegisterServerFn>(entry)();
}

}  // namespace qor::com
