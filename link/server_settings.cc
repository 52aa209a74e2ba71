/*
 * Locates the settings file, reads and writes DataDir and IdleExit in its [Tabur] section, and
 * picks the data directory a server should serve: command line first, then QOR_DATA_DIR, then the
 * settings file. The remaining functions turn directory and runtime-directory checks into
 * sentences a person can act on, compare directory names, and read the served directory from the
 * server's lock file. Nothing is cached; every call rereads the environment and the files.
 */
#include "link/server_settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/kernel/private_files.h"
#include "platform/profile/profile.h"
#include "platform/shell/shell.h"
#include "platform/winmsg/winmsg.h"

namespace qor::link {

namespace fs = std::filesystem;

namespace {
constexpr const char* kSection = "Tabur";
constexpr const char* kKey = "DataDir";
}  // namespace

std::string serverSettingsPath() {
  // An empty XDG_CONFIG_HOME counts as unset.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return (fs::path(config) / "qor" / "tabur32.ini").string();
  }
  const char* home = std::getenv("HOME");
  // Without HOME the path is relative to the current directory.
  return (fs::path(home != nullptr ? home : ".") / ".config" / "qor" / "tabur32.ini").string();
}

std::string configuredDataDir() {
  return profile::getPrivateProfileString(kSection, kKey, "", serverSettingsPath());
}

bool setConfiguredDataDir(const std::string& dir) {
  std::error_code ec;
  // Made absolute against the current directory of this call, so a server started elsewhere later
  // finds the same place.
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return false;
  const fs::path settings = serverSettingsPath();
  kernel::makePrivateDirs(settings.parent_path());  // the config folder is the user's alone
  return profile::writePrivateProfileString(kSection, kKey, absolute.string(), settings.string());
}

std::string serverStartProblem() {
  // The checks run in order and the first problem found is the one returned.
  if (shell::findProgram("tabur32.exe").empty()) {
    return "tabur32 is not found beside the program or on PATH, so it cannot be started";
  }
  if (const std::string problem = runtimeDirProblem(); !problem.empty()) return problem;
  // An empty argument leaves only QOR_DATA_DIR and the settings file to name a directory.
  const DataDirChoice choice = chooseDataDir({});
  if (choice.dir.empty()) {
    return "no data directory is configured for it (rowgate --data DIR or tabur-admin --data "
           "DIR records one; QOR_DATA_DIR names one)";
  }
  if (const std::string problem = dataDirProblem(choice.dir); !problem.empty()) {
    return "the data directory " + choice.dir + " (from " + choice.source + ") " + problem +
           "; " + badDataDirAdvice(choice);
  }
  return {};
}

int configuredIdleExitSeconds() {
  const std::string text =
      profile::getPrivateProfileString(kSection, "IdleExit", "", serverSettingsPath());
  // A missing key gives the default silently; a malformed one gives it with a warning on stderr.
  if (text.empty()) return kDefaultIdleExitSeconds;
  int seconds = 0;
  if (!parseIdleSeconds(text, &seconds)) {
    std::fprintf(stderr,
                 "tabur32: IdleExit=%s in %s is not a number of seconds up to a year; %d used\n",
                 text.c_str(), serverSettingsPath().c_str(), kDefaultIdleExitSeconds);
    return kDefaultIdleExitSeconds;
  }
  return seconds;
}

bool parseIdleSeconds(const std::string& text, int* seconds) {
  // At most 8 digits keeps the value at or below 99,999,999, so the int cannot overflow.
  if (text.empty() || text.size() > 8) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // 366 × 24 × 3600 = 31,622,400 seconds, a leap year; "31622401" is refused.
  if (value > 366 * 24 * 3600) return false;
  *seconds = value;
  return true;
}

std::string resolveDataDir(const std::string& commandLineDir) {
  return chooseDataDir(commandLineDir).dir;
}

DataDirChoice chooseDataDir(const std::string& commandLineDir) {
  // A non-empty argument wins even when QOR_DATA_DIR is set, and is returned as given, not made
  // absolute.
  if (!commandLineDir.empty()) return {commandLineDir, "--data"};
  if (const char* env = std::getenv("QOR_DATA_DIR"); env != nullptr && *env != '\0') {
    return {env, "QOR_DATA_DIR"};
  }
  std::string configured = configuredDataDir();
  if (configured.empty()) return {};
  // The source names the settings file's path, so messages show which file to mend.
  return {std::move(configured), std::string(kKey) + " in " + serverSettingsPath()};
}

std::string dataDirProblem(const std::string& dir) {
  if (dir.empty()) return "is empty";
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  // Tested before the error code, because a missing path also sets it; so a missing directory, or
  // a path through a plain file, reads "does not exist".
  if (status.type() == fs::file_type::not_found) return "does not exist";
  if (ec) return "cannot be reached: " + ec.message();
  if (status.type() != fs::file_type::directory) return "is not a directory";
  // Listing it is what the server does to find a table by name.
  fs::directory_iterator listing(dir, ec);
  // Only opening the listing is checked; no entry is read.
  if (ec) return "cannot be read: " + ec.message();
  return {};
}

std::string noDataDirAdvice() {
  return "name the directory that holds the tables (.DBF and .NDX files) with --data DIR, or "
         "set QOR_DATA_DIR; `tabur-admin --data DIR` and `rowgate --data DIR` also record it "
         "as DataDir in " +
         serverSettingsPath() + " for servers started later";
}

std::string badDataDirAdvice(const DataDirChoice& choice) {
  constexpr const char* kTables = "the directory that holds the tables (.DBF and .NDX files)";
  // These source strings are exactly the ones chooseDataDir sets; any other source is taken to be
  // the settings file.
  if (choice.source == "--data") return std::string("give ") + kTables + " with --data DIR";
  if (choice.source == "QOR_DATA_DIR") {
    return std::string("set QOR_DATA_DIR to ") + kTables + ", or unset it";
  }
  return std::string("record ") + kTables + " with `tabur-admin --data DIR` or " +
         "`rowgate --data DIR`, or give one with --data DIR";
}

bool sameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  // equivalent fails with an error when either name does not exist; the normalized absolute names
  // are compared then.
  if (fs::equivalent(a, b, ec) && !ec) return true;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  // A failed resolution leaves an empty path, which never counts as a match.
  return !ca.empty() && ca == cb;
}

std::string runtimeDirProblem() {
  // A runtime directory that can be named is one that can be used, so there is no problem to
  // report.
  if (!winmsg::runtimeDir().empty()) return {};
  const char* own = std::getenv("QOR_RUNTIME_DIR");
  const std::string named = own != nullptr && *own != '\0'
                                ? std::string("$QOR_RUNTIME_DIR (") + own + ")"
                                : std::string("the runtime directory ($XDG_RUNTIME_DIR/qor, "
                                              "else /tmp/qor-<uid>)");
  const std::string why = winmsg::runtimeDirProblem();
  return named + " cannot be used: it must be a directory of this user that no one else may "
                 "enter (mode 0700)" + (why.empty() ? std::string() : "; " + why);
}

std::string serverLockPath() {
  const std::string dir = winmsg::runtimeDir();
  // Empty when there is no usable runtime directory, which makes servedDataDir return empty too.
  return dir.empty() ? std::string() : dir + "/tabur32.lock";
}

std::string servedDataDir() {
  const std::string lock = serverLockPath();
  if (lock.empty()) return {};
  std::ifstream in(lock, std::ios::binary);
  std::string line;
  // Only the first line counts; a missing or empty file gives an empty directory.
  if (!in || !std::getline(in, line)) return {};
  return line;
}

}  // namespace qor::link
