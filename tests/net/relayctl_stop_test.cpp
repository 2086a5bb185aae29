// relayctl on a network line that does not answer: SIGTERM (or Ctrl+C) ends it at once, also
// while the open is still waiting for the server, with the exit status of the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "net_peers.h"
#include "port_device.h"
#include "relayctl.h"
#include "test_env.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

TEST(RelayctlStop, ASignalEndsAnOpenThatWaitsForTheServer) {
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env("RELAYBOARD_LOCK_DIR", locks.str());
  testsupport::PortMap map;
  // Accepts and never answers the Telnet offers: the open would wait its whole limit.
  testsupport::Rfc2217Peer silent("FF FD 2C", testsupport::Rfc2217Peer::Answers::Echo, /*held=*/true);
  // The signal as the program's stop handle hands it over (an eventfd counts its number).
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(stop, 0);
  std::thread signaller([&] {
    testsupport::WaitUntil([&] { return silent.connected(); }, 10s);
    const std::uint64_t sig = SIGTERM;
    (void)!::write(stop, &sig, sizeof sig);
  });
  std::ostringstream out, err;
  const int rc = relayctl::Main({"--device", silent.Address(), "status"}, out, err, stop);
  signaller.join();
  ::close(stop);
  EXPECT_EQ(rc, relayctl::kExitSignal + SIGTERM) << out.str() << err.str();
  EXPECT_NE(err.str().find("SIGTERM"), std::string::npos) << err.str();
  // The line was given up: its lock is free.
  relay::PortDevice next;
  EXPECT_TRUE(next.OpenPath(silent.Address("tcp"))) << next.LastError().Describe();
}

}  // namespace
