// Opening a port on a worker: the caller's thread goes on at once, the result comes through
// done(), and a cancel ends any network wait within milliseconds, whatever the peer does.
#include "port_opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net_peers.h"
#include "port_names.h"
#include "pty.h"
#include "test_env.h"
#include "wait.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Opener : public ::testing::Test {
 protected:
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
  testsupport::Watchdog watchdog{60s, "an open on a worker did not end"};

  // done() as an owner's thread would see it: a flag set from the worker.
  std::function<void()> Done() {
    return [this] {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    };
  }
  bool WaitDone(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

TEST_F(Opener, ResultComesThroughDoneAndTheDeviceIsSetUp) {
  testsupport::Rfc2217Peer server;
  map.Link(7, server.Address());
  PortOpener opener;
  bool set_up_ran = false;
  ASSERT_TRUE(opener.Start(
      7,
      [&](PortDevice& dev) {
        set_up_ran = true;
        return dev.Configure("baud=9600 parity=N data=8 stop=1");
      },
      Done()));
  ASSERT_TRUE(WaitDone());
  auto result = opener.Take();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->opened) << result->error.Describe();
  ASSERT_NE(result->device, nullptr);
  EXPECT_TRUE(set_up_ran);
  EXPECT_TRUE(result->device->IsOpen());
  EXPECT_EQ(result->device->Path(), server.Address());
  EXPECT_FALSE(opener.Take().has_value());  // taken once
  opener.Join();
  EXPECT_FALSE(opener.Busy());
}

TEST_F(Opener, AFailedOpenOrSetUpCarriesItsErrorAndHoldsNothing) {
  testsupport::Listener refusing(false);
  map.Link(7, refusing.Address("tcp"));
  testsupport::Rfc2217Peer wrong("FF FD 2C", testsupport::Rfc2217Peer::Answers::WrongBaud);
  map.Link(8, wrong.Address());
  {
    PortOpener opener;
    ASSERT_TRUE(opener.Start(7, nullptr, Done()));
    ASSERT_TRUE(WaitDone());
    auto result = opener.Take();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->opened);
    EXPECT_EQ(result->device, nullptr);
    EXPECT_EQ(result->error.code, ECONNREFUSED);
  }
  done = false;
  PortOpener opener;
  ASSERT_TRUE(opener.Start(8, [](PortDevice& dev) { return dev.Configure("baud=9600 parity=N data=8 stop=1"); },
                           Done()));
  ASSERT_TRUE(WaitDone());
  auto result = opener.Take();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->opened);
  EXPECT_EQ(result->device, nullptr);
  EXPECT_NE(result->error.Describe().find("4800 baud instead of 9600"), std::string::npos) << result->error.Describe();
  // Closed again: no lock holds the line (a raw open of the same endpoint needs no answer).
  PortDevice next;
  EXPECT_TRUE(next.OpenPath(wrong.Address("tcp"))) << next.LastError().Describe();
}

// A silent RFC 2217 port, a connection that is never answered: the cancel ends the wait at
// once, and the lock is free again right after.
TEST_F(Opener, CancelEndsEveryNetworkWaitAtOnce) {
  testsupport::Rfc2217Peer silent("FF FD 2C", testsupport::Rfc2217Peer::Answers::Echo, /*held=*/true);
  map.Link(7, silent.Address());
  testsupport::Listener full(true, 0);
  PortDevice filler;
  ASSERT_TRUE(filler.OpenPath(full.Address("tcp")));
  testsupport::TempDir other_locks;
  map.Link(8, full.Address("tcp"));
  for (unsigned com : {7u, 8u}) {
    SCOPED_TRACE(com);
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", com == 8 ? other_locks.str() : locks.str());
    PortOpener opener;
    const auto start = Clock::now();
    ASSERT_TRUE(opener.Start(com, nullptr, Done()));
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(opener.Busy());
    if (com == 7) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.connected(); }, 5s));
    } else {
      std::this_thread::yield();
    }
    const auto cancelled = Clock::now();
    const WaitHandle ended = opener.EndedHandle();
    opener.Cancel();
    EXPECT_LT(Clock::now() - cancelled, 500ms);
    EXPECT_FALSE(opener.Busy());
    EXPECT_FALSE(opener.Take().has_value());
    // Ended by now, or let go and ending on its own: either way, soon.
    EXPECT_EQ(WaitForAny(&ended, 1, 5000), 0);
  }
  PortDevice again;
  EXPECT_TRUE(again.OpenPath(silent.Address("tcp"))) << again.LastError().Describe();
}

