#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_model.h"
#include "port_device.h"
#include "program_side.h"
#include "relaysim.h"
#include "reply_scheduler.h"
#include "test_env.h"
#include "wait.h"

namespace relaysim {
namespace {

using namespace std::chrono_literals;
using relaysim_test::Bytes;
using relaysim_test::ProgramSide;

constexpr auto kLong = 5s;

std::unique_ptr<Simulator> Started(Options options) {
  auto sim = std::make_unique<Simulator>(std::move(options));
  std::string error;
  EXPECT_TRUE(sim->Start(&error)) << error;
  return sim;
}

Options Boards(std::vector<BoardConfig> boards) {
  Options o;
  o.boards = std::move(boards);
  o.answer_delay_ms = 1;
  o.pace = false;
  return o;
}

struct Step {
  const char* what;
  const char* command;   // one or more frames, hex
  const char* expected;  // the bytes the program receives, hex
};

// Waits until the simulator's log file has a line with the text.
bool LogFileShows(const std::string& path, const std::string& text) {
  return testsupport::WaitUntil([&] {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// Runs steps in order; a reply too many would show up as a mismatch in the next step.
void RunSteps(ProgramSide& line, const std::vector<Step>& steps) {
  for (const auto& s : steps) EXPECT_EQ(line.Exchange(s.command, s.expected), s.expected) << s.what;
}

TEST(Boards, AnswerEveryCommandAsTheTablesSay) {
  auto sim = Started(Boards({BoardConfig{}}));
  ProgramSide line(sim->DevicePath());
  RunSteps(line, {
      {"status", "55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"},
      {"channel 1 on", "55 01 12 00 00 00 01 69", "22 01 12 00 00 00 01 36"},
      {"channel 16 on", "55 01 12 00 00 00 10 78", "22 01 12 00 00 80 01 B6"},
      {"status of channels 1 and 16", "55 01 10 00 00 00 00 66", "22 01 10 00 00 80 01 B4"},
      {"channel 16 off", "55 01 11 00 00 00 10 77", "22 01 11 00 00 00 01 35"},
      {"channel 17 is no channel", "55 01 12 00 00 00 11 79", "22 01 12 00 00 00 01 36"},
      {"channel 0 is no channel", "55 01 11 00 00 00 00 67", "22 01 11 00 00 00 01 35"},
      {"all on", "55 01 13 00 00 FF FF 67", "22 01 13 00 00 FF FF 34"},
      {"set all: d3 is 9..16, d4 is 1..8", "55 01 13 00 00 12 34 AF", "22 01 13 00 00 12 34 7C"},
      {"all off", "55 01 13 00 00 00 00 69", "22 01 13 00 00 00 00 36"},
      {"read address", "55 F5 40 00 00 00 00 8A", "22 01 40 00 00 00 00 63"},
      {"write address 3", "55 F5 41 00 00 00 03 8E", "22 03 41 00 00 00 00 66"},
      {"read address after the write", "55 F5 40 00 00 00 00 8A", "22 03 40 00 00 00 00 65"},
      {"the old address is dead, the new one answers", "55 01 10 00 00 00 00 66 55 03 10 00 00 00 00 68",
       "22 03 10 00 00 00 00 35"},
  });
  EXPECT_EQ(sim->Addresses(), std::vector<std::uint8_t>{3});
  EXPECT_FALSE(sim->Mask(1).has_value());
}

TEST(Boards, JogClosesTheChannelForAWhileThenReleasesIt) {
  auto options = Boards({BoardConfig{1, 0x0001}});
  options.jog_ms = 400;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  EXPECT_EQ(line.Exchange("55 01 21 00 00 FA 10 81", "22 01 21 00 00 80 01 C5"), "22 01 21 00 00 80 01 C5");
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 80 01 B4"), "22 01 10 00 00 80 01 B4");

  // Ask as a program would until the relay lets go; other channels stay as they were.
  std::string reply;
  const auto deadline = closed_at + kLong;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 01 34");
    if (reply != "22 01 10 00 00 80 01 B4") break;
  }
  EXPECT_EQ(reply, "22 01 10 00 00 00 01 34");
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 300ms);
  EXPECT_EQ(sim->Mask(1), 0x0001);
}

TEST(Boards, OnlyTheAddressedBoardAnswersAndActs) {
  auto options = Boards({{1, 0x0001}, {2, 0x0002}, {7, 0x0080}});
  options.collision = Collision::Queue;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  RunSteps(line, {
      {"board 2", "55 02 10 00 00 00 00 67", "22 02 10 00 00 00 02 36"},
      {"board 7", "55 07 10 00 00 00 00 6C", "22 07 10 00 00 00 80 B9"},
      {"nobody at 9, then board 1", "55 09 10 00 00 00 00 6E 55 01 10 00 00 00 00 66", "22 01 10 00 00 00 01 34"},
      {"channel 5 on at board 2", "55 02 12 00 00 00 05 6E", "22 02 12 00 00 00 12 48"},
      // Every board takes the address commands; queued, their answers follow each other.
      {"read address reaches every board", "55 F5 40 00 00 00 00 8A",
       "22 01 40 00 00 00 00 63 22 02 40 00 00 00 00 64 22 07 40 00 00 00 00 69"},
  });
  EXPECT_EQ(sim->Mask(1), 0x0001);
  EXPECT_EQ(sim->Mask(2), 0x0012);
  EXPECT_EQ(sim->Mask(7), 0x0080);
}

TEST(Boards, GarbageIsIgnoredAndServingGoesOn) {
  testsupport::TempDir dir;
  auto options = Boards({BoardConfig{}});
  options.log_path = (dir.path() / "frames.jsonl").string();
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  const char* status = "55 01 10 00 00 00 00 66";
  const char* answer = "22 01 10 00 00 00 00 33";
  const std::vector<std::pair<const char*, const char*>> garbage = {
      {"wrong checksum", "55 01 10 00 00 00 00 67"},
      {"wrong start byte", "56 01 10 00 00 00 00 67"},
      {"a reply frame", "22 01 10 00 00 00 00 33"},
      {"stray bytes", "00 FF 13 37 AA"},
      {"unknown command", "55 01 30 00 00 00 00 86"},
      {"address command to a board address", "55 01 40 00 00 00 00 96"},
      {"a lone start byte", "55"},
      {"a start byte inside a broken frame", "55 01 55 01"},
  };
  for (const auto& [what, bytes] : garbage) {
    line.Send(bytes);
    EXPECT_EQ(line.Exchange(status, answer), answer) << what;
  }
  EXPECT_EQ(line.Exchange(status, answer), answer) << "nothing more after the last case";

  // A frame cut short is forgotten after a silence: its missing checksum arriving late is no
  // command.
  line.Send("55 01 12 00 00 00 01");
  ASSERT_TRUE(LogFileShows(options.log_path, R"("kind":"garbage","bytes":"55 01 12 00 00 00 01")"));
  line.Send("69");
  EXPECT_EQ(line.Exchange(status, answer), answer);
  EXPECT_EQ(sim->Mask(1), 0x0000);
}

TEST(Faults, SilentBoardNeitherAnswersNorActs) {
  BoardConfig silent{1, 0x0000};
  silent.silent = true;
  auto sim = Started(Boards({silent, {2, 0x0000}}));
  ProgramSide line(sim->DevicePath());
  const char* to_board2 = "55 02 10 00 00 00 00 67";
  const char* from_board2 = "22 02 10 00 00 00 00 34";
  EXPECT_EQ(line.Exchange(std::string("55 01 12 00 00 00 01 69 ") + to_board2, from_board2), from_board2);
  EXPECT_EQ(sim->Mask(1), 0x0000);

  sim->SetSilent(1, false);
  EXPECT_EQ(line.Exchange("55 01 12 00 00 00 01 69", "22 01 12 00 00 00 01 36"), "22 01 12 00 00 00 01 36");
}

TEST(Faults, BoardFallsSilentAfterNFrames) {
  BoardConfig tired{1, 0x0000};
  tired.silent_after_frames = 2;
  auto sim = Started(Boards({tired, {2, 0x0000}}));
  ProgramSide line(sim->DevicePath());
  RunSteps(line, {
      {"first", "55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"},
      {"frames to other boards do not count", "55 02 10 00 00 00 00 67", "22 02 10 00 00 00 00 34"},
      {"second", "55 01 12 00 00 00 03 6B", "22 01 12 00 00 00 04 39"},
      {"third is not taken", "55 01 12 00 00 00 01 69 55 02 10 00 00 00 00 67", "22 02 10 00 00 00 00 34"},
  });
  EXPECT_EQ(sim->Mask(1), 0x0004);
}

TEST(Faults, DroppedReplyNeverArrives) {
  auto options = Boards({BoardConfig{}});
  options.faults.drop_reply_ratio = 1.0;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  line.Send("55 01 12 00 00 00 01 69");
  ASSERT_TRUE(sim->WaitForCommands(1, kLong));
  Faults none;
  sim->SetFaults(none);
  // Had the first reply gone out, it would come before this one.
  EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 01 34"), "22 01 10 00 00 00 01 34");
  EXPECT_EQ(sim->Mask(1), 0x0001) << "the board still acts";
}

TEST(Faults, CorruptedReplyHasAWrongChecksum) {
  auto options = Boards({BoardConfig{}});
  options.faults.corrupt_reply_ratio = 1.0;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  line.Send("55 01 10 00 00 00 00 66");
  auto reply = line.ReceiveBytes(8);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(relaysim_test::HexText({reply.begin(), reply.begin() + 7}), "22 01 10 00 00 00 00");
  EXPECT_NE(reply[7], 0x33);
  ASSERT_TRUE(sim->WaitFor([](const auto& log) { return log.size() == 2; }, kLong));
  EXPECT_FALSE(sim->Log()[1].valid);
}

TEST(Faults, SplitReplyComesInTwoParts) {
  auto options = Boards({BoardConfig{}});
  options.faults.split_reply_ratio = 1.0;
  options.faults.split_pause_ms = 500;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  line.Send("55 01 10 00 00 00 00 66");
  ASSERT_EQ(line.dev.WaitReadable(5000), relay::PortStatus::Ok);
  const int first = line.dev.BytesWaiting();
  EXPECT_GE(first, 1);
  EXPECT_LT(first, 8);
  EXPECT_EQ(line.Receive(8), "22 01 10 00 00 00 00 33");
}

TEST(Faults, NoiseComesBeforeEveryReply) {
  auto options = Boards({BoardConfig{}});
  options.faults.noise_bytes = 5;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  for (int i = 0; i < 2; ++i) {
    line.Send("55 01 10 00 00 00 00 66");
    auto got = line.ReceiveBytes(13);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(relaysim_test::HexText({got.begin() + 5, got.end()}), "22 01 10 00 00 00 00 33");
  }
}

TEST(Faults, InjectedBytesReachTheProgram) {
  auto sim = Started(Boards({BoardConfig{}}));
  ProgramSide line(sim->DevicePath());
  sim->Inject(Bytes("22 05 10 00 00 FF FF 35"));
  EXPECT_EQ(line.Receive(8), "22 05 10 00 00 FF FF 35");
}

TEST(Line, UnplugIsAHangUpForTheProgram) {
  struct Case {
    const char* what;
    int unplug_after_ms;
  };
  for (const Case& c : {Case{"on command", -1}, Case{"after a time", 150}}) {
    auto options = Boards({BoardConfig{}});
    options.faults.unplug_after_ms = c.unplug_after_ms;
    auto sim = Started(options);
    ProgramSide line(sim->DevicePath());
    if (c.unplug_after_ms < 0) {
      EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
      sim->Unplug();
      EXPECT_TRUE(sim->Unplugged()) << c.what;
    }
    EXPECT_EQ(line.dev.WaitReadable(5000), relay::PortStatus::HangUp) << c.what;
    EXPECT_TRUE(sim->Unplugged()) << c.what;
    EXPECT_FALSE(relay::PortDevice().OpenPath(sim->DevicePath())) << c.what << ": the device is gone";
  }
}

TEST(Line, ProgramMayCloseAndReopenThePort) {
  auto sim = Started(Boards({BoardConfig{}}));
  for (int round = 0; round < 3; ++round) {
    ProgramSide line(sim->DevicePath());
    EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33")
        << "round " << round;
  }
  EXPECT_FALSE(sim->Unplugged());
}

TEST(Line, CommandsTakeTheirTimeOnTheWireBeforeTheDelayCounts) {
  // At 9600 8N1 a command needs eight byte times to arrive, the answer delay counts from
  // there, and the reply needs eight byte times again: about 19.7 ms for a 3 ms board.
  Options options;
  options.answer_delay_ms = 3;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  const auto written = std::chrono::steady_clock::now();
  line.Send("55 01 10 00 00 00 00 66");
  EXPECT_EQ(line.Receive(8), "22 01 10 00 00 00 00 33");
  const auto received = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim->WaitFor([](const auto& log) { return log.size() == 2; }, kLong));
  const auto log = sim->Log();
  EXPECT_GE(log[0].time - written, 8 * kByteTime) << "the command counts once its last byte is in";
  EXPECT_GE(log[1].time - log[0].time, 3ms + 8 * kByteTime);
  EXPECT_GE(received - written, 3ms + 16 * kByteTime);
}

// Holds the simulator's thread, as a busy machine would, at the first time it wakes without
// bytes to read after it has read some since Arm().
class WakeGate {
 public:
  void Install(Simulator& sim) {
    sim.SetWakeHook([this](bool readable) { OnWake(readable); });
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
  }
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void OnWake(bool readable) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!armed_) return;
    if (readable) {
      read_ = true;
      return;
    }
    if (!read_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false, read_ = false, held_ = false, released_ = false;
};

TEST(Line, AFrameStaysWholeWhenTheSimulatorIsHeldUpInsideIt) {
  // The program writes a frame in one go, so its bytes arrive together; here it comes in two
  // writes a moment apart, and the simulator's thread is held up between them for longer than
  // the silence that ends a broken frame. The line itself never was silent: it is one frame.
  for (const char* listen : {"", "127.0.0.1:0"}) {
    SCOPED_TRACE(*listen ? "network client" : "pseudo-terminal");
    testsupport::TempDir dir;
    WakeGate gate;
    Options options;
    options.listen = listen;
    options.log_path = (dir.path() / "frames.jsonl").string();
    Simulator sim(options);
    gate.Install(sim);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    struct ReleaseOnExit {
      WakeGate& gate;
      ~ReleaseOnExit() { gate.Release(); }
    } release_on_exit{gate};
    ProgramSide line(sim.DevicePath());
    // First a frame whose rest really comes after the silence: that one is forgotten.
    line.Send("55 01 12 00 00 00 01");  // channel 1 on, without its checksum
    ASSERT_TRUE(LogFileShows(options.log_path, R"("kind":"garbage","bytes":"55 01 12 00 00 00 01")"));
    line.Send("69");
    ASSERT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
    EXPECT_EQ(sim.Mask(1), 0x0000);

    gate.Arm();
    line.Send("55 01 12 00");  // the same command, its first half
    ASSERT_TRUE(gate.WaitHeld(kLong));
    line.Send("00 00 01 69");
    // How long the thread stays held is the behaviour under test, so a fixed wait it is.
    std::this_thread::sleep_for(3 * CommandReceiver::kFrameSilence);
    gate.Release();
    EXPECT_EQ(line.Receive(8), "22 01 12 00 00 00 01 36");
    EXPECT_EQ(sim.Mask(1), 0x0001);
  }
}

TEST(Line, AKilledProgramFreesThePort) {
  auto sim = Started(Boards({BoardConfig{}}));
  const std::string device = sim->DevicePath();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Held as the port layer holds a device, then killed before it can let go.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool held = fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const char c = held ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(relay::PortDevice().OpenPath(device)) << "held while the program lives";
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The simulator learns of the close a moment later, as a device driver would at the last
  // close. Asked directly, because root passes TIOCEXCL unnoticed.
  auto exclusive = [&] {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int flag = -1;
    if (fd >= 0 && ::ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
    if (fd >= 0) ::close(fd);
    return flag;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  int flag = exclusive();
  while (flag != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);  // a poll for the condition, bounded by the deadline
    flag = exclusive();
  }
  EXPECT_EQ(flag, 0) << "the dead program's exclusive hold is gone";
  ProgramSide line(device);
  EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
}

TEST(Line, SeveralBoardsAnsweringCollideOrQueue) {
  struct Case {
    const char* what;
    Collision mode;
    bool pace;
    const char* wire;
  };
  const Case cases[] = {
      {"collide: one garbled frame", Collision::Garble, true, "22 01 40 00 00 00 00 61"},
      {"queue: one after the other", Collision::Queue, true, "22 01 40 00 00 00 00 63 22 03 40 00 00 00 00 65"},
  };
  for (const auto& c : cases) {
    auto options = Boards({{1, 0x0000}, {3, 0x0000}});
    options.collision = c.mode;
    options.pace = c.pace;
    auto sim = Started(options);
    ProgramSide line(sim->DevicePath());
    line.Send("55 F5 40 00 00 00 00 8A");
    EXPECT_EQ(line.Receive(Bytes(c.wire).size()), c.wire) << c.what;
    // Nothing more follows: the status answer is the next thing on the line.
    EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33") << c.what;
  }
}

TEST(Faults, EachBoardHasItsOwn) {
  struct Case {
    const char* what;
    void (*set)(Simulator&);
    const char* to_board2;    // board 1 answers at once; then what board 2 sends back
    std::chrono::milliseconds at_least;  // from the command's end to board 2's reply
  };
  const Case cases[] = {
      {"delay", [](Simulator& s) { s.SetBoardDelay(2, 60); }, "22 02 10 00 00 00 00 34", 60ms},
      {"drop", [](Simulator& s) { s.SetBoardDrop(2, 1.0); }, "", 0ms},
      {"corrupt", [](Simulator& s) { s.SetBoardCorrupt(2, 1.0); }, "corrupt", 0ms},
      {"silence", [](Simulator& s) { s.SetSilent(2, true); }, "", 0ms},
      {"back to normal", [](Simulator& s) { s.SetBoardDelay(2, 60); s.SetBoardDelay(2, -1); }, "22 02 10 00 00 00 00 34", 0ms},
  };
  for (const auto& c : cases) {
    auto sim = Started(Boards({{1, 0x0000}, {2, 0x0000}}));
    c.set(*sim);
    ProgramSide line(sim->DevicePath());
    EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33") << c.what;
    sim->ClearLog();
    line.Send("55 02 10 00 00 00 00 67");
    if (std::string(c.to_board2).empty()) {
      // Proven by board 1 answering the next command with nothing of board 2 before it.
      EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33")
          << c.what;
      continue;
    }
    const auto got = line.ReceiveBytes(8);
    ASSERT_EQ(got.size(), 8u) << c.what;
    if (std::string(c.to_board2) == "corrupt") {
      EXPECT_EQ(relaysim_test::HexText({got.begin(), got.begin() + 7}), "22 02 10 00 00 00 00") << c.what;
      EXPECT_NE(got[7], 0x34) << c.what;
    } else {
      EXPECT_EQ(relaysim_test::HexText(got), c.to_board2) << c.what;
    }
    ASSERT_TRUE(sim->WaitFor([](const auto& log) { return log.size() == 2; }, kLong)) << c.what;
    const auto log = sim->Log();
    EXPECT_GE(log[1].time - log[0].time, c.at_least) << c.what;
  }
}

TEST(Line, PlugBringsTheLineBackUnderTheSameComName) {
  testsupport::PortMap map;
  auto options = Boards({BoardConfig{1, 0x0001}});
  options.com_port = 6;
  auto sim = Started(options);
  const std::string entry = sim->MapEntryPath();
  {
    ProgramSide line("", 6);
    EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 01 34"), "22 01 10 00 00 00 01 34");
    sim->Unplug();
    EXPECT_EQ(line.dev.WaitReadable(5000), relay::PortStatus::HangUp);
  }
  relay::PortDevice while_out;
  EXPECT_FALSE(while_out.Open(6)) << "unplugged, COM6 opens nothing";
  std::string error;
  ASSERT_TRUE(sim->Plug(&error)) << error;
  EXPECT_FALSE(sim->Unplugged());
  EXPECT_EQ(sim->MapEntryPath(), entry);
  ProgramSide line("", 6);
  EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 01 34"), "22 01 10 00 00 00 01 34")
      << "the boards kept their state";
  sim->Stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));
}

TEST(MapEntry, PointsToTheLineWhileRunning) {
  testsupport::PortMap map;
  auto options = Boards({BoardConfig{}});
  options.com_port = 7;
  auto sim = Started(options);
  const std::filesystem::path entry = std::filesystem::path(map.dir()) / "COM7";
  EXPECT_EQ(sim->MapEntryPath(), entry.string());
  EXPECT_EQ(std::filesystem::read_symlink(entry).string(), sim->DevicePath());
  {
    ProgramSide line("", 7);
    EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
  }
  sim->Stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));
  sim->Stop();
}

