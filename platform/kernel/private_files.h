// Files and folders that only their owner may read: the modes the system creates its own
// files with, the way it opens its logs, and the check that refuses a file or folder others
// could change.
//
// - Files the system creates for itself (tables, indexes, logs, settings, lock files, the
//   class registry) get mode 0600 whatever the umask; folders it creates get 0700. A file
//   meant to be shared (the new-patient file put in a shared folder) is created 0666 less the
//   umask instead, so that it follows the folder's usual rights.
// - A log is opened for appending without following a symbolic link at its name (a link
//   there fails the open) and only when it is a regular file; it is never truncated by the
//   open itself, so a name that points somewhere unexpected is never emptied.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::kernel {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kSharedFileMode = 0666;  // less the umask

// Opens the log at `path` for appending, creating it with mode 0600 when missing. A symbolic
// link at `path`, or anything but a regular file, is refused (nullptr, errno ELOOP or
// EINVAL). With `startEmpty` the file is emptied after it has been opened and checked.
std::FILE* openLogForAppend(const std::filesystem::path& path, bool startEmpty = false);

// Creates `dir` and any missing folders above it with mode 0700 (whatever the umask);
// folders that are already there are left as they are. True when `dir` is a folder at the end.
bool makePrivateDirs(const std::filesystem::path& dir);

// Empty when only the owner of `path` may change it (its mode gives no write right to group
// or others); otherwise a sentence that says so, naming it as `what` (e.g. "the registry
// file"), and how to put it right: for a file or folder of this user, the chmod command that
// takes the write right away. A missing `path` is no problem. A symbolic link is judged by
// what it points to.
std::string othersCanWriteProblem(const std::filesystem::path& path, std::string_view what);

}  // namespace qor::kernel
