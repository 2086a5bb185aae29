// Assembles eight-byte frames out of a byte stream that may hold noise, cut frames and frames
// with a wrong checksum. Only a frame that begins with the start byte and passes its checksum
// is handed out; after a checksum failure the search for the next frame goes on among the
// bytes already held, so one lost byte or a start byte inside a frame (an address of 0x22,
// say) never leaves the assembler misaligned for longer than the next good frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay_frame.h"

namespace relay {

class ReplyAssembler {
 public:
  explicit ReplyAssembler(std::uint8_t start = FRAME_START_REPLY) : start_(start) {}

  // Takes one received byte. True when it completed a frame that passed its checksum; the
  // frame is then in Frame() until the next call.
  bool Push(std::uint8_t byte);
  // Forgets a partial frame: the line was purged or a new exchange begins.
  void Reset() { held_ = 0; }

  const RelayFrame& Frame() const { return frame_; }
  // Bytes of a partial frame held so far (0: hunting for a start byte).
  std::size_t Held() const { return held_; }
  std::uint8_t StartByte() const { return start_; }

 private:
  std::uint8_t start_;
  RelayFrame held_bytes_{};
  std::size_t held_ = 0;
  RelayFrame frame_{};
};

}  // namespace relay
