// rowgate's command line and the way it cuts a script into statements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/rowgate/output.h"

namespace qor::rowgate {

struct Options {
  std::string dataDir;                // --data; empty: the table server's own choice
  Format format = Format::kTable;     // --format
  std::vector<std::string> commands;  // each -c, in order
  std::string file;                   // the script file; empty: none
  bool help = false;
};

// Parses the arguments after the program name. False with the reason in `error`.
bool parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error);

// The text --help prints.
std::string usageText();

// Cuts a script into statements. Blank lines and lines starting with "--" are skipped. When
// some line ends with ';', a statement runs up to and including the next such line (it may
// span lines, which are joined with one blank) and the ';' is dropped; text after the last
// ';' is a statement of its own. When no line ends with ';', every line is one statement.
std::vector<std::string> splitStatements(std::string_view script);

// A statement as typed: blanks around it and one final ';' removed.
std::string trimStatement(std::string_view statement);

}  // namespace qor::rowgate
