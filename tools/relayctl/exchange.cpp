/*
 * Carries one command and its reply over a serial or network line, and turns port errors and
 * signals into messages and exit statuses. Exchange drops stale input, sends the command and lets
 * Await pass incoming bytes through Feed until the caller's predicate accepts a frame, the
 * deadline passes, the port fails or a stop arrives. On request, Settle then listens for bytes
 * after the reply. Open must succeed first. The first signal seen stays in signal_ and decides the
 * exit status.
 */
#include "exchange.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "port_names.h"
#include "signals.h"

namespace relayctl {

namespace {

// Eight bytes take about 8 ms at 9600 baud; a write that needs a second is a stuck line.
constexpr int kWriteDeadlineMs = 1000;
constexpr const char* kLineDefinition = "baud=9600 parity=N data=8 stop=1";

// The short name a shell gives the signals that end relayctl.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
#ifdef SIGHUP
    case SIGHUP: return "HUP";
#endif
    // Other signals appear by number, so 10 makes Stopped print "interrupted by SIG10".
    default: return std::to_string(sig);
  }
}

}  // namespace

ReplyReader::Result ReplyReader::Feed(std::uint8_t byte, relay::RelayFrame* frame) {
  // Taken before Push, which can change the count.
  const std::size_t held = assembler_.Held();
  std::copy(recent_.begin() + 1, recent_.end(), recent_.begin());
  recent_.back() = byte;
  if (assembler_.Push(byte)) {
    *frame = assembler_.Frame();
    return Result::Frame;
  }
  // With 7 bytes held, this one makes 8, so a refusal by Push means a complete but bad frame; with
  // 3 held, 4 is merely a frame in progress.
  if (held + 1 < recent_.size()) return Result::None;
  // Eight bytes from a start byte that failed their checksum: the newest eight fed.
  *frame = recent_;
  return Result::BadChecksum;
}

bool Link::Open(const Config& config) {
  // A signal ends a network line's open (and its set-up) at once, not after its time limit.
  dev_.SetCancelHandle(stop_);
  const bool opened = config.device.empty() ? dev_.Open(config.com_port) : dev_.OpenPath(config.device);
  const bool configured = opened && dev_.Configure(kLineDefinition);
  // From here on Await and WaitForStop watch stop_ themselves.
  dev_.SetCancelHandle(relay::kNoWaitHandle);
  // Checked before the port error, so that an open cut short by a signal is reported as an
  // interruption and exits with the signal's status.
  if (!configured && StopRequested()) {
    dev_.Close();
    Stopped();
    return false;
  }
  if (!configured) {
    // The device behind a COM number is not obvious to the operator; name both.
    const std::string com = "COM" + std::to_string(config.com_port);
    const auto& e = dev_.LastError();
    const bool named = !config.device.empty() || e.operation.find(com) != std::string::npos;
    output_.Fail(kExitPort, named ? e.Describe() : com + ": " + e.Describe());
    return false;
  }
  if (config.verbose) {
    output_.Note("opened " + (config.device.empty() ? relay::DescribePort(config.com_port) : config.device));
  }
  return true;
}

int Link::PortFailure() {
  const auto& e = dev_.LastError();
  if (dev_.HungUp()) return output_.Fail(kExitPort, dev_.Path() + ": the device went away (" + e.Describe() + ")");
  return output_.Fail(kExitPort, e.Describe());
}

// Polls without waiting. Once a signal has been recorded the answer stays true, with no further
// look at the handle.
bool Link::StopRequested() {
  if (stop_ == relay::kNoWaitHandle) return false;
  if (signal_ != 0) return true;
  if (relay::WaitForAny(&stop_, 1, 0) != 0) return false;
  signal_ = tools::ReadSignal(stop_);
  // Zero in signal_ means no stop yet, so a stop without a readable number is recorded as SIGINT.
  if (signal_ == 0) signal_ = SIGINT;
  return true;
}

int Link::StopStatus() const { return kExitSignal + (signal_ != 0 ? signal_ : SIGINT); }

