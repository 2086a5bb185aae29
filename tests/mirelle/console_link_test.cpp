// The console link without a window: a scripted serial control and a plain view. Compiled
// once per build; what differs between the builds is asked of the switches.
#include "console_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_frame.h"
#include "scripted_control.h"

namespace mirelle {
namespace {

constexpr bool kAddressTools = console_switches.has_address_tools;

class PlainView : public ConsoleView {
 public:
  PlainView() { lamps.fill(LampState::Unknown); }
  void paint_lamp(int n, LampState state) override { lamps.at(static_cast<std::size_t>(n)) = state; }
  std::string address_text() const override { return address; }
  std::string port_text() const override { return port; }
  void move_address_selector(int value) override {
    moved_to.push_back(value);
    address = std::to_string(value);
  }
  void show_port_opened() override { look = "opened"; }
  void show_port_closed() override { look = "closed"; }
  void show_port_trouble(const std::string& text) override { trouble = text; }
  void show_port_connecting(bool on) override { connecting = on; }

  // The sixteen lamps as letters: G on, R off, Y unknown, - closed.
  std::string Looks() const {
    std::string out;
    for (int n = 1; n <= kChannels; ++n) {
      const LampState s = lamps.at(static_cast<std::size_t>(n));
      out += s == LampState::On ? 'G' : s == LampState::Off ? 'R' : s == LampState::Unknown ? 'Y' : '-';
    }
    return out;
  }

  std::array<LampState, kChannels + 1> lamps{};
  std::string address = "1";
  std::string port = "3";
  std::string look = "design";
  std::string trouble;
  bool connecting = false;
  std::vector<int> moved_to;
};

class ConsoleLinkTest : public ::testing::Test {
 protected:
  void Open() {
    link.open_comm_Click();
    ASSERT_TRUE(comm.IsOpen());
    comm.ops.clear();
    comm.written.clear();
  }
  // One tick; the frame it wrote as hex, or "none".
  std::string Tick() {
    const std::size_t before = comm.written.size();
    link.Timer1_Timer();
    if (comm.written.size() == before) return "none";
    return Hex(comm.written.back());
  }
  static std::string Hex(const relay::RelayFrame& f) { return relay::HexFrame(f); }

