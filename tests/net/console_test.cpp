// The console (full build) on a board behind ser2net: open, poll and switch, with the
// window offscreen and the ticks driven by hand.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

#include "console_link.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "main_form.h"
#include "message_box.h"
#include "module2.h"
#include "net_board.h"
#include "qt_serial_control.h"
#include "spin_selector.h"

namespace {

using nettest::NetBoard;
using nettest::Ser2Net;

class ConsoleOnTheNetwork : public ::testing::TestWithParam<Ser2Net::Mode> {
 protected:
  void SetUp() override {
    mirelle::SetNameFileDir(QString::fromStdString(names.str()));
    // A box would stop the test; none is expected, so each one is kept and shown in the failure.
    mirelle::SetMessageHook([this](QWidget*, const mirelle::ConsoleMessage& m) { boxes.push_back(m.text.toStdString()); });
  }
  void TearDown() override { mirelle::SetMessageHook({}); }

  std::string Looks(const mirelle::main_form& form) const {
    std::string out;
    for (int n = 1; n <= 16; ++n) {
      const QColor c = form.Picture1(n)->color();
      out += c == ui::LampColour(ui::LampState::On) ? 'G' : c == ui::LampColour(ui::LampState::Off) ? 'R' : '?';
    }
    return out;
  }

  testsupport::TempDir names;
  std::vector<std::string> boxes;
};

TEST_P(ConsoleOnTheNetwork, PollsAndSwitchesABoard) {
  NetBoard board(3, GetParam());
  std::string error;
  ASSERT_TRUE(board.Start(&error)) << error;
  mirelle::main_form form;
  form.Timer1()->stop();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  boxes.clear();  // the first start without a name file says so; that box is not about the line
  QLineEdit* address = form.add()->box();
  address->selectAll();
  QTest::keyClicks(address, "1");
  form.chuankou_num()->setText("3");
  QTest::mouseClick(form.open_comm(), Qt::LeftButton);
  ASSERT_TRUE(form.MSComm1().IsOpen()) << form.MSComm1().LastError();
  form.Timer1()->stop();

  auto tick_until = [&](const std::string& looks) {
    for (int tick = 0; tick < 20; ++tick) {
      form.link().Timer1_Timer();
      if (QTest::qWaitFor([&] { return Looks(form) == looks; }, 500)) return true;
    }
    return false;
  };
  ASSERT_TRUE(tick_until("GRRRRRRRRRRRRRRG")) << Looks(form);
  QTest::mouseClick(form.Picture1(5), Qt::LeftButton, {}, QPoint(30, 16));
  ASSERT_TRUE(tick_until("GRRRGRRRRRRRRRRG")) << Looks(form);
  EXPECT_EQ(board.sim->Mask(1), 0x8011);

  // The server goes away while the console polls: one loss report, and later ticks write
  // nothing anywhere.
  int lost = 0;
  QObject::connect(&form.MSComm1(), &relay::QtSerialControl::PortLost, [&] { ++lost; });
  board.server->Stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lost > 0; }, 5000));
  for (int tick = 0; tick < 5; ++tick) {
    form.link().Timer1_Timer();
    QTest::qWait(20);
  }
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(form.MSComm1().Lost());
  EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes.front());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConsoleOnTheNetwork, ::testing::Values(Ser2Net::Mode::Raw, Ser2Net::Mode::Rfc2217),
                         [](const auto& p) { return nettest::ModeName(p.param); });

}  // namespace
