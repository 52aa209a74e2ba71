// Files opened without sharing, shaped after CreateFile with a share mode of 0 and the calls
// that go with it (ReadFile, WriteFile, SetFilePointer to the end, SetEndOfFile, DeleteFile,
// CloseHandle).
//
// Sharing. Right after the file is opened, an exclusive lock on its open file description
// (flock) is tried without blocking; when another holder has the file, the open fails with
// ERROR_SHARING_VIOLATION and nothing stays open. Every process that opens the file through
// this layer (or takes the same flock itself) is kept out while the holder has it open; a
// program that ignores the lock is not. The lock goes with the last descriptor of the open,
// so a killed holder frees the file at once.
//
// A file that was deleted or replaced between the open and the lock (another holder deleted
// it while this open waited for nothing but the lock) is opened again by its path, so a
// writer never writes into a file that no longer has a name.
//
// Errors, as the Win32 calls give them: a missing file ERROR_FILE_NOT_FOUND (2), a missing
// folder on the way ERROR_PATH_NOT_FOUND (3), no permission or a folder named as the file
// ERROR_ACCESS_DENIED (5), a name too long ERROR_FILENAME_EXCED_RANGE (206), a full disk or a
// file-size limit ERROR_DISK_FULL (112), other write and read failures ERROR_WRITE_FAULT (29)
// and ERROR_READ_FAULT (30). Every failing call sets the thread's last error
// (kernel::getLastError) and returns false; successful calls set ERROR_SUCCESS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/kernel/kernel.h"

namespace qor::kernel {

constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_DISK_FULL = 112;

// What to do when the file is there or missing (the CreateFile dispositions used here).
enum class Disposition {
  openExisting,  // OPEN_EXISTING: fails with ERROR_FILE_NOT_FOUND when missing
  openAlways,    // OPEN_ALWAYS: creates the file empty when missing
};

enum class Access { read, write, readWrite };

// The rights a file created by the open gets: owner-only (0600) for the system's own files,
// or 0666 less the umask for a file put in a folder others share, so that it follows that
// folder's usual rights. A file that is already there keeps its mode either way.
enum class Creation { ownerOnly, shared };

// One file open without sharing. Closed when the object goes.
class UnsharedFile {
 public:
  UnsharedFile() = default;
  ~UnsharedFile();
  UnsharedFile(UnsharedFile&& other) noexcept;
  UnsharedFile& operator=(UnsharedFile&& other) noexcept;
  UnsharedFile(const UnsharedFile&) = delete;
  UnsharedFile& operator=(const UnsharedFile&) = delete;

  // Opens `path` and locks it; isOpen() tells whether it worked, the last error why not.
  static UnsharedFile open(const std::filesystem::path& path, Access access,
                           Disposition disposition, Creation creation = Creation::ownerOnly);

  bool isOpen() const { return fd_ >= 0; }

  // Writes all of `data` at the current position (SetFilePointer then WriteFile). A partial
  // write is reported as a failure; what was written stays (the caller may cut it off).
  bool write(std::string_view data);
  // Reads up to `maxBytes` at the current position into `chunk` (empty at the end of file).
  bool read(std::string& chunk, std::size_t maxBytes);
  // Moves to the end (FILE_END); `position` receives the new offset.
  bool seekToEnd(std::uint64_t* position = nullptr);
  // Cuts or extends the file to `length` bytes and moves to its end (SetEndOfFile).
  bool truncate(std::uint64_t length);
  // The size in bytes.
  bool size(std::uint64_t& bytes) const;
  // Releases the lock and the descriptor; true also when nothing was open.
  bool close();

 private:
  explicit UnsharedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// DeleteFile: removes the file (a name that is no file fails with ERROR_ACCESS_DENIED).
bool deleteFile(const std::filesystem::path& path);

// The Win32 error for an errno value of an open or a path operation.
DWORD win32ErrorFromOpenErrno(int error);

}  // namespace qor::kernel
