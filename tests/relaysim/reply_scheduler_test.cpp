// When reply bytes go out: pacing, faults and collisions, with time given by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "relaysim.h"
#include "reply_scheduler.h"

namespace relaysim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point kEpoch{};

ReplyScheduler::Request Reply(std::size_t board, std::uint8_t address, std::chrono::milliseconds delay = 3ms) {
  return {board, relay::BuildReplyFrame(address, relay::CMD_READ_ADDRESS, 0, 0, 0, 0), relay::CMD_READ_ADDRESS, kEpoch,
          delay, 0.0, 0.0};
}

std::vector<ReplyScheduler::Sent> SendAll(ReplyScheduler& s, Clock::time_point until) {
  auto batch = s.TakeDue(until);
  return s.Written(batch, batch.bytes.size());
}

TEST(ReplyScheduler, ABytesTimeCountsFromTheDelayToItsStopBit) {
  ReplyScheduler s(true, Collision::Garble, Faults{});
  ASSERT_TRUE(s.Schedule(Reply(0, 1)));
  EXPECT_EQ(s.NextDue(), kEpoch + 3ms + kByteTime);
  EXPECT_TRUE(SendAll(s, kEpoch + 3ms + 7 * kByteTime).empty()) << "seven bytes are no reply";
  const auto sent = SendAll(s, kEpoch + 3ms + 8 * kByteTime);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Hex(sent[0].bytes), "22 01 40 00 00 00 00 63");
  EXPECT_TRUE(sent[0].valid);
  EXPECT_FALSE(sent[0].collided);
}

TEST(ReplyScheduler, OverlappingRepliesCollideOrQueue) {
  struct Case {
    const char* what;
    Collision mode;
    std::chrono::milliseconds second_delay;
    std::vector<std::uint8_t> wire;  // what a program receives
    bool collided;
  };
  const std::vector<std::uint8_t> one = {0x22, 0x01, 0x40, 0, 0, 0, 0, 0x63};
  const std::vector<std::uint8_t> three = {0x22, 0x03, 0x40, 0, 0, 0, 0, 0x65};
  std::vector<std::uint8_t> queued = one;
  queued.insert(queued.end(), three.begin(), three.end());
  const Case cases[] = {
      // A low bit wins: 01 & 03 = 01, 63 & 65 = 61, a frame with a wrong checksum.
      {"same delay, garble", Collision::Garble, 3ms, {0x22, 0x01, 0x40, 0, 0, 0, 0, 0x61}, true},
      {"same delay, queue", Collision::Queue, 3ms, queued, false},
      {"far enough apart, garble", Collision::Garble, 12ms, queued, false},
  };
  for (const auto& c : cases) {
    ReplyScheduler s(true, c.mode, Faults{});
    ASSERT_TRUE(s.Schedule(Reply(0, 1)));
    ASSERT_TRUE(s.Schedule(Reply(1, 3, c.second_delay)));
    auto batch = s.TakeDue(kEpoch + 1s);
    EXPECT_EQ(batch.bytes, c.wire) << c.what;
    const auto sent = s.Written(batch, batch.bytes.size());
    ASSERT_EQ(sent.size(), 2u) << c.what;
    EXPECT_EQ(sent[0].collided, c.collided) << c.what;
    EXPECT_EQ(sent[0].valid, !c.collided) << c.what;
  }
}

TEST(ReplyScheduler, ABoardsOwnFaultsSpoilOnlyItsReplies) {
  ReplyScheduler s(true, Collision::Garble, Faults{});
  auto dropped = Reply(0, 1);
  dropped.drop = 1.0;
  EXPECT_FALSE(s.Schedule(dropped));
  auto corrupted = Reply(1, 2);
  corrupted.corrupt = 1.0;
  ASSERT_TRUE(s.Schedule(corrupted));
  ASSERT_TRUE(s.Schedule(Reply(2, 3, 30ms)));
  const auto sent = SendAll(s, kEpoch + 1s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes[1], 2);
  EXPECT_FALSE(sent[0].valid);
  EXPECT_EQ(Hex(sent[1].bytes), "22 03 40 00 00 00 00 65");
}

TEST(ReplyScheduler, ALineThatTakesNothingLosesTheReply) {
  ReplyScheduler s(true, Collision::Garble, Faults{});
  ASSERT_TRUE(s.Schedule(Reply(0, 1)));
  auto batch = s.TakeDue(kEpoch + 1s);
  const auto sent = s.Written(batch, 3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].lost);
}

}  // namespace
}  // namespace relaysim
