// The controller on a Qt event loop: the link's precise timer ticks it and the channel's
// notifications are served on the GUI thread.
#include "corvane_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "relaysim.h"
#include "test_env.h"

namespace corvane {
namespace {

using corvanetest::FakeView;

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

bool ProcessUntil(const std::function<bool()>& pred, int timeout_ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

TEST(CorvaneLink, TicksTheControllerAndServesTheChannelOnTheGuiThread) {
  int argc = 1;
  char name[] = "corvane_link_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  testsupport::PortMap map;
  relaysim::Options options;
  options.boards = {relaysim::BoardConfig{1, 0x0003, -1, false}};
  options.com_port = 1;
  options.map_dir = map.dir();
  relaysim::Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  ThreadCheckingView view;
  CCorvaneCore core(view);
  CCorvaneLink link(core);
  link.Start();
  EXPECT_TRUE(link.TimerRunning());
  EXPECT_EQ(view.address, 1);
  core.OnPortButton();
  ASSERT_TRUE(ProcessUntil([&] { return view.Background(1) == COLOUR_ON && view.Background(2) == COLOUR_OFF; }));
  EXPECT_EQ(view.port_text, "串口已打开");
  EXPECT_FALSE(view.off_thread);

  // Polls keep coming from the timer alone.
  sim.ClearLog();
  auto polls = [&] {
    int n = 0;
    for (const auto& r : sim.Log())
      n += r.direction == relaysim::Direction::ToBoard && relaysim::Hex(r.bytes) == "55 01 10 00 00 00 00 66";
    return n;
  };
  EXPECT_TRUE(ProcessUntil([&] { return polls() >= 5; }));
}

}  // namespace
}  // namespace corvane
