/*
 * Turns a numeric system error code into its English message by looking it up in a fixed table. A
 * code that is not in the table gets a generic text that carries the number.
 */
#include "tray/system_message.h"

namespace qor::tray {

std::string systemMessageText(std::uint32_t code) {
  struct Entry {
    std::uint32_t code;
    const char* text;
  };
  // Sixteen entries, searched one after another from the top, so their order does not matter. If a
  // code were listed twice, the first entry would win.
  static constexpr Entry kTexts[] = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {29, "The system cannot write to the specified device."},
      {30, "The system cannot read from the specified device."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion "
           "of the file."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {288, "Attempt to release mutex not owned by caller."},
      {1400, "Invalid window handle."},
  };
  for (const Entry& e : kTexts) {
    if (e.code == code) return e.text;
  }
  // For example, 123456 is not in the table and yields "Unknown error (123456).".
  return "Unknown error (" + std::to_string(code) + ").";
}

}  // namespace qor::tray
