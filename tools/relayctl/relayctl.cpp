#include "relayctl.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

#include "port_device.h"
#include "port_names.h"

namespace relayctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxTimeoutMs = 60000;
constexpr int kMinIntervalMs = 10;
constexpr int kMaxIntervalMs = 60000;
// Eight bytes take about 8 ms at 9600 baud; a write that needs a second is a stuck line.
constexpr int kWriteDeadlineMs = 1000;
constexpr const char* kLineDefinition = "baud=9600 parity=N data=8 stop=1";

struct CommandName {
  const char* name;
  Command command;
};
constexpr CommandName kCommands[] = {
    {"status", Command::Status},       {"on", Command::On},
    {"off", Command::Off},             {"all-on", Command::AllOn},
    {"all-off", Command::AllOff},      {"jog", Command::Jog},
    {"read-address", Command::ReadAddress}, {"write-address", Command::WriteAddress},
    {"watch", Command::Watch},
};

const char* NameOf(Command c) {
  for (const auto& entry : kCommands) {
    if (entry.command == c) return entry.name;
  }
  return "?";
}

bool ParseUnsigned(std::string_view text, bool allow_hex, unsigned long max, unsigned long* out) {
  int base = 10;
  if (allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  *out = value;
  return true;
}

bool ParseChannel(std::string_view text, int* out, std::string* error) {
  unsigned long value = 0;
  if (!ParseUnsigned(text, false, relay::kChannelCount, &value) || value < 1) {
    *error = "channel '" + std::string(text) + "': channels are 1 to 16";
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

bool ParseAddress(std::string_view what, std::string_view text, std::uint8_t* out, std::string* error) {
  unsigned long value = 0;
  if (!ParseUnsigned(text, true, 255, &value)) {
    *error = std::string(what) + " '" + std::string(text) + "': addresses are 0 to 255";
    return false;
  }
  *out = static_cast<std::uint8_t>(value);
  return true;
}

bool ParseMilliseconds(std::string_view option, std::string_view text, int min, int max, int* out,
                       std::string* error) {
  unsigned long value = 0;
  if (!ParseUnsigned(text, false, static_cast<unsigned long>(max), &value) || value < static_cast<unsigned long>(min)) {
    *error = std::string(option) + " '" + std::string(text) + "': milliseconds from " + std::to_string(min) +
             " to " + std::to_string(max);
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

std::string HexFrame(const relay::RelayFrame& f) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < f.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", f[i]);
    out += buf;
  }
  return out;
}

std::string MaskHex(std::uint16_t mask) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(mask));
  return buf;
}

bool ChannelOn(std::uint16_t mask, int channel) { return ((mask >> (channel - 1)) & 1u) != 0; }

std::uint16_t MaskOf(const relay::RelayFrame& reply) { return relay::MaskFromBytes(reply[5], reply[6]); }

// "9 10 11": the channels whose state is `on` in the mask.
std::string ChannelList(std::uint16_t mask, bool on) {
  std::string out;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (ChannelOn(mask, ch) != on) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(ch);
  }
  return out;
}

class Session {
 public:
  Session(const Config& config, std::ostream& out, std::ostream& err, int stop_fd)
      : config_(config), out_(out), err_(err), stop_fd_(stop_fd) {}

  int Execute() {
    if (!OpenPort()) return kExitPort;
    switch (config_.command) {
      case Command::Status: return Status();
      case Command::On:
      case Command::Off:
      case Command::Jog: return SwitchChannels();
      case Command::AllOn:
      case Command::AllOff: return SwitchAll();
      case Command::ReadAddress: return ReadAddress();
      case Command::WriteAddress: return WriteAddress();
      case Command::Watch: return Watch();
    }
    return kExitUsage;
  }

 private:
  enum class Outcome { Reply, TimedOut, PortFailed, Stopped };
  using Wanted = std::function<bool(const relay::RelayFrame&)>;

