// relayctl against simulated boards on a pseudo-terminal: the frames each command puts on the
// wire and what it prints, replies it must skip, the failures scripts rely on (exit status and
// message), and watch. Most tests run the program's logic in-process; one runs the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "port_device.h"
#include "relayctl.h"
#include "hex.h"
#include "sim_line.h"

extern char** environ;

namespace relayctl {
namespace {

using testsupport::Board;
using testsupport::BytesFromHex;
using namespace std::chrono_literals;

constexpr unsigned kCom = 5;

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunCtl(const std::vector<std::string>& args, int stop_fd = -1) {
  std::ostringstream out, err;
  Outcome r;
  r.status = Main(args, out, err, stop_fd);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Boards on a pseudo-terminal that the port map knows as COM5.
class Line : public testsupport::SimulatedLine {
 public:
  explicit Line(std::vector<relaysim::BoardConfig> boards, relaysim::Options options = {}) {
    EXPECT_TRUE(Start(kCom, std::move(boards), std::move(options))) << error();
  }
};

TEST(ReplyReader, FindsRepliesInTheStreamAndTellsOfBrokenOnes) {
  struct Case {
    const char* name;
    const char* stream;
    std::vector<std::string> frames;  // in order of arrival
    int bad = 0;
  };
  const Case cases[] = {
      {"clean reply", "22 01 10 00 00 80 01 B4", {"22 01 10 00 00 80 01 B4"}},
      {"noise before", "00 55 FF 22 01 10 00 00 80 01 B4", {"22 01 10 00 00 80 01 B4"}},
      {"stray start byte in front", "22 22 01 10 00 00 80 01 B4", {"22 01 10 00 00 80 01 B4"}, 1},
      {"wrong checksum then a good reply", "22 01 10 00 00 80 01 B5 22 03 40 00 00 00 00 65",
       {"22 03 40 00 00 00 00 65"}, 1},
      {"two replies back to back", "22 01 10 00 00 80 01 B4 22 03 40 00 00 00 00 65",
       {"22 01 10 00 00 80 01 B4", "22 03 40 00 00 00 00 65"}},
      {"an unfinished frame is no frame", "22 01 10 00 00 80 01", {}},
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    std::vector<std::string> frames;
    int bad = 0;
    for (auto byte : BytesFromHex(c.stream)) {
      relay::RelayFrame f{};
      const auto r = reader.Feed(byte, &f);
      if (r == ReplyReader::Result::Frame) frames.push_back(relay::HexFrame(f));
      if (r == ReplyReader::Result::BadChecksum) ++bad;
    }
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(bad, c.bad) << c.name;
  }
}

TEST(Arguments, UsageErrorsExitWithTwoSayWhyAndSendNothing) {
  // A board on the port scripts name by the environment, so a frame sent by mistake shows.
  Line line({Board(1, 0)});
  testsupport::ScopedEnv port("RELAYCTL_PORT", "COM5");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"toggle"}, "unknown command 'toggle'"},
      {{"--frobnicate", "status"}, "unknown option '--frobnicate'"},
      {{"on"}, "on needs one or more channels"},
      {{"on", "0"}, "channel '0': channels are 1 to 16"},
      {{"off", "3", "17"}, "channel '17': channels are 1 to 16"},
      {{"on", "-1"}, "channel '-1': channels are 1 to 16"},
      {{"on", "x"}, "channel 'x': channels are 1 to 16"},
      // Channels, ports and milliseconds are decimal, however the hex prefix is written.
      {{"on", "0x5"}, "channel '0x5': channels are 1 to 16"},
      {{"on", "0X5"}, "channel '0X5': channels are 1 to 16"},
      {{"on", "[1,2]"}, "argument '[1,2]': lists in brackets are not taken; give each value as an argument of its own"},
      {{"set", "[0x1]"}, "argument '[0x1]': lists in brackets are not taken; give each value as an argument of its own"},
      {{"jog", "1", "2"}, "jog takes one channel"},
      {{"jog"}, "jog takes one channel"},
      {{"get", "17"}, "channel '17': channels are 1 to 16"},
      {{"status", "1"}, "status takes no argument"},
      {{"set"}, "set takes one mask"},
      {{"set", "0x10000"}, "mask '0x10000': a mask is a 16-bit number, 0 to 0xFFFF (bit 0 = channel 1)"},
      {{"set", "-1"}, "mask '-1': a mask is a 16-bit number, 0 to 0xFFFF (bit 0 = channel 1)"},
      {{"--address", "256", "status"}, "--address '256': addresses are 0 to 255"},
      {{"--address", "0x100", "status"}, "--address '0x100': addresses are 0 to 255"},
      {{"--address", "-1", "status"}, "--address '-1': addresses are 0 to 255"},
      {{"--address", "7-3", "status"}, "--address '7-3': the range is upside down; write it low to high"},
      {{"--address", "0-7", "on", "1"}, "--address '0-7': a range of addresses is for status only"},
      {{"scan", "9-2"}, "range '9-2': the range is upside down; write it low to high"},
      {{"scan", "0-256"}, "range '0-256': a range is FIRST-LAST with addresses 0 to 255"},
      {{"--address"}, "--address: 1 required TEXT missing"},
      {{"--address", "1", "--address", "2", "status"}, "--address: At Most 1 required but received 2"},
      {{"write-address", "300"}, "new address '300': addresses are 0 to 255"},
      {{"write-address"}, "write-address takes one new address"},
      {{"--port", "COM0", "status"}, "--port 'COM0': give a port number (3), a COM name (COM3) or a device path "
                                     "(/dev/ttyUSB0); ports are 1 to 255"},
      {{"--port", "256", "status"}, "--port '256': give a port number (3), a COM name (COM3) or a device path "
                                    "(/dev/ttyUSB0); ports are 1 to 255"},
      {{"--port", "0X5", "status"}, "--port '0X5': give a port number (3), a COM name (COM3) or a device path "
                                    "(/dev/ttyUSB0); ports are 1 to 255"},
      {{"--port", "COM1", "--device", "/dev/ttyUSB0", "status"}, "--port excludes --device"},
      {{"--timeout", "0", "status"}, "--timeout '0': milliseconds from 1 to 60000"},
      {{"--retries", "11", "status"}, "--retries '11': from 0 to 10"},
      {{"--interval", "5", "watch"}, "--interval '5': milliseconds from 10 to 60000"},
      {{"--timeout", "0X10", "status"}, "--timeout '0X10': milliseconds from 1 to 60000"},
      {{"--interval", "0X10", "status"}, "--interval '0X10': milliseconds from 10 to 60000"},
      {{"--json=maybe", "status"}, "Could not convert: --json = maybe"},
      {{"--", "--json"}, "unknown command '--json'"},
  };
  for (const auto& c : cases) {
    const auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, kExitUsage) << c.message;
    EXPECT_NE(r.err.find(std::string("relayctl: ") + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("relayctl --help"), std::string::npos) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_TRUE(line.HexToBoard().empty()) << "bad input puts nothing on the wire";
  // The port works: a good command from the same setting does reach the board.
  EXPECT_EQ(RunCtl({"status"}).status, kExitOk);
  EXPECT_EQ(line.HexToBoard().size(), 1u);
}

TEST(Arguments, WithoutAPortItSaysHowToNameOne) {
  ::unsetenv("RELAYCTL_PORT");
  const auto r = RunCtl({"status"});
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_EQ(r.err, "relayctl: no port given: name one with --port 3, --port COM3 or --port /dev/ttyUSB0, or set "
                   "RELAYCTL_PORT (relayctl ports lists them)\nTry 'relayctl --help'.\n");
}

TEST(Arguments, ThePortAsNumberComNameDevicePathOrFromTheEnvironment) {
  Line line({Board(1, 0x0001)});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* env;  // RELAYCTL_PORT, or nullptr
  };
  const std::string device = line->DevicePath();
  const Case cases[] = {
      {"number", {"--port", "5", "status"}, nullptr},
      {"COM name", {"--port", "COM5", "status"}, nullptr},
      {"com name", {"--port", "com5", "status"}, nullptr},
      {"device path", {"--port", device, "status"}, nullptr},
      {"--device", {"--device", device, "status"}, nullptr},
      {"environment", {"status"}, "COM5"},
      {"environment, a number", {"status"}, "5"},
      {"--port wins over the environment", {"--port", "COM5", "status"}, "COM9"},
  };
  for (const auto& c : cases) {
    std::optional<testsupport::ScopedEnv> env;
    if (c.env != nullptr) env.emplace("RELAYCTL_PORT", c.env);
    else ::unsetenv("RELAYCTL_PORT");
    line->ClearLog();
    const auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, kExitOk) << c.what << ": " << r.err;
    EXPECT_EQ(line.HexToBoard(), std::vector<std::string>{"55 01 10 00 00 00 00 66"}) << c.what;
  }
}

