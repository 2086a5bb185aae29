// The commands: which frames go out, which replies count, what is printed and with which
// exit status.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "exchange.h"
#include "output.h"
#include "port_names.h"
#include "relayctl.h"

namespace relayctl {

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t MaskOf(const relay::RelayFrame& reply) { return relay::MaskFromBytes(reply[5], reply[6]); }

// "9 10 11": the channels whose state is `on` in the mask.
std::string ChannelList(std::uint16_t mask, bool on) {
  std::string out;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (relay::ChannelOn(mask, ch) != on) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(ch);
  }
  return out;
}

class Session {
 public:
  Session(const Config& config, Output& output, relay::WaitHandle stop)
      : config_(config), output_(output), link_(output, stop) {}

  int Execute() {
    if (config_.command == Command::Ports) return Ports();
    if (!link_.Open(config_)) return link_.OpenFailureStatus();
    switch (config_.command) {
      case Command::Status: return Status();
      case Command::On:
      case Command::Off: return SwitchChannels();
      case Command::AllOn:
      case Command::AllOff:
      case Command::Set: return SetAll();
      case Command::Get: return Get();
      case Command::Jog: return Jog();
      case Command::ReadAddress: return ReadAddress();
      case Command::WriteAddress: return WriteAddress();
      case Command::Watch: return Watch();
      case Command::Scan: return Scan();
      case Command::Ports: break;
    }
    return kExitUsage;
  }

 private:
  using Outcome = Link::Outcome;

  std::chrono::milliseconds Timeout() const { return std::chrono::milliseconds(config_.timeout_ms); }

  static Link::Wanted StatusFrom(std::uint8_t address) {
    // The channel commands answer with a status reply; command bytes from 0x30 up are not one.
    return [address](const relay::RelayFrame& f) { return f[1] == address && relay::IsStatusReply(f); };
  }
  static bool AddressReply(const relay::RelayFrame& f) { return f[2] == relay::CMD_READ_ADDRESS; }

