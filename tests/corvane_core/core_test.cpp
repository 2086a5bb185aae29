#include "corvane_core.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"

namespace corvane {
namespace {

using corvanetest::FakePort;
using corvanetest::FakeView;

using relay::HexFrame;

relay::RelayFrame Reply(std::uint8_t address, std::uint8_t command, std::uint8_t d3, std::uint8_t d4) {
  return relay::BuildReplyFrame(address, command, 0, 0, d3, d4);
}

relay::RelayFrame WrongChecksum(relay::RelayFrame f) {
  f[7] = static_cast<std::uint8_t>(f[7] + 1);
  return f;
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : port(new FakePort), core(view, std::unique_ptr<CCorvanePort>(port)) {}

  void SetUp() override { core.InitController(); }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) core.OnTimer(TIMER_POLL);
  }
  void Feed(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) core.OnPortReceived(b, 1);
  }
  void FeedFrame(const relay::RelayFrame& f) { Feed(std::vector<std::uint8_t>(f.begin(), f.end())); }
  void OpenPort() {
    core.OnPortButton();
    Tick();
    ASSERT_EQ(core.m_bPortOpen, 1);
  }
  // The frames written from now on.
  std::vector<std::string> WrittenSince(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < port->writes.size(); ++i) out.push_back(HexFrame(port->writes[i]));
    return out;
  }
  int NeutralPaints() const { return view.buttons[0].neutral_paints; }

  FakeView view;
  FakePort* port;  // owned by core
  CCorvaneCore core;
};

TEST_F(CoreTest, StartsNeutralWithAddressOneAndPortOneSelected) {
  for (int b = 0; b < kColourButtons; ++b) {
    SCOPED_TRACE(b);
    const Rgb face = b < kChannelButtons ? COLOUR_UNKNOWN : COLOUR_WHITE;
    const Rgb text = b < kChannelButtons ? Rgb{0, 0, 255} : Rgb{0, 0, 0};
    const auto& btn = view.buttons[static_cast<std::size_t>(b)];
    EXPECT_FALSE(btn.flat);
    EXPECT_EQ(btn.tooltip, "点击按钮改变继电器状态");
    EXPECT_TRUE(btn.tooltip_active);
    for (int slot : {0, 2, 4}) EXPECT_EQ(btn.colour[static_cast<std::size_t>(slot)], face);
    for (int slot : {1, 3, 5}) EXPECT_EQ(btn.colour[static_cast<std::size_t>(slot)], text);
    EXPECT_EQ(btn.state, 0);
  }
  // Text slots first, then the faces.
  EXPECT_EQ(std::vector<int>(view.slot_order.begin(), view.slot_order.begin() + 6), (std::vector<int>{5, 1, 3, 0, 2, 4}));
  EXPECT_EQ(view.address, 1);
  EXPECT_EQ(view.port, 0);
  EXPECT_EQ(view.port_text, "串口未设置");
  EXPECT_TRUE(port->inits.empty());
}

TEST_F(CoreTest, TickOpensOnRequestInsteadOfPollingThenPollsOncePerTick) {
  Tick();
  EXPECT_TRUE(port->writes.empty());
  EXPECT_EQ(NeutralPaints(), 2) << "the first tick repaints the neutral look";

  core.OnPortButton();
  core.OnPortButton();
  Tick();
  ASSERT_EQ(port->inits.size(), 1u) << "two presses before a tick open once";
  const auto& init = port->inits[0];
  EXPECT_EQ(init.owner, &core);
  EXPECT_EQ(init.portnr, 1u);
  EXPECT_EQ(init.baud, 9600u);
  EXPECT_EQ(init.parity, 'N');
  EXPECT_EQ(init.databits, 8u);
  EXPECT_EQ(init.stopbits, 1u);
  EXPECT_EQ(init.events, 0x0009u);
  EXPECT_EQ(init.buffer, 512);
  EXPECT_EQ(port->monitors, 1);
  EXPECT_TRUE(port->writes.empty()) << "no frame on the opening tick";
  EXPECT_EQ(view.port_text, "串口已打开");
  EXPECT_FALSE(view.port_selector_enabled);

  Tick(3);
  EXPECT_EQ(WrittenSince(0), (std::vector<std::string>(3, "55 01 10 00 00 00 00 66")));
  for (unsigned len : port->lengths) EXPECT_EQ(len, 8u);
}

