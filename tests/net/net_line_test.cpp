// Network lines through the port device, against loopback peers written for the test: what
// a local port guarantees (one holder, bytes unchanged, hang-up reported and final, open
// failures with a reason) must hold for raw TCP and RFC 2217 as well.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "net_connect.h"
#include "net_line.h"
#include "net_support.h"
#include "port_device.h"
#include "test_env.h"

namespace relay {
namespace {

using nettest::Bytes;
using nettest::FakeRfc2217Server;
using nettest::Hex;
using nettest::HexText;
using nettest::Listener;
using namespace std::chrono_literals;

constexpr const char* kLine = "baud=9600 parity=N data=8 stop=1";
// Limits that peers which never answer trip quickly.
constexpr NetLimits kShortLimits{600, 300};

// Lock files go to a private directory, so parallel test runs never meet.
class NetLine : public ::testing::Test {
 protected:
  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  testsupport::PortMap map;
};

std::string Drain(PortDevice& dev) {
  Bytes got;
  std::uint8_t b = 0;
  while (dev.ReadByte(&b) == PortStatus::Ok) got.push_back(b);
  return HexText(got);
}

bool Write(PortDevice& dev, std::string_view hex) {
  const Bytes bytes = Hex(hex);
  std::size_t written = 0;
  return dev.Write(bytes.data(), bytes.size(), 1000, &written) == PortStatus::Ok && written == bytes.size();
}

TEST_F(NetLine, RefusedConnectionIsAnOpenFailureNamingHostAndPort) {
  Listener closed(false);  // bound, not listening: connections are refused
  for (const char* scheme : {"tcp", "socket", "rfc2217"}) {
    PortDevice dev;
    EXPECT_FALSE(dev.OpenPath(closed.Address(scheme))) << scheme;
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(dev.LastError().code, ECONNREFUSED) << scheme;
    const std::string text = dev.LastError().Describe();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(closed.port())), std::string::npos) << text;
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  }
}

TEST_F(NetLine, MapEntryOpensTheLineAndKeepsItsAddressAsThePath) {
  Listener server;
  map.Link(7, server.Address("socket"));
  PortDevice dev;
  ASSERT_TRUE(dev.Open(7)) << dev.LastError().Describe();
  EXPECT_TRUE(dev.IsNetwork());
  EXPECT_EQ(dev.Path(), server.Address("tcp"));
  ASSERT_TRUE(dev.Configure(kLine)) << dev.LastError().Describe();
  ASSERT_GE(server.Accept(), 0);
}

TEST_F(NetLine, RawLineCarriesEveryByteUnchangedAndEachFrameInOneSegment) {
  Listener server;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(server.Address("tcp"))) << dev.LastError().Describe();
  ASSERT_TRUE(dev.Configure(kLine));
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);

  ASSERT_TRUE(dev.Purge());
  ASSERT_TRUE(Write(dev, "55 01 13 00 00 FF FF 67"));
  // One send call: the first read at the far end has the whole frame.
  EXPECT_EQ(HexText(nettest::ReceiveAtLeast(peer, 1)), "55 01 13 00 00 FF FF 67");

  ASSERT_TRUE(nettest::SendBytes(peer, Hex("22 01 13 00 00 FF FF 36")));
  ASSERT_EQ(dev.WaitReadable(3000), PortStatus::Ok);
  ASSERT_TRUE(nettest::WaitUntil([&] { return dev.BytesWaiting() == 8; }, 3s));
  EXPECT_EQ(Drain(dev), "22 01 13 00 00 FF FF 36");
  EXPECT_EQ(dev.BytesWaiting(), 0);

  // Purge drops what arrived and was not read.
  ASSERT_TRUE(nettest::SendBytes(peer, Hex("22 01 10")));
  ASSERT_EQ(dev.WaitReadable(3000), PortStatus::Ok);
  ASSERT_TRUE(dev.Purge());
  EXPECT_EQ(dev.BytesWaiting(), 0);
  std::uint8_t b = 0;
  EXPECT_EQ(dev.ReadByte(&b), PortStatus::NoData);
}

