#include "tray/patient_file.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/kernel/file.h"
#include "platform/shell/shell.h"
#include "tray/tolvar.h"

namespace qor::tray {
namespace {

using kernel::Access;
using kernel::Disposition;
using kernel::DWORD;
using kernel::UnsharedFile;

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs)); }

std::string withError(const std::string& message, const std::filesystem::path& path,
                      DWORD error) {
  return message + " " + path.string() + "\tfail (error code: " + std::to_string(error) + ")";
}

void showWriteFailed() { shell::messageBox(kWriteFailedText, kErrorTitle, shell::MB_OK); }

// Writes the record at the end of an open file, cutting off a partial line when the write
// fails. Logs the write either way.
bool writeAtEnd(UnsharedFile& file, const std::string& record, const std::filesystem::path& path,
                const TrayLog& log, DWORD& error) {
  std::uint64_t before = 0;
  bool ok = file.seekToEnd(&before) && file.write(record);
  if (ok) {
    log.write("write " + path.string());
    return true;
  }
  error = kernel::getLastError();
  file.truncate(before);
  log.write(withError("write", path, error));
  return false;
}

// The local phase: the record goes to the local file.
AppendResult appendLocal(const std::string& record, const std::filesystem::path& local,
                         const TrayLog& log) {
  UnsharedFile file;
  for (int attempt = 1;; ++attempt) {
    file = UnsharedFile::open(local, Access::write, Disposition::openAlways);
    if (file.isOpen()) break;
    if (attempt == kLocalAttempts) {
      const DWORD error = kernel::getLastError();
      showWriteFailed();
      log.write(withError("create/open", local, error));
      return AppendResult::lost;
    }
    pause();
  }
  log.write("create/open " + local.string());
  DWORD error = 0;
  if (!writeAtEnd(file, record, local, log, error)) {
    showWriteFailed();
    return AppendResult::lost;
  }
  return AppendResult::local;
}

enum class RemoteOutcome { done, toLocal, keptLocal, lost };

// The remote file is open: move the backlog, then write the record.
RemoteOutcome appendOpenRemote(UnsharedFile& remoteFile, const std::string& record,
                               const std::filesystem::path& remote,
                               const std::filesystem::path& local, const TrayLog& log) {
  log.write("create/open " + remote.string());
  UnsharedFile backlog = UnsharedFile::open(local, Access::readWrite, Disposition::openExisting);
  std::uint64_t before = 0;
  if (!remoteFile.seekToEnd(&before)) {
    const DWORD error = kernel::getLastError();
    log.write(withError("write", remote, error));
    return RemoteOutcome::toLocal;
  }
  if (backlog.isOpen()) {
    std::string block;
    bool moved = true;
    DWORD error = 0;
    for (;;) {
      if (!backlog.read(block, kMoveBlockBytes)) {
        moved = false;
        error = kernel::getLastError();
        log.diagnose(withError("read", local, error));
        break;
      }
      if (block.empty()) break;
      if (!remoteFile.write(block)) {
        moved = false;
        error = kernel::getLastError();
        log.write(withError("write", remote, error));
        break;
      }
    }
    if (!moved) {
      // Nothing of the backlog stays in the remote file; the local file keeps all of it and
      // takes the new record after it.
      if (!remoteFile.truncate(before)) {
        log.diagnose(withError("truncate", remote, kernel::getLastError()));
      }
      remoteFile.close();
      DWORD localError = 0;
      if (!writeAtEnd(backlog, record, local, log, localError)) {
        showWriteFailed();
        return RemoteOutcome::lost;
      }
      return RemoteOutcome::keptLocal;
    }
    // The backlog is in the remote file: the local file goes, or is emptied when it cannot be
    // deleted, so that its lines are never moved twice.
    if (!kernel::deleteFile(local)) {
      const DWORD deleteError = kernel::getLastError();
      if (!backlog.truncate(0)) {
        log.write(withError("delete", local, deleteError));
      }
    }
    backlog.close();
  }
  DWORD error = 0;
  if (!writeAtEnd(remoteFile, record, remote, log, error)) return RemoteOutcome::toLocal;
  return RemoteOutcome::done;
}

}  // namespace

AppendResult appendRecord(const std::string& record, const std::filesystem::path& remote,
                          const std::filesystem::path& local, const TrayLog& log) {
  DWORD remoteError = kernel::ERROR_PATH_NOT_FOUND;
  bool openFailed = true;
  if (!remote.empty()) {
    for (int attempt = 1;; ++attempt) {
      // The shared file takes the rights of the folder it is put in, not owner-only ones.
      UnsharedFile file = UnsharedFile::open(remote, Access::write, Disposition::openAlways,
                                             kernel::Creation::shared);
      if (file.isOpen()) {
        switch (appendOpenRemote(file, record, remote, local, log)) {
          case RemoteOutcome::done:
            return AppendResult::remote;
          case RemoteOutcome::keptLocal:
            return AppendResult::local;
          case RemoteOutcome::lost:
            return AppendResult::lost;
          case RemoteOutcome::toLocal:
            break;
        }
        openFailed = false;
        break;
      }
      remoteError = kernel::getLastError();
      const bool busy = remoteError == kernel::ERROR_SHARING_VIOLATION ||
                        remoteError == kernel::ERROR_LOCK_VIOLATION;
      if (!busy || attempt == kRemoteAttempts) break;
      pause();
    }
  }
  if (openFailed) log.write(withError("create/open", remote, remoteError));
  return appendLocal(record, local, log);
}

}  // namespace qor::tray