TEST(Arguments, AcceptsTheDocumentedForms) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseArguments({"--port", "3", "status"}, &c, &error)) << error;
  EXPECT_EQ(c.com_port, 3u);
  EXPECT_EQ(c.address, 1);
  EXPECT_EQ(c.retries, 0);
  EXPECT_EQ(c.timeout_ms, kDefaultTimeoutMs);
  ASSERT_TRUE(ParseArguments({"--port", "com12", "--address=0xF5", "--timeout=300", "off", "16", "1", "--json"}, &c,
                             &error))
      << error;
  EXPECT_EQ(c.com_port, 12u);
  EXPECT_EQ(c.address, 0xF5);
  EXPECT_EQ(c.timeout_ms, 300);
  EXPECT_TRUE(c.json);
  EXPECT_EQ(c.command, Command::Off);
  EXPECT_EQ(c.channels, (std::vector<int>{16, 1}));
  ASSERT_TRUE(ParseArguments({"--device", "/dev/ttyUSB0", "--address", "0", "write-address", "255"}, &c, &error));
  EXPECT_EQ(c.device, "/dev/ttyUSB0");
  EXPECT_EQ(c.address, 0);
  EXPECT_EQ(c.new_address, 255);
  ASSERT_TRUE(ParseArguments({"--port", "/dev/ttyUSB1", "--address", "0-7", "--retries", "2", "status"}, &c, &error))
      << error;
  EXPECT_EQ(c.device, "/dev/ttyUSB1");
  EXPECT_EQ(c.address, 0);
  EXPECT_EQ(c.address_last, 7);
  EXPECT_EQ(c.retries, 2);
  ASSERT_TRUE(ParseArguments({"--port", "1", "scan"}, &c, &error)) << error;
  EXPECT_EQ(c.address, 0);
  EXPECT_EQ(c.address_last, 255);
  EXPECT_EQ(c.timeout_ms, kDefaultScanTimeoutMs);
  ASSERT_TRUE(ParseArguments({"--port", "1", "--timeout", "50", "scan", "3-9"}, &c, &error)) << error;
  EXPECT_EQ(c.address, 3);
  EXPECT_EQ(c.address_last, 9);
  EXPECT_EQ(c.timeout_ms, 50);
  ASSERT_TRUE(ParseArguments({"--port", "1", "set", "0x8001", "--", "-"}, &c, &error) == false);
  ASSERT_TRUE(ParseArguments({"ports"}, &c, &error)) << "ports needs no port: " << error;
}

