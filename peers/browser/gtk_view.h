// The real browser window: a GTK window with a web view, an address entry, a small tool bar
// and a status line. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "peers/browser/browser.h"

namespace qor::browser {

// Prepares the web engine for this process (no sandbox helper, no GPU needed). Call once,
// after GTK is initialised.
void prepareWebEngine();

// A new hidden window; nullptr (and `error`) when it cannot be made.
std::shared_ptr<BrowserView> makeGtkView(std::string& error);

}  // namespace qor::browser
