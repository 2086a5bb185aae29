// The console (full build) on a board behind ser2net: open, poll and switch, with the
// window offscreen and the ticks driven by hand.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

#include "console_link.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "main_form.h"
#include "message_box.h"
#include "net_peers.h"
#include "plain_text.h"
#include "module2.h"
#include "net_board.h"
#include "qt_serial_control.h"
#include "spin_selector.h"
#include "test_env.h"

// Failure messages show text, not UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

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
  // A network line opens in the background.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.MSComm1().IsConnecting(); }, 10000));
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

// While a network line connects the console goes on: its timers fire, a click on the address
// arrows moves the address, a command clicked meanwhile is dropped when the line opens (it was
// meant for no board the operator saw), and the result shows as for a local port.
class ConsoleConnecting : public ConsoleOnTheNetwork {
 protected:
  void SetUp() override {
    ConsoleOnTheNetwork::SetUp();
    form = std::make_unique<mirelle::main_form>();
    form->Timer1()->stop();  // ticks by hand
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    boxes.clear();
    form->chuankou_num()->setText("3");
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] { ++fired; });
    timer.start();
  }
  void TearDown() override {
    form.reset();
    ConsoleOnTheNetwork::TearDown();
  }
  void ShowsItIsConnecting(const testsupport::Rfc2217Peer& server) {
    EXPECT_EQ(form->open_comm()->text(), QStringLiteral("正在连接…"));
    EXPECT_FALSE(form->chuankou_num()->box()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.connected(); }, 5000));
    const int before = fired;
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired >= before + 3; }, 5000));
    QTest::mouseClick(form->add()->arrows()->upButton(), Qt::LeftButton);
    EXPECT_EQ(form->add()->box()->text(), QStringLiteral("2"));
    QTest::mouseClick(form->openall(), Qt::LeftButton);
    for (int i = 0; i < 3; ++i) form->link().Timer1_Timer();
    EXPECT_EQ(form->open_comm()->text(), QStringLiteral("正在连接…"));
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
  std::unique_ptr<mirelle::main_form> form;
  QTimer timer;
  int fired = 0;
};

TEST_F(ConsoleConnecting, TheWindowGoesOnWhileASilentServerHoldsTheOpen) {
  testsupport::Rfc2217Peer server("FF FD 2C FF FB 00 FF FD 00", testsupport::Rfc2217Peer::Answers::Echo, true);
  map.Link(3, server.Address());
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  ShowsItIsConnecting(server);
  server.Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->open_comm()->text() == QStringLiteral("关闭串口"); }, 5000))
      << form->open_comm()->text().toStdString();
  EXPECT_TRUE(form->MSComm1().IsOpen());
  EXPECT_FALSE(form->chuankou_num()->box()->isEnabled());
  EXPECT_TRUE(form->status_text()->text().isEmpty());
  EXPECT_EQ(form->link().pending_flag(), 0) << "a command clicked while connecting is kept";
  // The next tick polls the address now selected.
  server.ClearReceived();
  form->link().Timer1_Timer();
  ASSERT_TRUE(server.WaitReceived(8));
  const std::string sent = nettest::HexText(server.Received());
  EXPECT_EQ(sent.substr(sent.size() - 23), "55 02 10 00 00 00 00 67") << sent;
  EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes.front());
}

TEST_F(ConsoleConnecting, AFailedConnectShowsItsReasonAsForALocalPort) {
  testsupport::Rfc2217Peer refusing("FF FE 2C", testsupport::Rfc2217Peer::Answers::Echo, true);
  map.Link(3, refusing.Address());
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  ShowsItIsConnecting(refusing);
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);  // starts nothing while it connects
  refusing.Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->open_comm()->text() == QStringLiteral("打开串口"); }, 5000))
      << form->open_comm()->text().toStdString();
  EXPECT_FALSE(form->MSComm1().IsOpen());
  EXPECT_TRUE(form->chuankou_num()->box()->isEnabled());
  const std::string why = ui::ToolTipShows(form->status_text()->toolTip()).toStdString();
  EXPECT_NE(why.find("COM3 打开失败："), std::string::npos) << why;
  EXPECT_NE(why.find("refuses serial port control"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Modes, ConsoleOnTheNetwork, ::testing::Values(Ser2Net::Mode::Raw, Ser2Net::Mode::Rfc2217),
                         [](const auto& p) { return nettest::ModeName(p.param); });

}  // namespace
