// Message boxes as real GTK message dialogs: installs the process's message-box sink
// (platform/shell) so that every qor::shell::messageBox of the program shows a dialog. The
// dialog runs on the main thread; a box asked for by another thread is handed to the main
// loop, and that thread waits for the answer.
#pragma once

#include "platform/shell/shell.h"

namespace qor::desktop {

// Shows one message box and returns the answer (IDOK, IDCANCEL, IDYES, ...). The window's
// close button answers IDCANCEL where the box has a Cancel button, IDOK for a lone OK, and
// the default button's answer otherwise. Needs the desktop (init()); without it the answer
// is the default one and the text goes to standard error.
int showMessageBox(const shell::MessageBoxCall& call);

// Installs showMessageBox as the sink; returns the previous sink (empty for the default).
shell::MessageBoxSink installMessageBoxes();

}  // namespace qor::desktop