  bool OpenPort() {
    const bool opened = config_.device.empty() ? dev_.Open(config_.com_port) : dev_.OpenPath(config_.device);
    if (!opened || !dev_.Configure(kLineDefinition)) {
      // The device behind a COM number is not obvious to the operator; name both.
      const std::string com = "COM" + std::to_string(config_.com_port);
      const auto& e = dev_.LastError();
      const bool named = !config_.device.empty() || e.operation.find(com) != std::string::npos;
      Complain(named ? e.Describe() : com + ": " + e.Describe());
      return false;
    }
    if (config_.verbose) {
      if (config_.device.empty()) Complain("opened " + relay::DescribePort(config_.com_port));
      else Complain("opened " + config_.device);
    }
    return true;
  }

  void Complain(const std::string& text) { err_ << "relayctl: " << text << '\n' << std::flush; }

  void Trace(const char* what, const relay::RelayFrame& frame, const char* note = "") {
    if (config_.verbose) Complain(std::string(what) + ' ' + HexFrame(frame) + note);
  }

  // Writes one line of output; false when standard output is gone (a closed pipe).
  bool Print(const std::string& line) {
    out_ << line << '\n' << std::flush;
    return static_cast<bool>(out_);
  }

  int PortFailure() {
    const auto& e = dev_.LastError();
    if (dev_.HungUp()) Complain(dev_.Path() + ": the device went away (" + e.Describe() + ")");
    else Complain(e.Describe());
    return kExitPort;
  }

  bool StopRequested() const {
    if (stop_fd_ < 0) return false;
    pollfd p{stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Sends the command on a clean line and waits for the first reply `wanted` accepts.
  Outcome Exchange(const relay::RelayFrame& command, const Wanted& wanted, relay::RelayFrame* reply) {
    if (StopRequested()) return Outcome::Stopped;
    // A late answer to an earlier command must not pass for the answer to this one.
    if (!dev_.Purge()) return Outcome::PortFailed;
    assembler_.Reset();
    Trace("sent", command);
    std::size_t written = 0;
    if (dev_.Write(command.data(), command.size(), kWriteDeadlineMs, &written) != relay::PortStatus::Ok) {
      return Outcome::PortFailed;
    }
    return AwaitReply(wanted, reply);
  }

  Outcome AwaitReply(const Wanted& wanted, relay::RelayFrame* reply) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
    for (;;) {
      for (;;) {
        std::uint8_t byte = 0;
        const auto st = dev_.ReadByte(&byte);
        if (st == relay::PortStatus::NoData) break;
        if (st != relay::PortStatus::Ok) return Outcome::PortFailed;
        relay::RelayFrame frame{};
        const auto r = assembler_.Feed(byte, &frame);
        if (r == ReplyAssembler::Result::BadChecksum) {
          Trace("received", frame, " (bad checksum, dropped)");
        } else if (r == ReplyAssembler::Result::Frame) {
          if (wanted(frame)) {
            Trace("received", frame);
            *reply = frame;
            return Outcome::Reply;
          }
          Trace("received", frame, " (not the awaited reply, ignored)");
        }
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Outcome::TimedOut;
      pollfd fds[2] = {{dev_.Fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int r = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(left));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Outcome::PortFailed;
      }
      if (stop_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) return Outcome::Stopped;
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // Lets the device tell bytes still buffered from a hang-up; it then refuses further I/O.
        const auto st = dev_.WaitReadable(0);
        if (st == relay::PortStatus::HangUp || st == relay::PortStatus::Error) return Outcome::PortFailed;
      }
    }
  }

  Wanted StatusFromAddress() const {
    const std::uint8_t address = config_.address;
    // The channel commands answer with a status reply; command bytes from 0x30 up are not one.
    return [address](const relay::RelayFrame& f) { return f[1] == address && f[2] < 0x30; };
  }

  static bool AddressReply(const relay::RelayFrame& f) { return f[2] == relay::CMD_READ_ADDRESS; }

  // Reports an outcome other than a reply and gives the exit status for it.
  int Failure(Outcome outcome, const std::string& timeout_text) {
    switch (outcome) {
      case Outcome::TimedOut:
        Complain(timeout_text + " within " + std::to_string(config_.timeout_ms) + " ms");
        return kExitTimeout;
      case Outcome::PortFailed: return PortFailure();
      case Outcome::Stopped: Complain("interrupted"); return kExitInterrupted;
      case Outcome::Reply: break;
    }
    return kExitOk;
  }

  std::string NoReplyText() const { return "no reply from address " + std::to_string(config_.address); }

  std::string StateText(const std::string& prefix, std::uint8_t address, std::uint16_t mask) const {
    std::string line = prefix + "address " + std::to_string(address) + " mask " + MaskHex(mask);
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      line += " ch" + std::to_string(ch) + (ChannelOn(mask, ch) ? "=on" : "=off");
    }
    return line;
  }

