// The serial channel's open for a window's thread (BeginInit): a local port as Init does it, a
// network line on a worker with the result through the mailbox, and a pending open given up at
// once by another Init or the destructor.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../serial_channel/channel_fixture.h"
#include "net_peers.h"
#include "serial_port.h"
#include "test_env.h"
#include "wait.h"

namespace relay {
namespace {

using channeltest::RecordingOwner;
using channeltest::ServeUntil;
using testsupport::Rfc2217Peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChannelOpen : public ::testing::Test {
 protected:
  InitResult Begin(CSerialPort& port, unsigned com) {
    return port.BeginInit(&owner, com, 9600, 'N', 8, 1, EV_RXCHAR, 512);
  }
  std::vector<std::uintptr_t> Opened() const {
    std::vector<std::uintptr_t> out;
    for (const auto& m : owner.messages) {
      if (m.message == WM_PORT_OPENED) out.push_back(m.wParam);
    }
    return out;
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
  RecordingOwner owner;
  testsupport::Watchdog watchdog{60s, "an open of the serial channel did not end"};
};

TEST_F(ChannelOpen, ALocalPortIsDoneAtOnce) {
  testsupport::Pty pty;
  map.Link(3, pty.slave());
  CSerialPort port;
  port.SetTraceSink(nullptr);
  EXPECT_EQ(Begin(port, 3), InitResult::Opened);
  EXPECT_EQ(port.LastOpenError(), "");
  EXPECT_EQ(Begin(port, 200), InitResult::Failed);  // no default device above COM96
  EXPECT_NE(port.LastOpenError().find("no device is mapped"), std::string::npos) << port.LastOpenError();
  EXPECT_TRUE(Opened().empty());
}

TEST_F(ChannelOpen, ANetworkLineOpensBehindTheCallersBackAndReportsThroughTheMailbox) {
  Rfc2217Peer server("FF FD 2C FF FB 00 FF FD 00", Rfc2217Peer::Answers::Echo, /*held=*/true);
  map.Link(7, server.Address());
  CSerialPort port;
  port.SetTraceSink(nullptr);
  const auto start = Clock::now();
  ASSERT_EQ(Begin(port, 7), InitResult::Pending);
  EXPECT_LT(Clock::now() - start, 500ms);
  // The server is silent: nothing to report yet, however long the owner serves.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.connected(); }, 5s));
  channeltest::ServeFor(port, 100ms);
  EXPECT_TRUE(Opened().empty());
  server.Release();
  ASSERT_TRUE(ServeUntil(port, [&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::uintptr_t>{1});
  EXPECT_FALSE(owner.wrong_thread);
  EXPECT_TRUE(owner.boxes.empty());
  EXPECT_EQ(port.LastOpenError(), "");

  // Open and set up: the monitor carries frames both ways.
  ASSERT_TRUE(port.StartMonitor());
  server.ClearReceived();
  const std::uint8_t query[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  port.Write(query, 8);
  ASSERT_TRUE(server.WaitReceived(8));
  server.Send("22 01 10 00 00 80 01 B4");
  ASSERT_TRUE(ServeUntil(port, [&] { return owner.Received().size() == 8; }));
  EXPECT_EQ(owner.Received(), std::string("\x22\x01\x10\x00\x00\x80\x01\xB4", 8));
}

TEST_F(ChannelOpen, ASetUpFailureIsReportedAsInitReportsItThenTheResult) {
  Rfc2217Peer wrong("FF FD 2C", Rfc2217Peer::Answers::WrongBaud);
  map.Link(7, wrong.Address());
  CSerialPort port;
  port.SetTraceSink(nullptr);
  ASSERT_EQ(Begin(port, 7), InitResult::Pending);
  ASSERT_TRUE(ServeUntil(port, [&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::uintptr_t>{0});
  ASSERT_EQ(owner.boxes.size(), 1u);
  EXPECT_NE(owner.boxes[0].find("SetCommState() Failed"), std::string::npos) << owner.boxes[0];
  EXPECT_NE(owner.boxes[0].find("4800 baud instead of 9600"), std::string::npos) << owner.boxes[0];
  EXPECT_NE(port.LastOpenError().find("4800 baud"), std::string::npos) << port.LastOpenError();
  // The box came first, then the result.
  EXPECT_EQ(owner.messages.back().message, WM_PORT_OPENED);

  // A refused connection: no box, the reason in LastOpenError.
  testsupport::Listener refusing(false);
  map.Link(8, refusing.Address("tcp"));
  owner.messages.clear();
  ASSERT_EQ(Begin(port, 8), InitResult::Pending);
  ASSERT_TRUE(ServeUntil(port, [&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::uintptr_t>{0});
  EXPECT_EQ(owner.boxes.size(), 1u);
  EXPECT_NE(port.LastOpenError().find("Connection refused"), std::string::npos) << port.LastOpenError();
}

TEST_F(ChannelOpen, APendingOpenIsGivenUpAtOnceByTheNextInitOrTheEnd) {
  Rfc2217Peer silent("FF FD 2C", Rfc2217Peer::Answers::Echo, /*held=*/true);
  map.Link(7, silent.Address());
  testsupport::Pty pty;
  map.Link(3, pty.slave());
  auto port = std::make_unique<CSerialPort>();
  port->SetTraceSink(nullptr);
  ASSERT_EQ(Begin(*port, 7), InitResult::Pending);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.connected(); }, 5s));
  auto start = Clock::now();
  EXPECT_EQ(Begin(*port, 3), InitResult::Opened);
  EXPECT_LT(Clock::now() - start, 1s);
  channeltest::ServeFor(*port, 50ms);
  EXPECT_TRUE(Opened().empty()) << "the given-up open reported a result";
  // Pending again; the channel ends while the silent server holds it.
  ASSERT_EQ(Begin(*port, 7), InitResult::Pending);
  start = Clock::now();
  port.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(Opened().empty());
}

// A server that stops reading while the monitor writes a block it cannot take: closing the
// channel ends that write at once, instead of waiting out the block's limit (hours at 110 baud)
// or the ten seconds after which the connection counts as dead, reports neither a stall nor a
// hang-up, and the line opens again afterwards.
TEST_F(ChannelOpen, ClosingEndsAWriteToAServerThatStoppedReading) {
  std::atomic<int> server_fd{-1};
  testsupport::ScriptedPeer server(
      [&](int fd, const std::atomic<bool>& stop) {
        server_fd = fd;
        while (!stop) ::poll(nullptr, 0, 5);  // reads nothing, ever
      },
      testsupport::Loopback::V4, 4096);
  map.Link(7, server.Address("tcp"));
  constexpr int kBlock = 8 * 1024 * 1024;  // more than both ends' socket buffers hold
  auto port = std::make_unique<CSerialPort>();
  channeltest::TraceLog trace;
  port->SetTraceSink(trace.Sink());
  ASSERT_EQ(port->BeginInit(&owner, 7, 110, 'N', 8, 1, EV_RXCHAR, kBlock), InitResult::Pending);
  ASSERT_TRUE(ServeUntil(*port, [&] { return !Opened().empty(); }));
  ASSERT_EQ(Opened(), std::vector<std::uintptr_t>{1}) << port->LastOpenError();
  ASSERT_TRUE(port->StartMonitor());
  const std::vector<std::uint8_t> block(kBlock, 0x5A);
  port->Write(block.data(), kBlock);
  // Bytes of the block reached the server: the monitor is inside that write.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    int n = 0;
    return server_fd >= 0 && ::ioctl(server_fd, FIONREAD, &n) == 0 && n > 0;
  }, 10s));

  {
    testsupport::Watchdog close_watch(20s, "closing the channel waited for the write to a server that reads nothing");
    port.reset();
  }
  // Given up for the close, not for its limit.
  EXPECT_TRUE(owner.boxes.empty());
  int given_up = 0;
  for (const std::string& line : trace.Lines()) {
    EXPECT_EQ(line.find("WriteFile()"), std::string::npos) << line;
    given_up += line.rfind("Write of " + std::to_string(kBlock) + " bytes given up for the stop", 0) == 0;
  }
  EXPECT_EQ(given_up, 1);

  owner.messages.clear();
  CSerialPort again;
  again.SetTraceSink(nullptr);
  ASSERT_EQ(Begin(again, 7), InitResult::Pending);
  ASSERT_TRUE(ServeUntil(again, [&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::uintptr_t>{1}) << again.LastOpenError();
}

// A worker that does not come back (here its trace sink, a pipe nobody reads; on Windows
// CreateFileW of a port that connects) never holds the window: the next Init and the end of the
// channel each give the open up within a tick, the worker is let go, reports nothing, and
// leaves the line free once it ends.
TEST_F(ChannelOpen, AStuckOpenNeverHoldsTheNextInitNorTheEnd) {
  // Two lines, as a let-go worker keeps its line's lock until it ends.
  testsupport::Listener first, second;
  map.Link(7, first.Address("tcp"));
  map.Link(8, second.Address("tcp"));
  testsupport::Pty pty;
  map.Link(3, pty.slave());
  // Shared with the workers, which may outlive this test's part of them.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int stuck = 0;
    bool released = false;
    bool window_returned = false;
  };
  auto gate = std::make_shared<Gate>();
  const std::thread::id window = std::this_thread::get_id();
  const TraceSink sink = [gate, window](std::string_view line) {
    if (std::this_thread::get_id() == window || line.find("connected to") == std::string_view::npos) return;
    std::unique_lock lock(gate->mutex);
    ++gate->stuck;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
  };
  auto wait_stuck = [&](int n) {
    std::unique_lock lock(gate->mutex);
    return gate->changed.wait_for(lock, 10s, [&] { return gate->stuck >= n; });
  };
  // Lets the workers go in the end whatever happens, so that a failing test does not hang.
  std::thread releaser([gate] {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait_for(lock, 10s, [&] { return gate->window_returned; });
    gate->released = true;
    gate->changed.notify_all();
  });
  auto released_yet = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->released;
  };

  auto port = std::make_unique<CSerialPort>();
  port->SetTraceSink(sink);
  ASSERT_EQ(Begin(*port, 7), InitResult::Pending);
  ASSERT_TRUE(wait_stuck(1));
  EXPECT_EQ(Begin(*port, 3), InitResult::Opened);
  EXPECT_FALSE(released_yet()) << "the next Init waited for the stuck open";
  ASSERT_EQ(Begin(*port, 8), InitResult::Pending);
  ASSERT_TRUE(wait_stuck(2));
  port.reset();
  EXPECT_FALSE(released_yet()) << "the channel's end waited for the stuck open";
  {
    std::lock_guard lock(gate->mutex);
    gate->window_returned = true;
  }
  gate->changed.notify_all();
  releaser.join();
  EXPECT_TRUE(Opened().empty()) << "a given-up open reported a result";

  // Once the let-go workers have closed what they opened, their lines open again.
  for (unsigned com : {7u, 8u}) {
    SCOPED_TRACE(com);
    CSerialPort again;
    again.SetTraceSink(nullptr);
    const auto until = Clock::now() + 20s;
    for (;;) {
      owner.messages.clear();
      ASSERT_EQ(Begin(again, com), InitResult::Pending);
      ASSERT_TRUE(ServeUntil(again, [&] { return !Opened().empty(); }));
      if (Opened() == std::vector<std::uintptr_t>{1}) break;
      ASSERT_LT(Clock::now(), until) << again.LastOpenError();
      channeltest::ServeFor(again, 20ms);
    }
  }
}

}  // namespace
}  // namespace relay
