// relayctl: switch and read relay boards from scripts, on the same frames and port layer as
// the window programs.
//
// The program is a thin main() around Main(); tests call Main() or Run() in-process with their
// own streams and a descriptor that asks the command to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "relay_frame.h"

namespace relayctl {

// Exit statuses; --help lists them, scripts rely on them.
enum ExitCode : int {
  kExitOk = 0,
  kExitOutput = 1,    // standard output could not be written
  kExitUsage = 2,
  kExitPort = 3,      // cannot open, configure or write the port, or the device went away
  kExitTimeout = 4,   // no valid reply within the time-out
  kExitVerify = 5,    // the reply shows that the relay (or the address) did not change
  kExitInterrupted = 130,  // asked to end before a command other than watch finished
};

enum class Command { Status, On, Off, AllOn, AllOff, Jog, ReadAddress, WriteAddress, Watch };

inline constexpr int kDefaultTimeoutMs = 500;
inline constexpr int kDefaultIntervalMs = 200;

struct Config {
  bool help = false;
  unsigned com_port = 1;  // used when device is empty
  std::string device;
  std::uint8_t address = 1;
  int timeout_ms = kDefaultTimeoutMs;
  int interval_ms = kDefaultIntervalMs;
  bool json = false;
  bool verbose = false;
  Command command = Command::Status;
  std::vector<int> channels;     // on, off (one or more), jog (one)
  std::uint8_t new_address = 0;  // write-address
};

// Parses the arguments after the program name. False with *error for anything unknown, a
// missing or surplus argument, or a value out of range.
bool ParseArguments(const std::vector<std::string>& args, Config* out, std::string* error);

std::string UsageText();

// Finds reply frames in the received byte stream: a frame starts at 0x22 and takes eight
// bytes; when its checksum does not match, the search goes on inside the dropped bytes, so
// a stray 0x22 in front of a real reply costs nothing.
class ReplyAssembler {
 public:
  enum class Result { None, Frame, BadChecksum };
  // Frame and BadChecksum hand the eight bytes out through *frame.
  Result Feed(std::uint8_t byte, relay::RelayFrame* frame);
  void Reset() { count_ = 0; }

 private:
  relay::RelayFrame buf_{};
  std::size_t count_ = 0;
};

// "2025-03-01T14:02:03.250+01:00" in local time.
std::string IsoTimestamp(std::chrono::system_clock::time_point t);

// Runs the command on the port. Output goes to out, messages (and --verbose frames) to err.
// stop_fd, if not -1, becomes readable when the program is asked to end (a signalfd in the
// program): watch then ends with kExitOk, any other command with kExitInterrupted. The port
// is closed before this returns.
int Run(const Config& config, std::ostream& out, std::ostream& err, int stop_fd = -1);

// Parses, answers --help, runs; usage errors return kExitUsage with a message on err.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stop_fd = -1);

}  // namespace relayctl