TEST_F(NetLine, ServerClosingIsAHangUpAfterTheLastBytesAndFinal) {
  for (const bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "rfc2217" : "raw");
    std::unique_ptr<FakeRfc2217Server> fake;
    Listener server;
    PortDevice dev;
    int peer = -1;
    if (telnet) {
      fake = std::make_unique<FakeRfc2217Server>();
      ASSERT_TRUE(dev.OpenPath(fake->Address())) << dev.LastError().Describe();
      fake->Send("22 01 FF FF");
      fake->Hangup();
    } else {
      ASSERT_TRUE(dev.OpenPath(server.Address("tcp"))) << dev.LastError().Describe();
      peer = server.Accept();
      ASSERT_GE(peer, 0);
      ASSERT_TRUE(nettest::SendBytes(peer, Hex("22 01 FF")));
      ::shutdown(peer, SHUT_RDWR);
    }
    ASSERT_EQ(dev.WaitReadable(3000), PortStatus::Ok);
    std::string got;
    std::uint8_t b = 0;
    PortStatus st = PortStatus::Ok;
    ASSERT_TRUE(nettest::WaitUntil(
        [&] {
          while ((st = dev.ReadByte(&b)) == PortStatus::Ok) got += HexText({b}) + " ";
          return st == PortStatus::HangUp;
        },
        3s));
    EXPECT_EQ(got, telnet ? "22 01 FF " : "22 01 FF ");
    EXPECT_TRUE(dev.HungUp());
    EXPECT_NE(dev.LastError().Describe().find("closed the connection"), std::string::npos)
        << dev.LastError().Describe();
    // Final: every later operation answers at once without touching the socket.
    EXPECT_EQ(dev.BytesWaiting(), -1);
    EXPECT_EQ(dev.WaitReadable(0), PortStatus::HangUp);
    EXPECT_FALSE(dev.Purge());
    std::size_t written = 99;
    const std::uint8_t frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
    EXPECT_EQ(dev.Write(frame, 8, 100, &written), PortStatus::HangUp);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(dev.IsOpen());  // until the owner closes it, as with a pulled adapter
  }
}

TEST_F(NetLine, OneHolderPerAddressOnThisMachine) {
  Listener server;
  map.Link(7, server.Address("tcp"));
  map.Link(8, server.Address("rfc2217"));  // another entry for the same server port
  PortDevice first;
  ASSERT_TRUE(first.Open(7)) << first.LastError().Describe();
  ASSERT_GE(server.Accept(), 0);
  for (unsigned com : {7u, 8u}) {
    PortDevice second;
    EXPECT_FALSE(second.Open(com)) << com;
    EXPECT_EQ(second.LastError().code, EBUSY);
    EXPECT_NE(second.LastError().Describe().find("held by another program"), std::string::npos)
        << second.LastError().Describe();
  }
  // The refused programs did not even connect.
  EXPECT_EQ(server.Accept(200), -1);
  first.Close();
  PortDevice third;
  EXPECT_TRUE(third.Open(7)) << third.LastError().Describe();
}

