#include "link/server_settings.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/profile/profile.h"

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
  if (!commandLineDir.empty()) return commandLineDir;
  if (const char* env = std::getenv("QOR_DATA_DIR"); env != nullptr && *env != '\0') return env;
  return configuredDataDir();
}

}  // namespace qor::link
