// The console's frame sender: builds every command frame and is the only writer of the port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "relay_frame.h"
#include "serial_control.h"

namespace mirelle {

class Module1 {
 public:
  // address_now gives the module address box as a byte, or nothing while it holds no valid
  // number; the builds without the address tools read it when a frame is sent.
  Module1(relay::SerialControl& comm, std::function<std::optional<std::uint8_t>()> address_now)
      : comm_(comm), address_now_(std::move(address_now)) {}

  // Rebuilds send_buf from the four bytes (d1 = d2 = 0) and, while the port is open, empties
  // the receive buffer and writes the eight bytes; with the port closed the frame is lost.
  void send_frame(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);
  // The same to the address the module address box shows now; no frame at all while the box
  // holds no number from 0 to 255.
  void send_frame(std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);

  const relay::RelayFrame& send_buf() const { return send_buf_; }

 private:
  relay::SerialControl& comm_;
  std::function<std::optional<std::uint8_t>()> address_now_;
  relay::RelayFrame send_buf_{};
};

}  // namespace mirelle
