// The table server's settings file: where a server started without a data directory finds
// the one to serve. The tools that start a server for a directory (`tabur-admin --data`,
// `rowgate --data`) record it here, so that a server started later by a library (which
// passes no arguments) serves the same tables.
#pragma once

#include <string>

namespace qor::link {

// $XDG_CONFIG_HOME/qor/tabur32.ini, else ~/.config/qor/tabur32.ini.
std::string serverSettingsPath();

// The data directory recorded in the settings file ([Tabur] DataDir), or empty.
std::string configuredDataDir();

// Records `dir` (made absolute) as the data directory. False when the file cannot be written.
bool setConfiguredDataDir(const std::string& dir);

// The data directory a server started with `commandLineDir` serves: that one when given,
// else $QOR_DATA_DIR, else the settings file's; empty when none of them names one.
std::string resolveDataDir(const std::string& commandLineDir);

}  // namespace qor::link
