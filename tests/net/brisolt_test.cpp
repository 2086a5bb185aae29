// BrisoltV1 on a board behind ser2net: open, poll and switch board 0, with the window
// offscreen and the ticks driven by hand.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "grid_form.h"
#include "grid_link.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "net_board.h"
#include "net_peers.h"
#include "test_env.h"

// Failure messages show text, not UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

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
  // A network line opens in the background.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.open_comm->text() != QStringLiteral("正在连接…"); }, 10000));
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

// While a network line connects BrisoltV1 goes on: its timers fire, a click is taken (and the
// command it queued dropped when the line opens), and the result shows as for a local port.
class BrisoltConnecting : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<brisolt::main_form>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->Timer1.stop();  // ticks by hand
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] { ++fired; });
    timer.start();
  }
  void ShowsItIsConnecting(const testsupport::Rfc2217Peer& server) {
    EXPECT_EQ(form->open_comm->text(), QStringLiteral("正在连接…"));
    EXPECT_FALSE(form->chuankou_num->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.connected(); }, 5000));
    const int before = fired;
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired >= before + 3; }, 5000));
    QTest::mouseClick(form->openall[0], Qt::LeftButton);
    EXPECT_EQ(form->link().pending_flag, 1);
    for (int i = 0; i < 3; ++i) form->link().timer1_tick();
    EXPECT_EQ(form->open_comm->text(), QStringLiteral("正在连接…"));
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
  std::unique_ptr<brisolt::main_form> form;
  QTimer timer;
  int fired = 0;
};

TEST_F(BrisoltConnecting, TheWindowGoesOnWhileASilentServerHoldsTheOpen) {
  testsupport::Rfc2217Peer server("FF FD 2C FF FB 00 FF FD 00", testsupport::Rfc2217Peer::Answers::Echo, true);
  map.Link(1, server.Address());  // the window's port box starts at 1
  QTest::mouseClick(form->open_comm, Qt::LeftButton);
  ShowsItIsConnecting(server);
  server.Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->open_comm->text() == QStringLiteral("关闭串口"); }, 5000))
      << form->open_comm->text().toStdString();
  EXPECT_TRUE(form->MSComm1().IsOpen());
  EXPECT_FALSE(form->chuankou_num->isEnabled());
  EXPECT_EQ(form->link().pending_flag, 0) << "a command clicked while connecting is kept";
  server.ClearReceived();
  form->link().timer1_tick();
  ASSERT_TRUE(server.WaitReceived(8));
  // A poll, not the all-on (behind the purge request that travels in front of it).
  const std::string sent = nettest::HexText(server.Received());
  const std::string frame = sent.substr(sent.size() - 23);
  EXPECT_EQ(frame.substr(0, 3) + frame.substr(6, 2), "55 10") << sent;
}

TEST_F(BrisoltConnecting, AFailedConnectShowsItsReasonAsForALocalPort) {
  testsupport::Rfc2217Peer refusing("FF FE 2C", testsupport::Rfc2217Peer::Answers::Echo, true);
  map.Link(1, refusing.Address());
  QTest::mouseClick(form->open_comm, Qt::LeftButton);
  ShowsItIsConnecting(refusing);
  QTest::mouseClick(form->open_comm, Qt::LeftButton);  // starts nothing while it connects
  refusing.Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->open_comm->text() == QStringLiteral("打开串口"); }, 5000))
      << form->open_comm->text().toStdString();
  EXPECT_FALSE(form->MSComm1().IsOpen());
  EXPECT_TRUE(form->chuankou_num->isEnabled());
  const std::string why = form->port_status->text().toStdString();
  EXPECT_NE(why.find("打开串口失败："), std::string::npos) << why;
  EXPECT_NE(why.find("refuses serial port control"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Modes, BrisoltOnTheNetwork, ::testing::Values(Ser2Net::Mode::Raw, Ser2Net::Mode::Rfc2217),
                         [](const auto& p) { return nettest::ModeName(p.param); });

}  // namespace
