// relayctl's command line: options through CLI11, then the command and its arguments checked
// here, so that nothing reaches the wire before all of it made sense.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "numbers.h"
#include "output.h"
#include "port_names.h"
#include "relayctl.h"

namespace relayctl {

namespace {

constexpr int kMaxTimeoutMs = 60000;
constexpr int kMinIntervalMs = 10;
constexpr int kMaxIntervalMs = 60000;
constexpr int kMaxRetries = 10;

// Channels, ports and milliseconds are decimal only; ParseNumber takes 0x and 0X for hex.
bool IsHex(std::string_view text) { return text.starts_with("0x") || text.starts_with("0X"); }

bool ParseChannel(std::string_view text, int* out, std::string* error) {
  const auto v = tools::ParseNumber(text, relay::kChannelCount);
  if (!v || *v < 1 || IsHex(text)) {
    *error = "channel '" + std::string(text) + "': channels are 1 to 16";
    return false;
  }
  *out = static_cast<int>(*v);
  return true;
}

bool ParseAddress(std::string_view what, std::string_view text, std::uint8_t* out, std::string* error) {
  const auto v = tools::ParseNumber(text, 255);
  if (!v) {
    *error = std::string(what) + " '" + std::string(text) + "': addresses are 0 to 255";
    return false;
  }
  *out = static_cast<std::uint8_t>(*v);
  return true;
}

// "5" or "0-7" (inclusive, low first).
bool ParseRange(std::string_view what, std::string_view text, std::uint8_t* first, std::uint8_t* last,
                std::string* error) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0) {
    if (!ParseAddress(what, text, first, error)) return false;
    *last = *first;
    return true;
  }
  const auto a = tools::ParseNumber(text.substr(0, dash), 255);
  const auto b = tools::ParseNumber(text.substr(dash + 1), 255);
  if (!a || !b) {
    *error = std::string(what) + " '" + std::string(text) + "': a range is FIRST-LAST with addresses 0 to 255";
    return false;
  }
  if (*a > *b) {
    *error = std::string(what) + " '" + std::string(text) + "': the range is upside down; write it low to high";
    return false;
  }
  *first = static_cast<std::uint8_t>(*a);
  *last = static_cast<std::uint8_t>(*b);
  return true;
}

bool ParseMilliseconds(std::string_view option, std::string_view text, int min, int max, int* out,
                       std::string* error) {
  const auto v = tools::ParseNumber(text, static_cast<unsigned long>(max));
  if (!v || *v < static_cast<unsigned long>(min) || IsHex(text)) {
    *error = std::string(option) + " '" + std::string(text) + "': milliseconds from " + std::to_string(min) +
             " to " + std::to_string(max);
    return false;
  }
  *out = static_cast<int>(*v);
  return true;
}

// "3", "COM3" (any case, or \\.\COM3) or a device path.
bool ParsePort(std::string_view source, std::string_view text, Config* c, std::string* error) {
  if (text.find('/') != std::string_view::npos) {
    c->device = std::string(text);
    return true;
  }
  unsigned port = relay::ParsePortName(text);
  if (port == 0) {
    if (const auto v = tools::ParseNumber(text, relay::kMaxPortNumber); v && !IsHex(text)) {
      port = static_cast<unsigned>(*v);
    }
  }
  if (port == 0) {
    *error = std::string(source) + " '" + std::string(text) +
             "': give a port number (3), a COM name (COM3) or a device path (/dev/ttyUSB0); ports are 1 to 255";
    return false;
  }
  c->com_port = port;
  return true;
}

// CLI11 words its errors for programmers; these are the ones users meet.
std::string Explain(const CLI::ParseError& e) {
  std::string text = e.what();
  if (const auto at = text.find("The following argument"); at != std::string::npos) {
    const auto colon = text.find(": ", at);
    return "unknown option '" + text.substr(colon + 2) + "'";
  }
  return text;
}

}  // namespace