  testsupport::ScriptedControl comm;
  PlainView view;
  ConsoleLink link{comm, view};
};

TEST_F(ConsoleLinkTest, OpeningSetsTheThresholdAndPaintsUnknownAndEveryWriteIsPurgedFirst) {
  view.lamps.fill(LampState::Off);
  link.open_comm_Click();
  EXPECT_EQ(comm.ops, (std::vector<std::string>{"open 3", "rthreshold 8"}));
  EXPECT_EQ(view.look, "opened");
  EXPECT_EQ(view.Looks(), "YYYYYYYYYYYYYYYY");
  comm.ops.clear();
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
  EXPECT_EQ(comm.ops, (std::vector<std::string>{"clear", "output", "clear", "output"}));
  EXPECT_EQ(link.send_buf(), comm.written.back());

  link.open_comm_Click();
  EXPECT_EQ(view.look, "closed");
  EXPECT_EQ(view.Looks(), "----------------");
  EXPECT_EQ(comm.ops.back(), "close");
}

TEST_F(ConsoleLinkTest, RepliesPaintTheLampsAndKeepThemFreshForFiveTicks) {
  Open();
  ASSERT_EQ(Tick(), "55 01 10 00 00 00 00 66");
  comm.Arrive(relay::BuildReplyFrame(1, 0x10, 0, 0, 0x80, 0x01));
  EXPECT_EQ(view.Looks(), "GRRRRRRRRRRRRRRG");
  EXPECT_EQ(link.lamp(1), LampState::On);
  EXPECT_EQ(link.link_countdown(), kFreshTicks);
  for (int tick = 1; tick <= 5; ++tick) {
    SCOPED_TRACE(tick);
    Tick();
    EXPECT_EQ(link.link_countdown(), kFreshTicks - tick);
    EXPECT_EQ(view.Looks(), "GRRRRRRRRRRRRRRG");
  }
  Tick();
  EXPECT_EQ(view.Looks(), "YYYYYYYYYYYYYYYY");
}

TEST_F(ConsoleLinkTest, AReplyFromAnotherAddressPaintsOnlyInTheBuildsWithoutTheAddressTools) {
  Open();
  comm.Arrive(relay::BuildReplyFrame(7, 0x10, 0, 0, 0xFF, 0xFF));
  EXPECT_EQ(view.Looks(), kAddressTools ? "YYYYYYYYYYYYYYYY" : "GGGGGGGGGGGGGGGG");
  EXPECT_EQ(link.link_countdown(), kFreshTicks);
  // An address reply moves the selector only with the address tools, matching or not.
  comm.Arrive(relay::RelayFrame{0x22, 0x03, 0x40, 0x00, 0x00, 0x00, 0x00, 0x65});
  EXPECT_EQ(view.moved_to, kAddressTools ? std::vector<int>{3} : std::vector<int>{});
  EXPECT_EQ(view.Looks(), kAddressTools ? "YYYYYYYYYYYYYYYY" : "RRRRRRRRRRRRRRRR");
}

TEST_F(ConsoleLinkTest, EightBytesThatFailAreDroppedWholeAndShortReadsTouchNothing) {
  Open();
  const auto good = relay::BuildReplyFrame(1, 0x10, 0, 0, 0xFF, 0xFF);
  auto bad_sum = good;
  bad_sum[7] ^= 0x01;
  std::vector<std::uint8_t> shifted{0x00};
  shifted.insert(shifted.end(), good.begin(), good.end());
  comm.Arrive(bad_sum);
  comm.Arrive(shifted);  // the first eight fail; the rest is not searched
  EXPECT_EQ(link.link_countdown(), 0);
  EXPECT_EQ(view.Looks(), "YYYYYYYYYYYYYYYY");
  comm.waiting.clear();
  const auto before = link.reply_buf();
  comm.Arrive(std::vector<std::uint8_t>(good.begin(), good.begin() + 5));
  EXPECT_EQ(link.reply_buf(), before);
  EXPECT_EQ(link.link_countdown(), 0);
  // Another notification reason reads nothing.
  comm.waiting.clear();
  comm.Arrive(std::vector<std::uint8_t>(good.begin(), good.end()), 3);
  EXPECT_EQ(comm.waiting.size(), 8u);
}

TEST_F(ConsoleLinkTest, ALampClickSwitchesWhatTheBoardReported) {
  Open();
  comm.Arrive(relay::BuildReplyFrame(1, 0x10, 0, 0, 0x00, 0x01));
  link.lamp_click(1);
  EXPECT_EQ(Tick(), "55 01 11 00 00 00 01 68");
  link.lamp_click(5);
  const relay::RelayFrame on =
      relay::BuildCommandFrame(1, console_switches.switch_on_command, 0, 0, console_switches.switch_on_d3, 5);
  EXPECT_EQ(Tick(), Hex(on));
  // Unknown and closed lamps queue nothing.
  for (int i = 0; i < 6; ++i) Tick();
  ASSERT_EQ(link.lamp(1), LampState::Unknown);
  link.lamp_click(1);
  EXPECT_EQ(link.pending_flag(), 0);
  link.open_comm_Click();
  ASSERT_EQ(link.lamp(1), LampState::Closed);
  link.lamp_click(1);
  EXPECT_EQ(link.pending_flag(), 0);
}

TEST_F(ConsoleLinkTest, TheAddressIsTakenWhenQueuedWithTheAddressToolsAndWhenSentWithout) {
  Open();
  link.queue_command(relay::CMD_SET_ALL, 0xFF, 0xFF);
  view.address = "2";
  EXPECT_EQ(Tick(), kAddressTools ? "55 01 13 00 00 FF FF 67" : "55 02 13 00 00 FF FF 68");
  // No frame at all while the box holds no number.
  view.address = "abc";
  EXPECT_EQ(Tick(), "none");
  link.queue_command(relay::CMD_SET_ALL, 0x00, 0x00);
  EXPECT_EQ(Tick(), "none");
  view.address = "2";
  EXPECT_EQ(Tick(), "55 02 10 00 00 00 00 67");
}

TEST_F(ConsoleLinkTest, NoCommandQueuedBeforeTheOpenReachesTheLine) {
  link.queue_command(relay::CMD_SET_ALL, 0xFF, 0xFF);
  if constexpr (kAddressTools) link.queue_address_command(relay::CMD_READ_ADDRESS, 0);
  ASSERT_EQ(link.pending_flag(), 1);
  Open();
  EXPECT_EQ(link.pending_flag(), 0);
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
}

TEST_F(ConsoleLinkTest, AFailedOpenLeavesEverythingAndSaysWhy) {
  comm.refuse_reason = "open /dev/ttyS2: Device or resource busy";
  link.open_comm_Click();
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(view.look, "design");
  EXPECT_EQ(comm.ops, (std::vector<std::string>{"open 3"}));
  EXPECT_EQ(view.trouble, "COM3 打开失败：open /dev/ttyS2: Device or resource busy");
  view.port = "x";
  link.open_comm_Click();
  EXPECT_EQ(view.trouble, "串口号无效：请输入 0 到 255 的整数");
  EXPECT_EQ(comm.ops.size(), 1u);

  comm.refuse_reason.clear();
  view.port = "3";
  link.open_comm_Click();
  EXPECT_TRUE(view.trouble.empty());
  comm.Vanish("/dev/ttyS2: the device went away");
  EXPECT_EQ(view.trouble, "COM3 已断开：/dev/ttyS2: the device went away");
  EXPECT_TRUE(comm.IsOpen());
}

// A network line connects in the background: the window says so and goes on; a press of the
// port button meanwhile does nothing; a command clicked meanwhile is dropped when the line
// opens; the result shows as a local port's would.
TEST_F(ConsoleLinkTest, ANetworkLineConnectsInTheBackground) {
  comm.connects = true;
  view.trouble = "COM3 打开失败：an earlier attempt";
  link.open_comm_Click();
  EXPECT_EQ(comm.ops, (std::vector<std::string>{"begin open 3"}));
  EXPECT_TRUE(view.connecting);
  EXPECT_TRUE(view.trouble.empty());
  EXPECT_EQ(view.look, "design");
  link.open_comm_Click();
  EXPECT_EQ(comm.ops.size(), 1u) << "a press while connecting did something";
  link.queue_command(relay::CMD_SET_ALL, 0xFF, 0xFF);
  link.Timer1_Timer();  // ticks go on; nothing reaches a line that is not open
  EXPECT_TRUE(comm.written.empty());
  comm.Connected(true);
  EXPECT_FALSE(view.connecting);
  EXPECT_EQ(view.look, "opened");
  EXPECT_EQ(view.Looks(), std::string(16, 'Y'));
  EXPECT_EQ(comm.ops.back(), "rthreshold 8");
  EXPECT_EQ(link.pending_flag(), 0);
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");

  link.open_comm_Click();  // closes
  comm.ops.clear();
  link.open_comm_Click();
  comm.Connected(false, "connect rfc2217://10.0.0.5:4001: Connection refused");
  EXPECT_FALSE(view.connecting);
  EXPECT_EQ(view.look, "closed");
  EXPECT_EQ(view.trouble, "COM3 打开失败：connect rfc2217://10.0.0.5:4001: Connection refused");
  EXPECT_FALSE(comm.IsOpen());
}

}  // namespace
}  // namespace mirelle