TEST(MapEntry, ReplacesOnlyALeftOverLink) {
  testsupport::TempDir dir;
  const auto entry = dir.path() / "COM3";
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path&);
    bool starts;
  };
  const Case cases[] = {
      {"a link to a vanished device", [](const auto& p) { std::filesystem::create_symlink("/dev/pts/no-such", p); }, true},
      {"a link to real hardware", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }, false},
      {"a plain file", [](const auto& p) { std::ofstream(p) << "keep me"; }, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(entry);
    c.make(entry);
    auto options = Boards({BoardConfig{}});
    options.com_port = 3;
    options.map_dir = dir.str();
    Simulator sim(options);
    std::string error;
    EXPECT_EQ(sim.Start(&error), c.starts) << c.what;
    if (c.starts) {
      EXPECT_EQ(std::filesystem::read_symlink(entry).string(), sim.DevicePath()) << c.what;
    } else {
      EXPECT_NE(error.find("COM3"), std::string::npos) << c.what << ": " << error;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(entry))) << c.what << ": left alone";
    }
  }
}

TEST(Log, RecordsEveryFrameAndSummarizesThem) {
  testsupport::TempDir dir;
  Options options;
  options.boards = {{1, 0x0000}, {2, 0x0000}};
  options.answer_delay_ms = 5;
  options.pace = true;
  options.log_path = (dir.path() / "frames.jsonl").string();
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
  }
  line.Send("55 02 10 00 00 00 00 00");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(line.Exchange("55 02 10 00 00 00 00 67", "22 02 10 00 00 00 00 34"), "22 02 10 00 00 00 00 34");
  }
  ASSERT_TRUE(sim->WaitFor([](const auto& log) { return log.size() == 27; }, kLong));

  const auto log = sim->Log();
  EXPECT_EQ(log.front().direction, Direction::ToBoard);
  EXPECT_EQ(Hex(log.front().bytes), "55 01 10 00 00 00 00 66");
  EXPECT_EQ(log[1].direction, Direction::FromBoard);
  EXPECT_GE(log[1].time - log[0].time, 5ms + 7 * 1ms) << "answer delay plus seven paced bytes";
  EXPECT_FALSE(log[20].valid) << Hex(log[20].bytes);

  const Summary s = sim->Summarize();
  EXPECT_EQ(s.frames_to_boards, 13);
  EXPECT_EQ(s.frames_from_boards, 13);
  EXPECT_EQ(s.invalid_frames, 1);
  ASSERT_EQ(s.frames_per_address.size(), 2u);
  EXPECT_EQ(s.frames_per_address[0].address, 1);
  EXPECT_EQ(s.frames_per_address[0].frames, 10);
  EXPECT_EQ(s.frames_per_address[1].frames, 3);
  // Each poll waited for the previous answer, so no period is shorter than an answer.
  EXPECT_EQ(s.period_samples, 12);
  EXPECT_GE(s.period_median_ms, 12.0);
  EXPECT_LE(s.period_median_ms, s.period_p99_ms);
  EXPECT_LE(s.period_p99_ms, s.period_max_ms);
  ASSERT_EQ(s.answer_delay.size(), 1u);
  EXPECT_EQ(s.answer_delay[0].command, 0x10);
  EXPECT_EQ(s.answer_delay[0].answered, 13);
  EXPECT_GE(s.answer_delay[0].delay_median_ms, 12.0);
  EXPECT_LE(s.answer_delay[0].delay_median_ms, s.answer_delay[0].delay_max_ms);
  EXPECT_NE(s.ToText().find("poll period: median"), std::string::npos) << s.ToText();
  EXPECT_NE(s.ToJson().find("\"frames_per_address\":[{\"address\":1,\"frames\":10},{\"address\":2,\"frames\":3}]"),
            std::string::npos)
      << s.ToJson();

  sim->Stop();
  std::ifstream in(options.log_path);
  std::vector<std::string> frames;
  for (std::string l; std::getline(in, l);) {
    if (l.find("\"kind\":\"frame\"") != std::string::npos) frames.push_back(l);
  }
  ASSERT_EQ(frames.size(), 27u);
  EXPECT_EQ(frames[0].rfind("{\"time\":0.", 0), 0u) << frames[0];
  EXPECT_NE(frames[0].find("\"dir\":\"to_board\",\"kind\":\"frame\",\"bytes\":\"55 01 10 00 00 00 00 66\","
                           "\"address\":1,\"command\":16,\"valid\":true}"),
            std::string::npos)
      << frames[0];
  EXPECT_NE(frames[1].find("\"dir\":\"from_board\""), std::string::npos) << frames[1];
  EXPECT_NE(frames[20].find("\"valid\":false"), std::string::npos) << frames[20];

  sim->ClearLog();
  EXPECT_TRUE(sim->Log().empty());
  EXPECT_EQ(sim->Summarize().answer_delay.size(), 0u);
}

TEST(Log, KeepsOnlyTheNewestFramesWhenLimited) {
  auto options = Boards({BoardConfig{}});
  options.log_limit = 4;
  auto sim = Started(options);
  ProgramSide line(sim->DevicePath());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 00 33"), "22 01 10 00 00 00 00 33");
  }
  ASSERT_EQ(line.Exchange("55 01 12 00 00 00 01 69", "22 01 12 00 00 00 01 36"), "22 01 12 00 00 00 01 36");
  ASSERT_TRUE(sim->WaitFor([](const auto& log) { return !log.empty() && log.back().bytes[2] == 0x12 &&
                                                        log.back().direction == Direction::FromBoard; },
                           kLong));
  const auto log = sim->Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(Hex(log[0].bytes), "55 01 10 00 00 00 00 66");
  EXPECT_EQ(Hex(log[3].bytes), "22 01 12 00 00 00 01 36");
}

}  // namespace
}  // namespace relaysim
