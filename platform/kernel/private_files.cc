/*
 * Puts the private-file rules into effect with POSIX calls. A log is opened by descriptor, checked
 * with fstat and only then wrapped in a stdio stream. Folders are made from the top down and
 * re-moded after mkdir. A stat-based check turns group or world write rights into a sentence for
 * the user. The three functions share only the header's mode constants and do not call one
 * another.
 */
#include "platform/kernel/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::kernel {

std::FILE* openLogForAppend(const std::filesystem::path& path, bool startEmpty) {
  // O_NONBLOCK keeps a FIFO planted at the name from stalling the open; it is harmless for
  // the regular file that is the only thing accepted.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                            O_NONBLOCK,
                        kPrivateFileMode);
  // A symbolic link at the name fails here because of O_NOFOLLOW, and errno is left as open set
  // it.
  if (fd < 0) return nullptr;
  struct stat st{};
  // The check runs on the opened descriptor, so it judges the very file that will be written, not
  // whatever the name points at afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking is restored once the file is known to be regular; if F_GETFL fails, the flag stays
  // set.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Truncation comes only after the regular-file check, so nothing else is ever emptied. errno is
  // saved because close may change it.
  if (startEmpty && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "ab");
  // On success the stream owns the descriptor and fclose closes it; on failure it is closed here.
  if (file == nullptr) ::close(fd);
  return file;
}

bool makePrivateDirs(const std::filesystem::path& dir) {
  // An empty path, which parent_path gives for a bare relative name, ends the recursion as
  // success.
  if (dir.empty()) return true;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::filesystem::path parent = dir.parent_path();
  // Parents are made first. parent == dir stops at the root, whose parent_path is itself.
  if (parent != dir && !makePrivateDirs(parent)) return false;
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    // mkdir applies the umask; the folder is made private whatever it is.
    return ::chmod(dir.c_str(), kPrivateDirMode) == 0;
  }
  // Another process may have made the folder between stat and mkdir. EEXIST counts only if a
  // folder is there, and its mode is then left alone.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string othersCanWriteProblem(const std::filesystem::path& path, std::string_view what) {
  struct stat st{};
  // A path that cannot be stat'ed yields no problem text.
  if (::stat(path.c_str(), &st) != 0) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  const std::string named = std::string(what) + " " + path.string();
  // World write is named rather than group write when both bits are set.
  const char* who = (st.st_mode & S_IWOTH) != 0 ? "every user" : "its group";
  // The advice depends on whether the effective user owns the path and can run chmod on it.
  if (st.st_uid == ::geteuid()) {
    return named + " can be written by " + who +
           ", not only by you, so it is not used; take that right away with: chmod go-w '" +
           path.string() + "'";
  }
  return named + " belongs to another user (uid " + std::to_string(st.st_uid) +
         ") and can be written by " + who +
         ", so it is not used; its owner must take that right away (chmod go-w), or use one "
         "of your own";
}

}  // namespace qor::kernel
