// Appending a new-patient record to the shared remote file, or to the local file beside the
// program while the remote one cannot be opened; the local backlog is moved to the remote
// file before the next record that reaches it. Both files are opened without sharing.
//
// Remote: up to six opens 500 ms apart while another holder has the file (errors 32 and 33);
// any other error, or an empty path, goes to the local file at once. Local: up to eleven opens
// 500 ms apart, then "Write patient data failed." and the record is lost.
//
// No record is lost or doubled by a failing write: a failed block while the backlog is moved
// cuts the remote file back to its length before the move, keeps the local file whole and
// adds the record to it; a failed record write on the remote file cuts off what it wrote and
// sends the record to the local file; a moved local file that cannot be deleted is emptied.
#pragma once

#include <filesystem>
#include <string>

#include "tray/tray_log.h"

namespace qor::tray {

inline constexpr char kWriteFailedText[] = "Write patient data failed.";
inline constexpr std::size_t kMoveBlockBytes = 65536;
inline constexpr int kRemoteAttempts = 6;
inline constexpr int kLocalAttempts = 11;
inline constexpr int kRetryPauseMs = 500;

enum class AppendResult {
  remote,  // the record (and any backlog) is in the remote file
  local,   // the record waits in the local file
  lost,    // neither file could take it ("Write patient data failed." was shown)
};

AppendResult appendRecord(const std::string& record, const std::filesystem::path& remote,
                          const std::filesystem::path& local, const TrayLog& log);

}  // namespace qor::tray
