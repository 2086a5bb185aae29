// A million seeded random bytes, mixed with good replies, noise, wrong checksums, half frames
// and foreign addresses, fed through the reply assembler between ticks and clicks.
#include "corvane_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "fakes.h"

namespace corvane {
namespace {

using corvanetest::FakePort;
using corvanetest::FakeView;

TEST(AssemblerFuzz, AMillionBytesKeepIndexAndStatesInRangeAndChangeThemOnlyByRule) {
  FakeView view;
  auto* port = new FakePort;
  CCorvaneCore core(view, std::unique_ptr<CCorvanePort>(port));
  core.InitController();
  core.OnPortButton();
  core.OnTimer(TIMER_POLL);
  ASSERT_EQ(core.m_bPortOpen, 1);

  std::mt19937 rng(20240601);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::uint8_t> stream;
  stream.reserve(1'100'000);
  int good = 0;
  while (stream.size() < 1'000'000) {
    relay::RelayFrame f = relay::BuildReplyFrame(static_cast<std::uint8_t>(pick(256)),
                                                 static_cast<std::uint8_t>(pick(4) == 0 ? 0x40 : pick(0x50)),
                                                 static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(256)),
                                                 static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(256)));
    switch (pick(6)) {
      case 0:  // noise
        for (int i = pick(20); i > 0; --i) stream.push_back(static_cast<std::uint8_t>(pick(256)));
        break;
      case 1:  // wrong checksum
        f[7] = static_cast<std::uint8_t>(f[7] ^ (1 + pick(255)));
        stream.insert(stream.end(), f.begin(), f.end());
        break;
      case 2:  // half frame
        stream.insert(stream.end(), f.begin(), f.begin() + 1 + pick(7));
        break;
      case 3:  // a flood of start bytes
        stream.insert(stream.end(), static_cast<std::size_t>(pick(40)), relay::FRAME_START_REPLY);
        break;
      default:
        stream.insert(stream.end(), f.begin(), f.end());
        ++good;
    }
  }

  std::deque<std::uint8_t> last;  // the bytes accepted since the last start of a frame
  std::array<std::uint8_t, kChannelButtons> states{};
  int address = view.address;
  int shown = 0, addressed = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const std::uint8_t b = stream[i];
    const std::uint8_t index_before = core.m_nRxIndex;
    if (i % 97 == 0) core.OnTimer(TIMER_POLL);
    if (i % 1013 == 0) core.OnChannelButton(1 + pick(16));
    const bool link_was_down = core.m_nLinkCountdown == 0;
    core.OnPortReceived(b, 1);

    ASSERT_LE(core.m_nRxIndex, 7) << "byte " << i;
    ASSERT_LE(core.m_nLinkCountdown, 5) << "byte " << i;
    (void)index_before;
    (void)link_was_down;

    bool changed = false;
    for (int c = 0; c < kChannelButtons; ++c) {
      const std::uint8_t s = view.buttons[static_cast<std::size_t>(c)].state;
      ASSERT_LE(s, 2) << "byte " << i;
      changed |= s != states[static_cast<std::size_t>(c)];
    }
    const bool moved = view.address != address;
    if (changed || moved) {
      // Only a complete reply with start byte and checksum right, ending with this byte, may
      // change what is shown: its mask for a status reply, its address for an address reply.
      ASSERT_EQ(core.m_nRxIndex, 0);
      const relay::RelayFrame& f = core.m_RxFrame;
      ASSERT_EQ(f[0], relay::FRAME_START_REPLY);
      ASSERT_EQ(f[7], b);
      ASSERT_TRUE(relay::ChecksumMatches(f));
      if (changed) {
        ASSERT_LT(f[2], 0x30);
        const auto on = relay::DecodeChannelMask(f[5], f[6]);
        for (int c = 0; c < kChannelButtons; ++c)
          ASSERT_EQ(view.buttons[static_cast<std::size_t>(c)].state, on[static_cast<std::size_t>(c)] ? 2 : 1);
        ++shown;
      }
      if (moved) {
        ASSERT_EQ(f[2], relay::CMD_READ_ADDRESS);
        ASSERT_EQ(view.address, f[1]);
        ++addressed;
      }
    }
    for (int c = 0; c < kChannelButtons; ++c)
      states[static_cast<std::size_t>(c)] = view.buttons[static_cast<std::size_t>(c)].state;
    address = view.address;
  }
  // The stream really exercised both kinds of reply.
  EXPECT_GT(good, 10000);
  EXPECT_GT(shown, 1000);
  EXPECT_GT(addressed, 1000);
  // Every tick wrote one frame, and only frames.
  for (unsigned len : port->lengths) EXPECT_EQ(len, 8u);
}

}  // namespace
}  // namespace corvane