// One program per endpoint on this machine, however the host is written: a second program with
// another spelling of the same address is refused before it knocks at the server (which would
// drop one of the two and look like a hang-up right after the open).
TEST_F(NetLine, OneHolderPerEndpointHoweverTheHostIsWritten) {
  struct Case {
    testsupport::Loopback where;
    const char* holder;
    std::vector<const char*> others;
  };
  const Case cases[] = {
      {testsupport::Loopback::V4, "tcp://127.0.0.1:", {"tcp://localhost:", "rfc2217://LocalHost:", "tcp://[::ffff:127.0.0.1]:"}},
      {testsupport::Loopback::V6, "tcp://[::1]:", {"tcp://[0:0:0:0:0:0:0:1]:", "socket://[0::1]:"}},
  };
  for (const Case& c : cases) {
    Listener server(true, 8, c.where);
    if (!server.ok()) continue;  // no IPv6 here
    const std::string port = std::to_string(server.port());
    PortDevice first;
    ASSERT_TRUE(first.OpenPath(c.holder + port)) << first.LastError().Describe();
    ASSERT_GE(server.Accept(), 0);
    for (const char* other : c.others) {
      PortDevice second;
      EXPECT_FALSE(second.OpenPath(other + port)) << other;
      EXPECT_EQ(second.LastError().code, EBUSY) << other << ": " << second.LastError().Describe();
    }
    EXPECT_EQ(server.Accept(200), -1) << "a refused program knocked at the server";
  }
}

SocketAddress LoopbackAddress(unsigned port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  a.length = sizeof(sockaddr_in);
  return a;
}

// A listener whose accept queue is full: the kernel drops further connection requests
// unanswered, as a host without a route to it (or switched off) does.
struct DeadAddress {
  DeadAddress() : listener(true, 0) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const SocketAddress a = LoopbackAddress(listener.port());
    ::connect(filler, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
  }
  ~DeadAddress() { ::close(filler); }
  Listener listener;
  int filler = -1;
};

// The addresses of a name share the open's time: one that never answers (a missing IPv6
// route, say) does not keep the next from being tried.
TEST(ConnectFirst, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  DeadAddress dead, other_dead;
  Listener refusing(false), live;
  const SocketAddress kDead = LoopbackAddress(dead.listener.port());
  const SocketAddress kOtherDead = LoopbackAddress(other_dead.listener.port());
  const SocketAddress kRefusing = LoopbackAddress(refusing.port());
  const SocketAddress kLive = LoopbackAddress(live.port());
  struct Case {
    const char* name;
    std::vector<SocketAddress> candidates;
    int limit_ms;
    bool connects;
    std::size_t index;  // of the address that connected, or whose failure is reported
    int error;
  };
  const Case cases[] = {
      // Well inside the limit: the attempts start 250 ms apart, or at once after a refusal.
      {"dead, live", {kDead, kLive}, 3000, true, 1, 0},
      {"refused, live", {kRefusing, kLive}, 3000, true, 1, 0},
      {"dead, refused, live", {kDead, kRefusing, kLive}, 3000, true, 2, 0},
      // Nothing answers: one limit for all of them, and the one still waiting is named.
      {"dead, dead", {kDead, kOtherDead}, 600, false, 0, ETIMEDOUT},
      {"dead, refused", {kDead, kRefusing}, 600, false, 0, ETIMEDOUT},
      {"refused", {kRefusing}, 600, false, 0, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = nettest::Clock::now();
    const ConnectResult r = ConnectFirst(c.candidates, SteadyNowMs() + c.limit_ms, -1);
    const auto took = nettest::Clock::now() - start;
    EXPECT_EQ(r.fd >= 0, c.connects);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.error, c.error);
    if (r.fd >= 0) ::close(r.fd);
    if (c.connects || c.error != ETIMEDOUT) {
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(c.limit_ms - 10));
      EXPECT_LT(took, std::chrono::milliseconds(c.limit_ms) + 1500ms);
    }
  }
}

