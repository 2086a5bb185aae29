// The simulator serving a network client: raw TCP and RFC 2217, through the port layer's own
// network lines, and the Telnet server's answers byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cpu_time.h"
#include "net_line.h"
#include "port_device.h"
#include "program_side.h"
#include "relaysim.h"
#include "tcp_line.h"
#include "telnet_server.h"
#include "test_env.h"

namespace relaysim {
namespace {

using namespace std::chrono_literals;
using relaysim_test::Bytes;
using relaysim_test::HexText;
using relaysim_test::ProgramSide;

std::unique_ptr<Simulator> Listening(bool rfc2217, unsigned com_port = 0, const std::string& map_dir = {}) {
  Options o;
  o.boards = {BoardConfig{}};
  o.answer_delay_ms = 1;
  o.listen = "127.0.0.1:0";
  o.rfc2217 = rfc2217;
  o.com_port = com_port;
  o.map_dir = map_dir;
  auto sim = std::make_unique<Simulator>(std::move(o));
  std::string error;
  EXPECT_TRUE(sim->Start(&error)) << error;
  return sim;
}

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// A plain TCP connection to the simulator, for what the port layer would never send.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void Send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Up to n bytes within the time-out; closed() tells whether the far end closed.
  std::vector<std::uint8_t> Receive(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[256];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) closed_ = true;
      else out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class Served : public ::testing::TestWithParam<bool> {};

TEST_P(Served, StatusSwitchAndAllOnThroughTheMapEntry) {
  const bool rfc2217 = GetParam();
  testsupport::PortMap map;
  auto sim = Listening(rfc2217, 4, map.dir());
  const std::string address = sim->DevicePath();
  EXPECT_TRUE(address.starts_with(rfc2217 ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:")) << address;
  EXPECT_NE(PortOf(address), 0) << "the port actually taken, not the 0 asked for";
  EXPECT_EQ(std::filesystem::read_symlink(sim->MapEntryPath()).string(), address);

  ProgramSide line("", 4);
  ASSERT_TRUE(line.dev.IsOpen());
  EXPECT_TRUE(line.dev.IsNetwork());
  const struct {
    const char* what;
    const char* command;
    const char* answer;
  } steps[] = {
      {"status", "55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"},
      {"channel 1 on", "55 01 12 00 00 00 01 69", "22 01 12 00 00 00 01 36"},
      {"all on: FF bytes both ways", "55 01 13 00 00 FF FF 67", "22 01 13 00 00 FF FF 34"},
      {"status with FF bytes", "55 01 10 00 00 00 00 66", "22 01 10 00 00 FF FF 31"},
  };
  for (const auto& s : steps) EXPECT_EQ(line.Exchange(s.command, s.answer), s.answer) << s.what;
  EXPECT_EQ(sim->Mask(1), 0xFFFF);
  // The boards saw each command whole and valid, FF bytes unescaped.
  const auto log = sim->Log();
  std::vector<std::string> to_board;
  for (const auto& r : log) {
    if (r.direction == Direction::ToBoard) to_board.push_back(Hex(r.bytes) + (r.valid ? "" : " invalid"));
  }
  EXPECT_EQ(to_board, (std::vector<std::string>{"55 01 10 00 00 00 00 66", "55 01 12 00 00 00 01 69",
                                                "55 01 13 00 00 FF FF 67", "55 01 10 00 00 00 00 66"}));
}

TEST_P(Served, TheLineSettingsTheClientAskedForAreAnsweredAndKept) {
  const bool rfc2217 = GetParam();
  auto sim = Listening(rfc2217);
  ProgramSide line(sim->DevicePath());  // configures 9600 8N1
  ASSERT_TRUE(line.dev.IsOpen());
  if (!rfc2217) {
    EXPECT_FALSE(sim->ComPort().has_value()) << "a raw line has no settings to ask for";
    return;
  }
  const auto port = sim->ComPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(port->negotiated);
  EXPECT_EQ(port->baud, 9600u);
  EXPECT_EQ(port->datasize, 8);
  EXPECT_EQ(port->parity, relay::telnet::PARITY_NONE);
  EXPECT_EQ(port->stopsize, relay::telnet::STOPSIZE_1);
  EXPECT_EQ(port->flow, relay::telnet::CONTROL_NO_FLOW);
  for (const char* asked : {"set-baudrate 9600", "set-datasize 8", "set-parity 1", "set-stopsize 1", "set-control 1"}) {
    EXPECT_NE(std::find(port->requests.begin(), port->requests.end(), asked), port->requests.end())
        << asked << " was not asked for";
  }
  // The client heard the server confirm them.
  const auto* server = line.dev.Network()->Server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->baud, 9600u);
  EXPECT_EQ(server->datasize, 8);
  EXPECT_EQ(server->parity, relay::telnet::PARITY_NONE);
  EXPECT_EQ(server->stopsize, relay::telnet::STOPSIZE_1);

  // A purge travels to the server in front of the next write.
  const int purges = port->purges;
  ASSERT_TRUE(line.dev.Purge()) << line.dev.LastError().Describe();
  EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
  EXPECT_GT(sim->ComPort()->purges, purges);
}

TEST_P(Served, GarbageIsIgnoredAndServingGoesOn) {
  auto sim = Listening(GetParam());
  ProgramSide line(sim->DevicePath());
  const char* status = "55 01 10 00 00 00 00 66";
  const char* answer = "22 01 10 00 00 00 00 33";
  for (const char* garbage : {"00 FF 13 37 AA", "FF FF FF", "55 01 10 00 00 00 00 67", "FF F0 FF FA 2C"}) {
    line.Send(garbage);
    EXPECT_EQ(line.Exchange(status, answer), answer) << garbage;
  }
  EXPECT_EQ(sim->Mask(1), 0x0000);
}

TEST_P(Served, OneClientAtATimeAndTheNextAfterTheFirstLeaves) {
  auto sim = Listening(GetParam());
  const std::string address = sim->DevicePath();
  const char* status = "55 01 10 00 00 00 00 66";
  const char* answer = "22 01 10 00 00 00 00 33";
  {
    ProgramSide first(address);
    EXPECT_EQ(first.Exchange(status, answer), answer);
    // A second client while the first is served is closed at once, not left on a silent line.
    Socket second(PortOf(address));
    ASSERT_TRUE(second.connected());
    EXPECT_TRUE(second.Receive(1).empty());
    EXPECT_TRUE(second.closed());
    EXPECT_EQ(first.Exchange(status, answer), answer) << "the first is still served";
  }
  for (int round = 0; round < 2; ++round) {
    ProgramSide next(address);
    EXPECT_EQ(next.Exchange(status, answer), answer) << "client " << round + 2;
  }
  EXPECT_EQ(sim->Summarize().frames_to_boards, 4);
}

INSTANTIATE_TEST_SUITE_P(Listen, Served, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Rfc2217" : "RawTcp"; });

TEST(Listen, UnplugClosesTheClientAndPlugListensAtTheSameAddress) {
  auto sim = Listening(false);
  const std::string address = sim->DevicePath();
  ProgramSide line(address);
  sim->Unplug();
  auto st = line.dev.WaitReadable(5000);
  std::uint8_t b = 0;
  if (st == relay::PortStatus::Ok) st = line.dev.ReadByte(&b);
  EXPECT_EQ(st, relay::PortStatus::HangUp);
  line.dev.Close();
  std::string error;
  ASSERT_TRUE(sim->Plug(&error)) << error;
  EXPECT_EQ(sim->DevicePath(), address);
  ProgramSide again(address);
  EXPECT_EQ(again.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
}

// While it lives, this process can open no more descriptors.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // The lowest free number: every one below it is taken, so the limit leaves no gap.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return;
    ::close(probe);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool active() const { return active_; }

 private:
  rlimit old_{};
  bool active_ = false;
};

TEST(Listen, OutOfDescriptorsAClientWaitsWithoutASpinAndIsServedLater) {
  auto sim = Listening(false);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PortOf(sim->DevicePath()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    ASSERT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), -1);  // the fixture holds
    // The connection waits in the listener's queue, which stays readable while accept fails.
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = testsupport::ProcessCpuMs();
    std::this_thread::sleep_for(500ms);  // a stretch of time is what is measured here
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    EXPECT_LT(testsupport::ProcessCpuMs() - cpu_start, wall_ms / 4) << "the serving thread spins";
  }
  pollfd p{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const auto frame = Bytes("55 01 10 00 00 00 00 66");
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::vector<std::uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 8 && std::chrono::steady_clock::now() < deadline) {
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, 100) <= 0) continue;
    std::uint8_t buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fd);
  EXPECT_EQ(HexText(got), "22 01 10 00 00 00 00 33");
}

