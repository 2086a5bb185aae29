#include "serial_port.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "cpu_time.h"
#include "net_peers.h"
#include "test_env.h"
#include "wait.h"

namespace relay {
namespace {

using channeltest::Pty;
using channeltest::RecordingOwner;
using channeltest::ServeFor;
using channeltest::ServeUntil;
using channeltest::TraceLog;
using testsupport::ProcessCpuMs;
using namespace std::chrono_literals;

constexpr unsigned kPort = 3;
constexpr std::uint32_t kCorvaneEvents = EV_RXCHAR | EV_CTS;

// One channel on COM3, which the private port map points at a pseudo-terminal.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.slave().empty());
    map.Link(kPort, pty.slave());
    port = std::make_unique<CSerialPort>();
    port->SetTraceSink(trace.Sink());
  }
  bool Open(unsigned baud = 9600, char parity = 'N', std::uint32_t events = kCorvaneEvents) {
    return port->Init(&owner, kPort, baud, parity, 8, 1, events, 512);
  }
  std::string Frame(const char* bytes) { return std::string(bytes, 8); }

  Pty pty;
  testsupport::PortMap map;
  PortDevice holder;  // another program holding a device
  TraceLog trace;
  RecordingOwner owner;
  std::unique_ptr<CSerialPort> port;
};

TEST_F(SerialPortTest, InitFailsWithoutABoxForAnAbsentPortAndAFollowingInitSucceeds) {
  EXPECT_FALSE(port->Init(&owner, 7, 9600, 'N', 8, 1, kCorvaneEvents, 512));
  EXPECT_TRUE(owner.boxes.empty());

  ASSERT_TRUE(Open());
  EXPECT_EQ(port->LastOpenError(), "");
  EXPECT_EQ(trace.Count("Initialisation for communicationport 3 completed.\nUse Startmonitor to communicate.\n"), 1);
  EXPECT_EQ(port->GetEventMask(), kCorvaneEvents);
  EXPECT_EQ(port->GetWriteBufferSize(), 512);
  LineSettings dcb = port->GetDcb();
  EXPECT_EQ(dcb.baud, 9600u);
  EXPECT_EQ(dcb.parity, 'N');
  EXPECT_EQ(dcb.data_bits, 8u);
  EXPECT_EQ(dcb.stop_bits, 1u);
}

// The reason an open failed reaches the owner (for its window) and the trace, never a box.
TEST_F(SerialPortTest, AnOpenFailureKeepsItsReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    unsigned portnr;
    const char* reason;
  } cases[] = {
      {"no device for the number", [] {}, 200, "open COM200: no device is mapped to this port"},
      {"the mapped device is missing", [&] { map.Link(8, "/nonexistent/tty"); }, 8,
       "/COM8: No such file or directory"},
      {"busy", [&] { ASSERT_TRUE(holder.OpenPath(pty.slave())); }, kPort,
       "(the port is held by another program)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_FALSE(port->Init(&owner, c.portnr, 9600, 'N', 8, 1, kCorvaneEvents, 512));
    EXPECT_NE(port->LastOpenError().find(c.reason), std::string::npos) << port->LastOpenError();
    const std::string line = "Could not open COM" + std::to_string(c.portnr) + ": " + port->LastOpenError() + "\n";
    EXPECT_EQ(trace.Count(line), 1) << line;
  }
  EXPECT_TRUE(owner.boxes.empty());
  holder.Close();
  EXPECT_TRUE(Open());
  EXPECT_EQ(port->LastOpenError(), "");
}