// The connection over IPv6 loopback: raw and RFC 2217, a frame each way.
TEST_F(NetLine, ConnectsOverIpv6Loopback) {
  if (!testsupport::HasIpv6Loopback()) GTEST_SKIP() << "no [::1] on this machine";
  FakeRfc2217Server server("FF FD 2C FF FB 00 FF FD 00", FakeRfc2217Server::Answers::Echo, false,
                           testsupport::Loopback::V6);
  PortDevice dev;
  ASSERT_NE(server.Address().find("[::1]"), std::string::npos);
  ASSERT_TRUE(dev.OpenPath(server.Address())) << dev.LastError().Describe();
  ASSERT_TRUE(dev.Configure(kLine)) << dev.LastError().Describe();
  server.ClearReceived();
  ASSERT_TRUE(Write(dev, "55 01 10 00 00 00 00 66"));
  ASSERT_TRUE(server.WaitReceived(8));
  EXPECT_EQ(HexText(server.Received()), "55 01 10 00 00 00 00 66");
  server.Send("22 01 10 00 00 80 01 B4");
  ASSERT_TRUE(nettest::WaitUntil([&] { return dev.BytesWaiting() == 8; }, 3s));
  EXPECT_EQ(Drain(dev), "22 01 10 00 00 80 01 B4");

  Listener raw(true, 8, testsupport::Loopback::V6);
  PortDevice second;
  ASSERT_TRUE(second.OpenPath(raw.Address("tcp"))) << second.LastError().Describe();
  const int peer = raw.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(Write(second, "55 01 13 00 00 FF FF 67"));
  EXPECT_EQ(HexText(nettest::ReceiveAtLeast(peer, 8)), "55 01 13 00 00 FF FF 67");
}

// A link-local address with its zone reaches the interface it names: a real link-local
// address of this machine where there is one, and loopback with the interface's number (names
// are taken for link-local addresses only) as the part that every machine has.
TEST_F(NetLine, Ipv6ZoneNamesTheInterface) {
  if (!testsupport::HasIpv6Loopback()) GTEST_SKIP() << "no [::1] on this machine";
  Listener loop(true, 8, testsupport::Loopback::V6);
  PortDevice dev;
  const std::string address =
      "tcp://[::1%" + std::to_string(::if_nametoindex("lo")) + "]:" + std::to_string(loop.port());
  ASSERT_TRUE(dev.OpenPath(address)) << dev.LastError().Describe();
  EXPECT_EQ(dev.Path(), address);
  ASSERT_GE(loop.Accept(), 0);

  PortDevice nowhere;
  EXPECT_FALSE(nowhere.OpenPath("tcp://[fe80::1%no-such-if9]:4001"));
  EXPECT_NE(nowhere.LastError().Describe().find("no such interface"), std::string::npos)
      << nowhere.LastError().Describe();

  // A real link-local address, bound with its interface.
  ifaddrs* all = nullptr;
  ASSERT_EQ(::getifaddrs(&all), 0);
  std::string link_host;
  sockaddr_in6 bound{};
  for (ifaddrs* i = all; i != nullptr && link_host.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    link_host = std::string(text) + "%" + i->ifa_name;
    bound = *a;
  }
  ::freeifaddrs(all);
  if (link_host.empty()) GTEST_SKIP() << "no link-local address here";
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0) << std::strerror(errno);
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  ASSERT_EQ(::listen(fd, 4), 0);
  PortDevice link;
  const bool opened = link.OpenPath("tcp://[" + link_host + "]:" + std::to_string(ntohs(bound.sin6_port)));
  ::close(fd);
  EXPECT_TRUE(opened) << link.LastError().Describe();
}

