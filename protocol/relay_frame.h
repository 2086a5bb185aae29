// Eight-byte frames spoken between the PC and the relay boards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace relay {

using RelayFrame = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t FRAME_START_COMMAND = 0x55;
inline constexpr std::uint8_t FRAME_START_REPLY = 0x22;
inline constexpr std::uint8_t SETUP_ADDRESS = 0xF5;

inline constexpr std::uint8_t CMD_QUERY_STATUS = 0x10;
inline constexpr std::uint8_t CMD_CHANNEL_OFF = 0x11;
inline constexpr std::uint8_t CMD_CHANNEL_ON = 0x12;
inline constexpr std::uint8_t CMD_SET_ALL = 0x13;
inline constexpr std::uint8_t CMD_CHANNEL_JOG = 0x21;
inline constexpr std::uint8_t CMD_READ_ADDRESS = 0x40;
inline constexpr std::uint8_t CMD_WRITE_ADDRESS = 0x41;

inline constexpr int kChannelCount = 16;

// What a program keeps per channel.
enum ChannelState : std::uint8_t {
  CHANNEL_UNKNOWN = 0,
  CHANNEL_OFF = 1,
  CHANNEL_ON = 2,
};

// Low byte of the sum of bytes 0 to 6.
std::uint8_t FrameChecksum(const RelayFrame& frame);

// Byte 7 equals the checksum of bytes 0 to 6; the start byte is not looked at.
bool ChecksumMatches(const RelayFrame& frame);

// Starts with the reply start byte and passes its checksum.
inline bool IsValidReply(const RelayFrame& frame) {
  return frame[0] == FRAME_START_REPLY && ChecksumMatches(frame);
}

RelayFrame BuildCommandFrame(std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                             std::uint8_t d2, std::uint8_t d3, std::uint8_t d4);

// Reply frames are built the same way with the reply start byte (the simulator answers with them).
RelayFrame BuildReplyFrame(std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                           std::uint8_t d2, std::uint8_t d3, std::uint8_t d4);

// A reply whose command byte is below 0x30 (the channel commands' range) reports the channel
// states in d3 and d4.
inline constexpr std::uint8_t kStatusCommandLimit = 0x30;
inline constexpr bool IsStatusReply(const RelayFrame& frame) { return frame[2] < kStatusCommandLimit; }

// The bit of channel 1..16 in a 16-bit mask (bit 0 = channel 1); 0 for any other number.
inline constexpr std::uint16_t ChannelBit(int channel) {
  return channel >= 1 && channel <= kChannelCount ? static_cast<std::uint16_t>(1u << (channel - 1)) : 0;
}
// Whether channel 1..16 is on in the mask; false for any other number.
inline constexpr bool ChannelOn(std::uint16_t mask, int channel) { return (mask & ChannelBit(channel)) != 0; }

// Channel 1..16 on/off flags at index 0..15: d4 bits 0..7 are channels 1..8, d3 bits 0..7 are 9..16.
std::array<bool, kChannelCount> DecodeChannelMask(std::uint8_t d3, std::uint8_t d4);

// The inverse of DecodeChannelMask as a 16-bit mask, bit 0 = channel 1; d3 = high byte, d4 = low.
inline constexpr std::uint8_t MaskHigh(std::uint16_t mask) { return static_cast<std::uint8_t>(mask >> 8); }
inline constexpr std::uint8_t MaskLow(std::uint16_t mask) { return static_cast<std::uint8_t>(mask & 0xFF); }
inline constexpr std::uint16_t MaskFromBytes(std::uint8_t d3, std::uint8_t d4) {
  return static_cast<std::uint16_t>((d3 << 8) | d4);
}

// "55 01 10 00 00 00 00 66": upper-case hex, one blank between bytes, nothing for no bytes.
std::string HexBytes(std::span<const std::uint8_t> bytes);
inline std::string HexFrame(const RelayFrame& frame) { return HexBytes(frame); }

}  // namespace relay