TEST_F(CoreTest, TheCountdownIsTakenBeforeTheNeutralRepaintOfTheSameTick) {
  OpenPort();
  FeedFrame(Reply(1, 0x10, 0, 0));
  ASSERT_EQ(core.m_nLinkCountdown, 5);
  core.m_nLinkCountdown = 1;
  int before = NeutralPaints();
  Tick();
  EXPECT_EQ(core.m_nLinkCountdown, 0);
  EXPECT_EQ(NeutralPaints(), before + 1);
}

TEST_F(CoreTest, ReopeningRestartsThePortAndAFailureShowsNotConnected) {
  OpenPort();
  port->opens = false;
  view.port = 4;
  core.OnPortSelChange();
  core.OnPortButton();
  Tick();
  ASSERT_EQ(port->inits.size(), 2u);
  EXPECT_EQ(port->inits[1].portnr, 5u);
  EXPECT_EQ(core.m_bPortOpen, 0);
  EXPECT_EQ(view.port_text, "串口未连接");
  EXPECT_EQ(view.port_tooltip, port->failure) << "the port layer's reason";
  EXPECT_TRUE(view.port_selector_enabled);
  const std::size_t written = port->writes.size();
  core.OnChannelButton(1);
  core.OnAllOn();
  Tick(3);
  EXPECT_EQ(port->writes.size(), written) << "nothing is sent while the port is not open";

  // No selection in the list leaves the port index alone.
  view.port = -1;
  core.OnPortSelChange();
  EXPECT_EQ(core.m_nPortIndex, 4);

  // An open that succeeds takes the reason away.
  port->opens = true;
  core.OnPortButton();
  Tick();
  EXPECT_EQ(view.port_text, "串口已打开");
  EXPECT_EQ(view.port_tooltip, "");
}

