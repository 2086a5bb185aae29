#include "brisolt_module1.h"

#include "relay_frame.h"

namespace brisolt {

void Module1::send_frame(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  send_buf = relay::BuildCommandFrame(address, cmd, 0, 0, d3, d4);
  if (!port_.port_open()) return;
  // Whatever is still unread belongs to an older frame: the next reply must answer this one.
  port_.clear_input();
  port_.output(send_buf);
}

int Module1::get_bit(int value, int n) { return (value >> n) & 1; }

}  // namespace brisolt
