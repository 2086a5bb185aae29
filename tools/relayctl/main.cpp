// relayctl: switch and read relay boards from scripts. See relayctl --help.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "relayctl.h"
#include "signals.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP arrive through a descriptor, so that every command, watch
  // above all, ends at a point where it closes the port and gives up the exclusive hold.
  std::string error;
  const int stop_fd = tools::TakeOverSignals(&error);
  if (stop_fd < 0) {
    std::cerr << "relayctl: " << error << '\n';
    return relayctl::kExitOutput;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = relayctl::Main(args, std::cout, std::cerr, stop_fd);
  ::close(stop_fd);
  return status;
}