TEST(Listen, TelnetNegotiationAndComPortAnswersOnTheWire) {
  auto sim = Listening(true);
  Socket client(PortOf(sim->DevicePath()));
  ASSERT_TRUE(client.connected());
  const struct {
    const char* what;
    const char* send;
    const char* expect;
  } steps[] = {
      {"WILL COM-PORT-OPTION is answered with DO", "FF FB 2C", "FF FD 2C"},
      {"a repeated WILL is not answered again; DO BINARY is", "FF FB 2C FF FD 00", "FF FB 00"},
      {"DO ECHO is refused", "FF FD 01", "FF FC 01"},
      {"WILL TERMINAL-TYPE is refused", "FF FB 18", "FF FE 18"},
      {"DO COM-PORT-OPTION is the client's side: refused", "FF FD 2C", "FF FC 2C"},
      {"SET-BAUDRATE 9600", "FF FA 2C 01 00 00 25 80 FF F0", "FF FA 2C 65 00 00 25 80 FF F0"},
      {"a baud query gets the rate in force", "FF FA 2C 01 00 00 00 00 FF F0", "FF FA 2C 65 00 00 25 80 FF F0"},
      {"IAC in a value is doubled both ways", "FF FA 2C 01 00 00 FF FF 00 FF F0", "FF FA 2C 65 00 00 FF FF 00 FF F0"},
      {"SET-DATASIZE 8", "FF FA 2C 02 08 FF F0", "FF FA 2C 66 08 FF F0"},
      {"SET-PARITY NONE", "FF FA 2C 03 01 FF F0", "FF FA 2C 67 01 FF F0"},
      {"SET-STOPSIZE 1", "FF FA 2C 04 01 FF F0", "FF FA 2C 68 01 FF F0"},
      {"SET-CONTROL no flow control", "FF FA 2C 05 01 FF F0", "FF FA 2C 69 01 FF F0"},
      {"SET-CONTROL asks for DTR", "FF FA 2C 05 07 FF F0", "FF FA 2C 69 08 FF F0"},
      {"PURGE-DATA both", "FF FA 2C 0C 03 FF F0", "FF FA 2C 70 03 FF F0"},
      {"a status frame with a NOP inside", "55 01 10 00 FF F1 00 00 00 66", "22 01 10 00 00 00 00 33"},
      {"all on, its FF bytes doubled both ways", "55 01 13 00 00 FF FF FF FF 67",
       "22 01 13 00 00 FF FF FF FF 34"},
  };
  for (const auto& s : steps) {
    client.Send(Bytes(s.send));
    const auto want = Bytes(s.expect);
    EXPECT_EQ(HexText(client.Receive(want.size())), s.expect) << s.what;
  }
  // Nothing owed is left: a last exchange brings exactly its own answer.
  client.Send(Bytes("55 01 10 00 00 00 00 66"));
  EXPECT_EQ(HexText(client.Receive(8 + 2)), "22 01 10 00 00 FF FF FF FF 31");
  const auto port = sim->ComPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->baud, 65280u) << "the last rate set";
}

