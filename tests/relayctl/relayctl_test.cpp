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

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port_device.h"
#include "relayctl.h"
#include "relaysim.h"
#include "test_env.h"

extern char** environ;

namespace relayctl {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kCom = 5;

std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(hex)};
  std::string item;
  while (in >> item) out.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
  return out;
}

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

std::vector<std::string> Commands(const relaysim::Simulator& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.Log()) {
    if (r.direction == relaysim::Direction::ToBoard) out.push_back(relaysim::Hex(r.bytes));
  }
  return out;
}

// Boards on a pseudo-terminal that the port map knows as COM5.
class Line {
 public:
  explicit Line(std::vector<relaysim::BoardConfig> boards) {
    relaysim::Options options;
    options.boards = std::move(boards);
    options.com_port = kCom;
    options.map_dir = map_.dir();
    sim = std::make_unique<relaysim::Simulator>(options);
    std::string error;
    EXPECT_TRUE(sim->Start(&error)) << error;
  }
  std::unique_ptr<relaysim::Simulator> sim;

 private:
  testsupport::PortMap map_;
};

relaysim::BoardConfig Board(std::uint8_t address, std::uint16_t mask, bool silent = false) {
  relaysim::BoardConfig b;
  b.address = address;
  b.mask = mask;
  b.silent = silent;
  return b;
}

TEST(ReplyAssembler, FindsRepliesInTheStream) {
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
    ReplyAssembler assembler;
    std::vector<std::string> frames;
    int bad = 0;
    for (auto byte : Bytes(c.stream)) {
      relay::RelayFrame f{};
      const auto r = assembler.Feed(byte, &f);
      if (r == ReplyAssembler::Result::Frame) frames.push_back(relaysim::Hex(f));
      if (r == ReplyAssembler::Result::BadChecksum) ++bad;
    }
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(bad, c.bad) << c.name;
  }
}

TEST(Arguments, UsageErrorsExitWithTwoAndSayWhy) {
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
      {{"jog", "1", "2"}, "jog takes one channel"},
      {{"jog"}, "jog takes one channel"},
      {{"status", "1"}, "status takes no argument"},
      {{"--address", "256", "status"}, "--address '256': addresses are 0 to 255"},
      {{"--address", "0x100", "status"}, "--address '0x100': addresses are 0 to 255"},
      {{"--address", "-1", "status"}, "--address '-1': addresses are 0 to 255"},
      {{"--address"}, "option --address needs a value"},
      {{"--address", "1", "--address", "2", "status"}, "option --address given twice"},
      {{"write-address", "300"}, "new address '300': addresses are 0 to 255"},
      {{"write-address"}, "write-address takes one new address"},
      {{"--port", "COM0", "status"}, "--port 'COM0': ports are COM1 to COM255"},
      {{"--port", "COM256", "status"}, "--port 'COM256': ports are COM1 to COM255"},
      {{"--port", "COM1", "--device", "/dev/ttyUSB0", "status"}, "give one port: --port or --device, once"},
      {{"--timeout", "0", "status"}, "--timeout '0': milliseconds from 1 to 60000"},
      {{"--interval", "5", "watch"}, "--interval '5': milliseconds from 10 to 60000"},
      {{"--json=yes", "status"}, "option --json takes no value"},
  };
  for (const auto& c : cases) {
    const auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, kExitUsage) << c.message;
    EXPECT_NE(r.err.find(std::string("relayctl: ") + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("relayctl --help"), std::string::npos) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
  }
}

TEST(Arguments, AcceptsTheDocumentedForms) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseArguments({"status"}, &c, &error)) << error;
  EXPECT_EQ(c.com_port, 1u);
  EXPECT_EQ(c.address, 1);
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
}