// Frames at unknown line settings would reach nobody, or the wrong listener: after the box
// the port is closed again and Init says it is not open.
TEST_F(SerialPortTest, RefusedLineSettingsShowOneBoxAndLeaveThePortClosed) {
  struct Case {
    unsigned baud;
    char parity;
  } cases[] = {{12345, 'N'}, {9600, 'X'}};
  for (const Case& c : cases) {
    owner.boxes.clear();
    EXPECT_FALSE(Open(c.baud, c.parity));
    ASSERT_EQ(owner.boxes.size(), 1u);
    EXPECT_EQ(owner.boxes[0], "WARNING:  BuildCommDCB() Failed with the following error: \nInvalid argument\nPort: 3\n");
    EXPECT_EQ(port->LastOpenError().rfind("BuildCommDCB() ", 0), 0u) << port->LastOpenError();
    // The device is free again: another holder can take it.
    PortDevice other;
    EXPECT_TRUE(other.OpenPath(pty.slave())) << other.LastError().Describe();
  }
  // Nothing reaches the line; the same write after a good open does.
  const std::uint8_t frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  ASSERT_TRUE(port->StartMonitor());
  port->Write(frame, 8);
  EXPECT_EQ(pty.Receive(1, 200), "");
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  port->Write(frame, 8);
  EXPECT_EQ(pty.Receive(8), std::string(reinterpret_cast<const char*>(frame), 8));
}

TEST_F(SerialPortTest, EveryReceivedByteReachesTheOwnerInOrderOnItsThreadAfterACts) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  EXPECT_EQ(trace.Count("Thread started\n"), 1);
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent.push_back(static_cast<char>(i * 7 + i / 256));
  ASSERT_TRUE(pty.Send(sent));
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.Received().size() >= sent.size(); }));
  EXPECT_EQ(owner.Received(), sent);
  EXPECT_FALSE(owner.wrong_thread);
  // Every wake-up for port events opens with WM_PORT_CTS, then the bytes.
  ASSERT_FALSE(owner.messages.empty());
  EXPECT_EQ(owner.messages.front().message, WM_PORT_CTS);
  for (const auto& m : owner.messages) {
    EXPECT_EQ(m.lParam, kPort);
    EXPECT_TRUE(m.message == WM_PORT_CTS || m.message == WM_PORT_RXCHAR);
  }
}

TEST_F(SerialPortTest, WriteSendsTheBlockAndOnlyTheLastOfTwoPendingBlocks) {
  ASSERT_TRUE(Open());
  const std::uint8_t first[8] = {0x55, 0x01, 0x12, 0, 0, 0, 1, 0x69};
  const std::uint8_t second[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  // No monitor yet: both blocks wait in the one slot.
  port->Write(first, 8);
  port->Write(second, 8);
  ASSERT_TRUE(port->StartMonitor());
  EXPECT_EQ(pty.Receive(8), std::string(reinterpret_cast<const char*>(second), 8));
  EXPECT_EQ(pty.Receive(1, 200), "");

  // The caller's bytes may change right after Write returns.
  std::uint8_t block[8] = {0x55, 0x02, 0x10, 0, 0, 0, 0, 0x67};
  port->Write(block, 8);
  block[1] = 0x77;
  EXPECT_EQ(pty.Receive(8), Frame("\x55\x02\x10\x00\x00\x00\x00\x67"));
}

TEST_F(SerialPortTest, ABlockLargerThanTheWriteBufferIsRefusedWhole) {
  ASSERT_TRUE(port->Init(&owner, kPort, 9600, 'N', 8, 1, kCorvaneEvents, 8));
  ASSERT_TRUE(port->StartMonitor());
  std::uint8_t big[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  port->Write(big, 9);
  port->Write(big, 8);
  EXPECT_EQ(pty.Receive(9, 500), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

TEST_F(SerialPortTest, InitWhileMonitoringStopsTheMonitorUntilStartMonitor) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  ASSERT_TRUE(Open());
  EXPECT_EQ(trace.Count("Thread ended\n"), 1);
  EXPECT_FALSE(port->MonitorAlive());
  ASSERT_TRUE(pty.Send("\x22"));
  ServeFor(*port, 100ms);
  EXPECT_TRUE(owner.messages.empty());
  ASSERT_TRUE(port->StartMonitor());
  ASSERT_TRUE(pty.Send("\x23"));
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.Received() == "\x23"; }));
}

TEST_F(SerialPortTest, DestroyingAChannelWithoutMonitorReturnsAtOnceAndTraces) {
  port.reset();
  EXPECT_EQ(trace.Count("Thread ended\n"), 1);
}

