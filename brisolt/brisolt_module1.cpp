#include "brisolt_module1.h"

namespace brisolt {

void Module1::send_frame(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  send_buf = relay::BuildCommandFrame(address, cmd, 0, 0, d3, d4);
  if (!port_.IsOpen()) return;
  // Whatever is still unread belongs to an older frame: the next reply must answer this one.
  port_.ClearInBuffer();
  // A frame the line does not take is lost like one built while the port is closed; the next
  // query asks again.
  (void)port_.Output(send_buf);
}

}  // namespace brisolt
