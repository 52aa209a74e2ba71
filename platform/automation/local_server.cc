// Local servers: class objects registered by a running program, and createInstance of a
// class whose registration names a program (started on demand with -Embedding).
//
// A registered class object is the file `<runtime dir>/classes/<CLSID>` holding
// "pid window" of the registering thread; an entry of an ended process counts as missing.
// Starting a server is serialised per class through a lock file beside it, so that two
// clients asking at once start one program.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/automation/member_table.h"
#include "platform/automation/remoting_internal.h"
#include "platform/automation/runtime.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::com {
namespace {

using Clock = std::chrono::steady_clock;

// One registration made by registerClassObject: the class, the factory with the one reference that
// revokeClassObject releases, and the file that was written for it.
struct ClassObject {
  CLSID clsid;
  IClassFactory* factory = nullptr;  // one reference
  std::string path;
};

// This process's registrations, keyed by cookie. `next` is increased before use, so the first
// cookie is 1 and 0 never names an entry.
struct ClassObjects {
  std::mutex mu;
  std::map<DWORD, ClassObject> byCookie;
  DWORD next = 0;
};

// Objects created through the registered class objects: a local server ends only after it
// served something (or after its idle limit).
std::atomic<std::uint64_t> gCreated{0};

// The object is allocated once and never destroyed, so calls made from later static destructors
// still find it.
ClassObjects& classObjects() {
  static auto* objects = new ClassObjects;
  return *objects;
}

// Returns empty when runtimeFolder yields no folder. Callers treat empty as failure:
// findClassObject returns 0 and the registering or creating call fails.
std::string classObjectPath(const CLSID& clsid) {
  const std::string folder = remote::runtimeFolder("classes");
  return folder.empty() ? std::string() : folder + "/" + guidToString(clsid);
}

// The window serving a registered class object of a live process; 0 when none.
std::uint64_t findClassObject(const std::string& path) {
  std::string content;
  if (path.empty() || !remote::readSmallFile(path, content)) return 0;
  std::istringstream in(content);
  std::uint32_t pid = 0;
  std::uint64_t hwnd = 0;
  // A file that does not begin with two numbers counts as missing but stays in place.
  if (!(in >> pid >> hwnd)) return 0;
  // The file of an ended process is deleted, so later lookups do not parse it again.
  if (!remote::processRunning(pid)) {
    ::unlink(path.c_str());
    return 0;
  }
  return hwnd;
}

// Fills only the code and the description; the iid stays null and the source stays empty.
void reportError(HRESULT code, const std::string& message) {
  ErrorInfo info;
  info.code = code;
  info.description = text::utf8ToUtf16(message);
  setErrorInfo(std::move(info));
}

// Starts `program -Embedding` detached from this process (a grandchild, so that nothing has
// to reap it) with its standard streams on /dev/null. Returns its pid, or 0 with `error`.
pid_t startProgram(const std::string& program, std::string& error) {
  int pipeFds[2];
  // The grandchild's pid comes back through this pipe, because only the intermediate child learns
  // it. Close-on-exec keeps the pipe out of the started program.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return 0;
  }
  pid_t child = ::fork();
  if (child < 0) {
    error = std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return 0;
  }
  if (child == 0) {
    ::setsid();
    // If this fork fails, -1 is sent through the pipe, and the parent rejects it as pid <= 0.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execl(program.c_str(), program.c_str(), "-Embedding", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::int32_t pid = grandchild;
    (void)!::write(pipeFds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::int32_t pid = 0;
  ssize_t n;
  do {
    // Retried on EINTR. A child that exits without writing makes read return 0, which the size
    // check below rejects.
    n = ::read(pipeFds[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  // By this point the intermediate child has been reaped. Nothing waits for the grandchild.
  if (n != sizeof pid || pid <= 0) {
    error = "could not start a process";
    return 0;
  }
  // A program that cannot be executed still yields a positive pid here. Its grandchild exits with
  // 127, and createLocalInstance sees it end through processRunning.
  return pid;
}

}  // namespace

// The value is used only when the whole string is a decimal number from 1 to UINT32_MAX - 1.
// Anything else, such as "0" or "15s", falls back to 15000 ms.
std::uint32_t localServerStartTimeoutMs() {
  if (const char* env = std::getenv("QOR_SERVER_START_TIMEOUT_MS"); env != nullptr && *env) {
    char* end = nullptr;
    unsigned long value = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && value > 0 && value < UINT32_MAX) {
      return static_cast<std::uint32_t>(value);
    }
  }
  return 15000;
}

// Writes "pid window" of the calling thread's apartment window first. If that write fails, nothing
// is recorded and no reference is taken on the factory.
HRESULT registerClassObject(const CLSID& clsid, IClassFactory* factory, DWORD* cookie) {
  if (factory == nullptr || cookie == nullptr) return E_INVALIDARG;
  *cookie = 0;
  const std::string path = classObjectPath(clsid);
  const std::uint64_t hwnd = remote::apartmentWindow();
  if (path.empty() || hwnd == 0) return REGDB_E_WRITEREGDB;
  if (!remote::writeFileAtomically(
          path, std::to_string(remote::ownPid()) + " " + std::to_string(hwnd) + "\n", false)) {
    return REGDB_E_WRITEREGDB;
  }
  ClassObjects& objects = classObjects();
  std::lock_guard lock(objects.mu);
  factory->AddRef();
  *cookie = ++objects.next;
  objects.byCookie[*cookie] = ClassObject{clsid, factory, path};
  return S_OK;
}

// The entry leaves the map under the lock, but the file check and Release run after the lock is
// dropped. A Release that calls back into the registry therefore does not block on the
// non-recursive mutex.
HRESULT revokeClassObject(DWORD cookie) {
  ClassObject gone;
  {
    ClassObjects& objects = classObjects();
    std::lock_guard lock(objects.mu);
    auto it = objects.byCookie.find(cookie);
    if (it == objects.byCookie.end()) return E_INVALIDARG;
    gone = it->second;
    objects.byCookie.erase(it);
  }
  std::string content;
  std::istringstream in(remote::readSmallFile(gone.path, content) ? content : "");
  std::uint32_t pid = 0;
  // Deletes the file only when it still names this process, so a registration written by another
  // server for the same class survives.
  if ((in >> pid) && pid == remote::ownPid()) ::unlink(gone.path.c_str());
  gone.factory->Release();
  return S_OK;
}

// findClassObject runs first so that a stale file is deleted; the file is then read again only for
// its pid.
std::uint32_t classObjectProcess(const CLSID& clsid) {
  const std::string path = classObjectPath(clsid);
  if (findClassObject(path) == 0) return 0;
  std::string content;
  std::uint32_t pid = 0;
  std::istringstream in(remote::readSmallFile(path, content) ? content : "");
  return (in >> pid) ? pid : 0;
}

namespace remote {

// Uses this process's own registrations and takes the class's entry with the lowest cookie. Its
// reference is added while the lock is held, so a revoke running at the same time cannot free the
// factory in between. gCreated counts the attempt even if CreateInstance fails.
HRESULT createFromClassObject(const CLSID& clsid, IDispatch** object) {
  ComPtr<IClassFactory> factory;
  {
    ClassObjects& objects = classObjects();
    std::lock_guard lock(objects.mu);
    for (const auto& [cookie, entry] : objects.byCookie) {
      if (entry.clsid == clsid) {
        factory = ComPtr<IClassFactory>(entry.factory);
        break;
      }
    }
  }
  if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
  ++gCreated;
  return factory->CreateInstance(nullptr, IDispatch::kIid, reinterpret_cast<void**>(object));
}

HRESULT createLocalInstance(const CLSID& clsid, const std::string& program, const IID& iid,
                            void** object) {
  *object = nullptr;
  // A remote object is always obtained as IDispatch, so an IUnknown request also receives the
  // IDispatch pointer.
  if (iid != IUnknown::kIid && iid != IDispatch::kIid) return E_NOINTERFACE;
  const std::string path = classObjectPath(clsid);
  if (path.empty()) {
    reportError(CO_E_SERVER_EXEC_FAILURE, "the runtime directory cannot be used");
    return CO_E_SERVER_EXEC_FAILURE;
  }
  // The reference is detached only on success, so *object stays null when creation fails.
  auto createAt = [&](std::uint64_t hwnd) -> HRESULT {
    ComPtr<IDispatch> created;
    HRESULT hr = createRemote(hwnd, clsid, created.put());
    if (succeeded(hr)) *object = created.detach();
    return hr;
  };
  // The running server; one that is just ending is started again below.
  if (std::uint64_t hwnd = findClassObject(path)) {
    HRESULT hr = createAt(hwnd);
    // RPC_E_DISCONNECTED is treated as a server that is ending, and the code goes on to start one.
    // Any other result, success or failure, is returned as final.
    if (hr != RPC_E_DISCONNECTED) return hr;
  }
  // If the lock file cannot be opened, or flock fails with anything but EINTR, the code goes on
  // without serialising.
  int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0) {
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor releases the flock on every return path below.
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lockFd};
  // Checked again under the lock, since a client that held it may already have started the server.
  if (std::uint64_t hwnd = findClassObject(path)) {  // started by another client meanwhile
    HRESULT hr = createAt(hwnd);
    if (hr != RPC_E_DISCONNECTED) return hr;
  }
  std::string error;
  pid_t pid = startProgram(program, error);
  if (pid == 0) {
    reportError(CO_E_SERVER_EXEC_FAILURE, "the local server " + program + " of class " +
                                              guidToString(clsid) + " could not be started: " +
                                              error);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  // Polls every 10 ms, so the default 15000 ms gives about 1500 checks. It succeeds as soon as a
  // class object is found.
  const std::uint32_t limitMs = localServerStartTimeoutMs();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (std::uint64_t hwnd = findClassObject(path)) {
      HRESULT hr = createAt(hwnd);
      if (hr != RPC_E_DISCONNECTED) return hr;
    }
    // Because the process is checked on every poll, a program that fails to execute is reported
    // within one poll instead of after the whole limit.
    if (!processRunning(static_cast<std::uint32_t>(pid))) {
      reportError(CO_E_SERVER_EXEC_FAILURE,
                  "the local server " + program + " ended without registering class " +
                      guidToString(clsid));
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reportError(CO_E_SERVER_EXEC_FAILURE,
              "the local server " + program + " did not register class " +
                  guidToString(clsid) + " within " + std::to_string(limitMs) + " ms");
  return CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace remote

// Arguments are compared in lower case after stripping any number of leading '-' or '/'
// characters, so "/RegServer" and "--regserver" are equal. The last regserver or unregserver
// argument wins. An unknown argument makes the call return 1.
int runLocalServer(Module& module, int argc, char** argv) {
  enum class Mode { kServe, kRegister, kUnregister } mode = Mode::kServe;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    for (char& c : arg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) arg.erase(0, 1);
    if (arg == "regserver") {
      mode = Mode::kRegister;
    } else if (arg == "unregserver") {
      mode = Mode::kUnregister;
    } else if (arg != "embedding" && arg != "automation") {
      std::fprintf(stderr, "%s: unknown argument %s (use --regserver, --unregserver or "
                           "-Embedding)\n", argv[0], argv[i]);
      return 1;
    }
  }
  if (mode != Mode::kServe) {
    // Registers the resolved path of the running executable. If it cannot be resolved, each class
    // fails with E_UNEXPECTED. The loop stops at the first failing class, and classes handled
    // before it stay as they were changed.
    char* self = ::realpath("/proc/self/exe", nullptr);
    const std::string program = self != nullptr ? self : "";
    std::free(self);
    for (const ModuleClass& cls : module.classes()) {
      HRESULT hr = S_OK;
      if (mode == Mode::kUnregister) {
        hr = unregisterClass(cls.clsid);
      } else {
        ClassRegistration registration;
        registration.clsid = cls.clsid;
        registration.progId = cls.progId;
        registration.versionIndependentProgId = cls.versionIndependentProgId;
        registration.displayName = cls.displayName;
        registration.localServerPath = program;
        registration.threadingModel = cls.threadingModel;
        registration.typeLib = cls.typeLib;
        registration.values = cls.values;
        hr = program.empty() ? E_UNEXPECTED : registerClass(registration);
      }
      if (failed(hr)) {
        std::fprintf(stderr, "%s: %s class %s failed (0x%08X) in %s\n", argv[0],
                     mode == Mode::kRegister ? "registering" : "unregistering",
                     guidToString(cls.clsid).c_str(), static_cast<unsigned>(hr),
                     registryPath().c_str());
        return 1;
      }
    }
    return 0;
  }

  // If any class cannot be served, those already registered are revoked before the call returns 1.
  // The local ComPtr releases its reference, because registerClassObject took its own.
  std::vector<DWORD> cookies;
  for (const ModuleClass& cls : module.classes()) {
    ComPtr<IClassFactory> factory;
    DWORD cookie = 0;
    HRESULT hr = module.getClassObject(cls.clsid, IClassFactory::kIid, factory.putVoid());
    if (succeeded(hr)) hr = registerClassObject(cls.clsid, factory.get(), &cookie);
    if (failed(hr)) {
      std::fprintf(stderr, "%s: cannot serve class %s (0x%08X)\n", argv[0],
                   guidToString(cls.clsid).c_str(), static_cast<unsigned>(hr));
      for (DWORD c : cookies) revokeClassObject(c);
      return 1;
    }
    cookies.push_back(cookie);
  }
  // Serve until the objects handed out are all released; a server started for nothing
  // ends after a minute.
  const Clock::time_point idleLimit = Clock::now() + std::chrono::minutes(1);
  // `served` latches true once any object is alive, exported or created. After that the loop ends
  // as soon as nothing is busy; until then an idle server lasts up to the one-minute limit.
  bool served = false;
  for (;;) {
    winmsg::MSG msg;
    while (winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) {
      // break leaves only the inner loop. The test that follows ends serving on WM_QUIT even while
      // objects are still alive.
      if (msg.message == winmsg::WM_QUIT) break;
      winmsg::dispatchMessage(msg);
    }
    if (msg.message == winmsg::WM_QUIT) break;
    // References held for clients that have ended are dropped, so the busy test below can reach
    // zero.
    dropReferencesOfEndedClients();
    const bool busy = module.count() > 0 || exportedObjectCount() > 0;
    served = served || busy || gCreated.load() > 0;
    if (!busy && (served || Clock::now() >= idleLimit)) break;
    // Waits at most 100 ms, so the idle and client checks run again at least about ten times a
    // second.
    winmsg::waitMessage(100);
  }
  // Revoked first, so new clients stop finding this server before the last messages are drained.
  for (DWORD c : cookies) revokeClassObject(c);
  // Calls that arrived while withdrawing are answered before the process goes.
  winmsg::MSG msg;
  while (winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) winmsg::dispatchMessage(msg);
  return 0;
}

}  // namespace qor::com