bool ParseArguments(const std::vector<std::string>& args, Config* out, std::string* error) {
  // CLI11 would open a word in brackets into a list ("[1,2]" as 1 and 2, "[,]" as nothing), so
  // that "scan [,]" scanned every address. No argument of ours is written so.
  for (const std::string& a : args) {
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') {
      *error = "argument '" + a + "': lists in brackets are not taken; give each value as an argument of its own";
      return false;
    }
  }
  Config c;
  CLI::App app{"relayctl"};
  app.set_help_flag();
  std::string port, device, address, timeout, interval, retries;
  std::vector<std::string> words;
  app.add_flag("-h,--help", c.help);
  app.add_flag("--version", c.version);
  app.add_flag("--json", c.json);
  app.add_flag("--verbose", c.verbose);
  auto* port_option = app.add_option("--port", port);
  auto* device_option = app.add_option("--device", device);
  port_option->excludes(device_option);
  auto* address_option = app.add_option("--address", address);
  auto* timeout_option = app.add_option("--timeout", timeout);
  auto* interval_option = app.add_option("--interval", interval);
  auto* retries_option = app.add_option("--retries", retries);
  app.add_option("command", words);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    *error = Explain(e);
    return false;
  }
  if (c.help || c.version) {
    *out = c;
    return true;
  }
  if (timeout_option->count() != 0) {
    if (!ParseMilliseconds("--timeout", timeout, 1, kMaxTimeoutMs, &c.timeout_ms, error)) return false;
    c.timeout_given = true;
  }
  if (interval_option->count() != 0 &&
      !ParseMilliseconds("--interval", interval, kMinIntervalMs, kMaxIntervalMs, &c.interval_ms, error)) {
    return false;
  }
  if (retries_option->count() != 0) {
    const auto v = tools::ParseNumber(retries, kMaxRetries);
    if (!v) {
      *error = "--retries '" + retries + "': from 0 to " + std::to_string(kMaxRetries);
      return false;
    }
    c.retries = static_cast<int>(*v);
  }

  if (words.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string_view name = words.front();
  const std::optional<Command> command = CommandNamed(name);
  if (!command) {
    *error = "unknown command '" + std::string(name) + "'";
    return false;
  }
  c.command = *command;

  if (address_option->count() != 0) {
    if (c.command == Command::Status) {
      if (!ParseRange("--address", address, &c.address, &c.address_last, error)) return false;
    } else if (address.find('-') != std::string::npos && address.front() != '-') {
      *error = "--address '" + address + "': a range of addresses is for status only";
      return false;
    } else if (!ParseAddress("--address", address, &c.address, error)) {
      return false;
    }
    if (c.command != Command::Status) c.address_last = c.address;
  }

  const std::vector<std::string_view> rest(words.begin() + 1, words.end());
  auto count_is = [&](std::size_t n, const char* what) {
    if (rest.size() == n) return true;
    *error = std::string(NameOf(c.command)) + (n == 0 ? " takes no argument" : std::string(" takes ") + what);
    return false;
  };
  switch (c.command) {
    case Command::On:
    case Command::Off:
      if (rest.empty()) {
        *error = std::string(NameOf(c.command)) + " needs one or more channels";
        return false;
      }
      for (auto r : rest) {
        int ch = 0;
        if (!ParseChannel(r, &ch, error)) return false;
        c.channels.push_back(ch);
      }
      break;
    case Command::Jog:
    case Command::Get: {
      int ch = 0;
      if (!count_is(1, "one channel") || !ParseChannel(rest[0], &ch, error)) return false;
      c.channels.push_back(ch);
      break;
    }
    case Command::Set: {
      if (!count_is(1, "one mask")) return false;
      const auto v = tools::ParseNumber(rest[0], 0xFFFF);
      if (!v) {
        *error = "mask '" + std::string(rest[0]) + "': a mask is a 16-bit number, 0 to 0xFFFF (bit 0 = channel 1)";
        return false;
      }
      c.mask = static_cast<std::uint16_t>(*v);
      break;
    }
    case Command::WriteAddress:
      if (!count_is(1, "one new address") || !ParseAddress("new address", rest[0], &c.new_address, error)) {
        return false;
      }
      break;
    case Command::Scan:
      c.address = 0;
      c.address_last = 255;
      if (rest.size() > 1) return count_is(1, "at most one range");
      if (rest.size() == 1 && !ParseRange("range", rest[0], &c.address, &c.address_last, error)) return false;
      if (!c.timeout_given) c.timeout_ms = kDefaultScanTimeoutMs;
      break;
    default:
      if (!count_is(0, "")) return false;
      break;
  }

  if (c.command != Command::Ports) {
    if (port_option->count() != 0) {
      if (!ParsePort("--port", port, &c, error)) return false;
    } else if (device_option->count() != 0) {
      if (device.empty()) {
        *error = "--device needs a path";
        return false;
      }
      c.device = device;
    } else if (const char* env = std::getenv(kPortVariable); env != nullptr && *env != '\0') {
      if (!ParsePort(kPortVariable, env, &c, error)) return false;
    } else {
      *error = std::string("no port given: name one with --port 3, --port COM3 or --port /dev/ttyUSB0, or set ") +
               kPortVariable + " (relayctl ports lists them)";
      return false;
    }
  }
  *out = c;
  return true;
}

std::string VersionText() { return std::string("relayctl ") + RELAYCTL_VERSION + "\n"; }