  std::string StateJson(const std::string& time, Command command, int channel, std::uint8_t address,
                        std::uint16_t mask) const {
    std::string line = "{";
    if (!time.empty()) line += "\"time\":\"" + time + "\",";
    line += "\"command\":\"" + std::string(NameOf(command)) + "\"";
    if (channel > 0) line += ",\"channel\":" + std::to_string(channel);
    line += ",\"address\":" + std::to_string(address) + ",\"mask\":" + std::to_string(mask) + ",\"on\":[";
    bool first = true;
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      if (!ChannelOn(mask, ch)) continue;
      if (!first) line += ',';
      line += std::to_string(ch);
      first = false;
    }
    return line + "]}";
  }

  bool PrintState(const relay::RelayFrame& reply, int channel) {
    const std::uint16_t mask = MaskOf(reply);
    return Print(config_.json ? StateJson("", config_.command, channel, reply[1], mask)
                              : StateText("", reply[1], mask));
  }

  int Status() {
    relay::RelayFrame reply{};
    const auto outcome = Exchange(relay::BuildCommandFrame(config_.address, relay::CMD_QUERY_STATUS, 0, 0, 0, 0),
                                  StatusFromAddress(), &reply);
    if (outcome != Outcome::Reply) return Failure(outcome, NoReplyText());
    return PrintState(reply, 0) ? kExitOk : kExitOutput;
  }

  int SwitchChannels() {
    for (int ch : config_.channels) {
      const auto c = static_cast<std::uint8_t>(ch);
      relay::RelayFrame command{};
      switch (config_.command) {
        case Command::On: command = relay::BuildCommandFrame(config_.address, relay::CMD_CHANNEL_ON, 0, 0, 0, c); break;
        case Command::Off: command = relay::BuildCommandFrame(config_.address, relay::CMD_CHANNEL_OFF, 0, 0, 0, c); break;
        default: command = relay::BuildCommandFrame(config_.address, relay::CMD_CHANNEL_JOG, 0, 0, 0xFA, c); break;
      }
      relay::RelayFrame reply{};
      const auto outcome = Exchange(command, StatusFromAddress(), &reply);
      if (outcome != Outcome::Reply) return Failure(outcome, NoReplyText());
      if (!PrintState(reply, ch)) return kExitOutput;
      // A jog closes the relay first, so its answer shows the channel on as well.
      const bool want_on = config_.command != Command::Off;
      if (ChannelOn(MaskOf(reply), ch) != want_on) {
        const char* verb = config_.command == Command::On    ? "did not switch on"
                           : config_.command == Command::Off ? "did not switch off"
                                                             : "did not close for the jog";
        Complain("channel " + std::to_string(ch) + ' ' + verb + ": address " + std::to_string(config_.address) +
                 " reports it " + (want_on ? "off" : "on"));
        return kExitVerify;
      }
    }
    return kExitOk;
  }

  int SwitchAll() {
    const bool on = config_.command == Command::AllOn;
    const std::uint8_t byte = on ? 0xFF : 0x00;
    relay::RelayFrame reply{};
    const auto outcome = Exchange(relay::BuildCommandFrame(config_.address, relay::CMD_SET_ALL, 0, 0, byte, byte),
                                  StatusFromAddress(), &reply);
    if (outcome != Outcome::Reply) return Failure(outcome, NoReplyText());
    if (!PrintState(reply, 0)) return kExitOutput;
    const std::uint16_t mask = MaskOf(reply);
    if (mask != (on ? 0xFFFF : 0x0000)) {
      Complain(std::string("not all channels switched ") + (on ? "on" : "off") + ": address " +
               std::to_string(config_.address) + " reports channels " + ChannelList(mask, !on) + (on ? " off" : " on"));
      return kExitVerify;
    }
    return kExitOk;
  }

  int ReadAddress() {
    relay::RelayFrame reply{};
    const auto outcome = Exchange(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_READ_ADDRESS, 0, 0, 0, 0),
                                  AddressReply, &reply);
    if (outcome != Outcome::Reply) return Failure(outcome, "no address reply");
    return PrintAddress(reply[1]) ? kExitOk : kExitOutput;
  }

  bool PrintAddress(std::uint8_t address) {
    if (config_.json) {
      return Print("{\"command\":\"" + std::string(NameOf(config_.command)) +
                   "\",\"address\":" + std::to_string(address) + "}");
    }
    return Print("address " + std::to_string(address));
  }

  int WriteAddress() {
    const std::string new_text = std::to_string(config_.new_address);
    // Boards differ in what they answer to a write, if anything: any valid reply, or the
    // time-out, ends the wait; reading the address back is what tells whether it took.
    relay::RelayFrame reply{};
    auto outcome = Exchange(
        relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_WRITE_ADDRESS, 0, 0, 0, config_.new_address),
        [](const relay::RelayFrame&) { return true; }, &reply);
    if (outcome == Outcome::PortFailed || outcome == Outcome::Stopped) return Failure(outcome, "");
    outcome = Exchange(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_READ_ADDRESS, 0, 0, 0, 0),
                       AddressReply, &reply);
    if (outcome != Outcome::Reply) return Failure(outcome, "no address reply after writing address " + new_text);
    if (!PrintAddress(reply[1])) return kExitOutput;
    if (reply[1] != config_.new_address) {
      Complain("the address did not change: the board reports address " + std::to_string(reply[1]) +
               " after writing " + new_text);
      return kExitVerify;
    }
    return kExitOk;
  }

  int Watch() {
    const relay::RelayFrame query = relay::BuildCommandFrame(config_.address, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
    const auto interval = std::chrono::milliseconds(config_.interval_ms);
    // What was printed last: nothing yet, a mask, or "no reply".
    std::optional<std::optional<std::uint16_t>> shown;
    auto next = Clock::now();
    for (;;) {
      relay::RelayFrame reply{};
      const auto outcome = Exchange(query, StatusFromAddress(), &reply);
      if (outcome == Outcome::Stopped) return kExitOk;
      if (outcome == Outcome::PortFailed) return PortFailure();
      std::optional<std::uint16_t> now_state;
      if (outcome == Outcome::Reply) now_state = MaskOf(reply);
      if (!shown || *shown != now_state) {
        const std::string time = IsoTimestamp(std::chrono::system_clock::now());
        std::string line;
        if (now_state) {
          line = config_.json ? StateJson(time, Command::Watch, 0, config_.address, *now_state)
                              : StateText(time + ' ', config_.address, *now_state);
        } else {
          line = config_.json ? "{\"time\":\"" + time + "\",\"command\":\"watch\",\"address\":" +
                                    std::to_string(config_.address) + ",\"reply\":false}"
                              : time + " address " + std::to_string(config_.address) + " no reply";
        }
        if (!Print(line)) return kExitOutput;
        shown = now_state;
      }
      // Fixed rate; a poll that overran (a silent board) starts the next one at once.
      next += interval;
      const auto now = Clock::now();
      if (next < now) next = now;
      if (WaitForStop(next)) return kExitOk;
    }
  }

  // Sleeps until the instant; true when asked to end meanwhile.
  bool WaitForStop(Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return StopRequested();
      pollfd p{stop_fd_, POLLIN, 0};
      const int r = ::poll(&p, stop_fd_ >= 0 ? 1 : 0, static_cast<int>(left));
      if (r > 0) return true;
    }
  }

  const Config& config_;
  std::ostream& out_;
  std::ostream& err_;
  const int stop_fd_;
  relay::PortDevice dev_;
  ReplyAssembler assembler_;
};

}  // namespace

