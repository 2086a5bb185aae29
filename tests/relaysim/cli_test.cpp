/*
 * Checks the command line and control commands of relaysim at two levels. Parser and control-line
 * tests call the functions directly and compare the resulting options or board masks. The others
 * start the real binary through Child, wait for its "running" message, then talk to it through a
 * port map entry, a control pipe or both. Output gathered from the child serves both as the signal
 * that a step has taken effect and as the text to check, so those waits must come before the next
 * step.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "program_side.h"
#include "relaysim.h"
#include "test_env.h"

// Handed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace relaysim {
namespace {

using namespace std::chrono_literals;

// The relaysim program in a child process, its output (stdout and stderr) on one pipe.
class Child {
 public:
  // If the pipe or the spawn fails, pid_ is -1 and Running() tells the test; the constructor
  // itself reports nothing.
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child. The copies made by dup2 onto 1
    // and 2 lose that flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> all{RELAYSIM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must neither grow nor go away before
    // the spawn. The list has to end with a null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno, and may leave pid_ undefined
    // on failure, hence the reset.
    if (::posix_spawn(&pid_, RELAYSIM_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; were it still open, reading would never reach end
    // of file and WaitForExit would run into its deadline.
    out_ = fds[0];
  }
  // A test that stops early still leaves no process behind. After WaitForExit has reaped the child
  // pid_ is -1, so an id that may since belong to another process is not signalled.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Tells whether a child was started and not yet reaped; one that has ended by itself still
  // counts until WaitForExit collects it.
  bool Running() const { return pid_ > 0; }

  // Reads output until it holds the text, or the deadline passes, or the child closes its end.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything since the start, so text that was printed earlier matches at
    // once. Wait for something that only the awaited step prints.
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // Reads until the child has closed its output, then reaps it; its exit status, or -1.
  int WaitForExit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Draining the pipe also keeps a talkative child from blocking on a full one before it can
    // exit.
    while (ReadSome(deadline)) {
    }
    // Without end of file the deadline has passed: the result is -1 and the child is left to the
    // destructor.
    if (eof_ && pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      // Death by a signal is reported as shells do, 128 plus its number: an unhandled SIGTERM (15)
      // gives 143, which a test expecting 0 can tell from a clean end.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  // Takes at most one chunk from the pipe. False means end of file or no data in time, and only
  // the former sets eof_, which is how WaitForExit tells them apart.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Besides ending the wait, this keeps a negative timeout from poll, which would take it as
    // "wait forever".
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string output_;
};

TEST(Cli, HelpExplainsEveryOption) {
  Child child({"--help"});
  ASSERT_TRUE(child.Running());
  EXPECT_EQ(child.WaitForExit(), 0);
  // The trailing blank in "--silent ", "--split " and "--summary " stops the longer options, such
  // as --silent-after, from satisfying the search.
  for (const char* option : {"--port", "--map-dir", "--board", "--silent ", "--silent-after", "--delay", "--no-pace",
                             "--jog-ms", "--drop", "--corrupt", "--split ", "--split-pause", "--noise",
                             "--unplug-after", "--seed", "--log", "--trace", "--summary ", "--summary-json",
                             "--control", "--help", "--collision", "--board-delay", "--board-drop",
                             "--board-corrupt", "--listen", "--rfc2217"}) {
    EXPECT_NE(child.output().find(std::string("  ") + option), std::string::npos) << option;
  }
  for (const char* command : {"set ADDR MASK", "on ADDR CH", "off ADDR CH", "silent ADDR on|off", "delay MS",
                              "delay ADDR MS", "drop ADDR R", "corrupt ADDR R", "unplug", "plug", "status", "quit",
                              "garble  (default)"}) {
    EXPECT_NE(child.output().find(command), std::string::npos) << command;
  }
}

// Per-board options find their board by address, not position: the boards are 0, 5 and 9 in that
// order, so "5:40" sets the delay of boards[1]. Masks may be decimal (255 is 0x00FF), and a value
// may follow "=" or stand as its own argument.
TEST(Cli, ParsesEveryOption) {
  CliConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--port", "COM12", "--map-dir=/tmp/m", "--board", "0:0x8001", "--board", "5:255",
                                "--board", "9", "--silent", "5", "--silent-after", "9:4", "--delay", "12",
                                "--no-pace", "--jog-ms", "250", "--drop", "0.25", "--corrupt", "0.5", "--split", "1",
                                "--split-pause", "40", "--noise", "3", "--unplug-after", "9000", "--seed", "77",
                                "--log", "/tmp/l.jsonl", "--trace", "--summary-json", "--control", "/tmp/fifo",
                                "--collision", "queue", "--board-delay", "5:40", "--board-drop", "0:0.5",
                                "--board-corrupt", "9:1"},
                               &cfg, &error))
      << error;
  const Options& o = cfg.options;
  EXPECT_EQ(o.com_port, 12u);
  EXPECT_EQ(o.map_dir, "/tmp/m");
  ASSERT_EQ(o.boards.size(), 3u);
  EXPECT_EQ(o.boards[0].address, 0);
  EXPECT_EQ(o.boards[0].mask, 0x8001);
  EXPECT_EQ(o.boards[1].mask, 0x00FF);
  EXPECT_TRUE(o.boards[1].silent);
  EXPECT_EQ(o.boards[2].silent_after_frames, 4);
  EXPECT_EQ(o.boards[1].delay_ms, 40);
  EXPECT_DOUBLE_EQ(o.boards[0].drop_ratio, 0.5);
  EXPECT_DOUBLE_EQ(o.boards[2].corrupt_ratio, 1.0);
  EXPECT_EQ(o.collision, Collision::Queue);
  EXPECT_EQ(o.answer_delay_ms, 12);
  EXPECT_FALSE(o.pace);
  EXPECT_EQ(o.jog_ms, 250);
  EXPECT_DOUBLE_EQ(o.faults.drop_reply_ratio, 0.25);
  EXPECT_DOUBLE_EQ(o.faults.corrupt_reply_ratio, 0.5);
  EXPECT_DOUBLE_EQ(o.faults.split_reply_ratio, 1.0);
  EXPECT_EQ(o.faults.split_pause_ms, 40);
  EXPECT_EQ(o.faults.noise_bytes, 3);
  EXPECT_EQ(o.faults.unplug_after_ms, 9000);
  EXPECT_EQ(o.faults.seed, 77u);
  EXPECT_EQ(o.log_path, "/tmp/l.jsonl");
  EXPECT_TRUE(cfg.trace);
  EXPECT_EQ(cfg.summary, SummaryFormat::Json);
  EXPECT_EQ(cfg.control_fifo, "/tmp/fifo");

  // With no arguments there is still one board, address 1 with all channels off.
  CliConfig plain;
  ASSERT_TRUE(ParseCommandLine({}, &plain, &error));
  ASSERT_EQ(plain.options.boards.size(), 1u);
  EXPECT_EQ(plain.options.boards[0].address, 1);
  EXPECT_EQ(plain.options.boards[0].mask, 0);
  EXPECT_EQ(plain.options.com_port, 0u);
  EXPECT_EQ(plain.options.collision, Collision::Garble);
}

TEST(Cli, RefusesBadOptions) {
  // Among these are values just past a limit (address 256, mask 0x10000, ratio 1.5), hex without
  // its 0x, a missing value, a value given to a plain switch, and a board that was not declared.
  const std::vector<std::vector<std::string>> bad = {
      {"--board", "256"},        {"--board", "1:0x10000"}, {"--board", "1:FF"},   {"--drop", "1.5"},
      {"--corrupt", "-0.1"},     {"--port", "COM0"},       {"--port", "COM256"},  {"--silent", "4"},
      {"--silent-after", "1"},   {"--delay"},              {"--noise", "many"},   {"--no-pace=1"},
      {"--frobnicate"},          {"--seed", "1x"},          {"--collision", "merge"}, {"--board-delay", "4:10"},
      {"--board-drop", "1:2"},   {"--board-corrupt", "1"},
  };
  for (const auto& args : bad) {
    CliConfig cfg;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(args, &cfg, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
  Child child({"--board", "300"});
  // Status 2 is how the program itself refuses a bad command line.
  EXPECT_EQ(child.WaitForExit(), 2);
  EXPECT_NE(child.output().find("--board"), std::string::npos) << child.output();
}

TEST(Cli, ControlLinesSwitchTheBoards) {
  Options options;
  options.boards = {{1, 0x0000}};
  Simulator sim(options);
  struct Case {
    const char* line;
    bool ok;
    std::uint16_t mask_after;
  };
  // The order matters, since all lines act on one simulator and the mask carries over: 0x00FF,
  // channel 16 on gives 0x80FF, channel 1 off gives 0x80FE, then 7. From there a refused line must
  // leave 0x0007 untouched.
  const Case cases[] = {
      {"set 1 0x00FF", true, 0x00FF}, {"on 1 16", true, 0x80FF},      {"off 1 1", true, 0x80FE},
      {"  set 1 7  ", true, 0x0007},  {"on 2 1", false, 0x0007},      {"on 1 17", false, 0x0007},
      {"off 1 0", false, 0x0007},     {"set 1 0x10000", false, 0x0007}, {"silent 1 maybe", false, 0x0007},
      {"silent 1 on", true, 0x0007},  {"delay 20", true, 0x0007},     {"delay soon", false, 0x0007},
      {"jump", false, 0x0007},        {"on 1", false, 0x0007},        {"# a comment", true, 0x0007},
      {"", true, 0x0007},             {"status", true, 0x0007},      {"delay 1 30", true, 0x0007},
      {"delay 2 30", false, 0x0007},  {"drop 1 0.5", true, 0x0007},  {"drop 1 2", false, 0x0007},
      {"corrupt 1 1", true, 0x0007},  {"corrupt 1", false, 0x0007},
  };
  for (const auto& c : cases) {
    auto r = ApplyControlLine(sim, c.line);
    EXPECT_EQ(r.ok, c.ok) << c.line << ": " << r.message;
    EXPECT_FALSE(r.quit) << c.line;
    EXPECT_EQ(sim.Mask(1), c.mask_after) << c.line;
  }
  EXPECT_NE(ApplyControlLine(sim, "status").message.find("board 1: 0x0007 (on: 1 2 3)"), std::string::npos);
  // Quit only raises a flag in the result; ending is up to the caller.
  EXPECT_TRUE(ApplyControlLine(sim, "quit").quit);
}

// The program as scripts and people use it: map entry on start, a board to talk to, the
// control pipe, and a clean end on a signal that takes the entry away.
TEST(Cli, ServesThroughTheMapEntryUntilASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    testsupport::PortMap map;
    const std::string fifo = map.dir() + "/control";
    Child child({"--port", "COM5", "--map-dir", map.dir(), "--board", "1:0x0005", "--no-pace", "--delay", "0",
                 "--control", fifo, "--summary"});
    ASSERT_TRUE(child.Running());
    // The map entry may be looked at only after this message.
    ASSERT_TRUE(child.WaitForOutput("running")) << child.output();
    const auto entry = std::filesystem::path(map.dir()) / "COM5";
    ASSERT_TRUE(std::filesystem::is_symlink(entry));
    const std::string device = std::filesystem::read_symlink(entry).string();
    EXPECT_NE(child.output().find("COM5 -> " + device), std::string::npos) << child.output();

    {
      relaysim_test::ProgramSide line("", 5);
      EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 05 38"), "22 01 10 00 00 00 05 38");
      // The temporary stream closes at the end of the statement, which flushes the line into the
      // pipe. The wait below is needed because pipe and serial line are separate paths, with no
      // order between them: only then must a query show 0x0005 | 0x0002 = 0x0007.
      std::ofstream(fifo) << "on 1 2\n";
      ASSERT_TRUE(child.WaitForOutput("board 1: 0x0007")) << child.output();
      EXPECT_EQ(line.Exchange("55 01 10 00 00 00 00 66", "22 01 10 00 00 00 07 3A"), "22 01 10 00 00 00 07 3A");
    }

    child.Signal(sig);
    EXPECT_EQ(child.WaitForExit(), 0) << child.output();
    // symlink_status looks at the link itself. Following it would make a leftover link to a
    // vanished device look like a removed one.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry))) << "signal " << sig;
    EXPECT_FALSE(std::filesystem::exists(fifo)) << "the pipe it made goes with it";
    // Two status queries went over the line; the command on the control pipe is not a frame and
    // does not count.
    EXPECT_NE(child.output().find("frames per address: 1: 2"), std::string::npos) << child.output();
  }
}

TEST(Cli, ServesANetworkClientThroughTheMapEntry) {
  for (const bool rfc2217 : {false, true}) {
    testsupport::PortMap map;
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // map entry.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--port", "COM6", "--map-dir", map.dir(),
                                  "--board", "1:0x0005", "--summary"};
    if (rfc2217) args.push_back("--rfc2217");
    Child child(args);
    ASSERT_TRUE(child.Running());
    ASSERT_TRUE(child.WaitForOutput("running")) << child.output();
    const auto entry = std::filesystem::path(map.dir()) / "COM6";
    const std::string address = std::filesystem::read_symlink(entry).string();
    EXPECT_TRUE(address.starts_with(rfc2217 ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:")) << address;
    EXPECT_NE(child.output().find("COM6 -> " + address), std::string::npos) << child.output();
    {
      relaysim_test::ProgramSide line("", 6);
      // Checksums keep only the low byte: 0x22 + 0x01 + 0x13 + 0xFF + 0xFF = 0x234, sent as 34.
      EXPECT_EQ(line.Exchange("55 01 13 00 00 FF FF 67", "22 01 13 00 00 FF FF 34"), "22 01 13 00 00 FF FF 34");
    }
    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitForExit(), 0) << child.output();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry))) << address;
    EXPECT_NE(child.output().find("frames per address: 1: 1"), std::string::npos) << child.output();
  }
}

TEST(Cli, UnplugAndPlugOnTheControlPipe) {
  testsupport::PortMap map;
  const std::string fifo = map.dir() + "/control";
  Child child({"--port", "COM4", "--map-dir", map.dir(), "--board", "2:0x0003", "--control", fifo});
  ASSERT_TRUE(child.WaitForOutput("running")) << child.output();
  std::ofstream(fifo) << "unplug\n";
  ASSERT_TRUE(child.WaitForOutput("line unplugged")) << child.output();
  // While unplugged, the port must refuse to open. The program side is therefore created only
  // after "plug" has been confirmed.
  EXPECT_FALSE(relay::PortDevice().Open(4));
  std::ofstream(fifo) << "plug\n";
  ASSERT_TRUE(child.WaitForOutput("line plugged in")) << child.output();
  relaysim_test::ProgramSide line("", 4);
  EXPECT_EQ(line.Exchange("55 02 10 00 00 00 00 67", "22 02 10 00 00 00 03 37"), "22 02 10 00 00 00 03 37");
}

TEST(Cli, QuitOnTheControlPipeEndsIt) {
  testsupport::TempDir dir;
  const std::string fifo = (dir.path() / "ctl").string();
  Child child({"--control", fifo});
  ASSERT_TRUE(child.WaitForOutput("running")) << child.output();
  // Both commands arrive in one write and are carried out in order, so the status must be printed
  // before the program ends.
  std::ofstream(fifo) << "status\nquit\n";
  EXPECT_EQ(child.WaitForExit(), 0) << child.output();
  EXPECT_NE(child.output().find("board 1: 0x0000 (on: none)"), std::string::npos) << child.output();
}

}  // namespace
}  // namespace relaysim
