// What another local user or a stalled server can put in a network line's way: something other
// than a lock file at the lock path, a server that stops reading in the middle of a write, a
// name whose lookup never ends. None of them may hang the caller or break the stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_connect.h"
#include "net_line.h"
#include "net_support.h"
#include "port_device.h"
#include "port_opener.h"
#include "telnet_codec.h"
#include "test_env.h"

namespace relay {
namespace {

using nettest::Bytes;
using nettest::HexText;
using nettest::Listener;
using namespace std::chrono_literals;

class NetHazard : public ::testing::Test {
 protected:
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
  testsupport::Watchdog watchdog{60s, "a network line hazard hung the test"};
};

// The lock path of 127.0.0.1:port, as a program computes it.
std::string LockPath(const std::string& dir, unsigned port) {
  return dir + "/relayboard-net-127.0.0.1-" + std::to_string(port) + ".lock";
}

// A named pipe, a directory or a symbolic link at the lock path (anyone can make one in a
// shared folder): the open fails at once, saying what is there, and never reaches the server.
// The open runs on a worker, so that the test reports a hang instead of hanging.
TEST_F(NetHazard, ASpecialFileAtTheLockPathIsRefusedAtOnce) {
  const std::string regular = locks.str() + "/elsewhere";
  std::ofstream(regular) << "x";
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
    const char* says;
  } cases[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }, "named pipe"},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }, "directory"},
      {"symlink", [&](const std::string& p) { return ::symlink(regular.c_str(), p.c_str()); }, "symbolic link"},
      {"symlink to fifo",
       [&](const std::string& p) {
         const std::string fifo = locks.str() + "/a-fifo";
         ::mkfifo(fifo.c_str(), 0666);
         return ::symlink(fifo.c_str(), p.c_str());
       },
       "symbolic link"},
  };
  unsigned com = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener server;
    const std::string path = LockPath(locks.str(), server.port());
    ASSERT_EQ(c.make(path), 0) << std::strerror(errno);
    map.Link(++com, server.Address("tcp"));

    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    PortOpener opener;
    ASSERT_TRUE(opener.Start(com, nullptr, [&] {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }));
    bool ended = false;
    {
      std::unique_lock lock(mutex);
      ended = changed.wait_for(lock, 5s, [&] { return done; });
    }
    EXPECT_TRUE(ended) << "the open is still waiting";
    if (!ended) {
      // A writer lets a reader blocked on the pipe go, so that the test can end.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      opener.Cancel();
      continue;
    }
    auto result = opener.Take();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->opened);
    const std::string text = result->error.Describe();
    EXPECT_NE(text.find("lock file " + path), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(server.Accept(0), -1) << "the server was reached past a lock that was not taken";
  }
}

// A lock file that an ordinary user made is used, whoever made it (the folder is shared by
// every user's programs); a leftover regular file is no hazard.
TEST_F(NetHazard, ARegularLockFileIsUsedWhoeverMadeIt) {
  Listener server;
  const std::string path = LockPath(locks.str(), server.port());
  std::ofstream(path) << "";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(server.Address("tcp"))) << dev.LastError().Describe();
  PortDevice second;
  EXPECT_FALSE(second.OpenPath(server.Address("tcp")));
  EXPECT_EQ(second.LastError().code, EBUSY) << second.LastError().Describe();
}

// An RFC 2217 server in binary mode both ways that reads only while told to; everything it
// gets goes through a Telnet decoder, as a real server's would.
class StallingServer {
 public:
  StallingServer()
      : peer_(
            [this](int fd, const std::atomic<bool>& stop) {
              const Bytes greeting = nettest::Hex("FF FD 2C FF FB 00 FF FD 00");
              ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
              while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (!reading_) {
                  // Answers the client owes are left in the socket too.
                  ::poll(nullptr, 0, 5);
                  continue;
                }
                if (::poll(&p, 1, 10) <= 0) continue;
                std::uint8_t buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                for (ssize_t i = 0; i < n; ++i) {
                  const telnet::Decoder::Item item = decoder_.Take(buf[i], true);
                  if (item.kind == telnet::Decoder::Kind::Data) data_.push_back(item.value);
                  else if (item.kind == telnet::Decoder::Kind::Sub) subs_.push_back(HexText(decoder_.Sub()));
                  else if (item.kind == telnet::Decoder::Kind::Option) options_.push_back(item.verb);
                }
              }
            },
            testsupport::Loopback::V4, 4096) {}

  std::string Address() const { return peer_.Address("rfc2217"); }
  void SetReading(bool on) { reading_ = on; }
  Bytes Data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::string> Subs() const {
    std::lock_guard lock(mutex_);
    return subs_;
  }

 private:
  mutable std::mutex mutex_;
  telnet::Decoder decoder_;
  Bytes data_;
  std::vector<std::string> subs_;
  std::vector<std::uint8_t> options_;
  std::atomic<bool> reading_{false};
  testsupport::ScriptedPeer peer_;  // last: its thread uses the rest
};