TEST(Arguments, HelpNamesEveryCommandAndExitStatus) {
  const auto r = RunCtl({"--help"});
  EXPECT_EQ(r.status, kExitOk);
  for (const char* text : {"status", "on CH...", "off CH...", "all-on", "all-off", "jog CH", "read-address",
                           "write-address NEW", "watch", "--port COM<n>", "--device PATH", "--address A",
                           "--timeout MS", "--interval MS", "--json", "--verbose"}) {
    EXPECT_NE(r.out.find(std::string("  ") + text), std::string::npos) << text;
  }
  for (int code : {kExitOk, kExitOutput, kExitUsage, kExitPort, kExitTimeout, kExitVerify, kExitInterrupted}) {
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
      {"write address, read back",
       {Board(1, 0)},
       {"write-address", "3"},
       {"55 F5 41 00 00 00 03 8E", "55 F5 40 00 00 00 00 8A"},
       "address 3\n"},
  };
  for (const auto& c : cases) {
    Line line(c.boards);
    std::vector<std::string> args{"--port", "COM5", "--timeout", "3000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunCtl(args);
    EXPECT_EQ(r.status, kExitOk) << c.name << ": " << r.err;
    EXPECT_EQ(Commands(*line.sim), c.wire) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Commands, VerboseShowsEveryFrameInHex) {
  Line line({Board(1, 0x8001)});
  const auto r = RunCtl({"--device", line.sim->DevicePath(), "--verbose", "status"});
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
  std::vector<std::string> args{"--port", "COM5", "--timeout", "5000"};
  args.insert(args.end(), command.begin(), command.end());
  Outcome r;
  std::thread program([&] { r = RunCtl(args); });
  for (const auto& inj : injections) {
    EXPECT_TRUE(sim.WaitForCommands(inj.after_command, 5s));
    sim.Inject(Bytes(inj.bytes));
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
      {{"jog", "2"},
       {{1, "22 01 21 00 00 00 00 44"}},
       "channel 2 did not close for the jog: address 1 reports it off",
       "mask 0x0000"},
      {{"all-on"},
       {{1, "22 01 13 00 00 00 FF 35"}},
       "not all channels switched on: address 1 reports channels 9 10 11 12 13 14 15 16 off",
       "mask 0x00FF"},
      {{"all-off"},
       {{1, "22 01 13 00 00 80 01 B7"}},
       "not all channels switched off: address 1 reports channels 1 16 on",
       "mask 0x8001"},
      {{"write-address", "3"},
       {{1, "22 01 41 00 00 00 00 64"}, {2, "22 01 40 00 00 00 00 63"}},
       "the address did not change: the board reports address 1 after writing 3",
       "address 1\n"},
  };
  for (const auto& c : cases) {
    Line line({Board(1, 0, true)});
    const auto r = RunWithInjections(*line.sim, c.command, c.replies);
    EXPECT_EQ(r.status, kExitVerify) << c.message;
    EXPECT_EQ(r.err, std::string("relayctl: ") + c.message + "\n");
    // The reply is still printed: it is the board's real state.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

TEST(Verification, OnlyAStatusReplyFromTheAskedAddressCounts) {
  Line line({Board(1, 0, true)});
  // Noise, a frame with a stray start byte and a wrong checksum, the same status from address 2,
  // an address reply from address 1, and at last the answer.
  const auto r = RunWithInjections(*line.sim, {"--verbose", "on", "3"},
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
  // An answer left over from before, showing channel 3 on, waits on the line.
  line.sim->Inject(Bytes("22 01 12 00 00 00 04 39"));
  {
    relay::PortDevice peek;
    ASSERT_TRUE(peek.Open(kCom)) << peek.LastError().Describe();
    ASSERT_EQ(peek.WaitReadable(5000), relay::PortStatus::Ok);
  }
  const auto r = RunWithInjections(*line.sim, {"on", "3"}, {{1, "22 01 12 00 00 00 00 35"}});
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
      {{"write-address", "4"}, "no address reply after writing address 4 within 200 ms"},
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
    EXPECT_TRUE(Commands(*line.sim).empty());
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
  const Outcome& Stop() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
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
  auto& sim = *line.sim;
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
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");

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
  ASSERT_TRUE(line.sim->WaitForCommands(2, 5s));
  line.sim->Unplug();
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
  Line line({Board(1, 0, true)});
  WatchRun run({"--port", "COM5", "--timeout", "60000", "on", "1"});
  ASSERT_TRUE(line.sim->WaitForCommands(1, 5s));
  const auto& r = run.Stop();
  EXPECT_EQ(r.status, kExitInterrupted);
  EXPECT_EQ(r.err, "relayctl: interrupted\n");
}

// The program itself: SIGINT ends watch with status 0 and the port is free afterwards.
TEST(Program, WatchEndsCleanlyOnSigint) {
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
  ::kill(pid, SIGINT);
  EXPECT_TRUE(read_until([&] { return eof; })) << output;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kExitOk) << output;
  EXPECT_TRUE(std::regex_match(output, std::regex(R"(\{"time":"[-0-9T:.+]+","command":"watch","address":1,)"
                                                  R"("mask":32768,"on":\[16\]\}\n)")))
      << output;
  relay::PortDevice after;
  EXPECT_TRUE(after.Open(kCom)) << after.LastError().Describe();
}

}  // namespace
}  // namespace relayctl
