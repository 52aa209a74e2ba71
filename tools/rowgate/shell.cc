/*
 * Runs statements through one provider connection and prints each result or failure. runRowgate
 * checks any requested data directory, then gathers statements from -c commands, a script file or
 * piped standard input, connects, and runs them in order through Shell::run. When none of those
 * supplies statements, it hands the shell to interactive, which joins typed lines until one ends
 * with ';'. Shell keeps anyFailed_ across statements so the exit status turns to 1 once any
 * statement fails or is refused, and printedResult_ so later results are set apart by a blank
 * line.
 */
#include "tools/rowgate/shell.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "link/conversation.h"
#include "link/server_settings.h"
#include "platform/winmsg/winmsg.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "tools/rowgate/line_editor.h"
#include "tools/rowgate/progress.h"

namespace qor::rowgate {
namespace {

// Gives the history file under HOME, or an empty string when HOME is unset or empty.
std::string historyPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return (std::filesystem::path(home) / ".rowgate_history").string();
}

// Compared against the already trimmed line, and only consulted when no statement is pending, so
// "quit" inside a multi-line statement becomes part of it.
bool isQuitCommand(std::string_view line) {
  return line == "\\q" || line == "quit" || line == "exit" || line == "quit;" || line == "exit;";
}

int interactive(Shell& shell) {
  LineEditor editor(historyPath());
  std::string pending;
  std::string line;
  for (;;) {
    // The prompt changes while a statement is still being collected, so the user can tell a
    // continuation from a fresh statement.
    const LineEditor::Result result = editor.readLine(pending.empty() ? "rowgate> " : "     ...> ", line);
    if (result == LineEditor::Result::kEnd) break;
    // An interrupt throws away the partly typed statement and starts over with a fresh prompt.
    if (result == LineEditor::Result::kInterrupted) {
      pending.clear();
      continue;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    // Blank lines and "--" comment lines are skipped only between statements; inside a pending
    // statement they are appended like any other line.
    if (pending.empty() && (trimmed.empty() || trimmed.rfind("--", 0) == 0)) continue;
    if (pending.empty() && isQuitCommand(trimmed)) break;
    // Continuation lines are joined by one blank: "select *" then "from t;" gives "select * from
    // t;".
    if (!pending.empty()) pending += ' ';
    pending += trimmed;
    // A statement ends only when a line ends with ';', so a ';' in the middle of a line does not
    // end it.
    if (!trimmed.empty() && trimmed.back() == ';') {
      // History keeps the joined text as typed, before trimStatement shortens it.
      editor.addHistory(pending);
      const std::string statement = trimStatement(pending);
      pending.clear();
      if (!statement.empty()) shell.run(statement);
    }
  }
  // The status reflects every statement of the session, so one early failure still gives 1 even
  // when later statements succeed.
  return shell.anyFailed() ? 1 : 0;
}

}  // namespace

// For example, "STEP_2" passes, while "Step" fails on its lower-case letters and "2STEP" fails on
// its first character.
bool isStepLabel(std::string_view description, HRESULT code) {
  if (description.empty() || description == ado::errorName(code)) return false;
  if (description.front() < 'A' || description.front() > 'Z') return false;
  for (char c : description) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Starts from the code's display form, then adds the step label and the remaining words, each only
// when present.
std::string errorLine(const ado::Error& error) {
  std::string line = "rowgate: " + ado::errorDisplay(error.code);
  std::string description = text::utf16ToUtf8(error.description);
  // A description that only repeats the code's name or display form is dropped, so the code is not
  // printed twice.
  if (description == ado::errorName(error.code) || description == ado::errorDisplay(error.code)) {
    description.clear();
  }
  // The provider puts the step label first when it knows one: "LABEL" or "LABEL: words".
  const std::size_t colon = description.find(": ");
  // When there is no ": ", find gives npos and head is the whole description, which covers the
  // bare "LABEL" form.
  const std::string head = description.substr(0, colon);
  if (isStepLabel(head, error.code)) {
    line += " at step " + head;
    // A bare label leaves nothing; "LABEL: words" leaves "words".
    description = colon == std::string::npos ? std::string() : description.substr(colon + 2);
  }
  if (!description.empty()) line += ": " + visibleText(description);
  return line;
}

// Uses the regsvr beside the program when one exists there; an error while checking counts as
// absent, and the bare name is used instead.
std::string registrationHint(const std::string& programDirectory) {
  const std::filesystem::path dir(programDirectory);
  const std::filesystem::path regsvr = dir / "regsvr";
  std::error_code ec;
  const std::string command =
      std::filesystem::exists(regsvr, ec) ? regsvr.string() : std::string("regsvr");
  return "the provider " + std::string(kProgId) + " is not registered; register it with: " +
         command + " " + (dir / "librowgate.so").string();
}

Shell::Shell(Format format, std::ostream& out, std::ostream& err, bool showProgress)
    : format_(format), out_(out), err_(err), showProgress_(showProgress) {}

// Marks the session failed, then prefers the connection's last error and falls back to the bare
// code with empty texts. out is flushed first so the error appears after the output already
// printed.
void Shell::reportFailure(HRESULT code) {
  anyFailed_ = true;
  const ado::Error* error = connection_.lastError();
  ado::Error fallback{code, {}, {}};
  out_.flush();
  err_ << errorLine(error != nullptr ? *error : fallback) << '\n';
  err_.flush();
}

bool Shell::connect() {
  // The cursor location is set before open, so it applies to this connection.
  connection_.setCursorLocation(ado::adUseServer);
  const HRESULT hr = connection_.open(kConnectionText);
  // These two codes mean the provider class is unknown, so a registration hint is printed instead
  // of the usual error line.
  if (hr == com::CO_E_CLASSSTRING || hr == com::REGDB_E_CLASSNOTREG) {
    anyFailed_ = true;
    const std::filesystem::path program(shell::moduleFileName());
    err_ << "rowgate: " << ado::errorDisplay(hr) << ": "
         << registrationHint(program.parent_path().string()) << '\n';
    err_.flush();
    return false;
  }
  if (failed(hr)) {
    reportFailure(hr);
    return false;
  }
  return true;
}

void Shell::refuse(const std::string& reason) {
  anyFailed_ = true;
  out_.flush();
  err_ << "rowgate: " << visibleText(reason) << '\n';
  err_.flush();
}

bool Shell::run(std::string_view typed) {
  // The provider drops line breaks; they separate words, so each becomes a blank.
  const std::string statement = joinLines(typed);
  ado::Recordset recordset;
  ResultSet result;
  HRESULT hr = S_OK;
  {
    // Execution and fetching stay on this thread; the indicator only watches the clock.
    ProgressIndicator progress(showProgress_);
    // The recordset opens only for statements that return rows; otherwise isOpen stays false and
    // recordsAffected reports the outcome further down.
    hr = recordset.open(std::u16string_view(text::utf8ToUtf16(statement)), connection_);
    if (succeeded(hr) && recordset.isOpen()) {
      for (std::size_t i = 0; i < recordset.fieldCount(); ++i) {
        const ado::Field field = recordset.field(i);
        result.columns.push_back({text::utf16ToUtf8(field.name()), field.type()});
      }
      // Every row is fetched into memory before anything is printed, so a failing moveNext reports
      // only the failure and never a partial table.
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
  // Set only after a success, so a failed first statement does not cause a leading blank line.
  printedResult_ = true;
  if (recordset.isOpen()) {
    writeResult(out_, format_, result);
  } else {
    StatementOutcome outcome;
    // Which kind of write is reported is derived from the statement text itself.
    outcome.write = writeKindOf(statement);
    outcome.recordsAffected = recordset.recordsAffected();
    writeOutcome(out_, format_, outcome);
  }
  out_.flush();
  return true;
}

// Exit status 2 means bad input (directory, refusal, unreadable or undecodable script), 1 means a
// connection failure or a failed statement, and 0 means everything ran.
int runRowgate(const Options& options, std::istream& in, bool inIsTerminal, std::ostream& out,
               std::ostream& err, bool showProgress) {
  if (!options.dataDir.empty()) {
    std::error_code ec;
    // Made absolute so that the environment variable and the recorded setting do not depend on the
    // current directory.
    const std::filesystem::path dir = std::filesystem::absolute(options.dataDir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      err << "rowgate: no such directory: " << options.dataDir << '\n';
      return 2;
    }
    // A server that already runs keeps serving its own directory: asking for another one
    // would silently answer from the wrong tables.
    if (const std::string refusal = otherDataDirRefusal(options); !refusal.empty()) {
      err << "rowgate: " << refusal << '\n';
      return 2;
    }
    // The table server that the provider starts on initialisation serves this directory,
    // and so does one started later without a directory of its own.
    ::setenv("QOR_DATA_DIR", dir.c_str(), 1);
    // Failing to record the directory only warns; the run goes on with the environment variable
    // set.
    if (!link::setConfiguredDataDir(dir.string())) {
      err << "rowgate: cannot record the data directory in " << link::serverSettingsPath() << '\n';
    }
  }

  // Named by QOR_DATA_DIR alone, another directory than the served one is refused alike.
  if (options.dataDir.empty()) {
    if (const std::string refusal = otherDataDirRefusal(options); !refusal.empty()) {
      err << "rowgate: " << refusal << '\n';
      return 2;
    }
  }

  // Each statement with where it comes from, for the refusal of one holding a NUL.
  struct Pending {
    std::string text;
    std::string origin;  // "line N of FILE", empty for -c
  };
  std::vector<Pending> statements;
  // -c statements come first, in order; one that is empty after trimming is dropped.
  for (const std::string& command : options.commands) {
    std::string statement = trimStatement(command);
    if (!statement.empty()) statements.push_back({std::move(statement), {}});
  }
  // With -c given, standard input is never read, although a FILE is still added after the -c
  // statements.
  bool fromScript = !options.commands.empty();
  // Decodes the bytes by the chosen encoding and splits them into statements, tagging each with
  // its line in the named source for later messages.
  const auto addScript = [&](const std::string& bytes, const std::string& name) {
    std::string utf8;
    std::string error;
    if (!decodeScript(bytes, options.encoding, utf8, error)) {
      err << "rowgate: cannot read " << name << ": " << error << '\n';
      return false;
    }
    for (ScriptStatement& s : splitScript(utf8)) {
      statements.push_back({std::move(s.text), "line " + std::to_string(s.line) + " of " + name});
    }
    return true;
  };
  if (!options.file.empty()) {
    // Opened in binary so decodeScript sees the bytes unchanged.
    std::ifstream file(options.file, std::ios::binary);
    if (!file) {
      err << "rowgate: cannot read " << options.file << '\n';
      return 2;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (!addScript(text.str(), options.file)) return 2;
    fromScript = true;
  }
  // Standard input is read as a script only when there is no -c and no FILE, and only when it is
  // not a terminal.
  if (!fromScript && !inIsTerminal) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!addScript(text.str(), "standard input")) return 2;
    fromScript = true;
  }

  Shell shell(options.format, out, err, showProgress);
  // The connection is made only after all input has been read and decoded, so a bad script returns
  // 2 without touching the provider.
  if (!shell.connect()) return 1;
  if (!fromScript) return interactive(shell);
  // Every statement is attempted even after an earlier one failed; only the exit status records
  // the failure.
  for (const Pending& statement : statements) {
    // A NUL would cut the statement short in the provider: it is refused here, whole.
    if (statement.text.find('\0') != std::string::npos) {
      shell.refuse((statement.origin.empty() ? std::string("a -c statement")
                                             : "the statement at " + statement.origin) +
                   " holds a NUL character; it was not run");
      continue;
    }
    shell.run(statement.text);
  }
  return shell.anyFailed() ? 1 : 0;
}

}  // namespace qor::rowgate