// A command pending when the port is opened again, or when an open fails, must not become
// the first frame on the port opened next (possibly another line).
TEST_F(CoreTest, TheFirstFrameAfterAnyOpenIsAStatusQuery) {
  struct Case {
    const char* name;
    bool reopen_fails;  // the open in the same tick as the command fails; a later one succeeds
  } cases[] = {{"reopened in the tick of the command", false}, {"failed reopen, later another port", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port->opens = true;
    core.OnPortButton();
    Tick();
    ASSERT_EQ(core.m_bPortOpen, 1);
    core.OnAllOn();
    core.OnPortButton();
    port->opens = !c.reopen_fails;
    Tick();
    if (c.reopen_fails) {
      ASSERT_EQ(core.m_bPortOpen, 0);
      Tick(2);
      port->opens = true;
      view.port = 4;
      core.OnPortSelChange();
      core.OnPortButton();
      Tick();
      ASSERT_EQ(core.m_bPortOpen, 1);
    }
    const std::size_t from = port->writes.size();
    Tick(2);
    EXPECT_EQ(WrittenSince(from), (std::vector<std::string>(2, "55 01 10 00 00 00 00 66")));
  }
}

// The error box of a refused line setting runs its own event loop inside the tick that
// opens the port: ticks and a second press of the port button arrive there.
TEST_F(CoreTest, NothingStartsAnInitWhileOneIsInProgress) {
  OpenPort();
  port->init_box = "WARNING:  SetCommState() Failed with the following error: \nInvalid argument\nPort: 1\n";
  int nested_ticks = 0;
  bool in_box = false;
  view.on_box = [&] {
    if (in_box) return;  // a nested Init shows the box again
    in_box = true;
    core.OnPortButton();
    core.OnAllOn();
    Tick(3);
    nested_ticks += 3;
  };
  core.OnPortButton();
  Tick();
  ASSERT_EQ(nested_ticks, 3) << "the box ran its loop";
  EXPECT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(port->max_init_depth, 1);
  EXPECT_EQ(port->writes_during_init, 0u) << "nothing goes out while the port is half set up";
}

// A network line connects in the background: the ticks go on and send nothing, the button
// says so, a press of it starts nothing, and the result shows as a local port's would.
TEST_F(CoreTest, WhileANetworkLineConnectsTheTicksGoOnAndNothingIsSent) {
  port->connects = true;
  core.OnPortButton();
  Tick();
  ASSERT_EQ(port->inits.size(), 1u);
  EXPECT_EQ(view.port_text, "正在连接…");
  EXPECT_FALSE(view.port_selector_enabled);
  EXPECT_EQ(core.m_bPortOpen, 0);
  core.OnAllOn();
  core.OnPortButton();
  Tick(5);
  EXPECT_EQ(port->inits.size(), 1u) << "a press while connecting opened again";
  EXPECT_TRUE(port->writes.empty());
  EXPECT_EQ(view.port_text, "正在连接…");

  port->Connected(true);
  EXPECT_EQ(view.port_text, "串口已打开");
  EXPECT_EQ(view.port_tooltip, "");
  EXPECT_FALSE(view.port_selector_enabled);
  EXPECT_EQ(port->monitors, 1);
  Tick(2);
  // The all-on clicked while it connected is not sent: only polls.
  EXPECT_EQ(WrittenSince(0), (std::vector<std::string>(2, "55 01 10 00 00 00 00 66")));
  // A stray end-of-open report changes nothing.
  core.OnPortMessage(relay::WM_PORT_OPENED, 0, 1);
  EXPECT_EQ(view.port_text, "串口已打开");
  EXPECT_EQ(core.m_bPortOpen, 1);
}

TEST_F(CoreTest, AConnectThatFailsShowsTheBoxThenTheReason) {
  port->connects = true;
  port->failure = "open rfc2217://10.0.0.5:4001: Connection timed out (no Telnet answer within 3 s)";
  core.OnPortButton();
  Tick();
  port->init_box = "WARNING:  SetCommState() Failed with the following error: \nthe server set 4800 baud\nPort: 1\n";
  std::string text_during_box;
  view.on_box = [&] {
    text_during_box = view.port_text;
    Tick(2);  // the box's own event loop
  };
  port->Connected(false);
  EXPECT_EQ(text_during_box, "正在连接…");
  EXPECT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.port_text, "串口未连接");
  EXPECT_EQ(view.port_tooltip, port->failure);
  EXPECT_TRUE(view.port_selector_enabled);
  EXPECT_EQ(port->monitors, 0);
  EXPECT_TRUE(port->writes.empty());
  // The next press opens again.
  core.OnPortButton();
  Tick();
  EXPECT_EQ(port->inits.size(), 2u);
}

TEST_F(CoreTest, ClicksBeforeThePortOpensAreNeverSent) {
  core.OnChannelButton(3);
  core.OnAllOn();
  core.OnReadAddress();
  core.OnWriteAddress();
  EXPECT_EQ(core.m_bTxPending, 0);
  OpenPort();
  Tick(2);
  EXPECT_EQ(WrittenSince(0), (std::vector<std::string>(2, "55 01 10 00 00 00 00 66")));
}

TEST_F(CoreTest, OnlyTheLastCommandOfATickIsSentInPlaceOfThePoll) {
  OpenPort();
  core.OnAllOn();
  core.OnAllOff();
  Tick(2);
  EXPECT_EQ(WrittenSince(0), (std::vector<std::string>{"55 01 13 00 00 00 00 69", "55 01 10 00 00 00 00 66"}));
}

