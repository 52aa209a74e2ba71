// rowgate's command line and the way it cuts a script into statements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rowgate/output.h"

namespace qor::rowgate {

// How a statement file (or standard input) is read.
enum class Encoding {
  kAuto,   // UTF-8 when the text is valid UTF-8, else Shift-JIS (code page 932)
  kUtf8,
  kCp932,
};

struct Options {
  std::string dataDir;                // --data; empty: the table server's own choice
  Format format = Format::kTable;     // --format
  std::vector<std::string> commands;  // each -c, in order
  std::string file;                   // the script file; empty: none
  Encoding encoding = Encoding::kAuto;  // --encoding
  bool help = false;
};

// Parses the arguments after the program name. False with the reason in `error`.
bool parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error);

// Why the data directory asked for (--data, else $QOR_DATA_DIR) cannot be used while a table
// server runs that serves another one, asked of that server; empty when nothing is asked for,
// no server runs, or it serves that directory. A server keeps serving its own directory, so
// going on would silently answer from other tables than the ones named.
std::string otherDataDirRefusal(const Options& options);

// The text --help prints.
std::string usageText();

// One statement of a script and the line it starts on (from 1).
struct ScriptStatement {
  std::string text;
  std::size_t line = 0;
};

// A script's text as UTF-8: by `encoding`, with kAuto taking text that is not valid UTF-8 as
// Shift-JIS. False with the reason in `error` when the text is not valid in the encoding
// named.
bool decodeScript(std::string_view bytes, Encoding encoding, std::string& utf8, std::string& error);

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// Cuts a script into statements with the line each starts on; splitStatements gives their
// texts alone. Lines end with LF, CR LF or CR.
std::vector<ScriptStatement> splitScript(std::string_view script);

// A statement as it goes to the provider: every line break (CR LF, LF or CR) with the blanks
// around it becomes one blank, so that words on either side of it stay apart.
std::string joinLines(std::string_view statement);

// Cuts a script into statements. Blank lines and lines starting with "--" are skipped. When
// some line ends with ';', a statement runs up to and including the next such line (it may
// span lines, which are joined with one blank) and the ';' is dropped; text after the last
// ';' is a statement of its own. When no line ends with ';', every line is one statement.
std::vector<std::string> splitStatements(std::string_view script);

// A statement as typed: blanks around it and one final ';' removed.
std::string trimStatement(std::string_view statement);

}  // namespace qor::rowgate
