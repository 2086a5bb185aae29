// The port layer against ser2net, raw and RFC 2217, with simulated boards on the
// pseudo-terminal that ser2net serves: what the boards see, what they answer, how ser2net set
// up its side of the line, and what happens when the server goes away.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net_line.h"
#include "net_support.h"
#include "port_device.h"
#include "relay_frame.h"
#include "serial_port.h"
#include "sim_line.h"
#include "test_env.h"

namespace relay {
namespace {

using nettest::Ser2Net;
using namespace std::chrono_literals;

constexpr unsigned kCom = 7;

class ThroughSer2Net : public ::testing::TestWithParam<Ser2Net::Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start(0, {testsupport::Board(1, 0x8001)})) << sim.error();
    std::string error;
    // With RFC 2217 ser2net starts its side at other settings, so the test sees ours arrive.
    server = std::make_unique<Ser2Net>(sim->DevicePath(), GetParam(), rfc2217() ? "115200e71" : "9600n81");
    ASSERT_TRUE(server->Start(&error)) << error;
    sim.map().Link(kCom, server->Address());
  }
  void TearDown() override {
    server.reset();
    sim.Stop();
  }
  bool rfc2217() const { return GetParam() == Ser2Net::Mode::Rfc2217; }

  // Purge, write, and the eight bytes of the answer.
  std::string Exchange(PortDevice& dev, const RelayFrame& command) {
    if (!dev.Purge()) return "purge: " + dev.LastError().Describe();
    std::size_t written = 0;
    if (dev.Write(command.data(), command.size(), 1000, &written) != PortStatus::Ok) {
      return "write: " + dev.LastError().Describe();
    }
    nettest::Bytes got;
    const auto deadline = nettest::Clock::now() + 5s;
    while (got.size() < 8 && nettest::Clock::now() < deadline) {
      if (dev.WaitReadable(100) == PortStatus::HangUp) return "hang-up";
      std::uint8_t b = 0;
      while (got.size() < 8 && dev.ReadByte(&b) == PortStatus::Ok) got.push_back(b);
    }
    return nettest::HexText(got);
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::SimulatedLine sim;
  std::unique_ptr<Ser2Net> server;
};

TEST_P(ThroughSer2Net, QueryStatusSwitchAndAllOnReachTheBoardByteForByte) {
  PortDevice dev;
  ASSERT_TRUE(dev.Open(kCom)) << dev.LastError().Describe();
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1")) << dev.LastError().Describe();

  EXPECT_EQ(Exchange(dev, BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0)),
            HexFrame(BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x80, 0x01)));
  EXPECT_EQ(Exchange(dev, BuildCommandFrame(1, CMD_CHANNEL_ON, 0, 0, 0, 5)),
            HexFrame(BuildReplyFrame(1, CMD_CHANNEL_ON, 0, 0, 0x80, 0x11)));
  EXPECT_EQ(sim->Mask(1), 0x8011);
  // All on: FF bytes both ways, which Telnet doubles on the wire.
  const RelayFrame all_on = BuildCommandFrame(1, CMD_SET_ALL, 0, 0, 0xFF, 0xFF);
  ASSERT_EQ(HexFrame(all_on), "55 01 13 00 00 FF FF 67");
  EXPECT_EQ(Exchange(dev, all_on), HexFrame(BuildReplyFrame(1, CMD_SET_ALL, 0, 0, 0xFF, 0xFF)));
  EXPECT_EQ(sim->Mask(1), 0xFFFF);
  // A reply carrying CR (0x0D) and the frames on the board's side exactly as sent.
  sim->SetMask(1, 0x0D0D);
  EXPECT_EQ(Exchange(dev, BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0)),
            HexFrame(BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x0D, 0x0D)));
  std::vector<std::string> to_board;
  for (const auto& r : sim.RecordsToBoard()) to_board.push_back(HexFrame(r.bytes) + (r.valid ? "" : " bad"));
  EXPECT_EQ(to_board, (std::vector<std::string>{"55 01 10 00 00 00 00 66", "55 01 12 00 00 00 05 6D",
                                                "55 01 13 00 00 FF FF 67", "55 01 10 00 00 00 00 66"}));

  // ser2net's side of the line: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control
  // (with RFC 2217 set by us over its start-up 115200 baud, 7 data bits, even parity).
  const auto tio = nettest::PtySettings(sim->DevicePath());
  ASSERT_TRUE(tio.has_value());
  EXPECT_EQ(::cfgetospeed(&*tio), B9600);
  EXPECT_EQ(::cfgetispeed(&*tio), B9600);
  EXPECT_EQ(tio->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio->c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio->c_iflag & (IXON | IXOFF), 0u);
  if (rfc2217()) {
    const auto* port = dev.Network()->Server();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->baud, 9600u);
    EXPECT_EQ(port->datasize, 8);
    EXPECT_GE(port->purges, 1);  // the purges were answered
  }
}

