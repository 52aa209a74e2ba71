// tabur-admin: import a CSV file into a new table, dump a table, check a table and its
// indexes, stop the server. Everything goes through the link to the table server, which is
// started when none runs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "link/messages.h"

namespace qor::admin {

// A field as given on the command line: NAME:TYPE:LENGTH[.DECIMALS].
bool parseFieldList(const std::string& definition, std::vector<link::FieldDescriptor>* fields,
                    std::string* error);

// An index as given on the command line: FILE.NDX:FIELD[+FIELD...].
struct IndexDefinition {
  std::string file;
  std::vector<std::string> fields;
};
bool parseIndexDefinition(const std::string& definition, IndexDefinition* index, std::string* error);

struct Options {
  std::string dataDir;  // empty: the server's own choice ($QOR_DATA_DIR or its directory)
  std::string command;
  std::string table;
  std::string csvFile;
  std::string fields;
  std::vector<std::string> indexes;
  std::string from;
  std::string to;
  bool hasRange = false;
};

// Parses the command line; false with a usage text in `error`.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

// Runs one command; messages for people go to `err`, the dump to `out`. Returns the exit
// status: 0 success, 1 failure (what is wrong is said), 2 bad usage or input.
int run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace qor::admin
