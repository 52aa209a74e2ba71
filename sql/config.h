// The provider's configuration file, "oledb.ini" in the current directory, and the index
// keys that it holds for each table.
//
// The file is found afresh for every execution: the engine takes the current directory at
// the start of the execution, stores the path in a Configuration and reads every value
// through it. Nothing is cached; each read opens the file again. The provider never writes
// the file.
//
// A table's section (named after the table) lists its index files as Ndx1, Ndx2, ... The
// index list is the run of consecutive keys from Ndx1 upward, at most 19 keys; a key is
// absent when reading it with the default "ERROR" gives exactly "ERROR". A missing file or
// section is no error: the table simply has no configured index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::sql {

// The default of every configuration read; a value equal to it means "absent".
inline constexpr std::string_view kAbsentValue = "ERROR";
// Index keys looked at per table: Ndx1 to Ndx19.
inline constexpr int kMaxIndexKeys = 19;
// Longest index file name collected for opening a table (longer values are cut).
inline constexpr std::size_t kIndexFileNameMax = 49;
// Longest index name stored as the chosen index of a FROM entry (longer values are cut).
inline constexpr std::size_t kChosenIndexNameMax = 19;

// The current directory at the time of the call followed by "/oledb.ini"; empty when the
// current directory cannot be determined (every read then gives "ERROR").
std::string configPath();

// The configuration path stored for one execution.
class Configuration {
 public:
  Configuration() = default;
  explicit Configuration(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // One value of the file at the stored path (read afresh), or "ERROR" when the file, the
  // section or the key is missing. Section and key names match without regard to case.
  std::string readIniString(std::string_view section, std::string_view key) const;

 private:
  std::string path_;
};

// The configuration of an execution starting now: configPath() stored.
Configuration configurationFromCurrentDirectory();

// True when a value read with the default "ERROR" is exactly "ERROR".
inline bool isAbsent(std::string_view value) { return value == kAbsentValue; }

// The name of the i-th index key: "Ndx" followed by i in decimal ("Ndx1").
std::string indexKeyName(int i);

// The section holding the index keys of a table, given the table name without its
// extension: the name itself, except that the raw-table names map to their family's section
// (compared without regard to case): mkensareal -> MKensa, DealReal -> Deal,
// SetMenuReal -> SetMenu, TagdicReal -> Tagdic, HDealReal -> HDeal.
std::string indexSectionName(std::string_view tableName);

// The values of Ndx1, Ndx2, ... of the table's section, read in order until the first
// absent key, at most kMaxIndexKeys of them; each value is cut to kIndexFileNameMax bytes.
// Empty when Ndx1 is absent.
std::vector<std::string> readIndexList(const Configuration& config, std::string_view tableName);

// The length of the table's index list, or -1 when Ndx1 is absent.
int countIndexKeys(const Configuration& config, std::string_view tableName);

// `text` cut to at most `maxBytes` bytes without splitting a double-byte character.
std::string cutText(std::string_view text, std::size_t maxBytes);

}  // namespace qor::sql