TEST(Arguments, VersionAndHelpNeedNoPort) {
  ::unsetenv("RELAYCTL_PORT");
  const auto r = RunCtl({"--version"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "relayctl 1.0.0\n");
  EXPECT_EQ(RunCtl({"--help"}).status, kExitOk);
}

TEST(Arguments, HelpNamesEveryCommandAndExitStatus) {
  const auto r = RunCtl({"--help"});
  EXPECT_EQ(r.status, kExitOk);
  for (const char* text : {"status", "on CH...", "off CH...", "all-on", "all-off", "set MASK", "get CH", "jog CH",
                           "read-address", "write-address NEW", "watch", "scan [RANGE]", "ports", "--port PORT",
                           "--device PATH", "--address A", "--timeout MS", "--retries N", "--interval MS", "--json",
                           "--verbose", "--version"}) {
    EXPECT_NE(r.out.find(std::string("  ") + text), std::string::npos) << text;
  }
  EXPECT_NE(r.out.find("RELAYCTL_PORT"), std::string::npos);
  for (int code : std::initializer_list<int>{kExitOk, kExitOutput, kExitUsage, kExitPort, kExitTimeout, kExitVerify, kExitOff,
                   kExitSeveralBoards, kExitSignal + SIGINT, kExitSignal + SIGTERM}) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  " + std::to_string(code) + " +[a-z]"))) << code;
  }
}

