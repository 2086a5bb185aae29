// Network lines against peers that misbehave: one that never stops talking, one that floods
// option requests and never reads, one whose subnegotiation never ends. Whatever the peer
// sends, every operation comes back within its limit with a clear error, and what the line
// keeps for the peer stays small. Most cases shorten the limits so that they trip quickly; the
// first one holds the documented open limit against a talkative peer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "net_line.h"
#include "net_peers.h"
#include "port_device.h"
#include "test_env.h"
#include "wait.h"

namespace relay {
namespace {

using testsupport::ScriptedPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace peers = testsupport::peers;

// A status reply, over and over: line data that a talkative device server passes on.
constexpr const char* kLineData = "22 01 10 00 00 80 01 B4";
// Room for a loaded machine above a limit; a peer that holds the line misbehaves for 8 s.
constexpr auto kSlack = 1500ms;
constexpr NetLimits kShort{600, 300};

// Option requests certainly more than the client's socket can hold back plus the answers the
// line may keep. A small segment size keeps the client's send buffer small, so that the cap is
// usually reached after a small part of them.
const std::size_t kOverTheCap =
    testsupport::peers::MostASocketHoldsBack(testsupport::peers::kFloodReceiveBuffer) + kNetAnswerQueueCap + 3;
constexpr int kFloodSegment = 1024;
// What a flood may take to fill the cap: this test's own deadline, well inside the watchdog.
// Nothing else ends the line meanwhile, so it only matters when the cap does not work.
constexpr int kFloodDeadlineMs = 40000;

class MisbehavingPeer : public ::testing::Test {
 protected:
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  // A fault here is a loop without end: fail in time instead of stalling the suite.
  testsupport::Watchdog watchdog{60s, "a network line operation did not come back"};
};

static_assert(kFloodDeadlineMs + 10000 < 60000, "the watchdog must leave a flood its deadline");
static_assert(testsupport::peers::kDataAheadOfConfirmation > 4 * kNetReadBudget,
              "a confirmation amid line data takes several reads to find");

std::chrono::milliseconds Took(const std::function<void()>& what) {
  const auto start = Clock::now();
  what();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(MisbehavingPeer, TalkativePeerCannotStretchTheDocumentedOpenLimit) {
  ScriptedPeer peer(peers::Talkative("", kLineData));
  PortDevice dev;
  bool opened = true;
  const auto took = Took([&] { opened = dev.OpenPath(peer.Address("rfc2217")); });
  EXPECT_FALSE(opened);
  EXPECT_EQ(dev.LastError().code, ETIMEDOUT) << dev.LastError().Describe();
  EXPECT_NE(dev.LastError().Describe().find("no Telnet answer within 3 s"), std::string::npos)
      << dev.LastError().Describe();
  EXPECT_GE(took, std::chrono::milliseconds(kNetOpenTimeoutMs - 100));
  EXPECT_LT(took, std::chrono::milliseconds(kNetOpenTimeoutMs) + kSlack);
}

struct LimitCase {
  const char* name;
  ScriptedPeer::Script script;
  const char* scheme;
  bool opens;          // the open itself succeeds
  int code;            // the error of the open, or else of Configure (0: Configure succeeds)
  const char* text;    // in the error's description
  int limit_ms;        // what the failing step may take
  NetLimits limits = kShort;
  int receive_buffer = 0;  // the peer's
};

TEST_F(MisbehavingPeer, EveryOpenEndsWithinItsLimitWhateverThePeerSends) {
  const LimitCase cases[] = {
      {"line data without end, no Telnet answer", peers::Talkative("", kLineData), "rfc2217", false, ETIMEDOUT,
       "no Telnet answer within 600 ms", kShort.open_ms},
      {"accepts, then line data and no confirmation", peers::Talkative("FF FD 2C", kLineData), "rfc2217", true,
       ETIMEDOUT, "did not confirm the line settings within 300 ms", kShort.configure_ms},
      {"accepts, then a subnegotiation without end", peers::EndlessSubnegotiation(), "rfc2217", true, ETIMEDOUT,
       "did not confirm the line settings within 300 ms", kShort.configure_ms},
      {"accepts, then Telnet NOPs without end", peers::Talkative("FF FD 2C", "FF F1"), "rfc2217", true, ETIMEDOUT,
       "did not confirm the line settings within 300 ms", kShort.configure_ms},
      {"raw line data without end", peers::Talkative("", kLineData), "tcp", true, 0, "", kShort.configure_ms},
      // A server that confirms amid its stream: the confirmation is found behind the half
      // megabyte of line data the stream put before it, several reads' worth. A long limit,
      // since what this case checks is that it is found, not how soon.
      {"confirms the settings amid line data without end", peers::TalkativeButCorrect(kLineData), "rfc2217", true,
       0, "", 10000, NetLimits{kNetOpenTimeoutMs, 10000}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script, testsupport::Loopback::V4, c.receive_buffer);
    PortDevice dev;
    dev.SetNetLimits(c.limits);
    bool opened = false;
    auto took = Took([&] { opened = dev.OpenPath(peer.Address(c.scheme)); });
    ASSERT_EQ(opened, c.opens) << dev.LastError().Describe();
    if (c.opens) {
      EXPECT_LT(took, std::chrono::milliseconds(c.limits.open_ms) + kSlack);
      bool configured = false;
      took = Took([&] { configured = dev.Configure("baud=9600 parity=N data=8 stop=1"); });
      EXPECT_EQ(configured, c.code == 0) << dev.LastError().Describe();
    }
    EXPECT_LT(took, std::chrono::milliseconds(c.limit_ms) + kSlack);
    if (c.code != 0) {
      EXPECT_EQ(dev.LastError().code, c.code) << dev.LastError().Describe();
      EXPECT_NE(dev.LastError().Describe().find(c.text), std::string::npos) << dev.LastError().Describe();
      continue;
    }
    // A purge drops what is there now; it does not wait for the peer to fall silent.
    bool purged = false;
    took = Took([&] { purged = dev.Purge(); });
    EXPECT_TRUE(purged) << dev.LastError().Describe();
    EXPECT_LT(took, kSlack);
  }
}

// Each call that reads takes a bounded share of what the peer sends, so a caller's own limits
// (a window's bytes per wake-up, a wait's deadline) hold against a stream of Telnet commands
// that carries no line data at all.
TEST_F(MisbehavingPeer, ReadingCallsComeBackWhileThePeerSendsOnlyTelnetCommands) {
  ScriptedPeer peer(peers::Talkative("FF FD 2C", "FF F1"));
  PortDevice dev;
  dev.SetNetLimits(kShort);
  ASSERT_TRUE(dev.OpenPath(peer.Address("rfc2217"))) << dev.LastError().Describe();
  for (int round = 0; round < 3; ++round) {
    std::uint8_t b = 0;
    PortStatus read = PortStatus::Ok;
    EXPECT_LT(Took([&] { read = dev.ReadByte(&b); }), kSlack);
    EXPECT_EQ(read, PortStatus::NoData);
    int waiting = -1;
    EXPECT_LT(Took([&] { waiting = dev.BytesWaiting(); }), kSlack);
    EXPECT_EQ(waiting, 0);
    PortStatus wait = PortStatus::Ok;
    EXPECT_LT(Took([&] { wait = dev.WaitReadable(100); }), 100ms + kSlack);
    EXPECT_EQ(wait, PortStatus::NoData);
  }
}

// A server that floods option requests during the open and never reads the answers: the
// answers that pile up end the open, not a time-out. The flood is a fixed amount certainly over
// what the line keeps, and the socket's own time-out for a peer that takes nothing is off, so
// the cap is the one thing that can end it before the open limit, which is long.
TEST_F(MisbehavingPeer, AnOptionFloodEndsAnOpen) {
  peers::Flood flood;
  flood.request_bytes = kOverTheCap;
  ScriptedPeer peer(peers::FixedOptionFlood(&flood), testsupport::Loopback::V4, peers::kFloodReceiveBuffer,
                    kFloodSegment);
  PortDevice dev;
  dev.SetNetLimits(NetLimits{kFloodDeadlineMs, 300});
  bool opened = true;
  const auto took = Took([&] { opened = dev.OpenPath(peer.Address("rfc2217")); });
  EXPECT_FALSE(opened);
  EXPECT_TRUE(flood.untimed);
  EXPECT_EQ(dev.LastError().code, EPROTO) << dev.LastError().Describe();
  EXPECT_NE(dev.LastError().Describe().find("more Telnet answers"), std::string::npos) << dev.LastError().Describe();
  EXPECT_LT(took, std::chrono::milliseconds(kFloodDeadlineMs));
}

// The same while the line is in use: the flood starts once the line is open, and the line ends
// with a clear reason instead of keeping the answers without limit.
TEST_F(MisbehavingPeer, AnOptionFloodEndsAnOpenLine) {
  peers::Flood flood;
  flood.request_bytes = kOverTheCap;
  flood.greeting_hex = "FF FD 2C";
  flood.go = false;
  ScriptedPeer peer(peers::FixedOptionFlood(&flood), testsupport::Loopback::V4, peers::kFloodReceiveBuffer,
                    kFloodSegment);
  PortDevice dev;
  dev.SetNetLimits(kShort);
  ASSERT_TRUE(dev.OpenPath(peer.Address("rfc2217"))) << dev.LastError().Describe();
  flood.go = true;
  PortStatus status = PortStatus::Ok;
  const auto took = Took([&] {
    testsupport::WaitUntil(
        [&] {
          status = dev.WaitReadable(50);
          std::uint8_t b = 0;
          while (status == PortStatus::Ok) status = dev.ReadByte(&b);
          return status == PortStatus::HangUp || status == PortStatus::Error;
        },
        std::chrono::milliseconds(kFloodDeadlineMs), 0ms);
  });
  EXPECT_TRUE(flood.untimed);
  EXPECT_EQ(status, PortStatus::HangUp);
  EXPECT_LT(took, std::chrono::milliseconds(kFloodDeadlineMs));
  EXPECT_TRUE(dev.HungUp());
  EXPECT_EQ(dev.LastError().code, EPROTO);
  EXPECT_NE(dev.LastError().Describe().find("more Telnet answers"), std::string::npos) << dev.LastError().Describe();
}

}  // namespace
}  // namespace relay
