/*
 * Parses rowgate's arguments into Options and turns the bytes of a statement file or standard
 * input into statements. Script text goes through decodeScript first, which keeps valid UTF-8 and
 * otherwise reads Shift-JIS. splitScript then cuts the text into lines, drops blank and "--" lines
 * and groups the rest into statements with their first line numbers, using trimStatement to drop a
 * final ';'. joinLines flattens a statement's own line breaks. otherDataDirRefusal stands apart:
 * it compares the directory asked for with the one a running table server reports.
 */
#include "tools/rowgate/command_line.h"

#include <cstdlib>
#include <optional>

#include "link/conversation.h"
#include "link/served_directory.h"
#include "link/server_settings.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::rowgate {
namespace {

// Blanks for trimming and joining are only space, tab, CR and LF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// On an unknown name format is left as it was and false is returned.
bool parseFormat(std::string_view name, Format& format) {
  if (name == "table") {
    format = Format::kTable;
  } else if (name == "csv") {
    format = Format::kCsv;
  } else if (name == "json") {
    format = Format::kJson;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string otherDataDirRefusal(const Options& options) {
  // --data wins over $QOR_DATA_DIR; with neither there is nothing to check.
  std::string asked = options.dataDir;
  if (asked.empty()) {
    const char* env = std::getenv("QOR_DATA_DIR");
    if (env != nullptr) asked = env;
  }
  // No window with the server's title means no server runs; the server is asked only when a
  // directory was requested.
  if (asked.empty() || winmsg::findWindow("", link::serverWindowTitle()) == 0) return {};
  const std::string served = link::askServedDataDir();
  // An empty answer is not taken as a conflict; otherwise sameDirectory compares the two
  // directories.
  if (served.empty() || link::sameDirectory(asked, served)) return {};
  return "the table server that runs serves " + served + ", not " + asked +
         "; stop it first with `tabur-admin stop`";
}

bool parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--name=value" and "--name value" are the same.
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    // Only arguments starting with -- are split at '=', so --format=csv works but -f=csv is an
    // unknown option.
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        hasValue = true;
      }
    }
    // Uses the inline value when there was one; otherwise it consumes the next argument whatever
    // it is, so --data --help sets the directory to "--help".
    const auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        error = "rowgate: " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    if (name == "-h" || name == "--help") {
      // Help does not stop parsing, so a later bad argument still fails.
      options.help = true;
    } else if (name == "--data") {
      if (!takeValue()) return false;
      // --data= gives an empty inline value, which is refused here.
      if (value.empty()) {
        error = "rowgate: --data needs a directory";
        return false;
      }
      options.dataDir = value;
    } else if (name == "--format" || name == "-f") {
      if (!takeValue()) return false;
      if (!parseFormat(value, options.format)) {
        error = "rowgate: unknown format '" + value + "' (table, csv or json)";
        return false;
      }
    } else if (name == "--encoding") {
      if (!takeValue()) return false;
      // Encoding names are matched exactly, in only the spellings listed.
      if (value == "cp932" || value == "CP932" || value == "shift_jis" || value == "sjis") {
        options.encoding = Encoding::kCp932;
      } else if (value == "utf-8" || value == "utf8" || value == "UTF-8") {
        options.encoding = Encoding::kUtf8;
      } else if (value == "auto") {
        options.encoding = Encoding::kAuto;
      } else {
        error = "rowgate: unknown encoding '" + value + "' (auto, utf-8 or cp932)";
        return false;
      }
    } else if (name == "-c" || name == "--command") {
      if (!takeValue()) return false;
      // Every -c is kept, in the order given.
      options.commands.push_back(value);
    } else if (name == "-") {
      error = "rowgate: standard input is read when no FILE is given";
      return false;
    } else if (!name.empty() && name[0] == '-') {
      error = "rowgate: unknown option " + name;
      return false;
    } else if (!options.file.empty()) {
      error = "rowgate: only one FILE may be given";
      return false;
    } else {
      options.file = arg;
    }
  }
  return true;
}

std::string usageText() {
  return "Usage: rowgate [--data DIR] [--format table|csv|json] [-c SQL]... [FILE]\n"
         "\n"
         "Runs SQL statements through the Rowgate provider and prints their results.\n"
         "\n"
         "  --data DIR      the data directory of the table server that the provider starts\n"
         "  --format F      table (default: aligned columns), csv (RFC 4180) or json\n"
         "                  (an array of objects per statement)\n"
         "  -c SQL          run SQL; may be given more than once, the statements run in order\n"
         "  FILE            run the statements of FILE (after any -c)\n"
         "  --encoding E    how FILE or standard input is written: auto (default: UTF-8 when\n"
         "                  it is valid UTF-8, else Shift-JIS), utf-8 or cp932\n"
         "  -h, --help      this text\n"
         "\n"
         "Without -c and FILE, statements are read from standard input, or typed at a prompt\n"
         "when standard input is a terminal (history in ~/.rowgate_history, readable by you\n"
         "only; a statement ends with ';'; \\q or Ctrl-D quits).\n"
         "\n"
         "Statements in a FILE or on standard input: blank lines and lines starting with \"--\"\n"
         "are skipped. When lines end with ';', a statement runs up to the next line that ends\n"
         "with ';' and may span several lines (joined with a blank); otherwise every line is\n"
         "one statement. Lines may end with LF, CR LF or CR. A statement holding a NUL\n"
         "character is refused and not run.\n"
         "\n"
         "The provider reads oledb.ini from the current directory. A failing statement is\n"
         "reported on standard error as \"rowgate: NAME (0xCODE): what failed\" and the next\n"
         "one runs; the exit status is 1 when any statement failed, 2 for a bad command line, else 0.\n";
}