int Link::Stopped() {
  const int sig = signal_ != 0 ? signal_ : SIGINT;
  output_.Fail(kExitSignal + sig, "interrupted by SIG" + SignalName(sig));
  return kExitSignal + sig;
}

Link::Exchanged Link::Exchange(const relay::RelayFrame& command, const Wanted& wanted,
                               std::chrono::milliseconds timeout, bool settle) {
  Exchanged result;
  if (StopRequested()) {
    result.outcome = Outcome::Stopped;
    return result;
  }
  // A late answer to an earlier command must not pass for the answer to this one.
  if (!dev_.Purge()) {
    result.outcome = Outcome::PortFailed;
    return result;
  }
  // Purge clears the device's input; this clears a partial frame already taken from it, which
  // would otherwise join the new reply's first bytes.
  reader_.Reset();
  output_.Trace("sent", command);
  std::size_t written = 0;
  if (dev_.Write(command.data(), command.size(), kWriteDeadlineMs, &written) != relay::PortStatus::Ok) {
    result.outcome = Outcome::PortFailed;
    return result;
  }
  // The reply time starts after the write, so a slow write does not shorten it.
  result.outcome = Await(wanted, Clock::now() + timeout, &result);
  if (result.outcome == Outcome::Reply && settle) {
    const auto outcome = Settle(Clock::now() + kSettleTime, &result);
    // TimedOut is how Settle ends normally, so the outcome stays Reply; only a port failure
    // replaces it.
    if (outcome != Outcome::TimedOut) result.outcome = outcome;
  }
  return result;
}

// Input is drained before the clock is checked, so a reply already waiting counts even past the
// deadline. Rejected frames do not extend the deadline.
Link::Outcome Link::Await(const Wanted& wanted, Clock::time_point deadline, Exchanged* result) {
  for (;;) {
    for (;;) {
      std::uint8_t byte = 0;
      const auto st = dev_.ReadByte(&byte);
      if (st == relay::PortStatus::NoData) break;
      if (st != relay::PortStatus::Ok) return Outcome::PortFailed;
      relay::RelayFrame frame{};
      const auto r = reader_.Feed(byte, &frame);
      if (r == ReplyReader::Result::BadChecksum) {
        result->garbled = true;
        output_.Trace("received", frame, "bad checksum, dropped");
      } else if (r == ReplyReader::Result::Frame) {
        if (wanted(frame)) {
          output_.Trace("received", frame);
          result->reply = frame;
          return Outcome::Reply;
        }
        output_.Trace("received", frame, "not the awaited reply, ignored");
      }
    }
    // Rounded up: 0.4 ms left waits 1 ms, where truncation would give 0 and end early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Outcome::TimedOut;
    // The line is ready for data and after a hang-up alike: the reads above tell them apart.
    const relay::WaitHandle waits[2] = {dev_.ReadableHandle(), stop_};
    const int r = relay::WaitForAny(waits, stop_ != relay::kNoWaitHandle ? 2 : 1, static_cast<int>(left));
    if (r == 1 && StopRequested()) return Outcome::Stopped;
  }
}

Link::Outcome Link::Settle(Clock::time_point until, Exchanged* result) {
  for (;;) {
    std::uint8_t byte = 0;
    const auto st = dev_.ReadByte(&byte);
    if (st == relay::PortStatus::Ok) {
      result->more = true;
      continue;
    }
    if (st != relay::PortStatus::NoData) return Outcome::PortFailed;
    // One extra byte is enough to answer the question, so the rest of the settling time is
    // skipped.
    if (result->more) return Outcome::TimedOut;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Outcome::TimedOut;
    const auto w = dev_.WaitReadable(static_cast<int>(left));
    if (w == relay::PortStatus::HangUp || w == relay::PortStatus::Error) return Outcome::PortFailed;
  }
}

bool Link::WaitForStop(Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // A deadline already past still polls for a stop, so back-to-back polls in Watch can be
    // interrupted.
    if (left <= 0) return StopRequested();
    const int r = relay::WaitForAny(&stop_, stop_ != relay::kNoWaitHandle ? 1 : 0, static_cast<int>(left));
    if (r == 0 && StopRequested()) return true;
  }
}

}  // namespace relayctl
