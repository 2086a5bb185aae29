// The send buffer and the two helpers the grid's link shares with its window.
#pragma once

#include <array>
#include <cstdint>

#include "grid_serial.h"

namespace brisolt {

class Module1 {
 public:
  explicit Module1(SerialControl& port) : port_(port) {}

  // Rebuilds send_buf as a command frame (d1 = d2 = 0) and writes it when the port is open;
  // with the port closed the frame is dropped. The only writer of the port.
  void send_frame(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);

  // Bit n (0 = least significant, 0 to 7) of value, as 0 or 1.
  static int get_bit(int value, int n);

  std::array<std::uint8_t, 8> send_buf{};

 private:
  SerialControl& port_;
};

}  // namespace brisolt
