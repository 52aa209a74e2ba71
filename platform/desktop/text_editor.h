// Opening a file in the desktop's text editor: the desktop's opener `xdg-open` is started
// with the file as its one argument (an argument vector, no shell), and never waited for.
#pragma once

#include <filesystem>

namespace qor::desktop {

// Starts `xdg-open FILE` (found on PATH) and returns at once; false, with a message on
// standard error that says what is missing, when it cannot be started.
bool openInTextEditor(const std::filesystem::path& file);

}  // namespace qor::desktop
