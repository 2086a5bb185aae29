// One simulated board behind ser2net, mapped as COM<n> in a private port map: what the
// program tests put on the other side of a network line.
#pragma once

#include <memory>
#include <string>

#include "net_support.h"
#include "sim_line.h"
#include "test_env.h"

namespace nettest {

class NetBoard {
 public:
  NetBoard(unsigned com, Ser2Net::Mode mode, std::uint8_t address = 1, std::uint16_t mask = 0x8001)
      : com_(com), mode_(mode), address_(address), mask_(mask) {}
  ~NetBoard() {
    server.reset();
    sim.Stop();
  }

  bool Start(std::string* error) {
    // The map names the server, not the boards' device.
    if (!sim.Start(0, {testsupport::Board(address_, mask_)})) {
      if (error != nullptr) *error = sim.error();
      return false;
    }
    server = std::make_unique<Ser2Net>(sim->DevicePath(), mode_);
    if (!server->Start(error)) return false;
    sim.map().Link(com_, server->Address());
    return true;
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::SimulatedLine sim;
  std::unique_ptr<Ser2Net> server;

 private:
  unsigned com_;
  Ser2Net::Mode mode_;
  std::uint8_t address_;
  std::uint16_t mask_;
};

inline const char* ModeName(Ser2Net::Mode m) { return m == Ser2Net::Mode::Raw ? "Raw" : "Rfc2217"; }

}  // namespace nettest
