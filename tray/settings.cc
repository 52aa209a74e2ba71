/*
 * Builds the paths of Tolvar's three files in the program folder and reads and writes Tolvar.ini
 * through the profile calls. The URL setting fills itself in with the default the first time it is
 * read. Window placement is stored as four integer keys, with -1 for any key that is missing.
 */
#include "tray/settings.h"

#include <string>

#include "platform/profile/profile.h"

namespace qor::tray {

TolvarPaths pathsIn(const std::filesystem::path& programFolder) {
  return {programFolder / "Tolvar.ini", programFolder / "Tolvar.log",
          programFolder / "newPatients.txt"};
}

std::string readUrl(const std::filesystem::path& settings) {
  std::string url =
      profile::getPrivateProfileString(kSettingsSection, kUrlKey, "", settings.string());
  // An absent key and an empty value both come back as "", so both get the default. The result of
  // the write-back is ignored, so the default is returned even when the file cannot be written.
  if (url.empty()) {
    url = kDefaultUrl;
    profile::writePrivateProfileString(kSettingsSection, kUrlKey, url, settings.string());
  }
  return url;
}

std::string readRemoteFile(const std::filesystem::path& settings) {
  return profile::getPrivateProfileString(kSettingsSection, kRemoteFileKey, "",
                                          settings.string());
}

Placement readPlacement(const std::filesystem::path& settings) {
  const std::string file = settings.string();
  Placement p;
  // A missing key reads as -1, so Placement::allSet is false until all four keys have been
  // written.
  p.left = profile::getPrivateProfileInt(kPlacementSection, "left", -1, file);
  p.top = profile::getPrivateProfileInt(kPlacementSection, "top", -1, file);
  p.width = profile::getPrivateProfileInt(kPlacementSection, "width", -1, file);
  p.height = profile::getPrivateProfileInt(kPlacementSection, "height", -1, file);
  return p;
}

bool writePlacement(const std::filesystem::path& settings, const Placement& p) {
  const std::string file = settings.string();
  bool ok = profile::writePrivateProfileString(kPlacementSection, "left", std::to_string(p.left),
                                               file);
  // The call comes before `&& ok` so each later key is still written after an earlier write fails.
  // `ok` stays false once any one of the four writes fails.
  ok = profile::writePrivateProfileString(kPlacementSection, "top", std::to_string(p.top),
                                          file) && ok;
  ok = profile::writePrivateProfileString(kPlacementSection, "width", std::to_string(p.width),
                                          file) && ok;
  ok = profile::writePrivateProfileString(kPlacementSection, "height",
                                          std::to_string(p.height), file) && ok;
  return ok;
}

}  // namespace qor::tray
