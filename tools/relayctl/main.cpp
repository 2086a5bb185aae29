// relayctl: switch and read relay boards from scripts. See relayctl --help.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "relayctl.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP arrive through a descriptor, so that every command, watch
  // above all, ends at a point where it closes the port and gives up the exclusive hold.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  int stop_fd = -1;
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) == 0) stop_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::cerr << "relayctl: cannot take over SIGINT and SIGTERM: " << std::strerror(errno) << '\n';
    return relayctl::kExitOutput;
  }
  // A reader that went away shows as a failed write, which ends the program cleanly.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = relayctl::Main(args, std::cout, std::cerr, stop_fd);
  ::close(stop_fd);
  return status;
}