TEST_F(CoreTest, OperatorCommandsBuildTheirFrames) {
  OpenPort();
  struct Case {
    const char* name;
    int address;  // the address selector's index
    void (CCorvaneCore::*handler)();
    const char* frame;
  } cases[] = {
      {"all on", 1, &CCorvaneCore::OnAllOn, "55 01 13 00 00 FF FF 67"},
      {"all on 255", 255, &CCorvaneCore::OnAllOn, "55 FF 13 00 00 FF FF 65"},
      {"all off", 1, &CCorvaneCore::OnAllOff, "55 01 13 00 00 00 00 69"},
      {"read address", 7, &CCorvaneCore::OnReadAddress, "55 F5 40 00 00 00 00 8A"},
      {"write address 3", 3, &CCorvaneCore::OnWriteAddress, "55 F5 41 00 00 00 03 8E"},
      {"write address, none selected", -1, &CCorvaneCore::OnWriteAddress, "55 F5 41 00 00 00 FF 8A"},
      {"0xF5 as a target", 0xF5, &CCorvaneCore::OnAllOff, "55 F5 13 00 00 00 00 5D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view.address = c.address;
    (core.*c.handler)();
    const std::size_t from = port->writes.size();
    Tick();
    EXPECT_EQ(WrittenSince(from), (std::vector<std::string>{c.frame}));
  }
}

TEST_F(CoreTest, AChannelClickSwitchesByTheLastReportedStateEvenAfterALinkLoss) {
  OpenPort();
  // Channel 5 never reported: off.
  core.OnChannelButton(5);
  Tick();
  EXPECT_EQ(HexFrame(port->writes.back()), "55 01 11 00 00 00 05 6C");

  // Channel 1 reported on, channel 16 off.
  FeedFrame(Reply(1, 0x10, 0x00, 0x01));
  core.OnChannelButton(1);
  Tick();
  EXPECT_EQ(HexFrame(port->writes.back()), "55 01 11 00 00 00 01 68");
  core.OnChannelButton(16);
  Tick();
  EXPECT_EQ(HexFrame(port->writes.back()), "55 01 12 00 00 00 10 78");

  // The link goes down; the buttons turn yellow but keep their states.
  Tick(5);
  ASSERT_EQ(view.Background(0), COLOUR_UNKNOWN);
  ASSERT_EQ(view.Background(15), COLOUR_UNKNOWN);
  core.OnChannelButton(16);
  Tick();
  EXPECT_EQ(HexFrame(port->writes.back()), "55 01 12 00 00 00 10 78");
  core.OnChannelButton(1);
  Tick();
  EXPECT_EQ(HexFrame(port->writes.back()), "55 01 11 00 00 00 01 68");
}

TEST_F(CoreTest, AStatusReplyPaintsAllSixteenButtonsWhateverItsAddress) {
  FeedFrame(Reply(9, 0x10, 0x80, 0x01));  // another board than the selected one
  for (int i = 0; i < kChannelButtons; ++i) {
    SCOPED_TRACE(i);
    const bool on = i == 0 || i == 15;
    EXPECT_EQ(view.Background(i), on ? COLOUR_ON : COLOUR_OFF);
    EXPECT_EQ(view.buttons[static_cast<std::size_t>(i)].colour[3], on ? (Rgb{255, 0, 255}) : (Rgb{0, 255, 255}));
    EXPECT_EQ(view.buttons[static_cast<std::size_t>(i)].state, on ? 2 : 1);
  }
  EXPECT_EQ(view.Background(BTN_ALL_ON), COLOUR_WHITE);
}

// What a byte stream leaves behind: whether a status was shown, the selected address, the
// countdown and the bytes of a partial frame held.
struct StreamCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool shown;
  int address;
  int countdown;
  std::size_t held;
};

class AssemblerTest : public CoreTest, public ::testing::WithParamInterface<StreamCase> {};

std::vector<std::uint8_t> Bytes(std::initializer_list<relay::RelayFrame> frames, std::vector<std::uint8_t> tail = {}) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}


std::vector<std::uint8_t> After(std::vector<std::uint8_t> head, const relay::RelayFrame& f) {
  head.insert(head.end(), f.begin(), f.end());
  return head;
}

