// relayctl: switch and read relay boards from scripts. See relayctl --help.
#include <iostream>
#include <string>
#include <vector>

#include "relayctl.h"
#include "signals.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP (Ctrl+C and a closing console on Windows) arrive through a
  // wait handle, so that every command, watch above all, ends at a point where it closes the
  // port and gives up the exclusive hold.
  std::string error;
  const relay::WaitHandle stop = tools::TakeOverSignals(&error);
  if (stop == relay::kNoWaitHandle) {
    std::cerr << "relayctl: " << error << '\n';
    return relayctl::kExitOutput;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = relayctl::Main(args, std::cout, std::cerr, stop);
  tools::ReleaseSignals(stop);
  return status;
}
