// BrisoltV1 on a board behind ser2net: open, poll and switch board 0, with the window
// offscreen and the ticks driven by hand.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "grid_form.h"
#include "grid_link.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "net_board.h"

namespace {

using nettest::NetBoard;
using nettest::Ser2Net;

class BrisoltOnTheNetwork : public ::testing::TestWithParam<Ser2Net::Mode> {};

std::string Row(const brisolt::main_form& form, int board) {
  std::string out;
  for (int c = 1; c <= 16; ++c) {
    const QColor colour = form.lamp_colour(brisolt::lamp_number(board, c));
    out += colour == ui::LampColour(ui::LampState::On) ? 'G' : colour == ui::LampColour(ui::LampState::Off) ? 'R' : '?';
  }
  return out;
}

TEST_P(BrisoltOnTheNetwork, PollsAndSwitchesABoard) {
  NetBoard board(1, GetParam(), 0, 0x8001);  // the window's port box starts at 1
  std::string error;
  ASSERT_TRUE(board.Start(&error)) << error;
  brisolt::main_form form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::mouseClick(form.open_comm, Qt::LeftButton);
  form.Timer1.stop();
  ASSERT_EQ(form.open_comm->text(), "关闭串口");

  // Board 0 is polled once in eight ticks; the others stay silent.
  auto tick_until = [&](const std::string& row) {
    for (int tick = 0; tick < 40; ++tick) {
      form.link().timer1_tick();
      if (QTest::qWaitFor([&] { return Row(form, 0) == row; }, 100)) return true;
    }
    return false;
  };
  ASSERT_TRUE(tick_until("GRRRRRRRRRRRRRRG")) << Row(form, 0);
  QTest::mouseClick(form.openall[0], Qt::LeftButton);  // all on: FF bytes on the wire
  ASSERT_TRUE(tick_until("GGGGGGGGGGGGGGGG")) << Row(form, 0);
  EXPECT_EQ(board.sim->Mask(0), 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrisoltOnTheNetwork, ::testing::Values(Ser2Net::Mode::Raw, Ser2Net::Mode::Rfc2217),
                         [](const auto& p) { return nettest::ModeName(p.param); });

}  // namespace