TEST_F(SerialPortTest, SuspendHoldsBytesBackAndResumeDeliversThem) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  EXPECT_TRUE(port->SuspendMonitor());
  ASSERT_TRUE(pty.Send("AB"));
  ServeFor(*port, 100ms);
  EXPECT_EQ(owner.Received(), "");
  EXPECT_TRUE(port->ResumeMonitor());
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.Received() == "AB"; }));
  EXPECT_EQ(trace.Count("Thread suspended\n"), 1);
  EXPECT_EQ(trace.Count("Thread resumed\n"), 1);
  // A suspended monitor is stopped all the same (it would otherwise never end).
  port->SuspendMonitor();
  port.reset();
}

TEST_F(SerialPortTest, AVanishedDeviceIsReportedOnceAndNoLongerWatched) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  ASSERT_TRUE(pty.Send("\x22\x01"));
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.Received().size() == 2; }));
  pty.Close();
  ASSERT_TRUE(ServeUntil(*port, [&] { return !owner.boxes.empty(); }));
  EXPECT_NE(owner.boxes[0].find("WARNING:  ReadFile() Failed with the following error: \n"), std::string::npos);
  EXPECT_NE(owner.boxes[0].find("COM3"), std::string::npos) << owner.boxes[0];
  EXPECT_NE(owner.boxes[0].find("gone away"), std::string::npos) << owner.boxes[0];
  EXPECT_NE(owner.boxes[0].find("Port: 3\n"), std::string::npos);

  // Writes go nowhere, quietly; the monitor sleeps.
  const std::uint8_t frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  double cpu_before = ProcessCpuMs();
  for (int i = 0; i < 5; ++i) port->Write(frame, 8);
  ServeFor(*port, 300ms);
  double cpu_used = ProcessCpuMs() - cpu_before;
  EXPECT_EQ(owner.boxes.size(), 1u);
  EXPECT_LT(cpu_used, 60.0) << "the monitor spins on a dead descriptor";
  EXPECT_TRUE(port->MonitorAlive());
  port.reset();
  EXPECT_EQ(owner.boxes.size(), 1u);
}

TEST_F(SerialPortTest, ReInitWhileBytesStreamNeverDeadlocks) {
  // Non-blocking writes: once the port is closed nobody reads the line, and a blocking write
  // into the full buffer would never return.
  const int flags = ::fcntl(pty.master(), F_GETFL);
  ASSERT_EQ(::fcntl(pty.master(), F_SETFL, flags | O_NONBLOCK), 0);
  testsupport::Watchdog watchdog(30s, "re-Init deadlocked");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::string chunk(64, '\x22');
    while (!done.load()) {
      pollfd p{pty.master(), POLLOUT, 0};
      if (::poll(&p, 1, 20) > 0) (void)!::write(pty.master(), chunk.data(), chunk.size());
    }
  });
  int opened = 0;
  for (int i = 0; i < 30; ++i) {
    if (Open() && port->StartMonitor()) ++opened;
    ServeUntil(*port, [&] { return owner.messages.size() > static_cast<std::size_t>(i) * 10; }, 500ms);
  }
  port.reset();
  done.store(true);
  flood.join();
  watchdog.Disarm();
  EXPECT_EQ(opened, 30);
  EXPECT_GT(owner.Received().size(), 0u);
  EXPECT_FALSE(owner.wrong_thread);
}

TEST_F(SerialPortTest, InitFromInsideAnErrorBoxDoesNotWaitForTheMonitorBlockedOnThatBox) {
  // The operator's box runs a nested event loop in which the dialog's timer may re-open the
  // port; the monitor is still waiting for the box to be closed.
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  bool reopened = false;
  owner.on_box = [&](const std::string&) {
    if (!reopened) reopened = port->Init(&owner, kPort, 9600, 'N', 8, 1, kCorvaneEvents, 512) || true;
  };
  pty.Close();
  ASSERT_TRUE(ServeUntil(*port, [&] { return reopened; }));
  EXPECT_EQ(owner.boxes.size(), 1u);
  EXPECT_FALSE(port->MonitorAlive());
}