// A far end that vanishes without closing shows as a hang-up after about ten seconds: what the
// socket was told for it, read back; and no Nagle delay for the frames.
TEST_F(NetLine, SocketOptionsForHangUpDetectionAndSmallFrames) {
  Listener server;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(server.Address("tcp"))) << dev.LastError().Describe();
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(dev.Fd(), level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

// Whether the server agreed to binary mode both ways is in the trace: without it, line data
// follows the Telnet NVT rules (CR NUL), which is right against a conforming server but worth
// knowing when a board's replies look odd.
TEST_F(NetLine, TheTraceSaysWhetherTheServerAgreedToBinaryMode) {
  struct Case {
    const char* greeting;
    const char* says;
  };
  const Case cases[] = {
      {"FF FD 2C FF FB 00 FF FD 00", "binary mode both ways"},
      {"FF FD 2C", "did not agree to binary mode (it sends: no, it receives: no)"},
      {"FF FD 2C FF FD 00", "did not agree to binary mode (it sends: no, it receives: yes)"},
      {"FF FD 2C FF FB 00 FF FE 00", "did not agree to binary mode (it sends: yes, it receives: no)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    FakeRfc2217Server server(c.greeting);
    std::string trace;
    PortDevice dev;
    dev.SetTraceSink([&](std::string_view line) { trace += line; });
    ASSERT_TRUE(dev.OpenPath(server.Address())) << dev.LastError().Describe();
    ASSERT_TRUE(dev.Configure(kLine)) << dev.LastError().Describe();
    EXPECT_NE(trace.find(c.says), std::string::npos) << trace;
    EXPECT_NE(trace.find(server.Address()), std::string::npos) << trace;
  }
}

// Telnet sequences that TCP splits anywhere, read through the line as the programs read it (one
// byte at a time, with or without asking how many wait first): the split changes nothing.
TEST_F(NetLine, TelnetSequencesSplitAcrossSegmentsAtEveryPoint) {
  struct Case {
    const char* wire;
    const char* data;  // what the program reads
    bool binary;       // the server sends in binary mode
  };
  const Case cases[] = {
      {"22 FF FF 01", "22 FF 01", true},                         // IAC IAC is one FF
      {"22 FF FA 2C 6B 30 FF F0 01", "22 01", true},             // a notification in between
      {"22 FF FA 2C 6B FF FF FF F0 01", "22 01", true},          // with IAC doubled inside
      {"22 FF FB 01 01", "22 01", true},                         // an option request in between
      {"22 FF F1 01", "22 01", true},                            // NOP
      {"22 0D 00 01", "22 0D 01", false},                        // CR NUL outside binary mode
      {"22 0D 00 01", "22 0D 00 01", true},                      // two bytes in binary mode
  };
  // Byte by byte, byte by byte with a look at what waits first, and whole reads into a small
  // room (the line data is decoded in place, each read one receive).
  enum class How { ByteWise, AskFirst, Whole };
  for (const bool binary : {false, true}) {
    for (const How how : {How::ByteWise, How::AskFirst, How::Whole}) {
      const bool ask_first = how == How::AskFirst;
      SCOPED_TRACE(std::string(binary ? "binary" : "nvt") + (ask_first          ? ", BytesWaiting first"
                                                              : how == How::Whole ? ", whole reads"
                                                                                  : ""));
      Listener server;
      int peer = -1;
      std::thread greet([&] {
        peer = server.Accept();
        if (peer >= 0) nettest::SendBytes(peer, Hex(binary ? "FF FD 2C FF FB 00 FF FD 00" : "FF FD 2C"));
      });
      PortDevice dev;
      const bool opened = dev.OpenPath(server.Address("rfc2217"));
      greet.join();
      ASSERT_TRUE(opened) << dev.LastError().Describe();
      ASSERT_GE(peer, 0);
      const int one = 1;
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Reads until the socket is empty; the line bytes read.
      auto read_all = [&] {
        std::string got;
        for (;;) {
          if (ask_first) dev.BytesWaiting();
          if (how == How::Whole) {
            std::uint8_t room[3] = {};
            std::size_t n = 0;
            const PortStatus st = dev.Read(room, sizeof room, &n);
            if (st == PortStatus::Ok) {
              EXPECT_GT(n, 0u);
              got += HexText(Bytes(room, room + n)) + " ";
              continue;
            }
            EXPECT_EQ(st, PortStatus::NoData);
            EXPECT_EQ(n, 0u);
            int left = -1;
            ::ioctl(dev.Fd(), FIONREAD, &left);
            if (left == 0) return got;
            continue;
          }
          std::uint8_t b = 0;
          const PortStatus st = dev.ReadByte(&b);
          if (st == PortStatus::Ok) {
            got += HexText({b}) + " ";
            continue;
          }
          EXPECT_EQ(st, PortStatus::NoData);
          int left = -1;
          ::ioctl(dev.Fd(), FIONREAD, &left);
          if (left == 0) return got;
        }
      };
      for (const Case& c : cases) {
        if (c.binary != binary) continue;
        const Bytes wire = Hex(c.wire);
        for (std::size_t split = 1; split < wire.size(); ++split) {
          SCOPED_TRACE(std::string(c.wire) + " split after " + std::to_string(split));
          ASSERT_TRUE(nettest::SendBytes(peer, Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(split))));
          pollfd p{dev.Fd(), POLLIN, 0};
          ASSERT_EQ(::poll(&p, 1, 3000), 1);
          std::string got = read_all();
          ASSERT_TRUE(nettest::SendBytes(peer, Bytes(wire.begin() + static_cast<std::ptrdiff_t>(split), wire.end())));
          const std::string want = std::string(c.data) + " ";
          ASSERT_TRUE(nettest::WaitUntil([&] { got += read_all(); return got.size() >= want.size(); }, 3s)) << got;
          EXPECT_EQ(got, want);
        }
      }
      // The notifications in between were taken, whatever the split.
      if (binary) {
        EXPECT_EQ(dev.Network()->Server()->modemstate, 0xFF);
      }
    }
  }
}

// The one lock file in the lock directory.
std::string OnlyLockFile(const std::string& dir) {
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) found = e.path().string();
  return found;
}

