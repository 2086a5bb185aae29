// One command frame out, the awaited reply in: the port held exclusively, purged before each
// command so a late answer to an earlier one cannot pass for this one's, and a wait that ends
// at the time-out or when the program is asked to end.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "output.h"
#include "port_device.h"
#include "relay_frame.h"
#include "reply_assembler.h"

namespace relayctl {

// The protocol's assembler, telling also of frames it dropped for their checksum.
class ReplyReader {
 public:
  enum class Result { None, Frame, BadChecksum };
  // Frame and BadChecksum hand the eight bytes out through *frame.
  Result Feed(std::uint8_t byte, relay::RelayFrame* frame);
  void Reset() { assembler_.Reset(); }

 private:
  relay::ReplyAssembler assembler_;
  relay::RelayFrame recent_{};  // the last eight bytes fed, newest last
};

class Link {
 public:
  using Clock = std::chrono::steady_clock;
  using Wanted = std::function<bool(const relay::RelayFrame&)>;
  enum class Outcome { Reply, TimedOut, PortFailed, Stopped };

  Link(Output& output, relay::WaitHandle stop) : output_(output), stop_(stop) {}

  // Opens and configures the port; false after telling why.
  bool Open(const Config& config);

  struct Exchanged {
    Outcome outcome = Outcome::TimedOut;
    relay::RelayFrame reply{};
    bool garbled = false;  // a frame with a wrong checksum came before the reply (or instead)
    bool more = false;     // with settle: bytes followed the reply within the settle time
  };
  // Sends the command and waits up to timeout for the first reply `wanted` accepts. With
  // settle, listens on after it for as long as another board's reply would take to start.
  Exchanged Exchange(const relay::RelayFrame& command, const Wanted& wanted, std::chrono::milliseconds timeout,
                     bool settle = false);

  // Reports the port's failure; the exit status for it.
  int PortFailure();
  // After Outcome::Stopped: reports it; 128 plus the signal's number.
  int Stopped();
  // The same without a message, for a command that a signal ends as its way to end (watch).
  int StopStatus() const;
  // After Open() failed: the exit status (a signal's, when one ended the open).
  int OpenFailureStatus() const { return signal_ != 0 ? StopStatus() : kExitPort; }
  // Waits until the instant; true when asked to end meanwhile.
  bool WaitForStop(Clock::time_point until);

 private:
  bool StopRequested();
  Outcome Await(const Wanted& wanted, Clock::time_point deadline, Exchanged* result);
  Outcome Settle(Clock::time_point until, Exchanged* result);

  Output& output_;
  const relay::WaitHandle stop_;
  int signal_ = 0;  // the signal that asked to end, once read
  relay::PortDevice dev_;
  ReplyReader reader_;
};

// Time for a second board's reply to show after the first: its bytes follow within a frame
// time on a line where boards answer one after the other; more for a loaded PC.
inline constexpr auto kSettleTime = std::chrono::milliseconds(40);

}  // namespace relayctl
