// The grid's link against a scripted port and a plain view: the faults that are easier to
// provoke here than on a real line (short reads, stray bytes, refused opens, write order).
#include "grid_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay_frame.h"
#include "scripted_control.h"

namespace brisolt {
namespace {

using ScriptedPort = testsupport::ScriptedControl;

class PlainView : public GridView {
 public:
  PlainView() { lamps.fill(LampState::Unknown); }
  void paint_lamp(int n, LampState state) override { lamps.at(n - 1) = state; }
  void set_timer1_enabled(bool on) override { timer1 = on; }
  void set_port_box_enabled(bool on) override { box_enabled = on; }
  std::string port_box_text() const override { return box_text; }
  void set_open_comm_caption(const std::string& text) override { caption = text; }
  void show_port_problem(const std::string& why) override { failure = why; }
  LampState lamp(int n) const { return lamps.at(n - 1); }

  std::array<LampState, kLamps> lamps{};
  bool timer1 = true;
  bool box_enabled = true;
  std::string box_text = "1";
  std::string caption = "打开串口";
  std::string failure;
};

std::vector<std::uint8_t> Bytes(const relay::RelayFrame& f) { return {f.begin(), f.end()}; }

class GridLinkTest : public ::testing::Test {
 protected:
  void Open() {
    link.open_comm_click();
    ASSERT_TRUE(port.IsOpen());
    port.ops.clear();
  }
  ScriptedPort port;
  PlainView view;
  GridLink link{port, view};
};

TEST_F(GridLinkTest, EmptiesTheReceiveBufferRightBeforeEveryWrite) {
  Open();
  link.queue_command(2, relay::CMD_SET_ALL, 0xFF, 0xFF);
  link.timer1_tick();
  link.timer1_tick();
  EXPECT_EQ(port.ops, (std::vector<std::string>{"clear", "output", "clear", "output"}));
  ASSERT_EQ(port.written.size(), 2u);
  EXPECT_EQ(port.written[0], relay::BuildCommandFrame(2, 0x13, 0, 0, 0xFF, 0xFF));
  EXPECT_EQ(port.written[1], relay::BuildCommandFrame(0, 0x10, 0, 0, 0, 0));
  EXPECT_EQ(link.module1.send_buf, port.written[1]);
}

TEST_F(GridLinkTest, ShortReadDropsTheFrameAndTouchesNothing) {
  Open();
  link.link_countdown = 7;
  link.board_countdown[3] = 5;
  const auto good = relay::BuildReplyFrame(3, 0x10, 0, 0, 0x80, 0x01);
  const std::vector<std::uint8_t> part(good.begin(), good.begin() + 5);
  port.Arrive(part);
  EXPECT_EQ(link.link_countdown, 7);
  EXPECT_EQ(link.board_countdown[3], 5);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(link.reply_buf[i], 0) << i;
  for (int n = 1; n <= kLamps; ++n) ASSERT_EQ(view.lamps[n - 1], LampState::Unknown) << n;

  // The next whole reply is taken as usual.
  port.Arrive(Bytes(good));
  EXPECT_EQ(view.lamp(lamp_number(3, 1)), LampState::On);
  EXPECT_EQ(link.board_countdown[3], kFreshTicks);
}

TEST_F(GridLinkTest, EightBytesThatFailTheTestAreDroppedWholeWithoutHunting) {
  Open();
  const auto good = relay::BuildReplyFrame(3, 0x10, 0, 0, 0xFF, 0xFF);
  auto bad_sum = good;
  bad_sum[7] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // A stray byte first: the valid reply sits one byte later and must not be found.
  std::vector<std::uint8_t> shifted{0x00};
  shifted.insert(shifted.end(), good.begin(), good.begin() + 7);
  auto wrong_start = good;
  wrong_start[0] = 0x23;
  wrong_start[7] = relay::FrameChecksum(wrong_start);
  const Case cases[] = {{"stray byte first", shifted}, {"checksum", Bytes(bad_sum)}, {"start byte", Bytes(wrong_start)}};
  for (const Case& c : cases) {
    port.Arrive(c.bytes);
    EXPECT_EQ(link.link_countdown, 0) << c.name;
    EXPECT_EQ(link.board_countdown[3], 0) << c.name;
    EXPECT_EQ(view.lamp(lamp_number(3, 1)), LampState::Unknown) << c.name;
  }
}

TEST_F(GridLinkTest, ALampClickSwitchesWhatTheBoardReportedAndNothingElse) {
  Open();
  // Board 5 reports channel 1 on and the others off.
  port.Arrive(relay::BuildReplyFrame(5, 0x10, 0, 0, 0x00, 0x01));
  struct Case {
    int lamp;
    std::optional<relay::RelayFrame> frame;
  } cases[] = {
      {lamp_number(5, 1), relay::BuildCommandFrame(5, relay::CMD_CHANNEL_OFF, 0, 0, 0, 1)},
      {lamp_number(5, 16), relay::BuildCommandFrame(5, relay::CMD_CHANNEL_ON, 0, 0, 0, 16)},
      {lamp_number(4, 1), std::nullopt},  // unknown: board 4 never answered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lamp);
    port.written.clear();
    link.lamp_click(c.lamp);
    link.timer1_tick();
    ASSERT_EQ(port.written.size(), 1u);
    EXPECT_EQ(port.written[0][2] == relay::CMD_QUERY_STATUS, !c.frame.has_value());
    if (c.frame) {
      EXPECT_EQ(port.written[0], *c.frame);
    }
  }
  // Closed: grey lamps send nothing.
  link.open_comm_click();
  ASSERT_EQ(link.lamp(lamp_number(5, 1)), LampState::Closed);
  link.lamp_click(lamp_number(5, 1));
  EXPECT_EQ(link.pending_flag, 0);
}

TEST_F(GridLinkTest, AVanishedDeviceIsToldAndThePortStaysOpenUntilClosed) {
  Open();
  port.Vanish("/dev/ttyUSB0: gone");
  EXPECT_EQ(view.failure, "串口已断开：/dev/ttyUSB0: gone");
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(view.caption, "关闭串口");
}

TEST_F(GridLinkTest, OtherNotificationReasonsReadNothing) {
  Open();
  port.Arrive(Bytes(relay::BuildReplyFrame(1, 0x10, 0, 0, 0, 0)), 3);
  EXPECT_EQ(port.waiting.size(), 8u);
  EXPECT_EQ(link.link_countdown, 0);
}

TEST_F(GridLinkTest, RefusedOpenStaysClosedKeepsTickingAndSaysWhy) {
  port.refuse_reason = "COM1: no such device";
  link.board_countdown[2] = 4;
  link.open_comm_click();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.ops, (std::vector<std::string>{"open 1"}));  // no threshold on a closed port
  EXPECT_TRUE(view.timer1);
  EXPECT_TRUE(view.box_enabled);
  EXPECT_EQ(view.caption, "打开串口");
  EXPECT_NE(view.failure.find("no such device"), std::string::npos) << view.failure;
  EXPECT_EQ(view.lamp(1), LampState::Unknown);
  EXPECT_EQ(link.board_countdown[2], 4);

