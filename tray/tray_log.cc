#include "tray/tray_log.h"

#include <cstdio>

#include "platform/kernel/private_files.h"
#include "platform/shell/shell.h"
#include "tray/tolvar.h"

namespace qor::tray {
namespace {

void reportLogFailure() {
  shell::messageBox(kLogFailedText, kErrorTitle, shell::MB_OK);
}

}  // namespace

bool TrayLog::start() {
  on_ = true;
  std::FILE* f = kernel::openLogForAppend(file_, /*startEmpty=*/true);
  if (f == nullptr) {
    reportLogFailure();
    return false;
  }
  std::fclose(f);
  return true;
}

void TrayLog::write(std::string_view message) const {
  if (!on_) return;
  std::FILE* f = kernel::openLogForAppend(file_);
  if (f == nullptr) {
    reportLogFailure();
    return;
  }
  const std::string line = entry(std::time(nullptr), message);
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  if (std::fclose(f) != 0 || !written) reportLogFailure();
}

void TrayLog::diagnose(std::string_view message) const {
  if (!on_) return;
  std::fprintf(stderr, "tolvar: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

std::string TrayLog::entry(std::time_t when, std::string_view message) {
  // Entries are written on the main thread only, so the shared result of localtime is safe.
  const std::tm* local = std::localtime(&when);
  char stamp[32] = "00/00/00 00:00:00";
  if (local != nullptr) std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", local);
  // The entry ends the way a text-mode stream writes "\r\n": CR, then CR LF.
  std::string out = stamp;
  out += '\t';
  out += message;
  out += "\r\r\n";
  return out;
}

}  // namespace qor::tray