std::string UsageText() {
  return R"(Usage: relayctl [OPTIONS] COMMAND [ARGUMENTS]

Switches and reads sixteen-channel relay boards on a serial line (9600 baud, 8N1).
The port is held exclusively while relayctl runs.

Commands:
  status              ask the board for its channel states and print them; with
                      --address FIRST-LAST each board of the range in turn
  on CH...            switch channels on (close their relays), one command per channel
  off CH...           switch channels off (open their relays), one command per channel
  all-on              switch all sixteen channels on
  all-off             switch all sixteen channels off
  set MASK            set all sixteen channels at once (one 0x13 frame): bit 0 of MASK is
                      channel 1, a set bit is on; e.g. set 0x8001 for channels 1 and 16
  get CH              print on or off for one channel; the exit status says it too
  jog CH              jog one channel (the board closes the relay for a moment) and print
                      the board's reply as it is
  read-address        ask the board on the line for its address
  write-address NEW   give the board on the line the address NEW, then read it back: first
                      its address is read, so that nothing is written when several boards
                      answer (it waits up to --timeout for an answer to the write: boards
                      differ in whether they answer one)
  watch               poll the board every --interval and print its states at the start
                      and on every change, until SIGINT (Ctrl+C) or SIGTERM
  scan [RANGE]        ask each address of RANGE (default 0-255) and print the boards that
                      answer; --timeout is 100 ms per address unless given
  ports               list the ports: each COM name, the device it opens, whether that
                      exists and whether another program holds it (found by opening it)

  Channels are 1 to 16, addresses 0 to 255 (decimal, or hex as 0xF5), a range is
  FIRST-LAST, e.g. 0-7. read-address and write-address reach every board on the line:
  connect only one board for them; they ignore --address. After a switching command
  relayctl checks the board's reply. "--" ends the options.

Options:
  --port PORT         the port: a number (3), a COM name (COM3, through the port map), a
                      device path (/dev/ttyUSB0) or a network line (tcp://HOST:PORT,
                      rfc2217://HOST:PORT); without it the port comes from the
                      environment variable RELAYCTL_PORT, in the same forms
  --device PATH       a device path or a network line, as --port does for them
  --address A         the board for status, switching, get and watch (default 1); a range
                      FIRST-LAST for status
  --timeout MS        how long to wait for a reply, 1 to 60000 (default 500)
  --retries N         after a time-out try again up to N times (0 to 10, default 0); a
                      switching command first asks for the board's status: if that shows
                      the command done, its reply was lost and relayctl succeeds, otherwise
                      it sends the command again (jog is never sent twice)
  --interval MS       the polling period of watch, 10 to 60000 (default 200)
  --json              one JSON object per line instead of text, errors too (on stderr:
                      {"error":"...","exit":4})
  --verbose           every frame sent and received, in hex, on standard error
  --version           the program's version
  -h, --help          this text

Output (one line per reply):
  status, on, off, all-on, all-off, set, jog, scan:
    address 1 mask 0x8001 ch1=on ch2=off ch3=off ... ch16=on
    (mask bit 0 is channel 1; a set bit is a channel that is on)
  status over a range, for a board that does not answer:
    address 3 no reply
  get:
    on
  read-address, write-address:
    address 3
  watch: the same state line after an ISO-8601 time stamp, or "no reply" while the
  board is silent:
    2025-03-01T14:02:03.250+01:00 address 1 mask 0x0001 ch1=on ch2=off ... ch16=off
    2025-03-01T14:02:05.050+01:00 address 1 no reply
  ports:
    COM3 /dev/ttyUSB0 (port map) free
    COM7 rfc2217://10.0.0.5:4001 (port map) network
  --json:
    {"command":"on","channel":3,"address":1,"mask":4,"on":[3]}
    {"command":"get","channel":3,"address":1,"on":true}
    {"command":"read-address","address":3}
    {"time":"2025-03-01T14:02:03.250+01:00","command":"watch","address":1,"mask":1,"on":[1]}
    {"time":"2025-03-01T14:02:05.050+01:00","command":"watch","address":1,"reply":false}
    {"port":"COM3","device":"/dev/ttyUSB0","from_map":true,"exists":true,"state":"free"}

Exit status:
  0    success; get: the channel is on
  1    standard output could not be written
  2    usage error; nothing was sent
  3    port error: cannot open (absent, busy, not a terminal, permission denied),
       configure or write the port, or the device went away
  4    time-out: no valid reply within --timeout (also after --retries): whether the
       command was carried out is not known; status over a range or scan: a board
       (scan: every board) did not answer
  5    not carried out: the board answered, and its reply shows the relay (or the
       address) not as asked
  6    get: the channel is off
  7    read-address, write-address: more than one board answered (a garbled reply, or
       bytes beyond one reply); they need a single board on the line
  130  ended by SIGINT (Ctrl+C)
  143  ended by SIGTERM
)";
}

}  // namespace relayctl