TEST_P(ThroughSer2Net, SecondProgramOnTheSameEntryIsRefused) {
  PortDevice first;
  ASSERT_TRUE(first.Open(kCom)) << first.LastError().Describe();
  PortDevice second;
  EXPECT_FALSE(second.Open(kCom));
  EXPECT_EQ(second.LastError().code, EBUSY);
  // The first one is undisturbed.
  ASSERT_TRUE(first.Configure("baud=9600 parity=N data=8 stop=1")) << first.LastError().Describe();
  EXPECT_EQ(Exchange(first, BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0)),
            HexFrame(BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x80, 0x01)));
}

// The owner of a CSerialPort: counts what the monitor hands over.
struct Owner : CPortOwner {
  long OnPortMessage(unsigned message, std::uintptr_t wParam, std::uintptr_t) override {
    if (message == WM_PORT_RXCHAR) received.push_back(static_cast<std::uint8_t>(wParam));
    return 0;
  }
  void ShowPortError(const std::string& text) override { errors.push_back(text); }
  nettest::Bytes received;
  std::vector<std::string> errors;
};

// Serves the channel's notifications on this thread until pred holds or time is up.
bool Serve(CSerialPort& port, const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = nettest::Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - nettest::Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{port.NotifyHandle(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    port.ServeNotifications();
  }
}

TEST_P(ThroughSer2Net, ServerStoppedWhilePollingIsOneReportAndNoSpin) {
  Owner owner;
  CSerialPort port;
  port.SetTraceSink(nullptr);
  ASSERT_TRUE(port.Init(&owner, kCom, 9600, 'N', 8, 1, EV_RXCHAR, 512));
  ASSERT_TRUE(port.StartMonitor());
  const RelayFrame poll = BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0);
  for (int i = 1; i <= 3; ++i) {
    port.Write(poll.data(), 8);
    ASSERT_TRUE(Serve(port, [&] { return owner.received.size() >= 8u * i; }, 5s)) << "poll " << i;
  }
  EXPECT_EQ(nettest::HexText({owner.received.end() - 8, owner.received.end()}),
            HexFrame(BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x80, 0x01)));

  server->Stop();
  ASSERT_TRUE(Serve(port, [&] { return !owner.errors.empty(); }, 5s));
  EXPECT_NE(owner.errors[0].find("COM7"), std::string::npos) << owner.errors[0];
  EXPECT_NE(owner.errors[0].find(server->Address()), std::string::npos) << owner.errors[0];

  // Later writes do nothing, and the monitor neither reports again nor spins.
  const double cpu_before = nettest::ProcessCpuMs();
  const auto wall_before = nettest::Clock::now();
  for (int i = 0; i < 5; ++i) {
    port.Write(poll.data(), 8);
    Serve(port, [] { return false; }, 100ms);
  }
  const double cpu_ms = nettest::ProcessCpuMs() - cpu_before;
  const double wall_ms = std::chrono::duration<double, std::milli>(nettest::Clock::now() - wall_before).count();
  EXPECT_EQ(owner.errors.size(), 1u);
  // A spinning monitor takes a whole core; an idle one next to nothing.
  EXPECT_LT(cpu_ms, wall_ms * 0.2) << cpu_ms << " ms CPU in " << wall_ms << " ms";
  EXPECT_TRUE(port.MonitorAlive());
}

INSTANTIATE_TEST_SUITE_P(Modes, ThroughSer2Net, ::testing::Values(Ser2Net::Mode::Raw, Ser2Net::Mode::Rfc2217),
                         [](const auto& p) { return p.param == Ser2Net::Mode::Raw ? "Raw" : "Rfc2217"; });

}  // namespace
}  // namespace relay