// A server that stops reading in the middle of a write: the write ends at its deadline with a
// clear error, and whatever it cut in two (an escaped FF, the purge request in front) is
// finished before anything else goes, so the server reads a clean stream afterwards: exactly
// the line bytes that were reported written, then the next frame whole. Every round cuts
// somewhere else; with and without a purge request in front, the cut falls inside an escape
// in some round.
TEST_F(NetHazard, AWriteCutByAStalledServerLeavesACleanStream) {
  StallingServer server;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(server.Address())) << dev.LastError().Describe();
  const int small = 4096;
  ::setsockopt(dev.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const Bytes big(64 * 1024, 0xFF);  // every byte is escaped: IAC IAC
  const Bytes marker = nettest::Hex("55 01 02 03 66");
  Bytes expected;
  int purges = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    server.SetReading(false);
    if (round % 2 == 0) {
      ASSERT_TRUE(dev.Purge()) << dev.LastError().Describe();
      ++purges;
    }
    std::size_t written = 0;
    const PortStatus status = dev.Write(big.data(), big.size(), 50, &written);
    ASSERT_EQ(status, PortStatus::Error);
    EXPECT_EQ(dev.LastError().code, ETIMEDOUT) << dev.LastError().Describe();
    EXPECT_NE(dev.LastError().Describe().find("stalled"), std::string::npos) << dev.LastError().Describe();
    EXPECT_LT(written, big.size());
    expected.insert(expected.end(), big.begin(), big.begin() + static_cast<std::ptrdiff_t>(written));

    server.SetReading(true);
    written = 0;
    ASSERT_EQ(dev.Write(marker.data(), marker.size(), 5000, &written), PortStatus::Ok) << dev.LastError().Describe();
    ASSERT_EQ(written, marker.size());
    expected.insert(expected.end(), marker.begin(), marker.end());
    const bool whole = nettest::WaitUntil([&] { return server.Data().size() >= expected.size(); }, 5s);
    const Bytes got = server.Data();
    ASSERT_TRUE(whole) << got.size() << " of " << expected.size() << " line bytes";
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_TRUE(got == expected) << "the stream broke: it ends in "
                                 << HexText(Bytes(got.end() - std::min<std::ptrdiff_t>(8, got.size()), got.end()));
  }
  // Every purge request arrived whole, and nothing else was taken for one.
  const std::vector<std::string> subs = server.Subs();
  EXPECT_EQ(static_cast<int>(subs.size()), purges);
  for (const std::string& s : subs) EXPECT_EQ(s, "2C 0C 03");
}