// A line whose output is held (a lowered CTS, a server that stopped reading) takes nothing: the
// monitor's write of a frame gives up within the tick's budget, and the owner hears of the stall
// once however many ticks keep writing into it; a line that takes bytes again carries the next.
TEST_F(SerialPortTest, AFrameOnALineThatTakesNothingFailsWithinItsBudgetAndIsReportedStalledOnce) {
  // Opened before the channel takes the device exclusively: the test's hand on the line's flow.
  const int far = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(far, 0);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(port->StartMonitor());
  ASSERT_EQ(::tcflow(far, TCOOFF), 0);
  const std::uint8_t query[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  const std::string nothing_sent = "WARNING: WriteFile() error.. Bytes Sent: 0; Message Length: 8\n";
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    port->Write(query, 8);
    // The trace wakes nobody: served and looked at every few milliseconds.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      port->ServeNotifications();
      return trace.Count(nothing_sent) == tick;
    }, 3s));
  }
  ASSERT_EQ(owner.boxes.size(), 1u);
  EXPECT_EQ(owner.boxes[0].rfind("WARNING:  WriteFile() Failed with the following error: \n", 0), 0u) << owner.boxes[0];
  EXPECT_NE(owner.boxes[0].find("COM3 ("), std::string::npos) << owner.boxes[0];
  EXPECT_NE(owner.boxes[0].find(") is stalled: it took 0 of 8 bytes"), std::string::npos) << owner.boxes[0];
  EXPECT_NE(owner.boxes[0].find("Port: 3\n"), std::string::npos);

  ASSERT_EQ(::tcflow(far, TCOON), 0);
  const std::uint8_t on[8] = {0x55, 0x01, 0x12, 0, 0, 0, 1, 0x69};
  port->Write(on, 8);
  EXPECT_EQ(pty.Receive(8), std::string(reinterpret_cast<const char*>(on), 8));
  // A line that stalls again after it recovered is reported again.
  ASSERT_EQ(::tcflow(far, TCOOFF), 0);
  port->Write(query, 8);
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.boxes.size() == 2; }, 3s));
  ::tcflow(far, TCOON);
  ::close(far);
}

// The window's thread never waits for the monitor's write: a Write meanwhile only replaces the
// pending block, and closing ends the write under way instead of waiting out its limit.
TEST_F(SerialPortTest, TheWindowDoesNotWaitForTheMonitorsWriteNorDoesClosing) {
  // More than a pseudo-terminal holds while its far end reads nothing, at a baud whose limit for
  // the block is far longer than this test may take: the write stays under way until stopped.
  constexpr int kBlock = 256 * 1024;
  ASSERT_TRUE(port->Init(&owner, kPort, 230400, 'N', 8, 1, kCorvaneEvents, kBlock));
  ASSERT_TRUE(port->StartMonitor());
  const std::vector<std::uint8_t> block(kBlock, 0x5A);
  port->Write(block.data(), kBlock);
  // Bytes of the block reach the far end: the monitor is inside that write.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    int n = 0;
    return ::ioctl(pty.master(), FIONREAD, &n) == 0 && n > 0;
  }, 10s));

  testsupport::Watchdog watchdog(20s, "the window's thread waited for the monitor's write");
  const std::uint8_t query[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  port->Write(query, 8);
  // Returned while the block's write is still under way: it has neither ended nor stalled.
  for (const std::string& line : trace.Lines()) EXPECT_EQ(line.find("WriteFile()"), std::string::npos) << line;
  EXPECT_TRUE(owner.boxes.empty());
  port.reset();
  watchdog.Disarm();
  // Given up for the close, not for its limit: no stall is reported.
  EXPECT_TRUE(owner.boxes.empty());
  EXPECT_EQ(trace.Count("Thread ended\n"), 1);
}