bool ParseArguments(const std::vector<std::string>& args, Config* out, std::string* error) {
  Config c;
  std::vector<std::string_view> positional;
  bool seen_port = false, seen_address = false, seen_timeout = false, seen_interval = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-3" is a channel out of range, not an option.
    const bool is_option = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
    if (!is_option) {
      positional.push_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto value = [&](std::string_view* v) {
      if (inline_value) {
        *v = *inline_value;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = "option " + std::string(name) + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    auto once = [&](bool* seen) {
      if (*seen) {
        *error = "option " + std::string(name) + " given twice";
        return false;
      }
      *seen = true;
      return true;
    };
    auto flag = [&](bool* target) {
      if (inline_value) {
        *error = "option " + std::string(name) + " takes no value";
        return false;
      }
      *target = true;
      return true;
    };
    std::string_view v;
    if (name == "-h" || name == "--help") {
      if (!flag(&c.help)) return false;
    } else if (name == "--json") {
      if (!flag(&c.json)) return false;
    } else if (name == "--verbose") {
      if (!flag(&c.verbose)) return false;
    } else if (name == "--port") {
      if (!value(&v)) return false;
      if (seen_port) {
        *error = "give one port: --port or --device, once";
        return false;
      }
      seen_port = true;
      c.com_port = relay::ParsePortName(v);
      if (c.com_port == 0) {
        *error = "--port '" + std::string(v) + "': ports are COM1 to COM255";
        return false;
      }
    } else if (name == "--device") {
      if (!value(&v)) return false;
      if (seen_port) {
        *error = "give one port: --port or --device, once";
        return false;
      }
      seen_port = true;
      if (v.empty()) {
        *error = "--device needs a path";
        return false;
      }
      c.device = std::string(v);
    } else if (name == "--address") {
      if (!value(&v) || !once(&seen_address) || !ParseAddress("--address", v, &c.address, error)) return false;
    } else if (name == "--timeout") {
      if (!value(&v) || !once(&seen_timeout) ||
          !ParseMilliseconds("--timeout", v, 1, kMaxTimeoutMs, &c.timeout_ms, error)) {
        return false;
      }
    } else if (name == "--interval") {
      if (!value(&v) || !once(&seen_interval) ||
          !ParseMilliseconds("--interval", v, kMinIntervalMs, kMaxIntervalMs, &c.interval_ms, error)) {
        return false;
      }
    } else {
      *error = "unknown option '" + std::string(arg) + "'";
      return false;
    }
  }
  if (c.help) {
    *out = c;
    return true;
  }
  if (positional.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string_view name = positional.front();
  const auto* entry = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const CommandName& e) { return name == e.name; });
  if (entry == std::end(kCommands)) {
    *error = "unknown command '" + std::string(name) + "'";
    return false;
  }
  c.command = entry->command;
  const std::vector<std::string_view> rest(positional.begin() + 1, positional.end());
  auto count_is = [&](std::size_t n, const char* what) {
    if (rest.size() == n) return true;
    *error = std::string(entry->name) + (n == 0 ? " takes no argument" : std::string(" takes ") + what);
    return false;
  };
  switch (c.command) {
    case Command::On:
    case Command::Off:
      if (rest.empty()) {
        *error = std::string(entry->name) + " needs one or more channels";
        return false;
      }
      for (auto r : rest) {
        int ch = 0;
        if (!ParseChannel(r, &ch, error)) return false;
        c.channels.push_back(ch);
      }
      break;
    case Command::Jog: {
      int ch = 0;
      if (!count_is(1, "one channel") || !ParseChannel(rest[0], &ch, error)) return false;
      c.channels.push_back(ch);
      break;
    }
    case Command::WriteAddress:
      if (!count_is(1, "one new address") || !ParseAddress("new address", rest[0], &c.new_address, error)) {
        return false;
      }
      break;
    default:
      if (!count_is(0, "")) return false;
      break;
  }
  *out = c;
  return true;
}

std::string UsageText() {
  return R"(Usage: relayctl [OPTIONS] COMMAND [ARGUMENTS]

Switches and reads a sixteen-channel relay board on a serial line (9600 baud, 8N1).
The port is held exclusively while relayctl runs.

Commands:
  status              ask the board for its channel states and print them
  on CH...            switch channels on (close their relays), one command per channel
  off CH...           switch channels off (open their relays), one command per channel
  all-on              switch all sixteen channels on
  all-off             switch all sixteen channels off
  jog CH              jog one channel (the board closes the relay for a moment)
  read-address        ask the board on the line for its address
  write-address NEW   give the board on the line the address NEW, then read it back (it
                      waits up to --timeout for an answer to the write first: boards differ
                      in whether they answer one)
  watch               poll the board every --interval and print its states at the start
                      and on every change, until SIGINT (Ctrl+C) or SIGTERM

  Channels are 1 to 16, addresses 0 to 255 (decimal, or hex as 0xF5). read-address and
  write-address reach every board on the line: connect only one board for them; they
  ignore --address. After a switching command relayctl checks the board's reply.

Options:
  --port COM<n>       the port by its number, through the port map (default COM1)
  --device PATH       a device path instead, e.g. /dev/ttyUSB0
  --address A         the board for status, switching and watch (default 1)
  --timeout MS        how long to wait for a reply, 1 to 60000 (default 500)
  --interval MS       the polling period of watch, 10 to 60000 (default 200)
  --json              one JSON object per line instead of text
  --verbose           every frame sent and received, in hex, on standard error
  -h, --help          this text

Output (one line per reply):
  status, on, off, all-on, all-off, jog:
    address 1 mask 0x8001 ch1=on ch2=off ch3=off ... ch16=on
    (mask bit 0 is channel 1; a set bit is a channel that is on)
  read-address, write-address:
    address 3
  watch: the same state line after an ISO-8601 time stamp, or "no reply" while the
  board is silent:
    2025-03-01T14:02:03.250+01:00 address 1 mask 0x0001 ch1=on ch2=off ... ch16=off
    2025-03-01T14:02:05.050+01:00 address 1 no reply
  --json:
    {"command":"on","channel":3,"address":1,"mask":4,"on":[3]}
    {"command":"read-address","address":3}
    {"time":"2025-03-01T14:02:03.250+01:00","command":"watch","address":1,"mask":1,"on":[1]}
    {"time":"2025-03-01T14:02:05.050+01:00","command":"watch","address":1,"reply":false}

Exit status:
  0    success; watch ended by SIGINT or SIGTERM
  1    standard output could not be written
  2    usage error
  3    port error: cannot open (absent, busy, permission denied), configure or write
       the port, or the device went away
  4    time-out: no valid reply within --timeout
  5    verification failed: the reply shows the relay (or the address) did not change
  130  interrupted by SIGINT or SIGTERM before the command finished
)";
}