// Makes every send() of the calling thread fail with ENOBUFS (a failure that is no hang-up: the
// kernel is short of memory), leaving every other thread alone. False where seccomp is missing.
bool FailSendsOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOBUFS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A server that asks for more answers than the queue holds while this end cannot send (the
// sends fail, but the line is not gone): each request is read and answered once, the data
// behind them arrives, and once sending works again the server gets each answer exactly once.
TEST_F(NetHazard, AFailedAnswerFlushNeverFeedsTheSameBytesTwice) {
  constexpr int kRequests = 2000;  // 6000 bytes of answers, more than kNetAnswerQueueCap
  std::mutex mutex;
  int refusals = 0;
  std::atomic<bool> go{false};
  testsupport::ScriptedPeer server([&](int fd, const std::atomic<bool>& stop) {
    const Bytes greeting = nettest::Hex("FF FD 2C");
    if (!testsupport::SendWhile(fd, greeting, stop, std::chrono::steady_clock::now() + 10s)) return;
    while (!go && !stop) ::poll(nullptr, 0, 5);  // the open reads what comes with the greeting
    Bytes out;
    for (int i = 0; i < kRequests; ++i) out.insert(out.end(), {0xFF, 0xFD, 0x05});  // DO STATUS
    out.push_back(0xAA);
    if (!testsupport::SendWhile(fd, out, stop, std::chrono::steady_clock::now() + 10s)) return;
    telnet::Decoder decoder;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      std::lock_guard lock(mutex);
      for (ssize_t i = 0; i < n; ++i) {
        const telnet::Decoder::Item item = decoder.Take(buf[i], true);
        if (item.kind == telnet::Decoder::Kind::Option && item.verb == telnet::WONT && item.value == 5) ++refusals;
      }
    }
  });
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(server.Address("rfc2217"))) << dev.LastError().Describe();
  go = true;
  // Everything is there before the reads start (no WaitReadable: it would answer on its own).
  ASSERT_TRUE(nettest::WaitUntil(
      [&] {
        int waiting = 0;
        return ::ioctl(dev.Fd(), FIONREAD, &waiting) == 0 && waiting >= kRequests * 3 + 1;
      },
      5s));
  bool filtered = false, got_data = false;
  std::thread reader([&] {
    filtered = FailSendsOnThisThread();
    if (!filtered) return;
    for (int call = 0; call < 10 * kRequests && !got_data; ++call) {
      std::uint8_t b = 0;
      const PortStatus status = dev.ReadByte(&b);
      if (status == PortStatus::HangUp) return;
      got_data = status == PortStatus::Ok && b == 0xAA;
    }
  });
  reader.join();
  if (!filtered) GTEST_SKIP() << "no seccomp here";
  EXPECT_TRUE(got_data) << "the reads never got past the requests";
  EXPECT_FALSE(dev.HungUp()) << dev.LastError().Describe();
  // Sending works again: the owed answers go in front of the next frame.
  const Bytes frame = nettest::Hex("55 01 10 00 00 00 00 66");
  std::size_t written = 0;
  ASSERT_EQ(dev.Write(frame.data(), frame.size(), 3000, &written), PortStatus::Ok) << dev.LastError().Describe();
  const bool all = nettest::WaitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return refusals >= kRequests;
      },
      5s);
  EXPECT_TRUE(all);
  std::lock_guard lock(mutex);
  EXPECT_EQ(refusals, kRequests);
}

// A name lookup that never ends (a resolver that does not answer): every open that gives up on
// it leaves it running, but one per name, reused by the next open of that name, not one more
// thread each time.
std::mutex g_lookup_mutex;
std::condition_variable g_lookup_changed;
int g_lookups_started = 0;
int g_lookups_running = 0;
bool g_lookup_released = false;

int StuckLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
  {
    std::unique_lock lock(g_lookup_mutex);
    ++g_lookups_started;
    ++g_lookups_running;
    g_lookup_changed.notify_all();
    g_lookup_changed.wait(lock, [] { return g_lookup_released; });
  }
  addrinfo numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  (void)host;
  const int rc = ::getaddrinfo("127.0.0.1", service, &numeric, out);
  std::lock_guard lock(g_lookup_mutex);
  --g_lookups_running;
  g_lookup_changed.notify_all();
  return rc;
}

TEST_F(NetHazard, OneLookupPerNameHoweverManyOpensGiveUpOnIt) {
  const NameLookup previous = SetNameLookup(&StuckLookup);
  {
    std::lock_guard lock(g_lookup_mutex);
    g_lookups_started = 0;
    g_lookup_released = false;
  }
  Listener server;
  const std::string address = "tcp://board.stuck.test:" + std::to_string(server.port());
  for (int i = 0; i < 4; ++i) {
    PortDevice dev;
    dev.SetNetLimits({100, 100});
    EXPECT_FALSE(dev.OpenPath(address));
    EXPECT_EQ(dev.LastError().code, ETIMEDOUT) << dev.LastError().Describe();
  }
  // Opens that are cancelled reuse it too.
  map.Link(5, address);
  for (int i = 0; i < 2; ++i) {
    PortOpener opener;
    ASSERT_TRUE(opener.Start(5, nullptr, nullptr));
    opener.Cancel();
  }
  {
    std::lock_guard lock(g_lookup_mutex);
    EXPECT_EQ(g_lookups_started, 1);
    g_lookup_released = true;
  }
  g_lookup_changed.notify_all();
  {
    std::unique_lock lock(g_lookup_mutex);
    EXPECT_TRUE(g_lookup_changed.wait_for(lock, 10s, [] { return g_lookups_running == 0; }));
  }
  // Once it has answered, the name resolves again (with a new lookup).
  PortDevice dev;
  EXPECT_TRUE(dev.OpenPath(address)) << dev.LastError().Describe();
  SetNameLookup(previous);
}

}  // namespace
}  // namespace relay
