// Tolvar's files beside the program and the settings kept in Tolvar.ini.
#pragma once

#include <filesystem>
#include <string>

namespace qor::tray {

// The default web address: a public web search endpoint with the path "/bin/search" and the
// query key "p", to which the patient number is appended.
inline constexpr char kDefaultUrl[] = "https://search.yahoo.com/bin/search?p=";

inline constexpr char kSettingsSection[] = "Tolvar";
inline constexpr char kUrlKey[] = "URL";
inline constexpr char kRemoteFileKey[] = "remoteCSVfile";
inline constexpr char kPlacementSection[] = "InternetExplorer";

struct TolvarPaths {
  std::filesystem::path settings;  // Tolvar.ini
  std::filesystem::path log;       // Tolvar.log
  std::filesystem::path local;     // newPatients.txt
};

// The three files in the program's folder.
TolvarPaths pathsIn(const std::filesystem::path& programFolder);

// The "URL" setting; when it is absent or empty the default is written back and returned.
std::string readUrl(const std::filesystem::path& settings);
// The "remoteCSVfile" setting (Shift-JIS bytes as stored); empty when absent.
std::string readRemoteFile(const std::filesystem::path& settings);

// Browser window placement; -1 stands for a value that is not set.
struct Placement {
  int left = -1;
  int top = -1;
  int width = -1;
  int height = -1;
  bool allZero() const { return left == 0 && top == 0 && width == 0 && height == 0; }
  bool allSet() const { return left >= 0 && top >= 0 && width >= 0 && height >= 0; }
};

Placement readPlacement(const std::filesystem::path& settings);
// Writes the four keys; false when the file could not be written.
bool writePlacement(const std::filesystem::path& settings, const Placement& placement);

}  // namespace qor::tray
