// A command frame as relaysim's frame log writes it, for the tests that judge relayd by the wire.
#pragma once

#include <cstdint>
#include <string>

#include "relay_frame.h"

namespace relayd_test {

inline std::string Hex(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  return relay::HexFrame(relay::BuildCommandFrame(address, cmd, 0, 0, d3, d4));
}

}  // namespace relayd_test
