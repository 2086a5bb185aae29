/*
 * Builds, checks, decodes and prints relay frames without keeping any state. Both public builders
 * differ only in the start byte and share Build, whose checksum comes from the same function that
 * ChecksumMatches compares against.
 */
#include "relay_frame.h"

namespace relay {

std::uint8_t FrameChecksum(const RelayFrame& frame) {
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += frame[i];
  // The sum may pass one byte and only its low byte is kept: 55 F5 40 and four zeros add up to
  // 0x18A, giving 8A.
  return static_cast<std::uint8_t>(sum & 0xFF);
}

bool ChecksumMatches(const RelayFrame& frame) { return frame[7] == FrameChecksum(frame); }

namespace {
RelayFrame Build(std::uint8_t start, std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                 std::uint8_t d2, std::uint8_t d3, std::uint8_t d4) {
  RelayFrame f{start, address, command, d1, d2, d3, d4, 0};
  // Must come after bytes 0 to 6 are set, since all of them are summed.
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
  const std::uint16_t mask = MaskFromBytes(d3, d4);
  std::array<bool, kChannelCount> on{};
  for (int channel = 1; channel <= kChannelCount; ++channel) {
    // With d3 = 0x01 and d4 = 0x80 the mask is 0x0180, so on[7] and on[8] are set: channels 8 and
    // 9.
    on[static_cast<std::size_t>(channel - 1)] = ChannelOn(mask, channel);
  }
  return on;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace relay