std::string trimStatement(std::string_view statement) {
  std::string_view s = trim(statement);
  // Drops one final ';' and trims again: " select 1 ; " gives "select 1", while "x;;" gives "x;".
  if (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  return std::string(s);
}

bool isValidUtf8(std::string_view text) {
  // Checks one sequence at a time. The lead byte sets the length and the range allowed for the
  // first continuation byte; any later continuation byte must be 0x80 to 0xBF.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 needs a second byte of A0 or more, which refuses overlong three-byte forms.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 needs 90 or more (overlong forms) and F4 at most 8F, which keeps code points at or
      // below U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Example: C3 A9 passes, while E0 80 80 fails because its first continuation byte is below
      // A0.
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool decodeScript(std::string_view bytes, Encoding encoding, std::string& utf8,
                  std::string& error) {
  const bool utf8Text = isValidUtf8(bytes);
  // kCp932 always goes to the Shift-JIS decoder, even for text that is valid UTF-8.
  if (encoding == Encoding::kUtf8 || (encoding == Encoding::kAuto && utf8Text)) {
    if (!utf8Text) {
      error = "the text is not valid UTF-8 (--encoding cp932 reads Shift-JIS)";
      return false;
    }
    utf8.assign(bytes);
    return true;
  }
  // The checked decoder yields nothing for bytes that are not valid Shift-JIS; the error then
  // names what was tried.
  const std::optional<std::string> decoded = text::sjisToUtf8Checked(bytes);
  if (!decoded) {
    error = encoding == Encoding::kCp932 ? "the text is not valid Shift-JIS"
                                         : "the text is neither UTF-8 nor Shift-JIS";
    return false;
  }
  utf8 = *decoded;
  return true;
}

std::string joinLines(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  std::size_t i = 0;
  while (i < statement.size()) {
    const char c = statement[i];
    if (c != '\r' && c != '\n') {
      out += c;
      ++i;
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    while (i < statement.size() && isBlank(statement[i])) ++i;
    // At a break, spaces and tabs already copied are removed and every following blank or break is
    // skipped. One blank is added only between text, so "select a " then CR LF, two spaces, "from
    // t" and LF give "select a from t", with nothing added at either end.
    if (!out.empty() && i < statement.size()) out += ' ';
  }
  return out;
}

std::vector<ScriptStatement> splitScript(std::string_view script) {
  struct Line {
    std::string_view text;
    std::size_t number;
  };
  std::vector<Line> lines;
  std::size_t start = 0;
  std::size_t number = 0;
  // The <= makes sure text after the last line end is read; an empty script gives one empty line,
  // which is skipped.
  while (start <= script.size()) {
    // Every physical line is counted, skipped ones included, so the numbers reported match the
    // file.
    ++number;
    std::size_t end = script.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = trim(script.substr(start, end - start));
    // Lines are trimmed before the "--" test, so indented comment lines are skipped too; a line
    // with text before "--" is kept whole.
    if (!line.empty() && line.rfind("--", 0) != 0) lines.push_back({line, number});
    // CR LF is one line end; so are CR and LF alone.
    if (end < script.size() && script[end] == '\r' && end + 1 < script.size() &&
        script[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  // A single line ending with ';' anywhere puts the whole script in semicolon mode.
  bool semicolons = false;
  for (const Line& line : lines) {
    if (line.text.back() == ';') semicolons = true;
  }
  std::vector<ScriptStatement> statements;
  if (!semicolons) {
    for (const Line& line : lines) statements.push_back({std::string(line.text), line.number});
    return statements;
  }
  std::string pending;
  std::size_t first = 0;
  for (const Line& line : lines) {
    // first holds the number of the line that opens the statement.
    if (pending.empty()) first = line.number;
    if (!pending.empty()) pending += ' ';
    pending += line.text;
    if (line.text.back() == ';') {
      std::string statement = trimStatement(pending);
      if (!statement.empty()) statements.push_back({std::move(statement), first});
      pending.clear();
    }
  }
  // Text after the last ';' becomes one more statement.
  if (!pending.empty()) statements.push_back({trimStatement(pending), first});
  return statements;
}

std::vector<std::string> splitStatements(std::string_view script) {
  std::vector<std::string> texts;
  // The same statements as splitScript, without their line numbers.
  for (ScriptStatement& s : splitScript(script)) texts.push_back(std::move(s.text));
  return texts;
}

}  // namespace qor::rowgate
