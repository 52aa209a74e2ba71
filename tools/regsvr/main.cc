// regsvr: registers or unregisters an in-process server library by calling its
// DllRegisterServer or DllUnregisterServer entry point.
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
      "Usage: regsvr [-u] [-s] LIBRARY.so\n"
      "\n"
      "Registers the classes of an in-process server library in the class registry by\n"
      "calling its DllRegisterServer entry point, or removes them with -u\n"
      "(DllUnregisterServer). A relative library path is made absolute first, since the\n"
      "registry records the path that objects are later loaded from.\n"
      "\n"
      "Options:\n"
      "  -u          unregister instead of register\n"
      "  -s          silent: print nothing, report through the exit status only\n"
      "  -h, --help  show this text\n"
      "\n"
      "The registry file is $QOR_REGISTRY, else $XDG_CONFIG_HOME/qor/registry.ini,\n"
      "else ~/.config/qor/registry.ini.\n"
      "\n"
      "Exit status: 0 success, 1 bad usage, 3 the library could not be loaded,\n"
      "4 the entry point is missing, 5 the entry point failed.\n",
      out);
}

}  // namespace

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
  if (!ec) library = absolute.lexically_normal().string();

  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::string message;
  const qor::HRESULT hr = qor::com::callRegistrationEntry(library, unregister, message);
  if (qor::succeeded(hr)) {
    if (!silent) std::printf("%s in %s succeeded.\n", entry, library.c_str());
    return 0;
  }
  const unsigned code = static_cast<unsigned>(hr);
  if (hr == qor::com::E_MOD_NOT_FOUND) {
    if (!silent) {
      std::fprintf(stderr, "The library %s could not be loaded (0x%08X): %s\n", library.c_str(),
                   code, message.c_str());
    }
    return kExitLoad;
  }
  if (hr == qor::com::E_PROC_NOT_FOUND) {
    if (!silent) {
      std::fprintf(stderr, "%s was not found in %s (0x%08X).\n", entry, library.c_str(), code);
    }
    return kExitEntry;
  }
  if (!silent) {
    std::fprintf(stderr, "%s in %s failed. Return code was: 0x%08X\n", entry, library.c_str(),
                 code);
  }
  return kExitCall;
}
