#include "tools/rowgate/shell.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "link/server_settings.h"
#include "platform/text/text.h"
#include "tools/rowgate/line_editor.h"
#include "tools/rowgate/progress.h"

namespace qor::rowgate {
namespace {

std::string historyPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return (std::filesystem::path(home) / ".rowgate_history").string();
}

bool isQuitCommand(std::string_view line) {
  return line == "\\q" || line == "quit" || line == "exit" || line == "quit;" || line == "exit;";
}

int interactive(Shell& shell) {
  LineEditor editor(historyPath());
  std::string pending;
  std::string line;
  for (;;) {
    const LineEditor::Result result = editor.readLine(pending.empty() ? "rowgate> " : "     ...> ", line);
    if (result == LineEditor::Result::kEnd) break;
    if (result == LineEditor::Result::kInterrupted) {
      pending.clear();
      continue;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    if (pending.empty() && (trimmed.empty() || trimmed.rfind("--", 0) == 0)) continue;
    if (pending.empty() && isQuitCommand(trimmed)) break;
    if (!pending.empty()) pending += ' ';
    pending += trimmed;
    if (!trimmed.empty() && trimmed.back() == ';') {
      editor.addHistory(pending);
      const std::string statement = trimStatement(pending);
      pending.clear();
      if (!statement.empty()) shell.run(statement);
    }
  }
  return shell.anyFailed() ? 1 : 0;
}

}  // namespace

bool isStepLabel(std::string_view description, HRESULT code) {
  if (description.empty() || description == ado::errorName(code)) return false;
  if (description.front() < 'A' || description.front() > 'Z') return false;
  for (char c : description) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string errorLine(const ado::Error& error) {
  std::string line = "rowgate: " + ado::errorDisplay(error.code);
  const std::string description = text::utf16ToUtf8(error.description);
  if (isStepLabel(description, error.code)) {
    line += " at step " + description;
  } else if (!description.empty() && description != ado::errorName(error.code) &&
             description != ado::errorDisplay(error.code)) {
    line += ": " + description;
  }
  return line;
}

Shell::Shell(Format format, std::ostream& out, std::ostream& err, bool showProgress)
    : format_(format), out_(out), err_(err), showProgress_(showProgress) {}

void Shell::reportFailure(HRESULT code) {
  anyFailed_ = true;
  const ado::Error* error = connection_.lastError();
  ado::Error fallback{code, {}, {}};
  out_.flush();
  err_ << errorLine(error != nullptr ? *error : fallback) << '\n';
  err_.flush();
}

bool Shell::connect() {
  connection_.setCursorLocation(ado::adUseServer);
  const HRESULT hr = connection_.open(kConnectionText);
  if (failed(hr)) {
    reportFailure(hr);
    return false;
  }
  return true;
}

bool Shell::run(std::string_view statement) {
  ado::Recordset recordset;
  ResultSet result;
  HRESULT hr = S_OK;
  {
    // Execution and fetching stay on this thread; the indicator only watches the clock.
    ProgressIndicator progress(showProgress_);
    hr = recordset.open(std::u16string_view(text::utf8ToUtf16(statement)), connection_);
    if (succeeded(hr) && recordset.isOpen()) {
      for (std::size_t i = 0; i < recordset.fieldCount(); ++i) {
        const ado::Field field = recordset.field(i);
        result.columns.push_back({text::utf16ToUtf8(field.name()), field.type()});
      }
      while (!recordset.eof()) {
        std::vector<com::Variant> row;
        row.reserve(recordset.fieldCount());
        for (std::size_t i = 0; i < recordset.fieldCount(); ++i) row.push_back(recordset.field(i).value());
        result.rows.push_back(std::move(row));
        hr = recordset.moveNext();
        if (failed(hr)) break;
      }
    }
  }
  if (failed(hr)) {
    reportFailure(hr);
    return false;
  }
  // Results follow one another with a blank line between them (JSON texts need none).
  if (printedResult_ && format_ != Format::kJson) out_ << '\n';
  printedResult_ = true;
  if (recordset.isOpen()) {
    writeResult(out_, format_, result);
  } else {
    StatementOutcome outcome;
    outcome.write = writeKindOf(statement);
    outcome.recordsAffected = recordset.recordsAffected();
    writeOutcome(out_, format_, outcome);
  }
  out_.flush();
  return true;
}

int runRowgate(const Options& options, std::istream& in, bool inIsTerminal, std::ostream& out,
               std::ostream& err, bool showProgress) {
  if (!options.dataDir.empty()) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(options.dataDir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      err << "rowgate: no such directory: " << options.dataDir << '\n';
      return 2;
    }
    // The table server that the provider starts on initialisation serves this directory,
    // and so does one started later without a directory of its own.
    ::setenv("QOR_DATA_DIR", dir.c_str(), 1);
    if (!link::setConfiguredDataDir(dir.string())) {
      err << "rowgate: cannot record the data directory in " << link::serverSettingsPath() << '\n';
    }
  }

  std::vector<std::string> statements;
  for (const std::string& command : options.commands) {
    std::string statement = trimStatement(command);
    if (!statement.empty()) statements.push_back(std::move(statement));
  }
  bool fromScript = !options.commands.empty();
  if (!options.file.empty()) {
    std::ifstream file(options.file, std::ios::binary);
    if (!file) {
      err << "rowgate: cannot read " << options.file << '\n';
      return 2;
    }
    std::ostringstream text;
    text << file.rdbuf();
    for (std::string& s : splitStatements(text.str())) statements.push_back(std::move(s));
    fromScript = true;
  }
  if (!fromScript && !inIsTerminal) {
    std::ostringstream text;
    text << in.rdbuf();
    statements = splitStatements(text.str());
    fromScript = true;
  }

  Shell shell(options.format, out, err, showProgress);
  if (!shell.connect()) return 1;
  if (!fromScript) return interactive(shell);
  for (const std::string& statement : statements) shell.run(statement);
  return shell.anyFailed() ? 1 : 0;
}

}  // namespace qor::rowgate
