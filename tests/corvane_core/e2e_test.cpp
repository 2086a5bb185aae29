// The controller through the real serial channel, its monitor thread and a simulated board
// on a pseudo-terminal. The test thread plays the dialog: it ticks every 100 ms and serves
// the channel's notifications in between.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane_core.h"
#include "cpu_time.h"
#include "fakes.h"
#include "sim_line.h"
#include "wait.h"

namespace corvane {
namespace {

using corvanetest::FakeView;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CorvaneEndToEnd : public ::testing::Test {
 protected:
  void StartBoard(std::uint16_t mask) {
    ASSERT_TRUE(line.Start(1, {testsupport::Board(1, mask)})) << line.error();
    core = std::make_unique<CCorvaneCore>(view);
    core->InitController();
    next_tick = Clock::now() + std::chrono::milliseconds(kPollPeriodMs);
  }

  // Ticks every 100 ms and serves the channel in between until pred() holds or time is up.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s, bool ticking = true) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (pred()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (ticking && now >= next_tick) {
        core->OnTimer(TIMER_POLL);
        ++ticks;
        // Never a burst of late ticks: each one leaves the line a full period to itself.
        next_tick = Clock::now() + std::chrono::milliseconds(kPollPeriodMs);
        continue;
      }
      const auto until = ticking ? std::min(next_tick, deadline) : deadline;
      pollfd p{core->Port().NotifyHandle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      core->Port().ServeNotifications();
    }
  }
  void RunFor(std::chrono::milliseconds period) { RunUntil([] { return false; }, period); }

  bool Open() {
    core->OnPortButton();
    return RunUntil([&] { return view.port_text != "串口未设置" && core->m_bOpenRequest == 0; }) &&
           view.port_text == "串口已打开";
  }
  bool Shows(int channel, Rgb colour) const { return view.Background(channel - 1) == colour; }

  testsupport::SimulatedLine line;
  FakeView view;
  std::unique_ptr<CCorvaneCore> core;
  Clock::time_point next_tick;
  int ticks = 0;
};

TEST_F(CorvaneEndToEnd, PollsEveryTickAndAClickSwitchesARelayThatTheNextReplyShows) {
  StartBoard(0x8001);  // channels 1 and 16 closed
  ASSERT_TRUE(Open());
  EXPECT_FALSE(view.port_selector_enabled);
  ASSERT_TRUE(RunUntil([&] { return Shows(1, COLOUR_ON) && Shows(16, COLOUR_ON) && Shows(5, COLOUR_OFF); }));

  // One poll per tick: each tick's frame is on the line before the next tick.
  line->ClearLog();
  for (std::size_t i = 1; i <= 5; ++i) {
    core->OnTimer(TIMER_POLL);
    ASSERT_TRUE(RunUntil([&] { return line.FramesToBoard().size() >= i; }, 5s, false)) << "tick " << i;
  }
  const auto polls = line.HexToBoard();
  EXPECT_EQ(polls.size(), 5u);
  for (const auto& hex : polls) EXPECT_EQ(hex, "55 01 10 00 00 00 00 66");
  EXPECT_TRUE(view.boxes.empty());

  core->OnChannelButton(5);
  ASSERT_TRUE(RunUntil([&] { return Shows(5, COLOUR_ON); }));
  EXPECT_EQ(line->Mask(1), 0x8011);
  EXPECT_EQ(view.buttons[4].state, 2);
  bool sent = false;
  for (const auto& hex : line.HexToBoard()) sent |= hex == "55 01 12 00 00 00 05 6D";
  EXPECT_TRUE(sent);
}

// A board at address 34 (the start byte) with 0x22 in both mask bytes, on a bad line: what
// the buttons show is always the board's real state or yellow, never a misread frame.
struct BadLine {
  const char* name;
  relaysim::Faults faults;
  int answer_delay_ms;
};

// Records every state a status reply paints.
class PaintLog : public FakeView {
 public:
  void SetButtonState(int button, std::uint8_t state) override {
    painted.emplace_back(button, state);
    FakeView::SetButtonState(button, state);
  }
  std::vector<std::pair<int, std::uint8_t>> painted;
};

class CorvaneBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(CorvaneBadLine, ShowsTheBoardsStateOrYellowNeverAMisreadFrame) {
  const BadLine& c = GetParam();
  constexpr std::uint16_t kMask = 0x2222;
  relaysim::Options options;
  options.faults = c.faults;
  options.answer_delay_ms = c.answer_delay_ms;
  testsupport::SimulatedLine line;
  ASSERT_TRUE(line.Start(1, {testsupport::Board(0x22, kMask)}, options)) << line.error();

  PaintLog view;
  CCorvaneCore core(view);
  core.InitController();
  view.address = 0x22;
  core.OnPortButton();
  auto next_tick = Clock::now();
  int ticks = 0;
  while (ticks < 25) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      core.OnTimer(TIMER_POLL);
      ++ticks;
      next_tick = Clock::now() + std::chrono::milliseconds(kPollPeriodMs);
      continue;
    }
    pollfd p{core.Port().NotifyHandle(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count()));
    core.Port().ServeNotifications();
  }
  ASSERT_EQ(view.port_text, "串口已打开");
  EXPECT_FALSE(view.painted.empty()) << "some replies got through";
  for (const auto& [button, state] : view.painted) {
    ASSERT_EQ(state, relay::ChannelOn(kMask, button + 1) ? relay::CHANNEL_ON : relay::CHANNEL_OFF)
        << "channel " << button + 1;
  }
  for (int ch = 1; ch <= kChannelButtons; ++ch) {
    const Rgb shown = view.Background(ch - 1);
    EXPECT_TRUE(shown == COLOUR_UNKNOWN || shown == (relay::ChannelOn(kMask, ch) ? COLOUR_ON : COLOUR_OFF))
        << "channel " << ch;
  }
}

