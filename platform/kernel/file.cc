// Files opened without sharing: open(2), then flock(LOCK_EX | LOCK_NB) on the new open file
// description.
#include "platform/kernel/file.h"

#include "platform/kernel/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qor::kernel {
namespace {

// Records `error` through setLastError and returns false, so callers can write `return
// failWith(...)`.
bool failWith(DWORD error) {
  setLastError(error);
  return false;
}

// Sets ERROR_SUCCESS so that an error left by an earlier call does not outlive a success.
bool succeeded() {
  setLastError(ERROR_SUCCESS);
  return true;
}

// ENOSPC, EFBIG and EDQUOT mean the disk is full; every other errno is a write fault.
DWORD writeError(int error) {
  return error == ENOSPC || error == EFBIG || error == EDQUOT ? ERROR_DISK_FULL
                                                               : ERROR_WRITE_FAULT;
}

// A missing file whose folder is there is a missing file; a missing folder on the way is a
// missing path.
DWORD missingError(const std::filesystem::path& path) {
  // For example, "/a/b.txt" with "/a" present gives file-not-found, and with "/a" absent gives
  // path-not-found. "b.txt" has an empty parent, so it gives file-not-found. An error while
  // testing the parent counts as a missing path.
  std::error_code ec;
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || std::filesystem::is_directory(parent, ec)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

}  // namespace

// ENOENT is always mapped to file-not-found here; open and deleteFile refine it through
// missingError. Unlisted errnos become access denied.
DWORD win32ErrorFromOpenErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

UnsharedFile::~UnsharedFile() { close(); }

// The source is left at -1, so its destructor closes nothing.
UnsharedFile::UnsharedFile(UnsharedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnsharedFile& UnsharedFile::operator=(UnsharedFile&& other) noexcept {
  // Without this guard, a self-move would close the descriptor and then take -1 from itself.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UnsharedFile UnsharedFile::open(const std::filesystem::path& path, Access access,
                                Disposition disposition, Creation creation) {
  // O_CLOEXEC matters because the flock lock belongs to the open file description. A descriptor
  // inherited by a child program would keep the file locked after this one closes.
  int flags = O_CLOEXEC | O_NOCTTY;
  flags |= access == Access::read ? O_RDONLY : access == Access::write ? O_WRONLY : O_RDWR;
  // Only openAlways creates the file; otherwise a missing file fails. No O_TRUNC is passed, so
  // existing contents are kept.
  if (disposition == Disposition::openAlways) flags |= O_CREAT;
  if (path.empty()) {
    failWith(ERROR_PATH_NOT_FOUND);
    return {};
  }
  // A file deleted by its holder between our open and our lock is opened again: a few rounds
  // are plenty, since each one means another holder finished with the file meanwhile.
  for (int round = 0; round < 8; ++round) {
    // The mode takes effect only when O_CREAT actually creates the file.
    const int fd = ::open(path.c_str(), flags,
                          creation == Creation::shared ? kSharedFileMode : kPrivateFileMode);
    if (fd < 0) {
      const int error = errno;
      failWith(error == ENOENT ? missingError(path) : win32ErrorFromOpenErrno(error));
      return {};
    }
    struct stat opened{};
    // open(2) succeeds on a directory opened read-only, so directories are refused here. A failing
    // fstat skips this check.
    if (::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) {
      ::close(fd);
      failWith(ERROR_ACCESS_DENIED);
      return {};
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. Any
    // other flock failure becomes a lock violation.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      failWith(error == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ERROR_LOCK_VIOLATION);
      return {};
    }
    struct stat named{};
    // After locking, the file must still have a link and the path must still name the same inode.
    // Otherwise a holder deleted or replaced it between open and lock, and the loop opens the path
    // again.
    if (::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      succeeded();
      return UnsharedFile(fd);
    }
    ::close(fd);
  }
  // Reached only after 8 rounds in which the file was swapped each time.
  failWith(ERROR_SHARING_VIOLATION);
  return {};
}

// Loops over partial writes and retries EINTR. A write that returns 0 ends as a write fault
// instead of looping forever.
bool UnsharedFile::write(std::string_view data) {
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(writeError(errno));
    }
    if (n == 0) return failWith(ERROR_WRITE_FAULT);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return succeeded();
}

// Issues one read, so the chunk may be shorter than maxBytes. An empty chunk with success means
// end of file; a maxBytes of 0 also gives an empty chunk.
bool UnsharedFile::read(std::string& chunk, std::size_t maxBytes) {
  chunk.clear();
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  chunk.resize(maxBytes);
  for (;;) {
    const ssize_t n = ::read(fd_, chunk.data(), maxBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      chunk.clear();
      return failWith(ERROR_READ_FAULT);
    }
    chunk.resize(static_cast<std::size_t>(n));
    return succeeded();
  }
}

bool UnsharedFile::seekToEnd(std::uint64_t* position) {
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return failWith(ERROR_INVALID_PARAMETER);
  if (position) *position = static_cast<std::uint64_t>(at);
  return succeeded();
}

// The offset moves to the new end, so that after shrinking, the next write appends instead of
// leaving a gap of zeros. Growing the file fills the new bytes with zeros.
bool UnsharedFile::truncate(std::uint64_t length) {
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    // EINVAL or EBADF come from a descriptor that cannot be truncated, such as one opened for
    // reading only.
    return failWith(errno == EINVAL || errno == EBADF ? ERROR_ACCESS_DENIED : writeError(errno));
  }
  if (::lseek(fd_, 0, SEEK_END) < 0) return failWith(ERROR_INVALID_PARAMETER);
  return succeeded();
}

bool UnsharedFile::size(std::uint64_t& bytes) const {
  struct stat st{};
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  if (::fstat(fd_, &st) != 0) return failWith(ERROR_ACCESS_DENIED);
  bytes = static_cast<std::uint64_t>(st.st_size);
  return succeeded();
}

// Always returns true, and may be called again. The destructor and move assignment rely on it.
bool UnsharedFile::close() {
  if (fd_ < 0) return true;
  // Closing the only descriptor of the open releases its lock.
  ::close(std::exchange(fd_, -1));
  return true;
}

// lstat lets a symlink to a directory be unlinked as a link, while a real directory is refused
// with access denied. No lock is checked, so a file held by an UnsharedFile can be deleted; open's
// re-check loop exists for exactly this case.
bool deleteFile(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failWith(ERROR_ACCESS_DENIED);
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    return failWith(error == ENOENT ? missingError(path) : win32ErrorFromOpenErrno(error));
  }
  return succeeded();
}

}  // namespace qor::kernel