  relay::RelayFrame Query(std::uint8_t address) const {
    return relay::BuildCommandFrame(address, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  }

  // Reports an outcome other than a reply and gives the exit status for it.
  int Failure(Outcome outcome, const std::string& timeout_text) {
    switch (outcome) {
      case Outcome::TimedOut:
        return output_.Fail(kExitTimeout, timeout_text + " within " + std::to_string(config_.timeout_ms) + " ms" +
                                              (config_.retries > 0 ? " (tried " + std::to_string(config_.retries + 1) +
                                                                         " times)"
                                                                   : ""));
      case Outcome::PortFailed: return link_.PortFailure();
      case Outcome::Stopped: return link_.Stopped();
      case Outcome::Reply: break;
    }
    return kExitOk;
  }

  std::string NoReplyText(std::uint8_t address) const { return "no reply from address " + std::to_string(address); }

  // A query that may be asked again after a time-out: status, get, scan, read-address.
  Link::Exchanged Ask(const relay::RelayFrame& command, const Link::Wanted& wanted, bool settle = false) {
    Link::Exchanged r;
    for (int attempt = 0; attempt <= config_.retries; ++attempt) {
      r = link_.Exchange(command, wanted, Timeout(), settle);
      if (r.outcome != Outcome::TimedOut || (settle && r.garbled)) break;
    }
    return r;
  }

  // A switching command: sent, and after a lost reply the board's status tells whether it
  // was carried out before it is sent again. done(mask) says whether a mask shows it done.
  struct Switched {
    Outcome outcome = Outcome::TimedOut;
    relay::RelayFrame reply{};
    bool reply_lost = false;  // the status after a time-out showed it done
  };
  Switched Switch(const relay::RelayFrame& command, const std::function<bool(std::uint16_t)>& done) {
    Switched s;
    for (int attempt = 0; attempt <= config_.retries; ++attempt) {
      auto r = link_.Exchange(command, StatusFrom(config_.address), Timeout());
      s.outcome = r.outcome;
      s.reply = r.reply;
      if (r.outcome != Outcome::TimedOut || config_.retries == 0) return s;
      r = link_.Exchange(Query(config_.address), StatusFrom(config_.address), Timeout());
      if (r.outcome == Outcome::TimedOut) continue;
      s.outcome = r.outcome;
      s.reply = r.reply;
      if (r.outcome != Outcome::Reply) return s;
      if (done(MaskOf(r.reply))) {
        s.reply_lost = true;
        return s;
      }
      // Not carried out: the board's state is known; the command goes out again while tries are left.
    }
    return s;
  }

  int Status() {
    int status = kExitOk;
    for (int a = config_.address; a <= config_.address_last; ++a) {
      const auto address = static_cast<std::uint8_t>(a);
      const auto r = Ask(Query(address), StatusFrom(address));
      if (r.outcome == Outcome::Reply) {
        if (!output_.State(Command::Status, 0, address, MaskOf(r.reply))) return kExitOutput;
        continue;
      }
      if (config_.address == config_.address_last) return Failure(r.outcome, NoReplyText(address));
      if (r.outcome != Outcome::TimedOut) return Failure(r.outcome, "");
      if (!output_.NoReply(Command::Status, address)) return kExitOutput;
      status = kExitTimeout;
    }
    return status;
  }

  int Scan() {
    bool any = false;
    for (int a = config_.address; a <= config_.address_last; ++a) {
      const auto address = static_cast<std::uint8_t>(a);
      const auto r = Ask(Query(address), StatusFrom(address));
      if (r.outcome == Outcome::TimedOut) continue;
      if (r.outcome != Outcome::Reply) return Failure(r.outcome, "");
      any = true;
      if (!output_.State(Command::Scan, 0, address, MaskOf(r.reply))) return kExitOutput;
    }
    if (any) return kExitOk;
    return output_.Fail(kExitTimeout, "no board answered at addresses " + std::to_string(config_.address) + " to " +
                                          std::to_string(config_.address_last));
  }

  int Get() {
    const int ch = config_.channels.front();
    const auto r = Ask(Query(config_.address), StatusFrom(config_.address));
    if (r.outcome != Outcome::Reply) return Failure(r.outcome, NoReplyText(config_.address));
    const bool on = relay::ChannelOn(MaskOf(r.reply), ch);
    if (!output_.Channel(config_.address, ch, on)) return kExitOutput;
    return on ? kExitOk : kExitOff;
  }

  void NoteLost() { output_.Note("the reply was lost; the board's status shows the command carried out"); }

  int SwitchChannels() {
    for (int ch : config_.channels) {
      const auto c = static_cast<std::uint8_t>(ch);
      const bool want_on = config_.command == Command::On;
      const auto command = relay::BuildCommandFrame(
          config_.address, want_on ? relay::CMD_CHANNEL_ON : relay::CMD_CHANNEL_OFF, 0, 0, 0, c);
      const auto s = Switch(command, [&](std::uint16_t m) { return relay::ChannelOn(m, ch) == want_on; });
      if (s.outcome != Outcome::Reply) return Failure(s.outcome, NoReplyText(config_.address));
      if (s.reply_lost) NoteLost();
      if (!output_.State(config_.command, ch, config_.address, MaskOf(s.reply))) return kExitOutput;
      if (relay::ChannelOn(MaskOf(s.reply), ch) != want_on) {
        return output_.Fail(kExitVerify, "channel " + std::to_string(ch) + (want_on ? " did not switch on" : " did not switch off") +
                                             ": address " + std::to_string(config_.address) + " reports it " +
                                             (want_on ? "off" : "on"));
      }
    }
    return kExitOk;
  }

  int SetAll() {
    const std::uint16_t wanted = config_.command == Command::AllOn    ? 0xFFFF
                                 : config_.command == Command::AllOff ? 0x0000
                                                                      : config_.mask;
    const auto command = relay::BuildCommandFrame(config_.address, relay::CMD_SET_ALL, 0, 0, relay::MaskHigh(wanted),
                                                  relay::MaskLow(wanted));
    const auto s = Switch(command, [&](std::uint16_t m) { return m == wanted; });
    if (s.outcome != Outcome::Reply) return Failure(s.outcome, NoReplyText(config_.address));
    if (s.reply_lost) NoteLost();
    const std::uint16_t mask = MaskOf(s.reply);
    if (!output_.State(config_.command, 0, config_.address, mask)) return kExitOutput;
    if (mask == wanted) return kExitOk;
    const std::string where = ": address " + std::to_string(config_.address) + " reports channels ";
    if (config_.command == Command::AllOn) {
      return output_.Fail(kExitVerify, "not all channels switched on" + where + ChannelList(mask, false) + " off");
    }
    if (config_.command == Command::AllOff) {
      return output_.Fail(kExitVerify, "not all channels switched off" + where + ChannelList(mask, true) + " on");
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "the channels are not as set: 0x%04X asked, address %u reports 0x%04X",
                  static_cast<unsigned>(wanted), static_cast<unsigned>(config_.address), static_cast<unsigned>(mask));
    return output_.Fail(kExitVerify, buf);
  }

  int Jog() {
    // Sent once: a second jog would pulse the relay again. The reply is the board's state at
    // the moment it answered, which may be after the pulse.
    const int ch = config_.channels.front();
    const auto command =
        relay::BuildCommandFrame(config_.address, relay::CMD_CHANNEL_JOG, 0, 0, 0xFA, static_cast<std::uint8_t>(ch));
    const auto r = link_.Exchange(command, StatusFrom(config_.address), Timeout());
    if (r.outcome != Outcome::Reply) return Failure(r.outcome, NoReplyText(config_.address));
    return output_.State(Command::Jog, ch, config_.address, MaskOf(r.reply)) ? kExitOk : kExitOutput;
  }

  int SeveralBoards() {
    return output_.Fail(kExitSeveralBoards,
                        "more than one board answered: read-address and write-address need a single board on the line");
  }

  // Reads the address of the one board on the line; nothing when that fails (reported).
  std::optional<std::uint8_t> ReadTheAddress(const std::string& timeout_text, int* status) {
    const auto r = Ask(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_READ_ADDRESS, 0, 0, 0, 0),
                       AddressReply, true);
    if (r.garbled || r.more) {
      *status = SeveralBoards();
      return std::nullopt;
    }
    if (r.outcome != Outcome::Reply) {
      *status = Failure(r.outcome, timeout_text);
      return std::nullopt;
    }
    return r.reply[1];
  }