TEST(Commands, FramesOnTheWireAndOutput) {
  struct Case {
    const char* name;
    std::vector<relaysim::BoardConfig> boards;
    std::vector<std::string> args;
    std::vector<std::string> wire;
    std::string out;
  };
  const Case cases[] = {
      {"status",
       {Board(1, 0x8001)},
       {"status"},
       {"55 01 10 00 00 00 00 66"},
       "address 1 mask 0x8001 ch1=on ch2=off ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off ch10=off "
       "ch11=off ch12=off ch13=off ch14=off ch15=off ch16=on\n"},
      {"status as JSON",
       {Board(1, 0x8001)},
       {"--json", "status"},
       {"55 01 10 00 00 00 00 66"},
       "{\"command\":\"status\",\"address\":1,\"mask\":32769,\"on\":[1,16]}\n"},
      {"two channels on, one reply each",
       {Board(1, 0x8000)},
       {"on", "1", "3"},
       {"55 01 12 00 00 00 01 69", "55 01 12 00 00 00 03 6B"},
       "address 1 mask 0x8001 ch1=on ch2=off ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off ch10=off "
       "ch11=off ch12=off ch13=off ch14=off ch15=off ch16=on\n"
       "address 1 mask 0x8005 ch1=on ch2=off ch3=on ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off ch10=off "
       "ch11=off ch12=off ch13=off ch14=off ch15=off ch16=on\n"},
      {"channel 16 off",
       {Board(1, 0x8001)},
       {"off", "16"},
       {"55 01 11 00 00 00 10 77"},
       "address 1 mask 0x0001 ch1=on ch2=off ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off ch10=off "
       "ch11=off ch12=off ch13=off ch14=off ch15=off ch16=off\n"},
      {"the board at the chosen address of two",
       {Board(1, 0), Board(2, 0)},
       {"--address", "2", "--json", "on", "5"},
       {"55 02 12 00 00 00 05 6E"},
       "{\"command\":\"on\",\"channel\":5,\"address\":2,\"mask\":16,\"on\":[5]}\n"},
      {"all on at address 255 (checksum wraps)",
       {Board(255, 0)},
       {"--address", "255", "all-on"},
       {"55 FF 13 00 00 FF FF 65"},
       "address 255 mask 0xFFFF ch1=on ch2=on ch3=on ch4=on ch5=on ch6=on ch7=on ch8=on ch9=on ch10=on "
       "ch11=on ch12=on ch13=on ch14=on ch15=on ch16=on\n"},
      {"all off",
       {Board(1, 0xFFFF)},
       {"all-off"},
       {"55 01 13 00 00 00 00 69"},
       "address 1 mask 0x0000 ch1=off ch2=off ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off ch10=off "
       "ch11=off ch12=off ch13=off ch14=off ch15=off ch16=off\n"},
      {"jog",
       {Board(1, 0)},
       {"--json", "jog", "16"},
       {"55 01 21 00 00 FA 10 81"},
       "{\"command\":\"jog\",\"channel\":16,\"address\":1,\"mask\":32768,\"on\":[16]}\n"},
      {"0xF5 as an ordinary board address",
       {Board(0xF5, 0x0002)},
       {"--address", "0xF5", "--json", "status"},
       {"55 F5 10 00 00 00 00 5A"},
       "{\"command\":\"status\",\"address\":245,\"mask\":2,\"on\":[2]}\n"},
      {"read address",
       {Board(9, 0)},
       {"--address", "4", "read-address"},
       {"55 F5 40 00 00 00 00 8A"},
       "address 9\n"},
      {"read address 0 as JSON",
       {Board(0, 0)},
       {"--json", "read-address"},
       {"55 F5 40 00 00 00 00 8A"},
       "{\"command\":\"read-address\",\"address\":0}\n"},
      {"write address: read first, write, read back",
       {Board(1, 0)},
       {"write-address", "3"},
       {"55 F5 40 00 00 00 00 8A", "55 F5 41 00 00 00 03 8E", "55 F5 40 00 00 00 00 8A"},
       "address 3\n"},
      {"set all sixteen channels with one frame",
       {Board(1, 0x0FF0)},
       {"set", "0x8001"},
       {"55 01 13 00 00 80 01 EA"},
       "address 1 mask 0x8001 ch1=on ch2=off ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off ch10=off "
       "ch11=off ch12=off ch13=off ch14=off ch15=off ch16=on\n"},
      {"set as a decimal mask, JSON",
       {Board(1, 0)},
       {"--json", "set", "5"},
       {"55 01 13 00 00 00 05 6E"},
       "{\"command\":\"set\",\"address\":1,\"mask\":5,\"on\":[1,3]}\n"},
      {"get a channel that is on",
       {Board(1, 0x0004)},
       {"get", "3"},
       {"55 01 10 00 00 00 00 66"},
       "on\n"},
      {"status of a range",
       {Board(0, 0x0001), Board(1, 0x0002)},
       {"--address", "0-1", "--json", "status"},
       {"55 00 10 00 00 00 00 65", "55 01 10 00 00 00 00 66"},
       "{\"command\":\"status\",\"address\":0,\"mask\":1,\"on\":[1]}\n"
       "{\"command\":\"status\",\"address\":1,\"mask\":2,\"on\":[2]}\n"},
  };
  for (const auto& c : cases) {
    Line line(c.boards);
    std::vector<std::string> args{"--port", "COM5", "--timeout", "3000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunCtl(args);
    EXPECT_EQ(r.status, kExitOk) << c.name << ": " << r.err;
    EXPECT_EQ(line.HexToBoard(), c.wire) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Commands, VerboseShowsEveryFrameInHex) {
  Line line({Board(1, 0x8001)});
  const auto r = RunCtl({"--device", line->DevicePath(), "--verbose", "status"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_NE(r.err.find("relayctl: sent 55 01 10 00 00 00 00 66\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("relayctl: received 22 01 10 00 00 80 01 B4\n"), std::string::npos) << r.err;
}

// A silent board at address 1; the test plays its replies by hand, each once the program's
// n-th frame is on the line.
struct Injection {
  std::size_t after_command;
  const char* bytes;
};

Outcome RunWithInjections(relaysim::Simulator& sim, const std::vector<std::string>& command,
                          const std::vector<Injection>& injections) {
  std::vector<std::string> args{"--port", "COM5"};
  if (std::find(command.begin(), command.end(), "--timeout") == command.end()) {
    args.insert(args.end(), {"--timeout", "5000"});
  }
  args.insert(args.end(), command.begin(), command.end());
  Outcome r;
  std::thread program([&] { r = RunCtl(args); });
  for (const auto& inj : injections) {
    EXPECT_TRUE(sim.WaitForCommands(inj.after_command, 5s));
    sim.Inject(BytesFromHex(inj.bytes));
  }
  program.join();
  return r;
}

TEST(Verification, ARelayThatDidNotChangeFails) {
  struct Case {
    std::vector<std::string> command;
    std::vector<Injection> replies;
    const char* message;
    const char* out;
  };
  const Case cases[] = {
      {{"on", "3"},
       {{1, "22 01 12 00 00 00 00 35"}},
       "channel 3 did not switch on: address 1 reports it off",
       "mask 0x0000"},
      {{"off", "3"},
       {{1, "22 01 11 00 00 00 04 38"}},
       "channel 3 did not switch off: address 1 reports it on",
       "mask 0x0004"},
      {{"set", "0x0003"},
       {{1, "22 01 13 00 00 00 01 37"}},
       "the channels are not as set: 0x0003 asked, address 1 reports 0x0001",
       "mask 0x0001"},
      {{"all-on"},
       {{1, "22 01 13 00 00 00 FF 35"}},
       "not all channels switched on: address 1 reports channels 9 10 11 12 13 14 15 16 off",
       "mask 0x00FF"},
      {{"all-off"},
       {{1, "22 01 13 00 00 80 01 B7"}},
       "not all channels switched off: address 1 reports channels 1 16 on",
       "mask 0x8001"},
      {{"write-address", "3"},
       {{1, "22 01 40 00 00 00 00 63"}, {2, "22 01 41 00 00 00 00 64"}, {3, "22 01 40 00 00 00 00 63"}},
       "the address did not change: the board reports address 1 after writing 3",
       "address 1\n"},
  };
  for (const auto& c : cases) {
    Line line({Board(1, 0, true)});
    const auto r = RunWithInjections(line.sim(), c.command, c.replies);
    EXPECT_EQ(r.status, kExitVerify) << c.message;
    EXPECT_EQ(r.err, std::string("relayctl: ") + c.message + "\n");
    // The reply is still printed: it is the board's real state.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

TEST(Verification, AJogReportsTheReplyAsItIs) {
  // The board may answer after the pulse: the reply then shows the channel off, and that is no failure.
  Line line({Board(1, 0, true)});
  const auto r = RunWithInjections(line.sim(), {"--json", "jog", "2"}, {{1, "22 01 21 00 00 00 00 44"}});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.out, "{\"command\":\"jog\",\"channel\":2,\"address\":1,\"mask\":0,\"on\":[]}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Verification, GetSaysOffInItsExitStatus) {
  struct Case {
    std::uint16_t mask;
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {0x8000, {"get", "16"}, kExitOk, "on\n"},
      {0x8000, {"get", "1"}, kExitOff, "off\n"},
      {0x0001, {"--json", "get", "1"}, kExitOk, "{\"command\":\"get\",\"channel\":1,\"address\":1,\"on\":true}\n"},
      {0x0000, {"--json", "get", "1"}, kExitOff, "{\"command\":\"get\",\"channel\":1,\"address\":1,\"on\":false}\n"},
  };
  for (const auto& c : cases) {
    Line line({Board(1, c.mask)});
    std::vector<std::string> args{"--port", "COM5", "--timeout", "3000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunCtl(args);
    EXPECT_EQ(r.status, c.status) << c.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Verification, OnlyAStatusReplyFromTheAskedAddressCounts) {
  Line line({Board(1, 0, true)});
  // Noise, a frame with a stray start byte and a wrong checksum, the same status from address 2,
  // an address reply from address 1, and at last the answer.
  const auto r = RunWithInjections(line.sim(), {"--verbose", "on", "3"},
                                   {{1, "00 7F 22 22 01 12 00 00 00 04 00 "
                                        "22 02 12 00 00 00 04 3A "
                                        "22 01 40 00 00 00 04 67 "
                                        "22 01 12 00 00 00 04 39"}});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.out, "address 1 mask 0x0004 ch1=off ch2=off ch3=on ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off "
                   "ch10=off ch11=off ch12=off ch13=off ch14=off ch15=off ch16=off\n");
  EXPECT_NE(r.err.find("22 01 12 00 00 00 04 00 (bad checksum, dropped)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("22 02 12 00 00 00 04 3A (not the awaited reply, ignored)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("22 01 40 00 00 00 04 67 (not the awaited reply, ignored)"), std::string::npos) << r.err;
}

TEST(Verification, AStaleReplyOnTheLineIsNoAnswer) {
  Line line({Board(1, 0, true)});
  // An answer left over from before, showing channel 3 on, waits on the line. The line drops
  // bytes while nobody holds the port, so it is held until they have arrived.
  {
    relay::PortDevice peek;
    ASSERT_TRUE(peek.Open(kCom)) << peek.LastError().Describe();
    line->Inject(BytesFromHex("22 01 12 00 00 00 04 39"));
    ASSERT_EQ(peek.WaitReadable(5000), relay::PortStatus::Ok);
  }
  const auto r = RunWithInjections(line.sim(), {"on", "3"}, {{1, "22 01 12 00 00 00 00 35"}});
  EXPECT_EQ(r.status, kExitVerify) << r.out;
}

TEST(Failures, ASilentBoardTimesOut) {
  struct Case {
    std::vector<std::string> command;
    const char* message;
  };
  const Case cases[] = {
      {{"status"}, "no reply from address 1 within 200 ms"},
      {{"on", "1"}, "no reply from address 1 within 200 ms"},
      {{"--address", "7", "all-off"}, "no reply from address 7 within 200 ms"},
      {{"read-address"}, "no address reply within 200 ms"},
      {{"write-address", "4"}, "no address reply before writing address 4 within 200 ms"},
      {{"--retries", "1", "status"}, "no reply from address 1 within 200 ms (tried 2 times)"},
      {{"--retries", "2", "on", "1"}, "no reply from address 1 within 200 ms (tried 3 times)"},
  };
  for (const auto& c : cases) {
    Line line({Board(1, 0, true)});
    std::vector<std::string> args{"--port", "COM5", "--timeout", "200"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunCtl(args);
    EXPECT_EQ(r.status, kExitTimeout) << c.message;
    EXPECT_EQ(r.err, std::string("relayctl: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << c.message;
  }
}

TEST(Failures, PortErrorsSayWhatIsWrong) {
  Line line({Board(1, 0)});
  testsupport::TempDir dir;
  const std::string plain_file = dir.str() + "/not-a-tty";
  std::ofstream(plain_file) << "x";

  {
    relay::PortDevice holder;
    ASSERT_TRUE(holder.Open(kCom)) << holder.LastError().Describe();
    const auto r = RunCtl({"--port", "COM5", "status"});
    EXPECT_EQ(r.status, kExitPort);
    EXPECT_NE(r.err.find("(the port is held by another program)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(line.HexToBoard().empty());
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--device", dir.str() + "/absent", "status"},
       "relayctl: open " + dir.str() + "/absent: No such file or directory\n"},
      {{"--device", plain_file, "status"}, "relayctl: open " + plain_file + ": not a serial device\n"},
      {{"--port", "COM200", "status"}, "relayctl: open COM200: no device is mapped to this port\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, kExitPort) << c.message;
    EXPECT_EQ(r.err, c.message);
  }
  // Once the other program lets go, the port works again.
  EXPECT_EQ(RunCtl({"--port", "COM5", "status"}).status, kExitOk);
}

// watch in a thread of its own, ended through an eventfd as the program ends it through a signalfd.
class WatchRun {
 public:
  explicit WatchRun(std::vector<std::string> args) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, args] { result_ = RunCtl(args, stop_); });
  }
  ~WatchRun() {
    if (thread_.joinable()) Stop();
    ::close(stop_);
  }
  // The eventfd's count is the signal's number, as the program reads it from its signalfd.
  const Outcome& Stop(int sig = SIGINT) {
    const std::uint64_t number = static_cast<std::uint64_t>(sig);
    EXPECT_EQ(::write(stop_, &number, sizeof number), static_cast<ssize_t>(sizeof number));
    thread_.join();
    return result_;
  }
  // For a watch that ends by itself.
  const Outcome& Join() {
    thread_.join();
    return result_;
  }

 private:
  int stop_;
  std::thread thread_;
  Outcome result_;
};

// Holds once a reply showing the mask has gone out and the program has asked again after it,
// that is, once it has dealt with that reply.
bool AnsweredWithMaskAndAskedAgain(const std::vector<relaysim::FrameRecord>& log, std::uint16_t mask) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].direction != relaysim::Direction::FromBoard) continue;
    if (relay::MaskFromBytes(log[i].bytes[5], log[i].bytes[6]) != mask) continue;
    for (std::size_t j = i + 1; j < log.size(); ++j) {
      if (log[j].direction == relaysim::Direction::ToBoard) return true;
    }
  }
  return false;
}

TEST(Watch, PrintsTheStateAndEachChangeUntilStopped) {
  Line line({Board(1, 0x0001)});
  auto& sim = line.sim();
  // A time-out long enough that a loaded machine does not make a late reply look like silence.
  WatchRun watch({"--port", "COM5", "--interval", "20", "--timeout", "800", "watch"});
  ASSERT_TRUE(sim.WaitFor([](const auto& log) { return AnsweredWithMaskAndAskedAgain(log, 0x0001); }, 5s));
  ASSERT_TRUE(sim.SetChannel(1, 9, true));
  ASSERT_TRUE(sim.WaitFor([](const auto& log) { return AnsweredWithMaskAndAskedAgain(log, 0x0101); }, 5s));
  // A silent board: the poll after the first unanswered one shows that the watch has given up
  // on it. Then the board is back with the same state.
  sim.SetSilent(1, true);
  sim.ClearLog();
  ASSERT_TRUE(sim.WaitForCommands(2, 5s));
  sim.SetSilent(1, false);
  sim.ClearLog();
  ASSERT_TRUE(sim.WaitFor([](const auto& log) { return AnsweredWithMaskAndAskedAgain(log, 0x0101); }, 5s));
  const auto& r = watch.Stop();
  EXPECT_EQ(r.status, kExitSignal + SIGINT) << r.err;
  EXPECT_EQ(r.err, "") << "a signal is how watch ends: nothing to say";

  // Many polls, but only the first state and the changes are printed.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";
  const std::string states = " ch\\d+=(on|off)";
  const std::regex expected("^" + stamp + " address 1 mask 0x0001 ch1=on ch2=off(" + states + "){14}\n" +
                            stamp + " address 1 mask 0x0101 ch1=on ch2=off(" + states + "){6} ch9=on(" + states +
                            "){7}\n" + stamp + " address 1 no reply\n" + stamp + " address 1 mask 0x0101 .*\n$");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  // The port is free again.
  relay::PortDevice after;
  EXPECT_TRUE(after.Open(kCom)) << after.LastError().Describe();
}

TEST(Watch, ADeviceThatGoesAwayEndsItWithAPortError) {
  Line line({Board(1, 0)});
  WatchRun watch({"--port", "COM5", "--interval", "20", "watch"});
  ASSERT_TRUE(line->WaitForCommands(2, 5s));
  line->Unplug();
  const auto& r = watch.Join();
  EXPECT_EQ(r.status, kExitPort);
  EXPECT_NE(r.err.find(": the device went away ("), std::string::npos) << r.err;
}

TEST(Watch, AReaderThatWentAwayEndsIt) {
  // relayctl watch | head -1: once output fails there is no one to watch for.
  Line line({Board(1, 0)});
  std::ostream closed(nullptr);
  std::ostringstream err;
  EXPECT_EQ(Main({"--port", "COM5", "--interval", "20", "watch"}, closed, err), kExitOutput);
  relay::PortDevice after;
  EXPECT_TRUE(after.Open(kCom)) << after.LastError().Describe();
}

TEST(Stop, ASwitchingCommandAskedToEndReportsAnInterruption) {
  struct Case {
    int sig;
    int status;
    const char* message;
  };
  for (const Case& c : {Case{SIGINT, 130, "relayctl: interrupted by SIGINT\n"},
                        Case{SIGTERM, 143, "relayctl: interrupted by SIGTERM\n"}}) {
    Line line({Board(1, 0, true)});
    WatchRun run({"--port", "COM5", "--timeout", "60000", "on", "1"});
    ASSERT_TRUE(line->WaitForCommands(1, 5s));
    const auto& r = run.Stop(c.sig);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(Scripts, StatusOverARangeAndScanTellWhoAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string a0 = "address 0 mask 0x0001 ch1=on ch2=off ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off ch9=off "
                         "ch10=off ch11=off ch12=off ch13=off ch14=off ch15=off ch16=off\n";
  const std::string a2 = "address 2 mask 0x0002 ch1=off ch2=on ch3=off ch4=off ch5=off ch6=off ch7=off ch8=off "
                         "ch9=off ch10=off ch11=off ch12=off ch13=off ch14=off ch15=off ch16=off\n";
  const Case cases[] = {
      {"status of a range with a gap", {"--timeout", "200", "--address", "0-2", "status"}, kExitTimeout,
       a0 + "address 1 no reply\n" + a2},
      {"scan lists the boards that answer", {"scan", "0-3"}, kExitOk, a0 + a2},
      {"scan of a range without boards", {"scan", "5-6"}, kExitTimeout, ""},
  };
  for (const auto& c : cases) {
    Line line({Board(0, 0x0001), Board(2, 0x0002)});
    std::vector<std::string> args{"--port", "COM5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunCtl(args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST(Scripts, PortsListsTheMapWithWhatIsThereAndWhatIsHeld) {
  Line line({Board(1, 0)});
  const std::string map = std::getenv("RELAYBOARD_PORTS");
  std::filesystem::create_symlink("/dev/relaytest-no-such-device", std::filesystem::path(map) / "COM9");
  relay::PortDevice holder;
  ASSERT_TRUE(holder.Open(kCom)) << holder.LastError().Describe();
  auto r = RunCtl({"ports"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_NE(r.out.find("COM5 " + line->DevicePath() + " (port map) held\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COM9 /dev/relaytest-no-such-device (port map) missing\n"), std::string::npos) << r.out;
  holder.Close();
  r = RunCtl({"--json", "ports"});
  EXPECT_NE(r.out.find("{\"port\":\"COM5\",\"device\":\"" + line->DevicePath() +
                       "\",\"from_map\":true,\"exists\":true,\"state\":\"free\"}\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(line.HexToBoard().empty()) << "ports sends nothing";
}

TEST(Scripts, PortsShowsANetworkEntryAsItsAddress) {
  // Entries naming network lines are listed by address, never as a missing device, and are
  // not connected to for the listing.
  testsupport::PortMap map;
  map.Link(7, "rfc2217://127.0.0.1:4001");
  std::ofstream(std::filesystem::path(map.dir()) / "COM8") << "tcp://127.0.0.1:4002\n";
  map.Link(9, "tcp://127.0.0.1");
  auto r = RunCtl({"ports"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_NE(r.out.find("COM7 rfc2217://127.0.0.1:4001 (port map) network\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COM8 tcp://127.0.0.1:4002 (port map) network\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COM9 tcp://127.0.0.1 (port map) cannot open: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
  r = RunCtl({"--json", "ports"});
  EXPECT_NE(r.out.find("{\"port\":\"COM7\",\"device\":\"rfc2217://127.0.0.1:4001\",\"from_map\":true,"
                       "\"exists\":true,\"state\":\"network\"}\n"),
            std::string::npos)
      << r.out;
}

TEST(Retries, ALostReplyIsToldFromACommandNotCarriedOut) {
  {
    // The board switches but its reply is lost; its status then shows the relay on.
    Line line({Board(1, 0)});
    line->SetBoardDrop(1, 1.0);
    Outcome r;
    std::thread program([&] { r = RunCtl({"--port", "COM5", "--timeout", "300", "--retries", "1", "on", "3"}); });
    EXPECT_TRUE(line->WaitForCommands(1, 5s));
    line->SetBoardDrop(1, 0.0);  // the reply to the first command has been dropped by now
    program.join();
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(line.HexToBoard(), (std::vector<std::string>{"55 01 12 00 00 00 03 6B", "55 01 10 00 00 00 00 66"}))
        << "the status is asked, the command not sent again";
    EXPECT_EQ(r.err, "relayctl: the reply was lost; the board's status shows the command carried out\n");
    EXPECT_NE(r.out.find("mask 0x0004"), std::string::npos) << r.out;
  }
  {
    // The board answers status queries but never does what it is told.
    Line line({Board(1, 0, true)});
    const auto r = RunWithInjections(line.sim(), {"--timeout", "300", "--retries", "1", "on", "3"},
                                     {{2, "22 01 10 00 00 00 00 33"}, {4, "22 01 10 00 00 00 00 33"}});
    EXPECT_EQ(r.status, kExitVerify) << r.err;
    EXPECT_EQ(line.HexToBoard(), (std::vector<std::string>{"55 01 12 00 00 00 03 6B", "55 01 10 00 00 00 00 66",
                                                             "55 01 12 00 00 00 03 6B", "55 01 10 00 00 00 00 66"}));
    EXPECT_EQ(r.err, "relayctl: channel 3 did not switch on: address 1 reports it off\n");
  }
}

TEST(AddressCommands, SeveralBoardsAnsweringFailClearly) {
  struct Case {
    const char* what;
    relaysim::Collision collision;
    bool pace;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"read, replies collide", relaysim::Collision::Garble, true, {"read-address"}},
      {"read, replies one after the other", relaysim::Collision::Queue, false, {"read-address"}},
      {"write: nothing is written", relaysim::Collision::Garble, true, {"write-address", "9"}},
      {"write, replies one after the other", relaysim::Collision::Queue, false, {"write-address", "9"}},
  };
  for (const auto& c : cases) {
    relaysim::Options options;
    options.collision = c.collision;
    options.pace = c.pace;
    Line line({Board(1, 0), Board(2, 0)}, options);
    std::vector<std::string> args{"--port", "COM5", "--timeout", "3000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunCtl(args);
    EXPECT_EQ(r.status, kExitSeveralBoards) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "relayctl: more than one board answered: read-address and write-address need a single board "
                     "on the line\n")
        << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(line.HexToBoard(), std::vector<std::string>{"55 F5 40 00 00 00 00 8A"}) << c.what;
    EXPECT_EQ(line->Addresses(), (std::vector<std::uint8_t>{1, 2})) << c.what;
  }
}

TEST(Json, ErrorsAreJsonToo) {
  Line line({Board(1, 0, true)});
  auto r = RunCtl({"--port", "COM5", "--timeout", "200", "--json", "status"});
  EXPECT_EQ(r.status, kExitTimeout);
  EXPECT_EQ(r.err, "{\"error\":\"no reply from address 1 within 200 ms\",\"exit\":4}\n");
  r = RunCtl({"--json", "--port", "COM5", "on", "17"});
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_EQ(r.err, "{\"error\":\"channel '17': channels are 1 to 16\",\"exit\":2}\n");
}

// The program itself: SIGINT and SIGTERM end watch with 130 and 143, and the port is free afterwards.
TEST(Program, WatchEndsOnASignalWithItsStatus) {
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
  Line line({Board(1, 0x8000)});
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> all{RELAYCTL_BINARY, "--port", "COM5", "--json", "--interval", "20", "watch"};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, RELAYCTL_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  std::string output;
  bool eof = false;
  // Reads the program's output until done() holds, it closes its end, or time is up.
  auto read_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && !eof) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) eof = true;
      else output.append(buf, static_cast<std::size_t>(n));
    }
    return done();
  };
  EXPECT_TRUE(read_until([&] { return output.find('\n') != std::string::npos; })) << output;
  ::kill(pid, sig);
  EXPECT_TRUE(read_until([&] { return eof; })) << output;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), code) << output;
  EXPECT_TRUE(std::regex_match(output, std::regex(R"(\{"time":"[-0-9T:.+]+","command":"watch","address":1,)"
                                                  R"("mask":32768,"on":\[16\]\}\n)")))
      << output;
  relay::PortDevice after;
  EXPECT_TRUE(after.Open(kCom)) << after.LastError().Describe();
  }
}

}  // namespace
}  // namespace relayctl
