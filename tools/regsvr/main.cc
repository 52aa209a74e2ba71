// regsvr: registers or unregisters an in-process server library by calling its
// DllRegisterServer or DllUnregisterServer entry point, or a local server program by running
// it with --regserver or --unregserver.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/automation/runtime.h"

namespace {

// Exit codes: what failed, so that scripts can tell the cases apart.
constexpr int kExitUsage = 1;
constexpr int kExitLoad = 3;
constexpr int kExitEntry = 4;
constexpr int kExitCall = 5;

void printHelp(std::FILE* out) {
  std::fputs(
      "Usage: regsvr [-u] [-s] LIBRARY.so | PROGRAM\n"
      "\n"
      "Registers the classes of an in-process server library in the class registry by\n"
      "calling its DllRegisterServer entry point, or removes them with -u\n"
      "(DllUnregisterServer). A relative library path is made absolute first, since the\n"
      "registry records the path that objects are later loaded from.\n"
      "\n"
      "An executable file not named *.so is a local server program: it is run with\n"
      "--regserver (with -u: --unregserver) and registers itself as the program that\n"
      "serves its classes.\n"
      "\n"
      "Options:\n"
      "  -u          unregister instead of register\n"
      "  -s          silent: print nothing, report through the exit status only\n"
      "  -h, --help  show this text\n"
      "\n"
      "The registry file is $QOR_REGISTRY, else $XDG_CONFIG_HOME/qor/registry.ini,\n"
      "else ~/.config/qor/registry.ini. It is created readable by its owner only; a\n"
      "registry file that others can write is refused (chmod go-w puts it right).\n"
      "\n"
      "Exit status: 0 success, 1 bad usage, 3 the library could not be loaded (or the\n"
      "program could not be run), 4 the entry point is missing, 5 the entry point (or the\n"
      "program) failed.\n",
      out);
}

// A local server program rather than a library: an executable regular file whose name does
// not say shared library.
bool isProgram(const std::string& path) {
  // Only the file name is tested for a shared-library suffix, so a directory in the path such as
  // /opt/x.so/tool does not matter: that path is still tested as a program.
  const std::string name = std::filesystem::path(path).filename().string();
  // Names like libfoo.so are libraries; the size check means a name that is exactly ".so" is not
  // caught here and goes on to the checks below.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) return false;
  // Versioned names such as libfoo.so.1 also count as libraries.
  if (name.find(".so.") != std::string::npos) return false;
  struct stat st {};
  // Any other name is a program only when it exists, is a regular file and is executable by this
  // user; otherwise it goes the library way.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Runs `program` with its registration option and reports as for a library.
int registerProgram(const std::string& program, bool unregister, bool silent) {
  const char* option = unregister ? "--unregserver" : "--regserver";
  // Flushing before the fork keeps anything this process has buffered ahead of the program's own
  // output.
  std::fflush(stdout);
  pid_t pid = ::fork();
  // In the child the program replaces this process; if exec fails the child leaves with 127
  // through _exit, which skips exit handlers and stdio buffers, and the parent reads 127 as "could
  // not be run".
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), option, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A failed fork or a failed wait is reported like a program that could not be started, with
  // status 3.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    if (!silent) std::fprintf(stderr, "The program %s could not be run.\n", program.c_str());
    return kExitLoad;
  }
  // Only a normal exit with status 0 counts as success.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (!silent) std::printf("%s %s succeeded.\n", program.c_str(), option);
    return 0;
  }
  // 127 is what the child uses when exec fails, so a program that itself exits with 127 is also
  // reported as not run.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    if (!silent) std::fprintf(stderr, "The program %s could not be run.\n", program.c_str());
    return kExitLoad;
  }
  // Any other exit status, or an end by a signal, is a failure of the program and gives status 5.
  if (!silent) {
    if (WIFEXITED(status)) {
      std::fprintf(stderr, "%s %s failed with exit status %d.\n", program.c_str(), option,
                   WEXITSTATUS(status));
    } else {
      std::fprintf(stderr, "%s %s was ended by signal %d.\n", program.c_str(), option,
                   WTERMSIG(status));
    }
  }
  return kExitCall;
}

}  // namespace

// Parses the options, makes the path absolute, checks the registry file, then either runs the
// program or calls the library's entry point. Each kind of failure maps to its own exit status.
int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      printHelp(stdout);
      return 0;
    }
    // The dash and the slash spellings of -u and -s are both accepted.
    if (std::strcmp(arg, "-u") == 0 || std::strcmp(arg, "/u") == 0) {
      unregister = true;
    } else if (std::strcmp(arg, "-s") == 0 || std::strcmp(arg, "/s") == 0) {
      silent = true;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "regsvr: unknown option %s\n", arg);
      printHelp(stderr);
      return kExitUsage;
    } else if (library.empty()) {
      library = arg;
    } else {
      std::fprintf(stderr, "regsvr: more than one library given\n");
      return kExitUsage;
    }
  }
  if (library.empty()) {
    printHelp(stderr);
    return kExitUsage;
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(library, ec);
  // If the absolute path cannot be formed, the path stays as given; otherwise . and .. are folded,
  // e.g. ../lib/./x.so run from /home/u/bin becomes /home/u/lib/x.so.
  if (!ec) library = absolute.lexically_normal().string();

  // A registry file that others can write is not used: say why before anything is loaded.
  if (const std::string problem = qor::com::registryProblem(qor::com::registryPath());
      !problem.empty()) {
    // This check comes before the program test, so a refused registry file stops programs and
    // libraries alike, with status 5.
    if (!silent) std::fprintf(stderr, "regsvr: %s\n", problem.c_str());
    return kExitCall;
  }

  // A program registers itself when run, so the registry entry point below is not called for it.
  if (isProgram(library)) return registerProgram(library, unregister, silent);

  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::string message;
  // On failure message may carry the loader's reason; it is printed only in the load-failure
  // branch below.
  const qor::HRESULT hr = qor::com::callRegistrationEntry(library, unregister, message);
  if (qor::succeeded(hr)) {
    if (!silent) std::printf("%s in %s succeeded.\n", entry, library.c_str());
    return 0;
  }
  // The HRESULT's bits as unsigned, so that %08X prints them as eight hex digits.
  const unsigned code = static_cast<unsigned>(hr);
  if (hr == qor::com::E_MOD_NOT_FOUND) {
    if (!silent) {
      std::fprintf(stderr, "The library %s could not be loaded (0x%08X): %s\n", library.c_str(),
                   code, message.c_str());
    }
    return kExitLoad;
  }
  // A library that loads but lacks the entry point gives status 4.
  if (hr == qor::com::E_PROC_NOT_FOUND) {
    if (!silent) {
      std::fprintf(stderr, "%s was not found in %s (0x%08X).\n", entry, library.c_str(), code);
    }
    return kExitEntry;
  }
  // Any other failing HRESULT comes from the entry point itself and gives status 5.
  if (!silent) {
    std::fprintf(stderr, "%s in %s failed. Return code was: 0x%08X\n", entry, library.c_str(),
                 code);
  }
  return kExitCall;
}
