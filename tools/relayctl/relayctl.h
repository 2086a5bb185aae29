// relayctl: switch and read relay boards from scripts, on the same frames and port layer as
// the window programs.
//
// The program is a thin main() around Main(); tests call Main() or Run() in-process with their
// own streams and a descriptor that asks the command to end. In parts: arguments (args.cpp),
// the exchange of frames on the port (exchange.*), output as text or JSON (output.*) and the
// commands (commands.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "relay_frame.h"
#include "wait_handle.h"

namespace relayctl {

// Exit statuses; --help and the manual list them, scripts rely on them.
enum ExitCode : int {
  kExitOk = 0,
  kExitOutput = 1,         // standard output could not be written
  kExitUsage = 2,          // bad arguments; nothing was sent
  kExitPort = 3,           // cannot open, configure or write the port, or the device went away
  kExitTimeout = 4,        // no valid reply within the time-out: whether a command took is unknown
  kExitVerify = 5,         // the board answered: the relay (or the address) is not as asked
  kExitOff = 6,            // get: the channel is off
  kExitSeveralBoards = 7,  // read-address, write-address: more than one board answered
  kExitSignal = 128,       // plus the signal's number: 130 for SIGINT, 143 for SIGTERM
};
inline constexpr int kExitInterrupted = kExitSignal + 2;  // SIGINT

enum class Command {
  Status, On, Off, AllOn, AllOff, Set, Get, Jog, ReadAddress, WriteAddress, Watch, Scan, Ports,
};

inline constexpr int kDefaultTimeoutMs = 500;
inline constexpr int kDefaultScanTimeoutMs = 100;
inline constexpr int kDefaultIntervalMs = 200;
inline constexpr const char* kPortVariable = "RELAYCTL_PORT";

struct Config {
  bool help = false;
  bool version = false;
  unsigned com_port = 0;  // the port by number, or
  std::string device;     // a device path
  std::uint8_t address = 1;
  std::uint8_t address_last = 1;  // status over a range of addresses: address..address_last
  int timeout_ms = kDefaultTimeoutMs;
  bool timeout_given = false;
  int interval_ms = kDefaultIntervalMs;
  int retries = 0;
  bool json = false;
  bool verbose = false;
  Command command = Command::Status;
  std::vector<int> channels;     // on, off (one or more), jog and get (one)
  std::uint16_t mask = 0;        // set
  std::uint8_t new_address = 0;  // write-address
};

// Parses the arguments after the program name. False with *error for anything unknown, a
// missing or surplus argument, or a value out of range. Without --port or --device the port
// comes from the environment variable RELAYCTL_PORT.
bool ParseArguments(const std::vector<std::string>& args, Config* out, std::string* error);

std::string UsageText();
std::string VersionText();

// "2025-03-01T14:02:03.250+01:00" in local time.
std::string IsoTimestamp(std::chrono::system_clock::time_point t);

// Runs the command. Output goes to out, messages (and --verbose frames) to err. stop, if given,
// becomes ready when the program is asked to end (see tools::TakeOverSignals; tests use an
// eventfd counting the signal's number); the command then ends with 128 plus the signal's
// number. The port is closed before this returns.
int Run(const Config& config, std::ostream& out, std::ostream& err, relay::WaitHandle stop = relay::kNoWaitHandle);

// Parses, answers --help and --version, runs; usage errors return kExitUsage with a message on err.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         relay::WaitHandle stop = relay::kNoWaitHandle);

}  // namespace relayctl