TEST(Listen, TelnetServerDecodesLineData) {
  const struct {
    const char* what;
    const char* in;
    const char* data;
  } cases[] = {
      {"plain bytes", "55 01 10", "55 01 10"},
      {"a doubled IAC is one FF", "FF FF 01", "FF 01"},
      {"commands carry no data", "01 FF F1 02 FF F9 03", "01 02 03"},
      {"outside binary mode CR NUL is CR", "0D 00 0D 0A", "0D 0D 0A"},
      {"a subnegotiation of another option is dropped", "01 FF FA 18 01 FF F0 02", "01 02"},
  };
  for (const auto& c : cases) {
    TelnetServer server;
    TelnetServer::Bytes answers, data;
    for (std::uint8_t b : Bytes(c.in)) {
      std::uint8_t d = 0;
      if (server.Receive(b, &d, &answers)) data.push_back(d);
    }
    EXPECT_EQ(HexText(data), c.data) << c.what;
    EXPECT_TRUE(answers.empty()) << c.what;
  }
  TelnetServer server;
  TelnetServer::Bytes out;
  const auto line = Bytes("0D FF 01");
  server.EncodeData(line.data(), line.size(), &out);
  EXPECT_EQ(HexText(out), "0D 00 FF FF 01") << "outside binary mode";
}

TEST(Listen, AddressesAndOptions) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
  } cases[] = {
      {"127.0.0.1:4001", true, "127.0.0.1", 4001}, {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:4001", true, "::1", 4001},            {"localhost:65535", true, "localhost", 65535},
      {":4001", false, "", 0},                      {"4001", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1:", false, "", 0},
      {"::1:4001", false, "", 0},                   {"[::1]4001", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host, error;
    std::uint16_t port = 7;
    EXPECT_EQ(ParseListenAddress(c.text, &host, &port, &error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  CliConfig cfg;
  std::string error;
  EXPECT_FALSE(ParseCommandLine({"--rfc2217"}, &cfg, &error));
  EXPECT_EQ(error, "--rfc2217: needs --listen HOST:PORT");
  EXPECT_FALSE(ParseCommandLine({"--listen", ":4001"}, &cfg, &error)) << "the host has no default";
  ASSERT_TRUE(ParseCommandLine({"--listen=127.0.0.1:0", "--rfc2217"}, &cfg, &error)) << error;
  EXPECT_EQ(cfg.options.listen, "127.0.0.1:0");
  EXPECT_TRUE(cfg.options.rfc2217);
  EXPECT_NE(UsageText().find("plain TCP"), std::string::npos);
}

}  // namespace
}  // namespace relaysim
