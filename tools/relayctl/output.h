// What relayctl prints: one line per result on standard output, messages on standard error;
// with --json both are JSON objects, one per line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "relay_frame.h"
#include "relayctl.h"

namespace relayctl {

class Output {
 public:
  Output(std::ostream& out, std::ostream& err, bool json, bool verbose)
      : out_(out), err_(err), json_(json), verbose_(verbose) {}

  bool json() const { return json_; }

  // A board's channel states: "address 1 mask 0x8001 ch1=on ... ch16=on", optionally after a
  // time stamp; channel is the one the command named (0: none). False when output failed.
  bool State(Command command, int channel, std::uint8_t address, std::uint16_t mask, const std::string& time = "");
  bool NoReply(Command command, std::uint8_t address, const std::string& time = "");
  bool Address(Command command, std::uint8_t address);
  bool Channel(std::uint8_t address, int channel, bool on);
  struct PortLine {
    std::string port, device;
    bool from_map = false, exists = false;
    std::string state;  // "free", "held", or why it cannot be opened
  };
  bool Port(const PortLine& line);

  // A failure: the message on standard error, and the status to exit with.
  int Fail(int status, const std::string& message);
  // A remark that does not change the outcome.
  void Note(const std::string& message);
  // --verbose: a frame sent or received, with what became of it.
  void Trace(const char* what, const relay::RelayFrame& frame, const char* note = "");

 private:
  bool Print(const std::string& line);

  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  bool verbose_;
};

// The command's word on the command line and in JSON output, and back.
const char* NameOf(Command command);
std::optional<Command> CommandNamed(std::string_view name);

}  // namespace relayctl