  // The ticks go on and drop their frames; a later open clears the report.
  link.timer1_tick();
  EXPECT_TRUE(port.written.empty());
  EXPECT_EQ(link.poll_address, 1);
  port.refuse_reason.clear();
  link.open_comm_click();
  EXPECT_TRUE(port.IsOpen());
  EXPECT_TRUE(view.failure.empty());
  EXPECT_EQ(view.caption, "关闭串口");
  EXPECT_FALSE(view.box_enabled);
}

TEST_F(GridLinkTest, ClosingGreysTheLampsAndStopsTheTimer) {
  Open();
  link.open_comm_click();  // close
  EXPECT_EQ(port.ops, (std::vector<std::string>{"close"}));
  EXPECT_FALSE(view.timer1);
  EXPECT_TRUE(view.box_enabled);
  EXPECT_EQ(view.caption, "打开串口");
  for (int n = 1; n <= kLamps; ++n) ASSERT_EQ(view.lamp(n), LampState::Closed) << n;
}

// A row button clicked while no port was open would switch relays on whatever line opens next:
// opening and closing forget it, and the first frame after an open is the next query.
TEST_F(GridLinkTest, NoCommandQueuedBeforeAnOpenOrCloseReachesTheLine) {
  struct Case {
    const char* what;
    std::function<void()> before_open;
  } cases[] = {
      {"row button before the first open", [&] { link.openall_click(2); }},
      {"row button while closed after use",
       [&] {
         Open();
         link.open_comm_click();
         link.closeall_click(7);
       }},
      {"row button, then an open that fails",
       [&] {
         link.openall_click(5);
         port.refuse_reason = "busy";
         link.open_comm_click();
         port.refuse_reason.clear();
       }},
      {"row button, then open and close before a tick",
       [&] {
         link.closeall_click(3);
         link.open_comm_click();
         link.open_comm_click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before_open();
    ASSERT_FALSE(port.IsOpen());
    view.box_text = "4";
    port.written.clear();
    link.open_comm_click();
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(link.pending_flag, 0);
    const std::uint8_t next = link.poll_address;
    link.timer1_tick();
    ASSERT_EQ(port.written.size(), 1u);
    EXPECT_EQ(port.written[0], relay::BuildCommandFrame(next, relay::CMD_QUERY_STATUS, 0, 0, 0, 0));
    link.open_comm_click();  // close for the next case
  }
}

// A network line connects in the background: the caption says so, the port box is held, a
// press of the button meanwhile does nothing, a command clicked meanwhile is dropped when the
// line opens, and the result shows as a local port's would.
TEST_F(GridLinkTest, ANetworkLineConnectsInTheBackground) {
  port.connects = true;
  view.failure = "打开串口失败：an earlier attempt";
  link.open_comm_click();
  EXPECT_EQ(port.ops, (std::vector<std::string>{"begin open 1"}));
  EXPECT_EQ(view.caption, "正在连接…");
  EXPECT_FALSE(view.box_enabled);
  EXPECT_TRUE(view.failure.empty());
  link.open_comm_click();
  EXPECT_EQ(port.ops.size(), 1u) << "a press while connecting did something";
  link.openall_click(0);
  link.timer1_tick();
  EXPECT_TRUE(port.written.empty());
  port.Connected(true);
  EXPECT_EQ(view.caption, "关闭串口");
  EXPECT_FALSE(view.box_enabled);
  EXPECT_TRUE(view.timer1);
  EXPECT_EQ(link.pending_flag, 0);
  link.timer1_tick();
  ASSERT_EQ(port.written.size(), 1u);
  EXPECT_EQ(port.written[0][2], relay::CMD_QUERY_STATUS);

  link.open_comm_click();  // closes
  link.open_comm_click();
  port.Connected(false, "connect tcp://10.0.0.5:4000: Connection refused");
  EXPECT_EQ(view.caption, "打开串口");
  EXPECT_TRUE(view.box_enabled);
  EXPECT_EQ(view.failure, "打开串口失败：connect tcp://10.0.0.5:4000: Connection refused");
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
}  // namespace brisolt
