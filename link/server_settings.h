// The table server's settings file: where a server started without a data directory finds
// the one to serve. The tools that start a server for a directory (`tabur-admin --data`,
// `rowgate --data`) record it here, so that a server started later by a library (which
// passes no arguments) serves the same tables.
//
// Beside it, the lock file of the server that runs for a runtime directory names the data
// directory that server serves, so that a program that finds a server running can tell
// whether it serves the tables the program was asked for.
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

// resolveDataDir with where the directory was named, for messages: "--data",
// "QOR_DATA_DIR" or "DataDir in <settings file>" (empty when no directory is named).
struct DataDirChoice {
  std::string dir;
  std::string source;
};
DataDirChoice chooseDataDir(const std::string& commandLineDir);

// What keeps `dir` from being served, in words ("does not exist", "is not a directory",
// "cannot be read: Permission denied"); empty when it can be served.
std::string dataDirProblem(const std::string& dir);

// What a person can do when no data directory is named anywhere.
std::string noDataDirAdvice();

// What a person can do when the directory `choice` names cannot be served: mend the place
// that named it.
std::string badDataDirAdvice(const DataDirChoice& choice);

// Why no table server can be started for this process, in words with what to do about it:
// the program is not found, no data directory is named, or the one named cannot be served.
// Empty when a server can start.
std::string serverStartProblem();

// How long a table server started on demand (by a program, not by hand) waits with no
// conversation before it ends by itself: IdleExit in the settings file, in seconds (0: it
// never does), 300 when absent or not a number.
inline constexpr int kDefaultIdleExitSeconds = 300;
int configuredIdleExitSeconds();
// Idle seconds as text: digits only, at most a year. False for anything else.
bool parseIdleSeconds(const std::string& text, int* seconds);

// Whether two names denote the same directory (symbolic links and spellings resolved).
bool sameDirectory(const std::string& a, const std::string& b);

// What keeps this process from meeting the server and its clients in a runtime directory, in
// words; empty when the runtime directory can be used.
std::string runtimeDirProblem();

// The lock file of the table server of this process's runtime directory (empty when the
// runtime directory cannot be used). The server that holds the lock writes the data
// directory it serves into it (one line).
std::string serverLockPath();

// The data directory the server of this runtime directory serves, as its lock file names it;
// empty when no server ever wrote one. Meaningful only while a server window exists.
std::string servedDataDir();

}  // namespace qor::link
