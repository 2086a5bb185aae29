// The controller on a Qt event loop: the link's precise timer ticks it and the channel's
// notifications are served on the GUI thread.
#include "corvane_link.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes.h"
#include "qt_wait.h"
#include "sim_line.h"

namespace corvane {
namespace {

using corvanetest::FakeView;
using testsupport::QtWaitUntil;
using namespace std::chrono_literals;

// Records the thread every view call comes from.
class ThreadCheckingView : public FakeView {
 public:
  void SetButtonState(int button, std::uint8_t state) override {
    if (std::this_thread::get_id() != gui) off_thread = true;
    FakeView::SetButtonState(button, state);
  }
  std::thread::id gui = std::this_thread::get_id();
  bool off_thread = false;
};

TEST(CorvaneLink, TicksTheControllerAndServesTheChannelOnTheGuiThread) {
  int argc = 1;
  char name[] = "corvane_link_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  testsupport::SimulatedLine line;
  ASSERT_TRUE(line.Start(1, {testsupport::Board(1, 0x0003)})) << line.error();

  ThreadCheckingView view;
  CCorvaneCore core(view);
  CCorvaneLink link(core);
  link.Start();
  EXPECT_TRUE(link.TimerRunning());
  EXPECT_EQ(view.address, 1);
  core.OnPortButton();
  ASSERT_TRUE(QtWaitUntil([&] { return view.Background(1) == COLOUR_ON && view.Background(2) == COLOUR_OFF; }, 5s));
  EXPECT_EQ(view.port_text, "串口已打开");
  EXPECT_FALSE(view.off_thread);

  // Polls keep coming from the timer alone.
  line->ClearLog();
  auto polls = [&] {
    const auto sent = line.HexToBoard();
    return std::count(sent.begin(), sent.end(), "55 01 10 00 00 00 00 66");
  };
  EXPECT_TRUE(QtWaitUntil([&] { return polls() >= 5; }, 5s));
}

}  // namespace
}  // namespace corvane