// A network line's open is pending for a while; the channel keeps its own contract meanwhile,
// whatever its owner calls.
class PendingOpenTest : public SerialPortTest {
 protected:
  void SetUp() override {
    SerialPortTest::SetUp();
    ASSERT_TRUE(server.ok());
    map.Link(kNetPort, server.Address("tcp"));
  }
  InitResult Begin(unsigned baud = 9600) {
    return port->BeginInit(&owner, kNetPort, baud, 'N', 8, 1, kCorvaneEvents, 512);
  }
  int Opened() const {
    int n = 0;
    for (const auto& m : owner.messages) n += m.message == WM_PORT_OPENED;
    return n;
  }
  // The next n bytes the server receives.
  std::string ServerReceives(int fd, std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  static constexpr unsigned kNetPort = 7;
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::Listener server;
};

TEST_F(PendingOpenTest, StartMonitorWhileTheOpenIsPendingWatchesTheLineThatOpens) {
  ASSERT_EQ(Begin(), InitResult::Pending);
  ASSERT_TRUE(port->StartMonitor());
  ASSERT_TRUE(ServeUntil(*port, [&] { return Opened() == 1; }));
  ASSERT_EQ(owner.messages.back().wParam, 1u);
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "\x22\x01", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.Received() == "\x22\x01"; }));
  const std::uint8_t query[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  port->Write(query, 8);
  EXPECT_EQ(ServerReceives(peer, 8), std::string(reinterpret_cast<const char*>(query), 8));
}

TEST_F(PendingOpenTest, AWriteWhileTheOpenIsPendingNeverReachesTheLineThatOpens) {
  ASSERT_EQ(Begin(), InitResult::Pending);
  const std::uint8_t stale[8] = {0x55, 0x01, 0x12, 0, 0, 0, 1, 0x69};
  port->Write(stale, 8);
  ASSERT_TRUE(ServeUntil(*port, [&] { return Opened() == 1; }));
  ASSERT_EQ(owner.messages.back().wParam, 1u);
  EXPECT_EQ(trace.Count("WARNING: Write() refused: COM7 is still being opened\n"), 1);
  ASSERT_TRUE(port->StartMonitor());
  // Time for a block kept from before to go out first, were there one.
  channeltest::ServeFor(*port, 200ms);
  const std::uint8_t query[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  port->Write(query, 8);
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);
  // The first bytes on the line are the block written after it opened.
  EXPECT_EQ(ServerReceives(peer, 8), std::string(reinterpret_cast<const char*>(query), 8));
}

TEST_F(PendingOpenTest, AnOpenStartedFromInsideTheOpensErrorBoxIsNotFollowedByAStaleResult) {
  // The line opens, its settings are refused: the box, in whose nested event loop the owner
  // opens the local port instead.
  InitResult reopened = InitResult::Pending;
  owner.on_box = [&](const std::string&) {
    if (reopened == InitResult::Pending) reopened = port->BeginInit(&owner, kPort, 9600, 'N', 8, 1, kCorvaneEvents, 512);
  };
  ASSERT_EQ(Begin(12345), InitResult::Pending);
  ASSERT_TRUE(ServeUntil(*port, [&] { return reopened != InitResult::Pending; }));
  EXPECT_EQ(reopened, InitResult::Opened);
  ASSERT_EQ(owner.boxes.size(), 1u);
  EXPECT_EQ(owner.boxes[0].rfind("WARNING:  BuildCommDCB() Failed", 0), 0u) << owner.boxes[0];
  // The refused line's result would tell the owner that the port it has open is not.
  channeltest::ServeFor(*port, 100ms);
  EXPECT_EQ(Opened(), 0);
  EXPECT_EQ(port->LastOpenError(), "");
  ASSERT_TRUE(port->StartMonitor());
  ASSERT_TRUE(pty.Send("\x22"));
  ASSERT_TRUE(ServeUntil(*port, [&] { return owner.Received() == "\x22"; }));
}

using SerialPortDeathTest = SerialPortTest;

TEST_F(SerialPortDeathTest, PreconditionsStopWithTheirConditionText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(port->Init(&owner, 0, 9600, 'N', 8, 1, kCorvaneEvents, 512), "portnr > 0");
  EXPECT_DEATH(port->Init(nullptr, kPort, 9600, 'N', 8, 1, kCorvaneEvents, 512), "pPortOwner != NULL");
  const std::uint8_t byte = 0;
  EXPECT_DEATH(port->Write(&byte, 1), "m_hComm != 0");
}

}  // namespace
}  // namespace relay
