// The Qt serial control on a bare pseudo-terminal whose far side the test plays itself.
#include "qt_serial_control.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "net_peers.h"
#include "port_device.h"
#include "pty.h"
#include "test_env.h"

namespace relay {
namespace {

constexpr int kCom = 7;

// The far end of the line: the master side of a pseudo-terminal, mapped as COM7.
class FarEnd {
 public:
  explicit FarEnd(const testsupport::PortMap& map) {
    if (pty_.ok()) map.Link(kCom, pty_.slave());
  }
  bool ok() const { return pty_.ok(); }
  void Send(const std::vector<std::uint8_t>& bytes) const { ASSERT_TRUE(pty_.Send(bytes)); }
  // Reads what the control wrote, waiting up to two seconds for n bytes.
  std::vector<std::uint8_t> Receive(std::size_t n) const {
    const std::string got = pty_.Receive(n);
    return std::vector<std::uint8_t>(got.begin(), got.end());
  }
  void Hangup() { pty_.Close(); }

 private:
  testsupport::Pty pty_;
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0x22) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

class SerialControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(far.ok());
    QObject::connect(&control, &QtSerialControl::OnComm, [this](int reason) {
      reasons.push_back(reason);
      for (int i = 0; i < take_per_notification; ++i) {
        if (auto b = control.Input()) taken.push_back(*b);
      }
    });
    QObject::connect(&control, &QtSerialControl::PortLost, [this](const QString& why) { lost.push_back(why); });
    ASSERT_TRUE(control.Open(kCom)) << control.LastError();
    control.SetRThreshold(8);
  }

  testsupport::PortMap map;
  FarEnd far{map};
  QtSerialControl control;
  int take_per_notification = 8;
  std::vector<int> reasons;
  std::vector<std::uint8_t> taken;
  std::vector<QString> lost;
};

TEST_F(SerialControlTest, NotifiesOncePerThresholdOfBytesAndAgainWhileAFullThresholdIsLeft) {
  far.Send(Bytes(5));
  // Five bytes are gathered but stay below the threshold.
  ASSERT_TRUE(QTest::qWaitFor([&] { return control.InBufferCount() == 5; }, 2000));
  EXPECT_TRUE(reasons.empty());

  far.Send(Bytes(3, 0x27));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons.size() == 1; }, 2000));
  EXPECT_EQ(reasons[0], QtSerialControl::kComEvReceive);
  EXPECT_EQ(control.CommEvent(), QtSerialControl::kComEvReceive);
  EXPECT_EQ(taken, Bytes(8));

  // Two frames at once: the handler reads eight per notification, so it is called twice.
  taken.clear();
  far.Send(Bytes(16, 0x40));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons.size() == 3; }, 2000));
  EXPECT_EQ(taken, Bytes(16, 0x40));
  EXPECT_EQ(control.InBufferCount(), 0);
}

TEST_F(SerialControlTest, AHandlerThatReadsNothingIsNotCalledAgainUntilMoreArrives) {
  take_per_notification = 0;
  far.Send(Bytes(8));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons.size() == 1; }, 2000));
  far.Send(Bytes(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons.size() == 2; }, 2000));
  EXPECT_EQ(control.InBufferCount(), 9);
  // A third notification would need new bytes.
  QTest::qWait(50);
  EXPECT_EQ(reasons.size(), 2u);
}

TEST_F(SerialControlTest, InputIsOneByteInArrivalOrderAndNothingWhenEmpty) {
  control.SetRThreshold(0);  // no notifications: the bytes just wait
  far.Send({0x01, 0x02, 0x03});
  ASSERT_TRUE(QTest::qWaitFor([&] { return control.InBufferCount() == 3; }, 2000));
  EXPECT_EQ(control.Input(), std::optional<std::uint8_t>(0x01));
  EXPECT_EQ(control.Input(), std::optional<std::uint8_t>(0x02));
  EXPECT_EQ(control.Input(), std::optional<std::uint8_t>(0x03));
  EXPECT_EQ(control.Input(), std::nullopt);
  EXPECT_TRUE(reasons.empty());
}

TEST_F(SerialControlTest, ClearInBufferDropsWhatWasGatheredAndWhatTheDeviceStillHolds) {
  take_per_notification = 0;
  control.SetRThreshold(0);
  far.Send(Bytes(6));
  ASSERT_TRUE(QTest::qWaitFor([&] { return control.InBufferCount() == 6; }, 2000));
  control.ClearInBuffer();
  EXPECT_EQ(control.InBufferCount(), 0);
  // Bytes that reach the device while nobody looks are thrown away too.
  far.Send(Bytes(4));
  control.ClearInBuffer();
  control.SetRThreshold(1);
  far.Send({0x99});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !reasons.empty(); }, 2000));
  EXPECT_EQ(control.Input(), std::optional<std::uint8_t>(0x99));
}

TEST_F(SerialControlTest, OutputWritesTheBytesInOnePieceInOrder) {
  const relay::RelayFrame frame{0x55, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x66};
  ASSERT_TRUE(control.Output(frame));
  const auto got = far.Receive(8);
  EXPECT_EQ(got, std::vector<std::uint8_t>(frame.begin(), frame.end()));
}

