#include "module1.h"

namespace mirelle {

void Module1::send_frame(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  send_buf_ = relay::BuildCommandFrame(address, cmd, 0, 0, d3, d4);
  if (!comm_.IsOpen()) return;
  // Whatever is still unread belongs to an earlier frame: the next reply must answer this one.
  comm_.ClearInBuffer();
  // A frame that does not go out is not retried; the next tick sends a fresh one.
  comm_.Output(send_buf_);
}

void Module1::send_frame(std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  const auto address = address_now_ ? address_now_() : std::nullopt;
  if (!address) return;
  send_frame(*address, cmd, d3, d4);
}

}  // namespace mirelle
