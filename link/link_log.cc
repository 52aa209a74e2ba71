/*
 * Appends one diagnostic line per call through the kernel's log opener, closing the file each
 * time; when the open fails, the line is dropped.
 */
#include "link/link_log.h"

#include <cstdio>
#include <string>

#include "platform/kernel/private_files.h"

namespace qor::link {

void logLine(std::string_view message, long number) {
  std::FILE* f = kernel::openLogForAppend("dbg.txt");
  if (f == nullptr) return;
  const std::string text(message);
  const int value = static_cast<int>(number);
  std::fprintf(f, "\n%s %d   (%2.2x)", text.c_str(), value, static_cast<unsigned>(value));
  std::fclose(f);
}

}  // namespace qor::link
