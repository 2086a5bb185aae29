// The boards as plain data: frames in, replies out, time given by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_model.h"
#include "relaysim.h"

namespace relaysim {
namespace {

using namespace std::chrono_literals;

// The clock's zero point serves as the start of each test; later moments are offsets from it
// handed to the model, so nothing sleeps.
const Clock::time_point t0{};

// The two middle data bytes stay zero. For a channel command d4 is the channel, for CMD_SET_ALL d3
// and d4 are the high and low mask bytes: 0x00, 0x04 switches on channel 3 alone.
relay::RelayFrame Cmd(std::uint8_t address, std::uint8_t command, std::uint8_t d3, std::uint8_t d4) {
  return relay::BuildCommandFrame(address, command, 0, 0, d3, d4);
}

std::vector<std::string> Replies(const std::vector<BoardReply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(Hex(r.frame));
  return out;
}

// Each case jogs channel 3 (bit 2, 0x0004), sends one command at 100 ms and releases at 600 ms,
// past the 500 ms jog. A command that sets channel 3 cancels the pending release, so its result
// stands. After "on 5" the mask is 0x0014, and the release leaves 0x0010.
TEST(BoardModel, AJogIsEndedByALaterExplicitCommandOnItsChannel) {
  struct Case {
    const char* what;
    relay::RelayFrame after_jog;
    std::uint16_t mask_after_release;  // jog time is over
  };
  const Case cases[] = {
      {"on", Cmd(1, relay::CMD_CHANNEL_ON, 0, 3), 0x0004},
      {"off", Cmd(1, relay::CMD_CHANNEL_OFF, 0, 3), 0x0000},
      {"all on", Cmd(1, relay::CMD_SET_ALL, 0xFF, 0xFF), 0xFFFF},
      {"set with channel 3", Cmd(1, relay::CMD_SET_ALL, 0x00, 0x04), 0x0004},
      {"on of another channel leaves the jog running", Cmd(1, relay::CMD_CHANNEL_ON, 0, 5), 0x0010},
      {"a status query leaves it running", Cmd(1, relay::CMD_QUERY_STATUS, 0, 0), 0x0000},
  };
  for (const auto& c : cases) {
    BoardModel model({BoardConfig{1, 0x0000}}, 500ms);
    ASSERT_EQ(model.Command(Cmd(1, relay::CMD_CHANNEL_JOG, 0xFA, 3), t0).size(), 1u) << c.what;
    EXPECT_EQ(model.boards()[0].mask, 0x0004) << c.what;
    model.Command(c.after_jog, t0 + 100ms);
    model.ReleaseJogs(t0 + 600ms);
    EXPECT_EQ(model.boards()[0].mask, c.mask_after_release) << c.what;
  }
}

TEST(BoardModel, AJoggedChannelSwitchedOnAndSetStaysOn) {
  // jog 3, on 3, all-on: channel 3 stays on once the jog time has passed.
  BoardModel model({BoardConfig{1, 0x0000}}, 700ms);
  model.Command(Cmd(1, relay::CMD_CHANNEL_JOG, 0xFA, 3), t0);
  model.Command(Cmd(1, relay::CMD_CHANNEL_ON, 0, 3), t0 + 10ms);
  model.Command(Cmd(1, relay::CMD_SET_ALL, 0xFF, 0xFF), t0 + 20ms);
  // Checked before any release runs: the pending entry itself must be gone, not merely harmless.
  EXPECT_FALSE(model.NextJogRelease().has_value());
  model.ReleaseJogs(t0 + 800ms);
  EXPECT_EQ(model.boards()[0].mask, 0xFFFF);
}

TEST(BoardModel, JogReleasesAtItsTime) {
  BoardModel model({BoardConfig{1, 0x0001}}, 500ms);
  model.Command(Cmd(1, relay::CMD_CHANNEL_JOG, 0xFA, 16), t0);
  // The jog time counts from the moment passed to Command, and the release is due at exactly that
  // limit: 499 ms keeps bit 15 set (0x8001), 500 ms clears it and leaves channel 1 alone.
  ASSERT_EQ(model.NextJogRelease(), t0 + 500ms);
  model.ReleaseJogs(t0 + 499ms);
  EXPECT_EQ(model.boards()[0].mask, 0x8001);
  model.ReleaseJogs(t0 + 500ms);
  EXPECT_EQ(model.boards()[0].mask, 0x0001);
}

TEST(BoardModel, AddressCommandsReachEveryBoardAndOthersOnlyTheirAddress) {
  BoardModel model({BoardConfig{1, 0x0001}, BoardConfig{2, 0x0002}}, 500ms);
  // Both boards answer, in the order they were configured. The last byte is the sum of the seven
  // before it: 0x22 + 0x01 + 0x40 = 0x63.
  EXPECT_EQ(Replies(model.Command(Cmd(relay::SETUP_ADDRESS, relay::CMD_READ_ADDRESS, 0, 0), t0)),
            (std::vector<std::string>{"22 01 40 00 00 00 00 63", "22 02 40 00 00 00 00 64"}));
  EXPECT_EQ(Replies(model.Command(Cmd(2, relay::CMD_QUERY_STATUS, 0, 0), t0)),
            (std::vector<std::string>{"22 02 10 00 00 00 02 36"}));
  EXPECT_TRUE(model.Command(Cmd(9, relay::CMD_QUERY_STATUS, 0, 0), t0).empty());
  EXPECT_TRUE(model.Command(Cmd(1, 0x30, 0, 0), t0).empty()) << "unknown command";
}

TEST(CommandReceiver, HuntsForFramesAndForgetsAStalePart) {
  CommandReceiver rx;
  auto feed = [&](const std::vector<std::uint8_t>& bytes, Clock::time_point t) {
    std::vector<std::string> frames;
    for (auto b : bytes) {
      const auto r = rx.Take(b, t);
      // A full-length frame with a wrong checksum is handed out too, so the mark keeps it apart
      // from a good one.
      if (r.frame) frames.push_back(Hex(r.bytes) + (r.valid ? "" : " bad"));
    }
    return frames;
  };
  EXPECT_EQ(feed({0x00, 0xFF, 0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66}, t0), (std::vector<std::string>{"55 01 10 00 00 00 00 66"}));
  EXPECT_EQ(rx.TakeGarbage(), (std::vector<std::uint8_t>{0x00, 0xFF}));
  // A broken frame with a start byte inside: the hunt goes on from there.
  EXPECT_EQ(feed({0x55, 0x01, 0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66}, t0),
            (std::vector<std::string>{"55 01 55 01 10 00 00 00 bad", "55 01 10 00 00 00 00 66"}));
  // Three bytes of a frame wait for the rest; they survive 19 ms of silence and are dropped at 20
  // ms. The five bytes fed afterwards would have completed a valid frame (0x55 + 0x01 + 0x12 +
  // 0x01 = 0x69), so an empty result proves the part was forgotten.
  feed({0x55, 0x01, 0x12}, t0);
  EXPECT_FALSE(rx.DropStale(t0 + 19ms));
  EXPECT_TRUE(rx.DropStale(t0 + 20ms));
  EXPECT_EQ(feed({0, 0, 0, 1, 0x69}, t0 + 21ms), std::vector<std::string>{}) << "the rest of a forgotten frame";
}

}  // namespace
}  // namespace relaysim