// Runs what() as another user: as root in a child process that has become "nobody"; otherwise
// in this process, since this user cannot become anyone else. Its result: "" or why it failed.
std::string AsAnotherUser(const std::function<std::string()>& what) {
  if (::geteuid() != 0) return what();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    std::string result = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                             ? what()
                             : std::string("cannot become nobody");
    if (result.empty()) result = "ok";
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return result == "ok" ? std::string() : result.empty() ? std::string("the child said nothing") : result;
}

// A lock file that another user left behind (here: one this user may read but not write, as a
// sticky /tmp with fs.protected_regular makes of any other user's file for an O_CREAT open)
// locks nobody out: a lock needs only a read-only descriptor, and nothing is created when the
// file is there. One this user may not even read is named in the error, with the real cause.
TEST_F(NetLine, ALockFileLeftByAnotherUserLocksNobodyOut) {
  ::chmod(locks.str().c_str(), 01777);  // as /tmp
  Listener server;
  {
    PortDevice first;  // the other user's program, long gone
    ASSERT_TRUE(first.OpenPath(server.Address("tcp"))) << first.LastError().Describe();
  }
  const std::string lock = OnlyLockFile(locks.str());
  ASSERT_FALSE(lock.empty());
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(lock.c_str(), root ? 0644 : 0444), 0);
  const std::string address = server.Address("tcp");
  EXPECT_EQ(AsAnotherUser([&] {
              PortDevice dev;
              return dev.OpenPath(address) ? std::string() : dev.LastError().Describe();
            }),
            "");

  ASSERT_EQ(::chmod(lock.c_str(), root ? 0600 : 0000), 0);
  const std::string refused = AsAnotherUser([&] {
    PortDevice dev;
    return dev.OpenPath(address) ? std::string("opened") : dev.LastError().Describe();
  });
  EXPECT_NE(refused.find("lock file " + lock), std::string::npos) << refused;
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
  EXPECT_NE(refused.find("not readable"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("dialout"), std::string::npos) << refused;
}

