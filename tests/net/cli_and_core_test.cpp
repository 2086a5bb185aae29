// Corvane's controller and relayctl on a board behind ser2net, in both modes: the same
// operations as on a local port, with nothing in either program knowing about the network.
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>

#include "corvane_core.h"
#include "net_board.h"
#include "relayctl.h"

namespace {

using nettest::NetBoard;
using nettest::Ser2Net;
using namespace std::chrono_literals;

class OnTheNetwork : public ::testing::TestWithParam<Ser2Net::Mode> {};

// The dialog as the controller sees it, kept in plain members.
struct View : corvane::CCorvaneView {
  void SetButtonFlat(int, bool, bool) override {}
  void SetButtonTooltip(int, const std::string&, bool) override {}
  void SetButtonColor(int button, int slot, corvane::Rgb colour, bool) override {
    if (slot == 2) background[static_cast<std::size_t>(button)] = colour;  // the background slots are 0, 2, 4
  }
  std::uint8_t ButtonState(int button) const override { return state[static_cast<std::size_t>(button)]; }
  void SetButtonState(int button, std::uint8_t s) override { state[static_cast<std::size_t>(button)] = s; }
  int AddressSelection() const override { return address; }
  void SelectAddress(int index) override { address = index; }
  int PortSelection() const override { return port; }
  void SelectPort(int index) override { port = index; }
  void SetPortButtonText(const std::string& text) override { port_text = text; }
  void SetPortButtonTooltip(const std::string&) override {}
  void EnablePortSelector(bool) override {}
  void ShowErrorBox(const std::string&, const std::string& text) override { boxes.push_back(text); }

  std::string Channels() const {
    std::string out;
    for (int i = 0; i < corvane::kChannelButtons; ++i) {
      const auto c = background[static_cast<std::size_t>(i)];
      out += c == corvane::COLOUR_ON ? 'G' : c == corvane::COLOUR_OFF ? 'R' : c == corvane::COLOUR_UNKNOWN ? 'Y' : '?';
    }
    return out;
  }

  std::array<corvane::Rgb, corvane::kColourButtons> background{};
  std::array<std::uint8_t, corvane::kColourButtons> state{};
  int address = 1;
  int port = 6;  // COM7
  std::string port_text;
  std::vector<std::string> boxes;
};

TEST_P(OnTheNetwork, CorvanePollsAndSwitchesABoard) {
  NetBoard board(7, GetParam());
  std::string error;
  ASSERT_TRUE(board.Start(&error)) << error;
  View view;
  corvane::CCorvaneCore core(view);
  core.InitController();
  view.SelectPort(6);  // COM7
  core.OnPortSelChange();

  // The test plays the dialog: a tick every 100 ms, notifications served in between.
  auto next_tick = nettest::Clock::now();
  auto run_until = [&](const std::function<bool()>& pred) {
    const auto deadline = nettest::Clock::now() + 10s;
    while (!pred()) {
      const auto now = nettest::Clock::now();
      if (now >= deadline) return false;
      if (now >= next_tick) {
        core.OnTimer(corvane::TIMER_POLL);
        next_tick += 100ms;
        continue;
      }
      pollfd p{core.Port().NotifyHandle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count()));
      core.Port().ServeNotifications();
    }
    return true;
  };

  core.OnPortButton();
  // A network line opens in the background: the port button says so until it is done.
  ASSERT_TRUE(run_until([&] { return view.port_text == corvane::TEXT_PORT_CONNECTING; }));
  ASSERT_TRUE(run_until([&] { return view.port_text != corvane::TEXT_PORT_CONNECTING; }));
  ASSERT_EQ(view.port_text, corvane::TEXT_PORT_OPEN);
  ASSERT_TRUE(run_until([&] { return view.Channels() == "GRRRRRRRRRRRRRRG"; })) << view.Channels();
  core.OnChannelButton(5);
  ASSERT_TRUE(run_until([&] { return view.Channels() == "GRRRGRRRRRRRRRRG"; })) << view.Channels();
  EXPECT_EQ(board.sim->Mask(1), 0x8011);
  core.OnAllOn();  // 55 01 13 00 00 FF FF 67
  ASSERT_TRUE(run_until([&] { return view.Channels() == "GGGGGGGGGGGGGGGG"; })) << view.Channels();
  EXPECT_EQ(board.sim->Mask(1), 0xFFFF);
  EXPECT_TRUE(view.boxes.empty());
}

TEST_P(OnTheNetwork, RelayctlReadsAndSwitchesABoard) {
  NetBoard board(7, GetParam());
  std::string error;
  ASSERT_TRUE(board.Start(&error)) << error;
  // A reply time-out far above what a board takes, even under a sanitizer on a busy machine:
  // what is checked here is what relayctl does, not how soon the line answers.
  auto run = [](std::vector<std::string> args, std::string* out_text) {
    args.insert(args.begin(), {"--timeout", "5000"});
    std::ostringstream out, err;
    const int rc = relayctl::Main(args, out, err);
    *out_text = out.str() + err.str();
    return rc;
  };
  std::string out;
  EXPECT_EQ(run({"--port", "COM7", "status"}, &out), relayctl::kExitOk) << out;
  EXPECT_NE(out.find("address 1 mask 0x8001"), std::string::npos) << out;
  EXPECT_EQ(run({"--port", "COM7", "on", "5"}, &out), relayctl::kExitOk) << out;
  EXPECT_EQ(board.sim->Mask(1), 0x8011);
  EXPECT_EQ(run({"--port", "COM7", "all-on"}, &out), relayctl::kExitOk) << out;
  EXPECT_NE(out.find("mask 0xFFFF"), std::string::npos) << out;
  EXPECT_EQ(board.sim->Mask(1), 0xFFFF);
  // The address works as --device too.
  EXPECT_EQ(run({"--device", board.server->Address(), "off", "16"}, &out), relayctl::kExitOk) << out;
  EXPECT_EQ(board.sim->Mask(1), 0x7FFF);

  // Server gone: a port failure naming the line, not a hang.
  board.server->Stop();
  EXPECT_EQ(run({"--port", "COM7", "status"}, &out), relayctl::kExitPort) << out;
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  EXPECT_NE(out.find(board.server->Address()), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, OnTheNetwork, ::testing::Values(Ser2Net::Mode::Raw, Ser2Net::Mode::Rfc2217),
                         [](const auto& p) { return nettest::ModeName(p.param); });

}  // namespace
