/*
 * Finds oledb.ini in the current directory and reads each table's index-file names from it.
 * configPath builds the path, and Configuration::readIniString reads one key through the platform
 * profile reader with "ERROR" as the default. readIndexList walks Ndx1 upward in the section
 * chosen by indexSectionName and cuts each value with cutText. countIndexKeys derives its answer
 * from that same list, so the count and the list come from one set of reads.
 */
#include "sql/config.h"

#include <filesystem>
#include <system_error>

#include "platform/profile/profile.h"
#include "platform/text/text.h"

namespace qor::sql {

std::string configPath() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // With no current directory the path stays empty, and readIniString then answers "absent"
  // without touching the file system.
  if (ec) return {};
  return cwd.string() + "/oledb.ini";
}

std::string Configuration::readIniString(std::string_view section, std::string_view key) const {
  if (path_.empty()) return std::string(kAbsentValue);
  return profile::getPrivateProfileString(section, key, kAbsentValue, path_);
}

Configuration configurationFromCurrentDirectory() { return Configuration(configPath()); }

std::string indexKeyName(int i) { return "Ndx" + std::to_string(i); }

std::string indexSectionName(std::string_view tableName) {
  struct RawSection {
    std::string_view rawName;
    std::string_view section;
  };
  static constexpr RawSection kRawSections[] = {
      {"mkensareal", "MKensa"},   {"DealReal", "Deal"},     {"SetMenuReal", "SetMenu"},
      {"TagdicReal", "Tagdic"},   {"HDealReal", "HDeal"},
  };
  for (const RawSection& raw : kRawSections) {
    if (text::equalsNoCase(tableName, raw.rawName)) return std::string(raw.section);
  }
  return std::string(tableName);
}

std::vector<std::string> readIndexList(const Configuration& config, std::string_view tableName) {
  // One pass that collects as it counts, so that the list and its length always agree even
  // when the file changes between two reads.
  const std::string section = indexSectionName(tableName);
  std::vector<std::string> list;
  for (int i = 1; i <= kMaxIndexKeys; ++i) {
    std::string value = config.readIniString(section, indexKeyName(i));
    if (isAbsent(value)) break;
    list.push_back(cutText(value, kIndexFileNameMax));
  }
  return list;
}

int countIndexKeys(const Configuration& config, std::string_view tableName) {
  std::size_t n = readIndexList(config, tableName).size();
  // An empty list gives -1 rather than 0, so a table without Ndx1 is told apart from any count;
  // three keys give 3.
  return n == 0 ? -1 : static_cast<int>(n);
}

std::string cutText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = 0;
  while (end < maxBytes) {
    // A lead byte always takes its trail byte along. With maxBytes 3, the text "A", lead, trail,
    // "B" ends at 3. The text "AB", lead, trail stops at 2, since 2 + 2 exceeds 3.
    std::size_t width = text::isLeadByte(static_cast<unsigned char>(text[end])) ? 2 : 1;
    if (end + width > maxBytes) break;
    end += width;
  }
  return std::string(text.substr(0, end));
}

}  // namespace qor::sql