TEST_F(NetLine, ServerThatAcceptsAndNeverAnswers) {
  Listener silent;  // the kernel accepts; nobody reads or writes
  // Raw: the line opens, and a board behind it simply does not answer.
  {
    PortDevice dev;
    ASSERT_TRUE(dev.OpenPath(silent.Address("tcp"))) << dev.LastError().Describe();
    ASSERT_TRUE(Write(dev, "55 01 10 00 00 00 00 66"));
    EXPECT_EQ(dev.WaitReadable(100), PortStatus::NoData);
  }
  // RFC 2217: without the server's answer to the option the open fails within its limit
  // (shortened here; net_peer_test holds the documented one).
  PortDevice dev;
  dev.SetNetLimits(kShortLimits);
  const auto start = nettest::Clock::now();
  EXPECT_FALSE(dev.OpenPath(silent.Address("rfc2217")));
  const auto took = nettest::Clock::now() - start;
  EXPECT_EQ(dev.LastError().code, ETIMEDOUT);
  EXPECT_NE(dev.LastError().Describe().find("timed out"), std::string::npos) << dev.LastError().Describe();
  EXPECT_GE(took, std::chrono::milliseconds(kShortLimits.open_ms - 100));
  EXPECT_LT(took, std::chrono::milliseconds(kShortLimits.open_ms + 3000));  // bounded, with room for a busy machine
}

TEST_F(NetLine, ConnectionNeverCompletedTimesOutWithinTheLimit) {
  // A full accept queue makes the kernel drop further connection requests unanswered, as a
  // host that is switched off would.
  Listener full(true, 0);
  PortDevice first;
  ASSERT_TRUE(first.OpenPath(full.Address("tcp"))) << first.LastError().Describe();  // fills the queue
  testsupport::TempDir other_locks;
  testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", other_locks.str());  // past our own lock
  PortDevice dev;
  dev.SetNetLimits(kShortLimits);
  const auto start = nettest::Clock::now();
  EXPECT_FALSE(dev.OpenPath(full.Address("tcp")));
  const auto took = nettest::Clock::now() - start;
  EXPECT_EQ(dev.LastError().code, ETIMEDOUT);
  const std::string text = dev.LastError().Describe();
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_NE(text.find("no answer within 600 ms"), std::string::npos) << text;
  EXPECT_NE(text.find(full.Address("tcp")), std::string::npos) << text;
  EXPECT_GE(took, std::chrono::milliseconds(kShortLimits.open_ms - 100));
  EXPECT_LT(took, std::chrono::milliseconds(kShortLimits.open_ms + 3000));
}

TEST_F(NetLine, HostNameThatDoesNotResolveFailsWithinTheLimit) {
  PortDevice dev;
  const auto start = nettest::Clock::now();
  EXPECT_FALSE(dev.OpenPath("rfc2217://relay-board.invalid:4001"));
  EXPECT_LT(nettest::Clock::now() - start, std::chrono::milliseconds(kNetOpenTimeoutMs + 3000));
  const std::string text = dev.LastError().Describe();
  EXPECT_NE(text.find("resolve relay-board.invalid"), std::string::npos) << text;
  EXPECT_FALSE(dev.IsOpen());
}

TEST_F(NetLine, MalformedAddressSaysWhatIsExpected) {
  map.Link(7, "tcp://no-port");
  PortDevice dev;
  EXPECT_FALSE(dev.Open(7));
  EXPECT_NE(dev.LastError().Describe().find("expected tcp://HOST:PORT"), std::string::npos)
      << dev.LastError().Describe();
}