relaysim::Faults Faulty(double drop, double corrupt, double split, int noise) {
  relaysim::Faults f;
  f.drop_reply_ratio = drop;
  f.corrupt_reply_ratio = corrupt;
  f.split_reply_ratio = split;
  f.split_pause_ms = 30;
  f.noise_bytes = noise;
  f.seed = 7;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CorvaneBadLine,
    ::testing::Values(BadLine{"clean", Faulty(0, 0, 0, 0), 3}, BadLine{"wrong_checksums", Faulty(0, 0.5, 0, 0), 3},
                      BadLine{"split_reads", Faulty(0, 0, 0.5, 0), 3}, BadLine{"stray_bytes", Faulty(0, 0, 0, 5), 3},
                      BadLine{"lost_replies", Faulty(0.5, 0, 0, 0), 3}, BadLine{"late_board", Faulty(0, 0, 0, 0), 70},
                      BadLine{"everything", Faulty(0.2, 0.3, 0.3, 3), 40}),
    [](const ::testing::TestParamInfo<BadLine>& param_info) { return std::string(param_info.param.name); });

TEST_F(CorvaneEndToEnd, ASilentBoardTurnsTheButtonsNeutralAndKeepsTheirStates) {
  StartBoard(0x0001);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil([&] { return Shows(1, COLOUR_ON); }));
  line->SetSilent(1, true);
  const int silent_from = ticks;
  ASSERT_TRUE(RunUntil([&] { return Shows(1, COLOUR_UNKNOWN); }));
  // Five ticks after the last reply byte; that reply may have been on its way when the board fell silent.
  EXPECT_LE(ticks - silent_from, 7);
  EXPECT_GE(ticks - silent_from, 4);
  EXPECT_EQ(view.Background(BTN_ALL_ON), COLOUR_WHITE);
  EXPECT_EQ(view.buttons[0].state, 2);
  EXPECT_EQ(view.buttons[1].state, 1);
  line->SetSilent(1, false);
  ASSERT_TRUE(RunUntil([&] { return Shows(1, COLOUR_ON); }));
}

TEST_F(CorvaneEndToEnd, APortHeldByAnotherProcessShowsNotConnectedUntilItIsFree) {
  StartBoard(0);
  const std::string device = line->DevicePath();
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    ::close(release[1]);
    ::close(held[0]);
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(held[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(held[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  EXPECT_FALSE(Open());
  EXPECT_EQ(view.port_text, "串口未连接");
  EXPECT_TRUE(view.port_selector_enabled);
  EXPECT_EQ(core->m_bPortOpen, 0);
  line->ClearLog();
  core->OnAllOn();
  RunFor(300ms);
  EXPECT_TRUE(line.FramesToBoard().empty());
  EXPECT_TRUE(view.boxes.empty());

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(held[0]);
  EXPECT_TRUE(Open());
  ASSERT_TRUE(RunUntil([&] { return Shows(1, COLOUR_OFF); }));
}

TEST_F(CorvaneEndToEnd, TheFarEndVanishingIsReportedOnceAndCostsNoCpu) {
  StartBoard(0x0001);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil([&] { return Shows(1, COLOUR_ON); }));
  line->Unplug();
  ASSERT_TRUE(RunUntil([&] { return !view.boxes.empty(); }));
  EXPECT_EQ(view.boxes[0].rfind("Application Error|WARNING:  ", 0), 0u) << view.boxes[0];
  EXPECT_NE(view.boxes[0].find("COM1"), std::string::npos) << view.boxes[0];

  // Ticks go on writing into a dead port: no further report, no spinning monitor.
  const double cpu_before = testsupport::ProcessCpuMs();
  const int from = ticks;
  ASSERT_TRUE(RunUntil([&] { return ticks - from >= 10; }, 30s));
  const double cpu_used = testsupport::ProcessCpuMs() - cpu_before;
  EXPECT_EQ(view.boxes.size(), 1u);
  EXPECT_LT(cpu_used, 200.0) << "CPU spent in one second after the hang-up";
  EXPECT_TRUE(Shows(1, COLOUR_UNKNOWN));
}

TEST_F(CorvaneEndToEnd, ReopeningWhileBytesStreamInNeverDeadlocks) {
  StartBoard(0x0001);
  ASSERT_TRUE(Open());
  testsupport::Watchdog watchdog(60s, "re-opening under a byte stream deadlocked");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> chunk(32);
    while (!done.load()) {
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0x22 : rng());
      line->Inject(chunk);
      std::this_thread::sleep_for(2ms);
    }
  });
  int reopened = 0;
  for (int i = 0; i < 20; ++i) {
    view.port_text.clear();
    core->OnPortButton();
    if (RunUntil([&] { return !view.port_text.empty(); }, 2s) && view.port_text == "串口已打开") ++reopened;
  }
  core.reset();  // the channel ends while bytes still arrive
  done.store(true);
  flood.join();
  watchdog.Disarm();
  EXPECT_EQ(reopened, 20);
}

}  // namespace
}  // namespace corvane
