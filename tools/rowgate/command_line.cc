#include "tools/rowgate/command_line.h"

namespace qor::rowgate {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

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

bool parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--name=value" and "--name value" are the same.
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        hasValue = true;
      }
    }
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
      options.help = true;
    } else if (name == "--data") {
      if (!takeValue()) return false;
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
    } else if (name == "-c" || name == "--command") {
      if (!takeValue()) return false;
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
         "  -h, --help      this text\n"
         "\n"
         "Without -c and FILE, statements are read from standard input, or typed at a prompt\n"
         "when standard input is a terminal (history in ~/.rowgate_history; a statement ends\n"
         "with ';'; \\q or Ctrl-D quits).\n"
         "\n"
         "Statements in a FILE or on standard input: blank lines and lines starting with \"--\"\n"
         "are skipped. When lines end with ';', a statement runs up to the next line that ends\n"
         "with ';' and may span several lines; otherwise every line is one statement.\n"
         "\n"
         "The provider reads oledb.ini from the current directory. A failing statement is\n"
         "reported on standard error as \"rowgate: NAME (0xCODE)\" and the next one runs; the\n"
         "exit status is 1 when any statement failed, 2 for a bad command line, else 0.\n";
}

std::string trimStatement(std::string_view statement) {
  std::string_view s = trim(statement);
  if (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  return std::string(s);
}

std::vector<std::string> splitStatements(std::string_view script) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = trim(script.substr(start, end - start));
    if (!line.empty() && line.rfind("--", 0) != 0) lines.push_back(line);
    start = end + 1;
  }
  bool semicolons = false;
  for (std::string_view line : lines) {
    if (line.back() == ';') semicolons = true;
  }
  std::vector<std::string> statements;
  if (!semicolons) {
    for (std::string_view line : lines) statements.emplace_back(line);
    return statements;
  }
  std::string pending;
  for (std::string_view line : lines) {
    if (!pending.empty()) pending += ' ';
    pending += line;
    if (line.back() == ';') {
      std::string statement = trimStatement(pending);
      if (!statement.empty()) statements.push_back(std::move(statement));
      pending.clear();
    }
  }
  if (!pending.empty()) statements.push_back(trimStatement(pending));
  return statements;
}

}  // namespace qor::rowgate