TEST_P(AssemblerTest, FollowsTheHuntingAndEvaluationRules) {
  const StreamCase& c = GetParam();
  Feed(c.bytes);
  EXPECT_EQ(view.Background(0) == COLOUR_ON, c.shown);
  EXPECT_EQ(view.address, c.address);
  EXPECT_EQ(core.m_nLinkCountdown, c.countdown);
  EXPECT_EQ(core.m_Rx.Held(), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AssemblerTest,
    ::testing::Values(
        StreamCase{"status", Bytes({Reply(1, 0x10, 0, 1)}), true, 1, 5, 0},
        StreamCase{"command byte 0x2F is a status", Bytes({Reply(1, 0x2F, 0, 1)}), true, 1, 5, 0},
        StreamCase{"command byte 0x30 is dropped", Bytes({Reply(1, 0x30, 0, 1)}), false, 1, 5, 0},
        StreamCase{"command byte 0x41 is dropped", Bytes({Reply(1, 0x41, 0, 1)}), false, 1, 5, 0},
        StreamCase{"wrong checksum is dropped", Bytes({WrongChecksum(Reply(1, 0x10, 0, 1))}), false, 1, 0, 0},
        StreamCase{"noise alone keeps the link down", {0x00, 0x55, 0x13, 0xFF}, false, 1, 0, 0},
        StreamCase{"address reply selects the address", Bytes({Reply(3, 0x40, 0, 1)}), false, 3, 5, 0},
        StreamCase{"address reply of address 0", Bytes({Reply(0, 0x40, 0, 0)}), false, 0, 5, 0},
        StreamCase{"half frame waits for the rest", {0x22, 0x01, 0x10}, false, 1, 0, 3},
        // After a complete frame the next byte must be 0x22 to start one.
        StreamCase{"after a complete frame hunting starts again", Bytes({Reply(1, 0x30, 0, 1)}, {0x01, 0x10}),
                   false, 1, 5, 0},
        StreamCase{"a start byte inside a frame is data", {0x22, 0x22, 0x10, 0, 0, 0, 1, 0x55}, true, 1, 5, 0},
        // A broken frame is searched for the next start byte; the frame begun there completes.
        StreamCase{"the next frame begins inside a broken one",
                   Bytes({WrongChecksum(Reply(1, 0x10, 0x22, 0x22)), Reply(1, 0x10, 0, 1)}), true, 1, 5, 0},
        StreamCase{"a stray start byte before a reply", After({0x22}, Reply(1, 0x10, 0, 1)), true, 1, 5, 0},
        StreamCase{"address 34 after a stray start byte", After({0x22}, Reply(0x22, 0x10, 0, 1)), true, 1, 5, 0},
        StreamCase{"a cut frame before a reply", After({0x22, 0x01, 0x10, 0x00}, Reply(1, 0x10, 0, 1)), true, 1, 5,
                   0}),
    [](const ::testing::TestParamInfo<StreamCase>& param_info) {
      std::string name = param_info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A byte lost on the line, then a board whose address is the start byte: every later reply
// holds a start byte in its second place. The state shown must come back with the next
// complete reply.
TEST_F(CoreTest, AfterALostByteABoardAtAddress34IsShownAgain) {
  OpenPort();
  view.address = 0x22;
  const relay::RelayFrame reply = Reply(0x22, 0x10, 0x00, 0x01);
  std::vector<std::uint8_t> cut(reply.begin(), reply.end());
  cut.erase(cut.begin() + 3);
  Feed(cut);
  for (int i = 0; i < 4; ++i) {
    Tick();
    FeedFrame(reply);
  }
  EXPECT_EQ(view.Background(0), COLOUR_ON);
  EXPECT_EQ(view.Background(1), COLOUR_OFF);
}

TEST_F(CoreTest, FramesWithAWrongChecksumDoNotKeepTheLinkUp) {
  OpenPort();
  FeedFrame(Reply(1, 0x10, 0x00, 0x01));
  ASSERT_EQ(view.Background(0), COLOUR_ON);
  for (int i = 0; i < 5; ++i) {
    Tick();
    FeedFrame(WrongChecksum(Reply(1, 0x10, 0x00, 0x01)));
  }
  EXPECT_EQ(view.Background(0), COLOUR_UNKNOWN);
  EXPECT_EQ(view.buttons[0].state, 2) << "the last reported state is kept";
}

TEST_F(CoreTest, AWriteStartsAssemblyAfresh) {
  OpenPort();
  Feed({0x22, 0x01, 0x10});  // the start of a reply that never finished
  Tick();
  FeedFrame(Reply(1, 0x10, 0x00, 0x01));
  EXPECT_EQ(view.Background(0), COLOUR_ON);
}

TEST_F(CoreTest, NoiseBeforeAFrameIsSkipped) {
  Feed({0x00, 0x13, 0xFF});
  EXPECT_EQ(core.m_nLinkCountdown, 0);
  FeedFrame(Reply(1, 0x10, 0, 1));
  EXPECT_EQ(view.Background(0), COLOUR_ON);
}

TEST_F(CoreTest, AnAddressReplyMovesTheFollowingPolls) {
  OpenPort();
  FeedFrame(Reply(3, 0x40, 0, 0));
  Tick();
  EXPECT_EQ(HexFrame(port->writes.back()), "55 03 10 00 00 00 00 68");
}

TEST_F(CoreTest, TheLinkGoesNeutralOnTheFifthTickAfterTheLastGoodReplyAndNotEarlier) {
  OpenPort();
  FeedFrame(Reply(1, 0x10, 0x00, 0x01));
  for (int tick = 1; tick <= 4; ++tick) {
    Tick();
    EXPECT_EQ(view.Background(0), COLOUR_ON) << "tick " << tick;
    EXPECT_EQ(view.Background(1), COLOUR_OFF) << "tick " << tick;
  }
  // A reply before the fifth tick keeps the link up; stray bytes do not.
  FeedFrame(Reply(1, 0x10, 0x00, 0x01));
  Tick(4);
  Feed({0x22, 0x00, 0x13});
  EXPECT_EQ(view.Background(0), COLOUR_ON);
  Tick();
  EXPECT_EQ(view.Background(0), COLOUR_UNKNOWN);
  EXPECT_EQ(view.Background(BTN_ALL_OFF), COLOUR_WHITE);
  EXPECT_EQ(view.buttons[0].state, 2);
  EXPECT_EQ(view.buttons[1].state, 1);
}

TEST_F(CoreTest, TheOpenRequestAndEveryWriteStartAssemblyAfresh) {
  Feed({0x22, 0x01, 0x10, 0x00});
  ASSERT_EQ(core.m_Rx.Held(), 4u);
  OpenPort();
  EXPECT_EQ(core.m_Rx.Held(), 0u);
  Feed({0x22, 0x01});
  Tick();
  EXPECT_EQ(core.m_Rx.Held(), 0u);
  // The rest of the old frame is no start byte: dropped.
  Feed({0x00, 0x00});
  EXPECT_EQ(core.m_Rx.Held(), 0u);
  FeedFrame(Reply(1, 0x10, 0, 1));
  EXPECT_EQ(view.Background(0), COLOUR_ON);
}

TEST_F(CoreTest, OnlyReceivedBytesReachTheAssemblerAndErrorBoxesReachTheView) {
  EXPECT_EQ(core.OnPortMessage(relay::WM_PORT_CTS, 0x22, 1), 0);
  EXPECT_EQ(core.m_nLinkCountdown, 0);
  EXPECT_EQ(core.OnPortMessage(relay::WM_PORT_RXCHAR, 0x22, 1), 0);
  EXPECT_EQ(core.m_Rx.Held(), 1u);
  core.ShowPortError("WARNING:  ReadFile() Failed");
  EXPECT_EQ(view.boxes, (std::vector<std::string>{"Application Error|WARNING:  ReadFile() Failed"}));
}

}  // namespace
}  // namespace corvane
