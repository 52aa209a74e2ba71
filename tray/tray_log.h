// Tolvar's log: entries "MM/DD/YY HH:MM:SS<TAB>message" ending CR CR LF, appended only while
// logging is on. A log file that cannot be opened is reported in a message box each time and
// the operation that logged goes on. The log holds the file steps of the new-patient records
// (and why a header update wrote none); other diagnostics go to standard error instead, also
// only while logging is on, so that a reader of the log meets only its known lines.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::tray {

inline constexpr char kLogFailedText[] = "Cannot create/access Tolvar.log";

class TrayLog {
 public:
  TrayLog() = default;
  explicit TrayLog(std::filesystem::path file) : file_(std::move(file)) {}

  bool on() const { return on_; }
  // Turns logging on and creates the log file empty; false (after the message box) when it
  // cannot be created. Logging stays on either way.
  bool start();
  // Appends one entry when logging is on.
  void write(std::string_view message) const;
  // A diagnostic that is no log entry: one line "tolvar: message" on standard error, when
  // logging is on.
  void diagnose(std::string_view message) const;

  // One entry for the local time `when`.
  static std::string entry(std::time_t when, std::string_view message);

 private:
  std::filesystem::path file_;
  bool on_ = false;
};

}  // namespace qor::tray
