// Work in a child process, for what one process cannot show alone: two processes at one file,
// or permission bits, which do not stop root (the child then runs as the unprivileged user).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "wait.h"

namespace mirelle::testing {

// Starts f in a child process, as an unprivileged user when this process is root (permission
// bits do not stop root); the child exits with what f returns.
template <typename F>
pid_t Spawn(bool unprivileged, F f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(f());
  }
  return pid;
}

// The child's exit code, or -1 when it failed or did not end within the deadline.
inline int Wait(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  if (!testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mirelle::testing
