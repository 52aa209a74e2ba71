// rowgate's work: one connection to the provider, statements run through it one by one and
// their results printed.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/ado/ado.h"
#include "tools/rowgate/command_line.h"
#include "tools/rowgate/output.h"

namespace qor::rowgate {

// The provider rowgate opens.
inline constexpr std::string_view kConnectionText =
    "Provider=OledbprovForTABUR.OledbprovForTABUR.1;";
inline constexpr std::string_view kProgId = "OledbprovForTABUR.OledbprovForTABUR.1";

// True when an error's description is a step label of the provider: one upper-case word
// ("READDEALDB") that is not the name of the code itself.
bool isStepLabel(std::string_view description, HRESULT code);
// The line printed for a failure: "rowgate: DB_E_BADCOLUMNID (0x80040E11)", then " at step
// LABEL" when the description begins with a step label ("LABEL" or "LABEL: words"), then
// ": WORDS" when the provider described the failure in words:
// "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column NOPE in T.DBF". Control characters
// of the description are shown escaped.
std::string errorLine(const ado::Error& error);

// What to do when the provider's class is not registered: the regsvr command for the
// library in `programDirectory` (rowgate's own directory).
std::string registrationHint(const std::string& programDirectory);

class Shell {
 public:
  Shell(Format format, std::ostream& out, std::ostream& err, bool showProgress);

  // Opens the connection; prints the failure and returns false when it cannot.
  bool connect();
  // Runs one statement (UTF-8; line breaks in it become blanks) and prints its result, or
  // its failure on `err`. False when it failed.
  bool run(std::string_view statement);
  // Reports a statement that is not run, and counts it as failed.
  void refuse(const std::string& reason);
  bool anyFailed() const { return anyFailed_; }

 private:
  void reportFailure(HRESULT code);

  ado::Connection connection_;
  Format format_;
  std::ostream& out_;
  std::ostream& err_;
  bool showProgress_;
  bool printedResult_ = false;
  bool anyFailed_ = false;
};

// The whole program after its command line: returns the exit status. `in` is standard
// input, read when there is no -c and no FILE (as a terminal when `inIsTerminal`).
int runRowgate(const Options& options, std::istream& in, bool inIsTerminal, std::ostream& out,
               std::ostream& err, bool showProgress);

}  // namespace qor::rowgate
