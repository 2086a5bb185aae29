// Corvane's dialog while a network line connects: the tick that opens the port comes back at
// once, and the window goes on with its timers, clicks and ticks until the server answers; it
// then shows the result as for a local port. Offscreen, ticks driven by hand.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>

#include "corvane_dlg.h"
#include "net_peers.h"
#include "qt_wait.h"
#include "test_env.h"

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using testsupport::QtWaitUntil;
using testsupport::Rfc2217Peer;
using namespace std::chrono_literals;

class CorvaneConnecting : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg = std::make_unique<CCorvaneDlg>();
    dlg->Link().DriveTicksByHand();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    // An event source of the test's own: it must keep firing while the line connects.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] { ++fired; });
    timer.start();
  }
  void Tick() { dlg->Core().OnTimer(corvane::TIMER_POLL); }
  QString PortText() const { return dlg->PortButton()->text(); }

  // While the server says nothing: the timer fires, a click opens the address list, ticks come
  // back; the button says that the line connects.
  void ShowsItIsConnecting(const Rfc2217Peer& server) {
    EXPECT_EQ(PortText(), QStringLiteral("正在连接…"));
    ASSERT_TRUE(QtWaitUntil([&] { return server.connected(); }));
    const int before = fired;
    ASSERT_TRUE(QtWaitUntil([&] { return fired >= before + 3; }));
    QComboBox* address = dlg->AddressSelector();
    QTest::mouseClick(address, Qt::LeftButton, {}, QPoint(address->width() - 6, address->height() / 2));
    EXPECT_TRUE(QtWaitUntil([&] { return address->view()->isVisible(); }));
    address->hidePopup();
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(PortText(), QStringLiteral("正在连接…"));
    EXPECT_FALSE(dlg->PortSelector()->isEnabled());
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
  std::unique_ptr<CCorvaneDlg> dlg;
  QTimer timer;
  int fired = 0;
};

TEST_F(CorvaneConnecting, TheWindowGoesOnWhileASilentServerHoldsTheOpen) {
  Rfc2217Peer server("FF FD 2C FF FB 00 FF FD 00", Rfc2217Peer::Answers::Echo, /*held=*/true);
  map.Link(1, server.Address());
  QTest::mouseClick(dlg->PortButton(), Qt::LeftButton);
  Tick();  // the tick that opens
  ShowsItIsConnecting(server);

  server.Release();
  ASSERT_TRUE(QtWaitUntil([&] { return PortText() == QStringLiteral("串口已打开"); })) << PortText().toStdString();
  EXPECT_FALSE(dlg->PortSelector()->isEnabled());
  EXPECT_TRUE(dlg->PortButton()->toolTip().isEmpty());
  // Open as a local port would be: the next tick's query reaches the server.
  server.ClearReceived();
  Tick();
  ASSERT_TRUE(QtWaitUntil([&] { return server.Received().size() >= 8; }));
  EXPECT_EQ(server.Received().back(), 0x66);
}

TEST_F(CorvaneConnecting, AFailedConnectShowsItsReasonAsForALocalPort) {
  Rfc2217Peer refusing("FF FE 2C", Rfc2217Peer::Answers::Echo, /*held=*/true);
  map.Link(1, refusing.Address());
  QTest::mouseClick(dlg->PortButton(), Qt::LeftButton);
  Tick();
  ShowsItIsConnecting(refusing);
  // A press of the button while it connects starts nothing new.
  QTest::mouseClick(dlg->PortButton(), Qt::LeftButton);
  Tick();
  refusing.Release();
  ASSERT_TRUE(QtWaitUntil([&] { return PortText() == QStringLiteral("串口未连接"); })) << PortText().toStdString();
  EXPECT_TRUE(dlg->PortSelector()->isEnabled());
  EXPECT_NE(dlg->PortButton()->toolTip().toStdString().find("refuses serial port control"), std::string::npos)
      << dlg->PortButton()->toolTip().toStdString();
  // The press during the connect is not carried over into a second open.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(PortText(), QStringLiteral("串口未连接"));
}

}  // namespace