ReplyAssembler::Result ReplyAssembler::Feed(std::uint8_t byte, relay::RelayFrame* frame) {
  if (count_ == 0 && byte != relay::FRAME_START_REPLY) return Result::None;
  buf_[count_++] = byte;
  if (count_ < buf_.size()) return Result::None;
  *frame = buf_;
  count_ = 0;
  if (relay::ChecksumMatches(buf_)) return Result::Frame;
  for (std::size_t i = 1; i < buf_.size(); ++i) {
    if (buf_[i] != relay::FRAME_START_REPLY) continue;
    for (std::size_t j = i; j < buf_.size(); ++j) buf_[count_++] = buf_[j];
    break;
  }
  return Result::BadChecksum;
}

std::string IsoTimestamp(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t tt = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(millis), offset < 0 ? '-' : '+',
                abs_offset / 3600, abs_offset % 3600 / 60);
  return buf;
}

int Run(const Config& config, std::ostream& out, std::ostream& err, int stop_fd) {
  Session session(config, out, err, stop_fd);
  return session.Execute();
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stop_fd) {
  Config config;
  std::string error;
  if (!ParseArguments(args, &config, &error)) {
    err << "relayctl: " << error << "\nTry 'relayctl --help'.\n" << std::flush;
    return kExitUsage;
  }
  if (config.help) {
    out << UsageText() << std::flush;
    return out ? kExitOk : kExitOutput;
  }
  return Run(config, out, err, stop_fd);
}

}  // namespace relayctl
