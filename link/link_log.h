// The link's diagnostic log: lines appended to "dbg.txt" in the current directory.
#pragma once

#include <string_view>

namespace qor::link {

// Appends "\n<message> <number>   (<number as at least two hexadecimal digits>)" to dbg.txt,
// opening and closing the file for the line. The file is created readable by its owner only,
// and a symbolic link at its name is not followed (the line is then dropped).
void logLine(std::string_view message, long number);

}  // namespace qor::link
