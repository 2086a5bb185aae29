// The grid's link against a scripted port and a plain view: the faults that are easier to
// provoke here than on a real line (short reads, stray bytes, refused opens, write order).
#include "grid_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "relay_frame.h"

namespace brisolt {
namespace {

class ScriptedPort : public SerialControl {
 public:
  bool port_open() const override { return open_; }
  bool open_port(int n, std::string* why) override {
    ops.push_back("open " + std::to_string(n));
    if (!refuse_reason.empty()) {
      *why = refuse_reason;
      return false;
    }
    open_ = true;
    return true;
  }
  void close_port() override {
    ops.push_back("close");
    open_ = false;
  }
  void set_rthreshold(int bytes) override { ops.push_back("rthreshold " + std::to_string(bytes)); }
  void clear_input() override {
    ops.push_back("clear");
    waiting.clear();
  }
  void output(const std::array<std::uint8_t, 8>& bytes) override {
    ops.push_back("output");
    written.push_back(bytes);
  }
  std::optional<std::uint8_t> input() override {
    if (waiting.empty()) return std::nullopt;
    const std::uint8_t b = waiting.front();
    waiting.pop_front();
    return b;
  }
  // Bytes arrive and the control raises its notification.
  void Arrive(const std::vector<std::uint8_t>& bytes, int reason = kCommEventReceive) {
    waiting.insert(waiting.end(), bytes.begin(), bytes.end());
    notify_comm(reason);
  }

  std::string refuse_reason;
  std::vector<std::string> ops;
  std::vector<std::array<std::uint8_t, 8>> written;
  std::deque<std::uint8_t> waiting;

 private:
  bool open_ = false;
};

class PlainView : public GridView {
 public:
  PlainView() { lamps.fill(kLampUnknown); }
  void paint_lamp(int n, const QColor& colour) override { lamps.at(n - 1) = colour; }
  QColor lamp_colour(int n) const override { return lamps.at(n - 1); }
  QColor grey_text_colour() const override { return QColor(109, 109, 109); }
  void set_timer1_enabled(bool on) override { timer1 = on; }
  void set_port_box_enabled(bool on) override { box_enabled = on; }
  QString port_box_text() const override { return box_text; }
  void set_open_comm_caption(const QString& text) override { caption = text; }
  void show_port_problem(const QString& why) override { failure = why; }

  std::array<QColor, kLamps> lamps{};
  bool timer1 = true;
  bool box_enabled = true;
  QString box_text = QStringLiteral("1");
  QString caption = QStringLiteral("打开串口");
  QString failure;
};

std::vector<std::uint8_t> Bytes(const relay::RelayFrame& f) { return {f.begin(), f.end()}; }

class GridLinkTest : public ::testing::Test {
 protected:
  void Open() {
    link.open_comm_click();
    ASSERT_TRUE(port.port_open());
    port.ops.clear();
  }
  ScriptedPort port;
  PlainView view;
  GridLink link{port, view};
};

TEST(GetBit, PeelsEachBitOfAByte) {
  for (int value : {0x00, 0x01, 0x80, 0xA5, 0xFF}) {
    for (int n = 0; n < 8; ++n) EXPECT_EQ(Module1::get_bit(value, n), (value >> n) & 1) << value << " bit " << n;
  }
}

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
  for (int n = 1; n <= kLamps; ++n) ASSERT_EQ(view.lamps[n - 1], kLampUnknown) << n;

  // The next whole reply is taken as usual.
  port.Arrive(Bytes(good));
  EXPECT_EQ(view.lamp_colour(lamp_number(3, 1)), kLampOn);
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
    EXPECT_EQ(view.lamp_colour(lamp_number(3, 1)), kLampUnknown) << c.name;
  }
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
  EXPECT_FALSE(port.port_open());
  EXPECT_EQ(port.ops, (std::vector<std::string>{"open 1"}));  // no threshold on a closed port
  EXPECT_TRUE(view.timer1);
  EXPECT_TRUE(view.box_enabled);
  EXPECT_EQ(view.caption, "打开串口");
  EXPECT_TRUE(view.failure.contains("no such device")) << view.failure.toStdString();
  EXPECT_EQ(view.lamp_colour(1), kLampUnknown);
  EXPECT_EQ(link.board_countdown[2], 4);

  // The ticks go on and drop their frames; a later open clears the report.
  link.timer1_tick();
  EXPECT_TRUE(port.written.empty());
  EXPECT_EQ(link.poll_address, 1);
  port.refuse_reason.clear();
  link.open_comm_click();
  EXPECT_TRUE(port.port_open());
  EXPECT_TRUE(view.failure.isEmpty());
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
  for (int n = 1; n <= kLamps; ++n) ASSERT_EQ(view.lamp_colour(n), view.grey_text_colour()) << n;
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
    ASSERT_FALSE(port.port_open());
    view.box_text = QStringLiteral("4");
    port.written.clear();
    link.open_comm_click();
    ASSERT_TRUE(port.port_open());
    EXPECT_EQ(link.pending_flag, 0);
    const std::uint8_t next = link.poll_address;
    link.timer1_tick();
    ASSERT_EQ(port.written.size(), 1u);
    EXPECT_EQ(port.written[0], relay::BuildCommandFrame(next, relay::CMD_QUERY_STATUS, 0, 0, 0, 0));
    link.open_comm_click();  // close for the next case
  }
}

}  // namespace
}  // namespace brisolt