  int ReadAddress() {
    int status = kExitOk;
    const auto address = ReadTheAddress("no address reply", &status);
    if (!address) return status;
    return output_.Address(Command::ReadAddress, *address) ? kExitOk : kExitOutput;
  }

  int WriteAddress() {
    const std::string new_text = std::to_string(config_.new_address);
    int status = kExitOk;
    // Several boards would all take the new address; better to write nothing then.
    if (!ReadTheAddress("no address reply before writing address " + new_text, &status)) return status;
    // Boards differ in what they answer to a write, if anything: any valid reply, or the
    // time-out, ends the wait; reading the address back is what tells whether it took.
    const auto w = link_.Exchange(
        relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_WRITE_ADDRESS, 0, 0, 0, config_.new_address),
        [](const relay::RelayFrame&) { return true; }, Timeout());
    if (w.outcome == Outcome::PortFailed || w.outcome == Outcome::Stopped) return Failure(w.outcome, "");
    const auto address = ReadTheAddress("no address reply after writing address " + new_text, &status);
    if (!address) return status;
    if (!output_.Address(Command::WriteAddress, *address)) return kExitOutput;
    if (*address != config_.new_address) {
      return output_.Fail(kExitVerify, "the address did not change: the board reports address " +
                                            std::to_string(*address) + " after writing " + new_text);
    }
    return kExitOk;
  }

  int Watch() {
    const auto interval = std::chrono::milliseconds(config_.interval_ms);
    // What was printed last: nothing yet, a mask, or "no reply".
    std::optional<std::optional<std::uint16_t>> shown;
    auto next = Clock::now();
    for (;;) {
      const auto r = link_.Exchange(Query(config_.address), StatusFrom(config_.address), Timeout());
      if (r.outcome == Outcome::Stopped) return link_.StopStatus();
      if (r.outcome == Outcome::PortFailed) return link_.PortFailure();
      std::optional<std::uint16_t> now_state;
      if (r.outcome == Outcome::Reply) now_state = MaskOf(r.reply);
      if (!shown || *shown != now_state) {
        const std::string time = IsoTimestamp(std::chrono::system_clock::now());
        const bool ok = now_state ? output_.State(Command::Watch, 0, config_.address, *now_state, time)
                                  : output_.NoReply(Command::Watch, config_.address, time);
        if (!ok) return kExitOutput;
        shown = now_state;
      }
      // Fixed rate; a poll that overran (a silent board) starts the next one at once.
      next += interval;
      const auto now = Clock::now();
      if (next < now) next = now;
      if (link_.WaitForStop(next)) return link_.StopStatus();
    }
  }

  int Ports() {
    namespace fs = std::filesystem;
    // The port map's entries, then the built-in devices that are there.
    std::map<unsigned, relay::PortResolution> ports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(relay::PortMapDirectory(), ec)) {
      const unsigned n = relay::ParsePortName(e.path().filename().string());
      if (n == 0) continue;
      if (auto r = relay::ResolvePort(n)) ports[n] = *r;
    }
    for (unsigned n = 1; n <= relay::kMaxPortNumber; ++n) {
      if (ports.count(n) != 0) continue;
      const auto dev = relay::DefaultDeviceForPort(n);
      if (!dev) continue;
      relay::PortResolution r{*dev, *dev, false, std::nullopt};
      if (relay::PortPresent(r)) ports[n] = r;
    }
    for (const auto& [n, r] : ports) {
      Output::PortLine line;
      line.port = "COM" + std::to_string(n);
      line.device = r.target;
      line.from_map = r.from_map;
      if (r.network || relay::LooksLikeNetAddress(r.target)) {
        // A network line is listed by its address; connecting to it only to list it could
        // take seconds and would take the device server's line from whoever uses it.
        std::string why;
        line.exists = true;
        line.state = r.network || relay::ParseNetAddress(r.target, &why) ? "network" : "cannot open: " + why;
        if (!output_.Port(line)) return kExitOutput;
        continue;
      }
      line.exists = relay::PortPresent(r);
      if (line.exists) {
        relay::PortDevice probe;
        if (probe.OpenPath(r.path)) {
          line.state = "free";
        } else if (probe.LastError().code == EBUSY) {
          line.state = "held";
        } else if (!r.from_map && probe.LastError().code == EIO) {
          continue;  // a serial port without hardware behind it
        } else {
          line.state = "cannot open: " + probe.LastError().message;
        }
      }
      if (!output_.Port(line)) return kExitOutput;
    }
    return kExitOk;
  }

  const Config& config_;
  Output& output_;
  Link link_;
};

}  // namespace

int Run(const Config& config, std::ostream& out, std::ostream& err, relay::WaitHandle stop) {
  Output output(out, err, config.json, config.verbose);
  Session session(config, output, stop);
  return session.Execute();
}

}  // namespace relayctl
