#include "relay_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace relay {
namespace {

struct WorkedFrame {
  const char* name;
  RelayFrame built;
  const char* wire;
};

class WorkedFrames : public ::testing::TestWithParam<WorkedFrame> {};

TEST_P(WorkedFrames, BuildsTheBytesOnTheWire) {
  const auto& w = GetParam();
  EXPECT_EQ(HexFrame(w.built), w.wire) << w.name;
  EXPECT_TRUE(ChecksumMatches(w.built)) << w.name;
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, WorkedFrames,
    ::testing::Values(
        WorkedFrame{"query status, address 1", BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0),
                    "55 01 10 00 00 00 00 66"},
        WorkedFrame{"channel 1 on", BuildCommandFrame(1, CMD_CHANNEL_ON, 0, 0, 0, 1),
                    "55 01 12 00 00 00 01 69"},
        WorkedFrame{"channel 16 off", BuildCommandFrame(1, CMD_CHANNEL_OFF, 0, 0, 0, 16),
                    "55 01 11 00 00 00 10 77"},
        WorkedFrame{"all on", BuildCommandFrame(1, CMD_SET_ALL, 0, 0, 0xFF, 0xFF),
                    "55 01 13 00 00 FF FF 67"},
        WorkedFrame{"all off", BuildCommandFrame(1, CMD_SET_ALL, 0, 0, 0, 0),
                    "55 01 13 00 00 00 00 69"},
        WorkedFrame{"all on, address 255 (checksum wraps)",
                    BuildCommandFrame(255, CMD_SET_ALL, 0, 0, 0xFF, 0xFF), "55 FF 13 00 00 FF FF 65"},
        WorkedFrame{"read address", BuildCommandFrame(SETUP_ADDRESS, CMD_READ_ADDRESS, 0, 0, 0, 0),
                    "55 F5 40 00 00 00 00 8A"},
        WorkedFrame{"write address 3",
                    BuildCommandFrame(SETUP_ADDRESS, CMD_WRITE_ADDRESS, 0, 0, 0, 3),
                    "55 F5 41 00 00 00 03 8E"},
        WorkedFrame{"status reply, channels 1 and 16 on",
                    BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x80, 0x01), "22 01 10 00 00 80 01 B4"},
        WorkedFrame{"address reply, address 3", BuildReplyFrame(3, CMD_READ_ADDRESS, 0, 0, 0, 0),
                    "22 03 40 00 00 00 00 65"},
        WorkedFrame{"jog channel 16", BuildCommandFrame(1, CMD_CHANNEL_JOG, 0, 0, 0xFA, 0x10),
                    "55 01 21 00 00 FA 10 81"}));

TEST(Checksum, IgnoresStartByteAndOnlyReadsByteSeven) {
  RelayFrame f = BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0);
  ASSERT_TRUE(ChecksumMatches(f));
  f[7] ^= 1;  // differs from a valid frame only in the checksum byte
  EXPECT_FALSE(ChecksumMatches(f));
  RelayFrame odd{0x00, 0x01, 0x10, 0, 0, 0, 0, 0x11};
  EXPECT_TRUE(ChecksumMatches(odd));  // the start byte is the assembler's business
}

TEST(Checksum, AValidReplyNeedsTheReplyStartByteAndItsChecksum) {
  const RelayFrame reply = BuildReplyFrame(3, 0x10, 0, 0, 0x80, 0x01);
  EXPECT_TRUE(IsValidReply(reply));
  RelayFrame bad_sum = reply;
  bad_sum[7] ^= 1;
  EXPECT_FALSE(IsValidReply(bad_sum));
  // A command frame has a good checksum but is no reply.
  EXPECT_FALSE(IsValidReply(BuildCommandFrame(3, 0x10, 0, 0, 0x80, 0x01)));
}

TEST(ChannelMask, BitOrderIsD4ThenD3) {
  auto on = DecodeChannelMask(0x80, 0x01);
  for (int ch = 1; ch <= 16; ++ch) EXPECT_EQ(on[ch - 1], ch == 1 || ch == 16) << "channel " << ch;

  for (int ch = 1; ch <= 16; ++ch) {
    std::uint16_t mask = static_cast<std::uint16_t>(1u << (ch - 1));
    auto single = DecodeChannelMask(MaskHigh(mask), MaskLow(mask));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(single[i], i == ch - 1) << "channel " << ch << " bit " << i;
  }
}

TEST(BuildCommandFrame, WiderValuesPassTheirLowByte) {
  int index = -1;  // no selection in a selector
  RelayFrame f = BuildCommandFrame(SETUP_ADDRESS, CMD_WRITE_ADDRESS, 0, 0, 0,
                                   static_cast<std::uint8_t>(index & 0xFF));
  EXPECT_EQ(f[6], 0xFF);
}

TEST(StatusReply, IsACommandByteBelow0x30WhateverTheOtherBytes) {
  struct Case {
    std::uint8_t command;
    bool status;
  } cases[] = {{0x00, true}, {0x10, true}, {0x13, true}, {0x2F, true},
               {0x30, false}, {0x40, false}, {0x41, false}, {0xFF, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsStatusReply(BuildReplyFrame(0x22, c.command, 0xFF, 0xFF, 0xFF, 0xFF)), c.status)
        << "command " << int{c.command};
  }
}

TEST(ChannelMask, ChannelBitAndChannelOnFollowTheBitTable) {
  struct Case {
    int channel;
    std::uint16_t bit;
  } cases[] = {{1, 0x0001}, {8, 0x0080}, {9, 0x0100}, {16, 0x8000}, {0, 0}, {17, 0}, {-1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ChannelBit(c.channel), c.bit) << "channel " << c.channel;
    EXPECT_EQ(ChannelOn(0xFFFF, c.channel), c.bit != 0) << "channel " << c.channel;
    EXPECT_FALSE(ChannelOn(static_cast<std::uint16_t>(~c.bit), c.channel)) << "channel " << c.channel;
  }
  // The same reading as the decoder, for every channel of a mixed mask.
  const auto on = DecodeChannelMask(0xA5, 0x3C);
  for (int ch = 1; ch <= 16; ++ch) EXPECT_EQ(ChannelOn(MaskFromBytes(0xA5, 0x3C), ch), on[ch - 1]) << ch;
}

TEST(HexBytes, UpperCaseWithOneBlankBetweenBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {{{}, ""}, {{0x00}, "00"}, {{0x0A, 0xF5}, "0A F5"}, {{0xFF, 0x10, 0x01}, "FF 10 01"}};
  for (const Case& c : cases) EXPECT_EQ(HexBytes(c.bytes), c.text);
  EXPECT_EQ(HexFrame(BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x80, 0x01)), "22 01 10 00 00 80 01 B4");
}

}  // namespace
}  // namespace relay