TEST_F(SerialControlTest, AVanishedDeviceIsReportedOnceAndNotWatchedAnyMore) {
  far.Hangup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !lost.empty(); }, 2000));
  EXPECT_TRUE(control.Lost());
  EXPECT_FALSE(lost[0].isEmpty());

  // A descriptor that keeps reporting its hang-up must not keep the thread busy.
  const double cpu_before = testsupport::ThreadCpuMs();
  QTest::qWait(300);
  EXPECT_LT(testsupport::ThreadCpuMs() - cpu_before, 100.0);

  // Writes fail at once and do not report the loss again.
  EXPECT_FALSE(control.Output(relay::RelayFrame{}));
  control.ClearInBuffer();
  QCoreApplication::processEvents();
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_TRUE(control.IsOpen());  // until the owner closes it
  control.Close();
  EXPECT_FALSE(control.IsOpen());
}

TEST_F(SerialControlTest, TheOwnerHearsEachNotificationBeforeTheSignal) {
  struct Owner : SerialControlEvents {
    QtSerialControl* control = nullptr;
    const std::vector<int>* signalled = nullptr;
    std::vector<std::size_t> signals_before;  // signals already raised when the owner heard
    std::vector<std::string> lost;
    void OnComm(int comm_event) override {
      EXPECT_EQ(comm_event, SerialControl::kComEvReceive);
      signals_before.push_back(signalled->size());
      for (int i = 0; i < 8; ++i) control->Input();
    }
    void OnPortLost(const std::string& why) override { lost.push_back(why); }
  } owner;
  owner.control = &control;
  owner.signalled = &reasons;
  control.SetEvents(&owner);

  far.Send(Bytes(8));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons.size() == 1; }, 2000));
  EXPECT_EQ(owner.signals_before, std::vector<std::size_t>{0});
  EXPECT_TRUE(taken.empty());  // the owner took the frame

  far.Hangup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !lost.empty(); }, 2000));
  ASSERT_EQ(owner.lost.size(), 1u);
  EXPECT_EQ(owner.lost[0], lost[0].toStdString());
  control.SetEvents(nullptr);
}

TEST(SerialControlOpen, FailsWithAReasonAndStaysClosed) {
  testsupport::PortMap map;
  FarEnd far(map);
  ASSERT_TRUE(far.ok());
  QtSerialControl holder;
  ASSERT_TRUE(holder.Open(kCom));

  struct Case {
    const char* what;
    int port;
  } cases[] = {{"held by another control", kCom}, {"no device mapped", 200}, {"port 0", 0}, {"negative", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QtSerialControl control;
    EXPECT_FALSE(control.Open(c.port));
    EXPECT_FALSE(control.IsOpen());
    EXPECT_FALSE(control.LastError().empty());
  }
  // Once the holder lets go, the port opens.
  holder.Close();
  QtSerialControl control;
  EXPECT_TRUE(control.Open(kCom)) << control.LastError();
}

// BeginOpen for a window's thread: a local port at once, a network line in the background with
// the result as OnOpened on this thread; Close() or the end of the control gives a connect up.
TEST(SerialControlOpen, ANetworkLineConnectsInTheBackground) {
  testsupport::PortMap map;
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env("RELAYBOARD_LOCK_DIR", locks.str());
  FarEnd far(map);
  ASSERT_TRUE(far.ok());
  {
    QtSerialControl local;
    EXPECT_EQ(local.BeginOpen(kCom), OpenState::Opened);
    EXPECT_TRUE(local.IsOpen());
    EXPECT_FALSE(local.IsConnecting());
    EXPECT_EQ(local.BeginOpen(200), OpenState::Failed);
    EXPECT_FALSE(local.LastError().empty());
  }

  testsupport::Rfc2217Peer server("FF FD 2C FF FB 00 FF FD 00", testsupport::Rfc2217Peer::Answers::Echo, true);
  map.Link(8, server.Address());
  struct Owner : SerialControlEvents {
    void OnComm(int) override {}
    void OnPortLost(const std::string&) override {}
    void OnOpened(bool opened) override { results.push_back(opened); }
    std::vector<bool> results;
  } owner;
  std::vector<bool> signalled;
  {
    QtSerialControl control;
    control.SetEvents(&owner);
    QObject::connect(&control, &QtSerialControl::Opened, [&](bool opened) { signalled.push_back(opened); });
    ASSERT_EQ(control.BeginOpen(8), OpenState::Connecting);
    EXPECT_TRUE(control.IsConnecting());
    EXPECT_FALSE(control.IsOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.connected(); }, 5000));
    QTest::qWait(50);
    EXPECT_TRUE(owner.results.empty());
    server.Release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !owner.results.empty(); }, 5000));
    EXPECT_EQ(owner.results, std::vector<bool>{true});
    EXPECT_EQ(signalled, std::vector<bool>{true});
    EXPECT_TRUE(control.IsOpen());
    EXPECT_FALSE(control.IsConnecting());
    control.SetEvents(nullptr);
  }

  // Given up by Close() and by the end of the control: no result, and at once.
  testsupport::Rfc2217Peer silent("FF FD 2C", testsupport::Rfc2217Peer::Answers::Echo, true);
  map.Link(9, silent.Address());
  owner.results.clear();
  auto control = std::make_unique<QtSerialControl>();
  control->SetEvents(&owner);
  ASSERT_EQ(control->BeginOpen(9), OpenState::Connecting);
  ASSERT_TRUE(QTest::qWaitFor([&] { return silent.connected(); }, 5000));
  auto start = std::chrono::steady_clock::now();
  control->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(control->IsConnecting());
  QTest::qWait(50);
  EXPECT_TRUE(owner.results.empty());
  ASSERT_EQ(control->BeginOpen(9), OpenState::Connecting);
  start = std::chrono::steady_clock::now();
  control.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  QTest::qWait(50);
  EXPECT_TRUE(owner.results.empty());
}

}  // namespace
}  // namespace relay

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