TEST_F(NetLine, Rfc2217NegotiatesSettingsAndEscapesIacBothWays) {
  FakeRfc2217Server server;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(server.Address())) << dev.LastError().Describe();
  ASSERT_TRUE(dev.Configure(kLine)) << dev.LastError().Describe();
  // Offers; refusals of ECHO and terminal type; then the settings in their recommended order:
  // 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control, RTS on.
  const std::string sent = HexText(server.Received());
  EXPECT_EQ(sent.substr(0, 26), "FF FB 2C FF FB 00 FF FD 00");
  EXPECT_NE(sent.find("FF FE 01"), std::string::npos) << sent;
  EXPECT_NE(sent.find("FF FC 18"), std::string::npos) << sent;
  EXPECT_NE(sent.find("FF FA 2C 01 00 00 25 80 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 "
                      "FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0 FF FA 2C 05 0B FF F0"),
            std::string::npos)
      << sent;
  const auto* port = dev.Network()->Server();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->baud, 9600u);

  // The purge travels in front of the frame, in the same segment; FF is doubled.
  server.ClearReceived();
  ASSERT_TRUE(dev.Purge());
  ASSERT_TRUE(Write(dev, "55 01 13 00 00 FF FF 67"));
  ASSERT_TRUE(server.WaitReceived(16));
  const auto chunks = server.Chunks();
  EXPECT_EQ(HexText(chunks.front()), "FF FA 2C 0C 03 FF F0 55 01 13 00 00 FF FF FF FF 67");

  // The reply comes with doubled FF and Telnet commands around it; only line bytes count.
  server.Send("FF FA 2C 6B 30 FF F0 22 01 13 00 00 FF FF FF FF FF FB 01 36 FF FA 2C 6B 20 FF F0");
  ASSERT_EQ(dev.WaitReadable(3000), PortStatus::Ok);
  ASSERT_TRUE(nettest::WaitUntil([&] { return dev.BytesWaiting() == 8; }, 3s));
  EXPECT_EQ(Drain(dev), "22 01 13 00 00 FF FF 36");
  // The trailing notification was consumed too: nothing left to wake a poll().
  EXPECT_EQ(dev.BytesWaiting(), 0);
  pollfd p{dev.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The purge was confirmed; the WILL ECHO in the middle was refused.
  EXPECT_TRUE(nettest::WaitUntil([&] { return HexText(server.Received()).find("FF FE 01") != std::string::npos; }, 3s));
  EXPECT_EQ(port->purges, 1);

  // Emptying only the receive buffer asks the server for the same.
  server.ClearReceived();
  ASSERT_TRUE(dev.PurgeInput());
  ASSERT_TRUE(Write(dev, "55 01 10 00 00 00 00 66"));
  ASSERT_TRUE(server.WaitReceived(15));
  EXPECT_EQ(HexText(server.Received()), "FF FA 2C 0C 01 FF F0 55 01 10 00 00 00 00 66");
}

TEST_F(NetLine, Rfc2217ServerProblemsAreClearFailures) {
  {
    FakeRfc2217Server refusing("FF FE 2C");
    PortDevice dev;
    EXPECT_FALSE(dev.OpenPath(refusing.Address()));
    EXPECT_NE(dev.LastError().Describe().find("refuses serial port control"), std::string::npos)
        << dev.LastError().Describe();
  }
  {
    FakeRfc2217Server wrong("FF FD 2C", FakeRfc2217Server::Answers::WrongBaud);
    PortDevice dev;
    ASSERT_TRUE(dev.OpenPath(wrong.Address())) << dev.LastError().Describe();
    EXPECT_FALSE(dev.Configure(kLine));
    EXPECT_NE(dev.LastError().Describe().find("4800 baud instead of 9600"), std::string::npos)
        << dev.LastError().Describe();
  }
  {
    FakeRfc2217Server mute("FF FD 2C", FakeRfc2217Server::Answers::None);
    PortDevice dev;
    dev.SetNetLimits(kShortLimits);
    ASSERT_TRUE(dev.OpenPath(mute.Address())) << dev.LastError().Describe();
    EXPECT_FALSE(dev.Configure(kLine));
    EXPECT_EQ(dev.LastError().code, ETIMEDOUT);
    EXPECT_NE(dev.LastError().Describe().find("did not confirm the line settings"), std::string::npos)
        << dev.LastError().Describe();
  }
}

}  // namespace
}  // namespace relay
