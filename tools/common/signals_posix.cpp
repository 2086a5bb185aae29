#include "signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tools {

relay::WaitHandle TakeOverSignals(std::string* error) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    *error = std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(rc);
    return relay::kNoWaitHandle;
  }
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return relay::kNoWaitHandle;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return fd;
}

int ReadSignal(relay::WaitHandle fd) {
  // A signalfd hands out whole records; an eventfd its eight-byte count.
  union {
    signalfd_siginfo info;
    std::uint64_t count;
  } buf{};
  const ssize_t n = ::read(fd, &buf, sizeof buf);
  if (n == static_cast<ssize_t>(sizeof buf.info)) return static_cast<int>(buf.info.ssi_signo);
  if (n == static_cast<ssize_t>(sizeof buf.count)) return static_cast<int>(buf.count);
  return 0;
}

void ReleaseSignals(relay::WaitHandle handle) {
  if (handle != relay::kNoWaitHandle) ::close(handle);
}

}  // namespace tools