// Set-up steps that never come back (a server that confirms nothing and an owner's step that
// waits without a cancel): the cancel still returns at once, and the worker, once it ends,
// leaves no lock behind.
TEST_F(Opener, CancelNeverWaitsForAWorkerThatIsStuck) {
  testsupport::Listener server;
  map.Link(7, server.Address("tcp"));
  std::mutex stuck_mutex;
  std::condition_variable stuck_changed;
  bool entered = false, released = false;
  PortOpener opener;
  ASSERT_TRUE(opener.Start(
      7,
      [&](PortDevice&) {
        std::unique_lock lock(stuck_mutex);
        entered = true;
        stuck_changed.notify_all();
        stuck_changed.wait(lock, [&] { return released; });
        return true;
      },
      Done()));
  {
    std::unique_lock lock(stuck_mutex);
    ASSERT_TRUE(stuck_changed.wait_for(lock, 5s, [&] { return entered; }));
  }
  // Lets the worker go in the end whatever happens, so that a failing test does not hang.
  std::atomic<bool> cancel_returned{false};
  std::thread releaser([&] {
    std::unique_lock lock(stuck_mutex);
    stuck_changed.wait_for(lock, 5s, [&] { return cancel_returned.load(); });
    released = true;
    stuck_changed.notify_all();
  });
  const WaitHandle ended = opener.EndedHandle();
  opener.Cancel();
  bool was_released = false;
  {
    std::lock_guard lock(stuck_mutex);
    was_released = released;
    cancel_returned = true;
  }
  stuck_changed.notify_all();
  releaser.join();
  EXPECT_FALSE(was_released) << "Cancel() waited for the stuck set-up";
  EXPECT_FALSE(opener.Busy());
  EXPECT_FALSE(opener.Take().has_value());
  // The worker ends on its own and closes what it opened; done() is not called any more.
  EXPECT_EQ(WaitForAny(&ended, 1, 5000), 0);
  PortDevice again;
  EXPECT_TRUE(again.OpenPath(server.Address("tcp"))) << again.LastError().Describe();
  EXPECT_FALSE(done);
}

// A cancel after the open and the set-up have succeeded but before the owner took the result
// (a window closed just then): the line is closed, its lock free for the next program.
TEST_F(Opener, CancelBeforeTheResultIsTakenLeavesNoLock) {
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testsupport::Rfc2217Peer server;  // serves one connection
    map.Link(7 + round, server.Address());
    done = false;
    PortOpener opener;
    ASSERT_TRUE(opener.Start(
        7 + round, [](PortDevice& dev) { return dev.Configure("baud=9600 parity=N data=8 stop=1") && dev.Purge(); }, Done()));
    ASSERT_TRUE(WaitDone());
    if (round == 1) opener.RequestCancel();  // asked first, dropped at the cancel
    opener.Cancel();
    EXPECT_FALSE(opener.Busy());
    EXPECT_FALSE(opener.Take().has_value());
    PortDevice next;
    EXPECT_TRUE(next.OpenPath(server.Address("tcp"))) << next.LastError().Describe();
  }
}

TEST_F(Opener, ALocalPortOpensOnTheWorkerToo) {
  testsupport::Pty pty;
  map.Link(3, pty.slave());
  PortOpener opener;
  ASSERT_TRUE(opener.Start(3, nullptr, Done()));
  ASSERT_TRUE(WaitDone());
  auto result = opener.Take();
  ASSERT_TRUE(result.has_value() && result->device);
  EXPECT_TRUE(result->device->IsOpen());
  EXPECT_FALSE(result->device->IsNetwork());
}

}  // namespace
}  // namespace relay
