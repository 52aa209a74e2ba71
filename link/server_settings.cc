#include "link/server_settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/profile/profile.h"
#include "platform/winmsg/winmsg.h"

namespace qor::link {

namespace fs = std::filesystem;

namespace {
constexpr const char* kSection = "Tabur";
constexpr const char* kKey = "DataDir";
}  // namespace

std::string serverSettingsPath() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return (fs::path(config) / "qor" / "tabur32.ini").string();
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home != nullptr ? home : ".") / ".config" / "qor" / "tabur32.ini").string();
}

std::string configuredDataDir() {
  return profile::getPrivateProfileString(kSection, kKey, "", serverSettingsPath());
}

bool setConfiguredDataDir(const std::string& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return false;
  const fs::path settings = serverSettingsPath();
  fs::create_directories(settings.parent_path(), ec);
  return profile::writePrivateProfileString(kSection, kKey, absolute.string(), settings.string());
}

std::string resolveDataDir(const std::string& commandLineDir) {
  return chooseDataDir(commandLineDir).dir;
}

DataDirChoice chooseDataDir(const std::string& commandLineDir) {
  if (!commandLineDir.empty()) return {commandLineDir, "--data"};
  if (const char* env = std::getenv("QOR_DATA_DIR"); env != nullptr && *env != '\0') {
    return {env, "QOR_DATA_DIR"};
  }
  std::string configured = configuredDataDir();
  if (configured.empty()) return {};
  return {std::move(configured), std::string(kKey) + " in " + serverSettingsPath()};
}

std::string dataDirProblem(const std::string& dir) {
  if (dir.empty()) return "is empty";
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return "does not exist";
  if (ec) return "cannot be reached: " + ec.message();
  if (status.type() != fs::file_type::directory) return "is not a directory";
  // Listing it is what the server does to find a table by name.
  fs::directory_iterator listing(dir, ec);
  if (ec) return "cannot be read: " + ec.message();
  return {};
}

std::string noDataDirAdvice() {
  return "name the directory that holds the tables (.DBF and .NDX files) with --data DIR, or "
         "set QOR_DATA_DIR; `tabur-admin --data DIR` and `rowgate --data DIR` also record it "
         "as DataDir in " +
         serverSettingsPath() + " for servers started later";
}

bool sameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return !ca.empty() && ca == cb;
}

std::string serverLockPath() { return winmsg::runtimeDir() + "/tabur32.lock"; }

std::string servedDataDir() {
  std::ifstream in(serverLockPath(), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

}  // namespace qor::link
