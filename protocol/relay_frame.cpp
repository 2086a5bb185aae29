#include "relay_frame.h"

namespace relay {

std::uint8_t FrameChecksum(const RelayFrame& frame) {
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

bool ChecksumMatches(const RelayFrame& frame) { return frame[7] == FrameChecksum(frame); }

namespace {
RelayFrame Build(std::uint8_t start, std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                 std::uint8_t d2, std::uint8_t d3, std::uint8_t d4) {
  RelayFrame f{start, address, command, d1, d2, d3, d4, 0};
  f[7] = FrameChecksum(f);
  return f;
}
}  // namespace

RelayFrame BuildCommandFrame(std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                             std::uint8_t d2, std::uint8_t d3, std::uint8_t d4) {
  return Build(FRAME_START_COMMAND, address, command, d1, d2, d3, d4);
}

RelayFrame BuildReplyFrame(std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                           std::uint8_t d2, std::uint8_t d3, std::uint8_t d4) {
  return Build(FRAME_START_REPLY, address, command, d1, d2, d3, d4);
}

std::array<bool, kChannelCount> DecodeChannelMask(std::uint8_t d3, std::uint8_t d4) {
  std::array<bool, kChannelCount> on{};
  for (int bit = 0; bit < 8; ++bit) {
    on[bit] = ((d4 >> bit) & 1) != 0;
    on[bit + 8] = ((d3 >> bit) & 1) != 0;
  }
  return on;
}

}  // namespace relay
