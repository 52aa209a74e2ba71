#include "platform/desktop/text_editor.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/shell/shell.h"

extern char** environ;

namespace qor::desktop {

bool openInTextEditor(const std::filesystem::path& file) {
  const std::string path = file.string();
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a Ctrl+C meant for this program does not reach the editor.
  // It starts with no blocked signals and their default actions, whatever this program set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    if (error == ENOENT) {
      std::fprintf(stderr,
                   "cannot open %s in the text editor: xdg-open was not found on PATH "
                   "(it comes with the desktop's xdg-utils)\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "cannot open %s in the text editor: xdg-open cannot start (%s)\n",
                   path.c_str(), std::strerror(error));
    }
    return false;
  }
  shell::reapInBackground(pid);  // never waited for by the caller
  return true;
}

}  // namespace qor::desktop
