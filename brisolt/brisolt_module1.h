// The send buffer and the frame sender of the grid's link.
#pragma once

#include <cstdint>

#include "relay_frame.h"
#include "serial_control.h"

namespace brisolt {

class Module1 {
 public:
  explicit Module1(relay::SerialControl& port) : port_(port) {}

  // Rebuilds send_buf as a command frame (d1 = d2 = 0) and writes it when the port is open;
  // with the port closed the frame is dropped. The only writer of the port.
  void send_frame(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);

  relay::RelayFrame send_buf{};

 private:
  relay::SerialControl& port_;
};

}  // namespace brisolt
