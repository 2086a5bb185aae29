#include "cli.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "numbers.h"
#include "port_names.h"
#include "tcp_line.h"

namespace relaysim {

namespace {

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t\r\n");
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  }
  return out;
}

bool ParseNumber(std::string_view text, unsigned long max, unsigned long* out) {
  const auto v = tools::ParseNumber(text, max);
  if (v) *out = *v;
  return v.has_value();
}

bool ParseRatio(std::string_view text, double* out) {
  const auto v = tools::ParseRatio(text);
  if (v) *out = *v;
  return v.has_value();
}

// "ADDR:VALUE" with both parts numbers; the value part may be optional.
bool ParsePair(std::string_view text, unsigned long max_value, bool value_required, unsigned long* address,
               std::optional<unsigned long>* value) {
  auto colon = text.find(':');
  if (!ParseNumber(text.substr(0, colon), 255, address)) return false;
  if (colon == std::string_view::npos) return !value_required;
  unsigned long v = 0;
  if (!ParseNumber(text.substr(colon + 1), max_value, &v)) return false;
  *value = v;
  return true;
}

std::string MaskText(std::uint16_t mask) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", mask);
  std::string out = buf;
  out += " (on:";
  bool any = false;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (relay::ChannelOn(mask, ch)) {
      // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + std::string.
      out += ' ';
      out += std::to_string(ch);
      any = true;
    }
  }
  if (!any) out += " none";
  return out + ")";
}

}  // namespace

std::string UsageText() {
  return R"(Usage: relaysim [OPTION]...
Plays sixteen-channel relay boards on a pseudo-terminal (or a TCP port, see --listen), so
the relay programs can be run and tested without hardware. On start it prints the device
to open and, with --port, the COM port map entry that points to it. It runs until Ctrl+C,
SIGTERM or "quit" on the control pipe, and removes the map entry when it ends.

Line:
  --port COM<n>          put COM<n> (1..255; "COM3" or "3") for the line into the port map
                         directory, so a program finds the simulator as that port
  --map-dir DIR          port map directory (default: $RELAYBOARD_PORTS, otherwise
                         ~/.config/relayboard/ports); created when missing
  --listen HOST:PORT     play the boards for a network client on this TCP address instead
                         of on a pseudo-terminal ("127.0.0.1:4001", "[::1]:4001"; port 0
                         takes a free one), one client at a time: bytes in, bytes out, as a
                         serial device server's raw mode. The host has no default: name
                         the address to listen on. This is plain TCP, without
                         authentication or encryption; keep it on loopback or a trusted
                         network. Programs open it as tcp://HOST:PORT (--port maps it)
  --rfc2217              with --listen: be an RFC 2217 server (Telnet with the COM port
                         option, rfc2217://HOST:PORT) instead of raw TCP

Boards (default: one board at address 1 with all relays open):
  --board ADDR[:MASK]    a board at address ADDR (0..255) whose relays in MASK are closed
                         (bit 0 = channel 1, bit 15 = channel 16; 0x hex or decimal, e.g.
                         --board 1:0x8001). Repeat for several boards on one line. Two
                         boards at one address both answer, as they would on a real line.
                         The address commands (0x40 read, 0x41 write, to address 0xF5)
                         reach every board on the line: like real boards, they are meant
                         for a line with one board.
  --collision MODE       what replies of several boards that overlap in time do:
                           garble  (default) they collide as on a real line: bytes sent
                                   within one byte time combine (a low bit wins), so a
                                   program receives garbled frames
                           queue   each reply waits until the line is free
  --silent ADDR          the board at ADDR neither answers nor acts, from the start
  --silent-after ADDR:N  the board at ADDR answers N frames addressed to it, then falls silent
  --board-delay ADDR:MS  the answer delay of the board at ADDR alone (instead of --delay)
  --board-drop ADDR:R    share of the replies of the board at ADDR that are not sent
  --board-corrupt ADDR:R share of the replies of the board at ADDR sent with a wrong checksum

Timing:
  --delay MS             time from the moment a command's last byte has arrived (at 9600
                         baud, 1.04 ms a byte) to the first reply byte (default 3)
  --no-pace              bytes take no time on the line, either way
  --jog-ms MS            how long a jog (command 0x21) keeps its relay closed (default 500)

Faults:
  --drop R               share of replies (0..1) that are not sent at all
  --corrupt R            share of replies sent with a wrong checksum
  --split R              share of replies sent in two parts with a pause between them
  --split-pause MS       that pause (default 20)
  --noise N              N random bytes sent before every reply
  --unplug-after MS      close the line MS milliseconds after start; the program sees its
                         device go away as with a pulled USB adapter
  --seed N               seed for the random choices above (default 1)

Output:
  --log FILE             write one JSON object per line for every frame in both directions:
                         {"time":seconds since start,"dir":"to_board"|"from_board",
                          "kind":"frame","bytes":"55 01 10 ...","address":1,"command":16,
                          "valid":true}; other kinds: "garbage" (bytes that were no frame),
                         "collision" (a reply that overlapped another), "noise",
                         "inject", "dropped", "overflow" (no program was reading),
                         "unplug", "plug"; on a network line also "connect",
                         "disconnect", "busy" (a second client turned away) and
                         "com-port" (an RFC 2217 command), with "detail"
  --trace                print every frame as it passes
  --summary              print a summary when the simulator ends: frames per address, poll
                         period (median, p99, max) and per command the delay from the
                         command to the board's answer
  --summary-json         the same summary as one JSON object

Control:
  --control FIFO         read commands, one per line, from the named pipe FIFO (created when
                         missing, removed on exit if created), e.g. echo "on 1 5" > FIFO:
                           set ADDR MASK       set all sixteen relays of a board
                           on ADDR CH          close relay CH (1..16)
                           off ADDR CH         open relay CH
                           silent ADDR on|off  make a board silent or let it speak again
                           delay MS            change the answer delay of every board
                           delay ADDR MS       change the answer delay of one board
                           drop ADDR R         share of one board's replies not sent
                           corrupt ADDR R      share of one board's replies with a wrong
                                               checksum
                           unplug              close the line now, as a pulled adapter
                           plug                bring the line back: the COM entry points
                                               at the new device
                           status              print every board's relays
                           quit                end the simulator
  --help                 show this text

Exit status: 0 after a clean end, 1 when the line cannot be set up, 2 for bad options.
)";
}

bool ParseCommandLine(const std::vector<std::string>& args, CliConfig* out, std::string* error) {
  CliConfig cfg;
  std::vector<BoardConfig> boards;
  std::vector<unsigned long> silent;
  std::vector<std::pair<unsigned long, unsigned long>> silent_after;
  std::vector<std::pair<unsigned long, unsigned long>> board_delay;
  std::vector<std::pair<unsigned long, double>> board_drop, board_corrupt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto bad = [&](const std::string& why) {
      *error = name + ": " + why;
      return false;
    };
    auto flag = [&]() {
      if (inline_value) return bad("takes no value");
      return true;
    };
    std::string value;
    auto take = [&]() {
      if (inline_value) {
        value = *inline_value;
        return true;
      }
      if (i + 1 >= args.size()) return bad("needs a value");
      value = args[++i];
      return true;
    };
    auto number = [&](unsigned long max, unsigned long* v) {
      if (!take()) return false;
      if (!ParseNumber(value, max, v)) return bad("\"" + value + "\" is not a number from 0 to " + std::to_string(max));
      return true;
    };
    auto ratio = [&](double* v) {
      if (!take()) return false;
      if (!ParseRatio(value, v)) return bad("\"" + value + "\" is not a share from 0 to 1");
      return true;
    };
    unsigned long n = 0;
    if (name == "--help" || name == "-h") {
      if (!flag()) return false;
      cfg.help = true;
    } else if (name == "--port") {
      if (!take()) return false;
      unsigned port = relay::ParsePortName(value);
      if (port == 0 && ParseNumber(value, relay::kMaxPortNumber, &n) && n != 0) port = static_cast<unsigned>(n);
      if (port == 0) return bad("\"" + value + "\" is not a port from COM1 to COM255");
      cfg.options.com_port = port;
    } else if (name == "--listen") {
      if (!take()) return false;
      std::string host, why;
      std::uint16_t port = 0;
      if (!ParseListenAddress(value, &host, &port, &why)) return bad(why);
      cfg.options.listen = value;
    } else if (name == "--rfc2217") {
      if (!flag()) return false;
      cfg.options.rfc2217 = true;
    } else if (name == "--map-dir") {
      if (!take()) return false;
      if (value.empty()) return bad("needs a directory");
      cfg.options.map_dir = value;
    } else if (name == "--board") {
      if (!take()) return false;
      std::optional<unsigned long> mask;
      if (!ParsePair(value, 0xFFFF, false, &n, &mask)) {
        return bad("\"" + value + "\" is not ADDR[:MASK] with ADDR 0..255 and MASK 0..0xFFFF");
      }
      BoardConfig b;
      b.address = static_cast<std::uint8_t>(n);
      b.mask = static_cast<std::uint16_t>(mask.value_or(0));
      boards.push_back(b);
    } else if (name == "--silent") {
      if (!number(255, &n)) return false;
      silent.push_back(n);
    } else if (name == "--silent-after") {
      if (!take()) return false;
      std::optional<unsigned long> count;
      if (!ParsePair(value, 1'000'000'000, true, &n, &count)) return bad("\"" + value + "\" is not ADDR:N");
      silent_after.emplace_back(n, *count);
    } else if (name == "--board-delay") {
      if (!take()) return false;
      std::optional<unsigned long> ms;
      if (!ParsePair(value, 60'000, true, &n, &ms)) return bad("\"" + value + "\" is not ADDR:MS with MS up to 60000");
      board_delay.emplace_back(n, *ms);
    } else if (name == "--board-drop" || name == "--board-corrupt") {
      if (!take()) return false;
      const auto colon = value.find(':');
      double r = 0;
      if (colon == std::string::npos || !ParseNumber(std::string_view(value).substr(0, colon), 255, &n) ||
          !ParseRatio(std::string_view(value).substr(colon + 1), &r)) {
        return bad("\"" + value + "\" is not ADDR:R with R a share from 0 to 1");
      }
      (name == "--board-drop" ? board_drop : board_corrupt).emplace_back(n, r);
    } else if (name == "--collision") {
      if (!take()) return false;
      if (value == "garble") cfg.options.collision = Collision::Garble;
      else if (value == "queue") cfg.options.collision = Collision::Queue;
      else return bad("\"" + value + "\" is not garble or queue");
    } else if (name == "--delay") {
      if (!number(60'000, &n)) return false;
      cfg.options.answer_delay_ms = static_cast<int>(n);
    } else if (name == "--no-pace") {
      if (!flag()) return false;
      cfg.options.pace = false;
    } else if (name == "--jog-ms") {
      if (!number(600'000, &n)) return false;
      cfg.options.jog_ms = static_cast<int>(n);
    } else if (name == "--drop") {
      if (!ratio(&cfg.options.faults.drop_reply_ratio)) return false;
    } else if (name == "--corrupt") {
      if (!ratio(&cfg.options.faults.corrupt_reply_ratio)) return false;
    } else if (name == "--split") {
      if (!ratio(&cfg.options.faults.split_reply_ratio)) return false;
    } else if (name == "--split-pause") {
      if (!number(60'000, &n)) return false;
      cfg.options.faults.split_pause_ms = static_cast<int>(n);
    } else if (name == "--noise") {
      if (!number(1000, &n)) return false;
      cfg.options.faults.noise_bytes = static_cast<int>(n);
    } else if (name == "--unplug-after") {
      if (!number(2'000'000'000, &n)) return false;
      cfg.options.faults.unplug_after_ms = static_cast<int>(n);
    } else if (name == "--seed") {
      if (!number(0xFFFFFFFF, &n)) return false;
      cfg.options.faults.seed = static_cast<std::uint32_t>(n);
    } else if (name == "--log") {
      if (!take()) return false;
      if (value.empty()) return bad("needs a file name");
      cfg.options.log_path = value;
    } else if (name == "--trace") {
      if (!flag()) return false;
      cfg.trace = true;
    } else if (name == "--summary") {
      if (!flag()) return false;
      cfg.summary = SummaryFormat::Text;
    } else if (name == "--summary-json") {
      if (!flag()) return false;
      cfg.summary = SummaryFormat::Json;
    } else if (name == "--control") {
      if (!take()) return false;
      if (value.empty()) return bad("needs a file name");
      cfg.control_fifo = value;
    } else {
      *error = "unknown option \"" + args[i] + "\"";
      return false;
    }
  }
  if (cfg.options.rfc2217 && cfg.options.listen.empty()) {
    *error = "--rfc2217: needs --listen HOST:PORT";
    return false;
  }
  if (!boards.empty()) cfg.options.boards = boards;
  auto apply = [&](unsigned long address, const char* option, auto change) {
    bool found = false;
    for (auto& b : cfg.options.boards) {
      if (b.address == address) {
        change(b);
        found = true;
      }
    }
    if (!found) *error = std::string(option) + ": there is no board at address " + std::to_string(address);
    return found;
  };
  for (auto a : silent) {
    if (!apply(a, "--silent", [](BoardConfig& b) { b.silent = true; })) return false;
  }
  for (auto [a, count] : silent_after) {
    if (!apply(a, "--silent-after", [c = count](BoardConfig& b) { b.silent_after_frames = static_cast<int>(c); })) {
      return false;
    }
  }
  for (auto [a, ms] : board_delay) {
    if (!apply(a, "--board-delay", [v = ms](BoardConfig& b) { b.delay_ms = static_cast<int>(v); })) return false;
  }
  for (auto [a, r] : board_drop) {
    if (!apply(a, "--board-drop", [v = r](BoardConfig& b) { b.drop_ratio = v; })) return false;
  }
  for (auto [a, r] : board_corrupt) {
    if (!apply(a, "--board-corrupt", [v = r](BoardConfig& b) { b.corrupt_ratio = v; })) return false;
  }
  // Long runs keep a bounded log in memory; the summary then covers the recent frames.
  cfg.options.log_limit = 500'000;
  *out = std::move(cfg);
  return true;
}

ControlResult ApplyControlLine(Simulator& sim, std::string_view line) {
  auto words = Words(line);
  ControlResult r;
  if (words.empty() || words[0].starts_with('#')) return r;
  auto fail = [&](std::string message) {
    r.ok = false;
    r.message = std::move(message);
    return r;
  };
  const std::string_view cmd = words[0];
  unsigned long address = 0, value = 0;
  auto need = [&](std::size_t n) { return words.size() == n; };
  auto board = [&]() -> bool {
    if (!ParseNumber(words[1], 255, &address)) return false;
    return sim.Mask(static_cast<std::uint8_t>(address)).has_value();
  };
  auto no_board = [&]() {
    return fail("no board at address " + std::string(words[1]));
  };
  if (cmd == "quit" && need(1)) {
    r.quit = true;
    r.message = "quitting";
  } else if (cmd == "unplug" && need(1)) {
    sim.Unplug();
    r.message = "line unplugged";
  } else if (cmd == "status" && need(1)) {
    for (auto a : sim.Addresses()) {
      auto m = sim.Mask(a);
      r.message += "board " + std::to_string(a) + ": " + MaskText(m.value_or(0)) + "\n";
    }
    if (sim.Unplugged()) r.message += "line unplugged\n";
    if (!r.message.empty()) r.message.pop_back();
  } else if (cmd == "plug" && need(1)) {
    std::string error;
    if (!sim.Plug(&error)) return fail("plug: " + error);
    r.message = "line plugged in: " + sim.DevicePath();
  } else if (cmd == "delay" && need(2)) {
    if (!ParseNumber(words[1], 60'000, &value)) return fail("delay: a number of milliseconds up to 60000");
    sim.SetAnswerDelay(static_cast<int>(value));
    r.message = "answer delay " + std::to_string(value) + " ms";
  } else if (cmd == "delay" && need(3)) {
    if (!board()) return no_board();
    if (!ParseNumber(words[2], 60'000, &value)) return fail("delay: a number of milliseconds up to 60000");
    sim.SetBoardDelay(static_cast<std::uint8_t>(address), static_cast<int>(value));
    r.message = "board " + std::to_string(address) + ": answer delay " + std::to_string(value) + " ms";
  } else if ((cmd == "drop" || cmd == "corrupt") && need(3)) {
    if (!board()) return no_board();
    double ratio = 0;
    if (!ParseRatio(words[2], &ratio)) return fail(std::string(cmd) + ": R is a share from 0 to 1");
    if (cmd == "drop") sim.SetBoardDrop(static_cast<std::uint8_t>(address), ratio);
    else sim.SetBoardCorrupt(static_cast<std::uint8_t>(address), ratio);
    r.message = "board " + std::to_string(address) + ": " + std::string(cmd) + " " + std::string(words[2]);
  } else if (cmd == "set" && need(3)) {
    if (!board()) return no_board();
    if (!ParseNumber(words[2], 0xFFFF, &value)) return fail("set: MASK is 0..0xFFFF");
    sim.SetMask(static_cast<std::uint8_t>(address), static_cast<std::uint16_t>(value));
    r.message = "board " + std::to_string(address) + ": " + MaskText(static_cast<std::uint16_t>(value));
  } else if ((cmd == "on" || cmd == "off") && need(3)) {
    if (!board()) return no_board();
    if (!ParseNumber(words[2], 16, &value) || value == 0) return fail(std::string(cmd) + ": CH is 1..16");
    sim.SetChannel(static_cast<std::uint8_t>(address), static_cast<int>(value), cmd == "on");
    r.message = "board " + std::to_string(address) + ": " + MaskText(sim.Mask(static_cast<std::uint8_t>(address)).value_or(0));
  } else if (cmd == "silent" && need(3)) {
    if (!board()) return no_board();
    if (words[2] != "on" && words[2] != "off") return fail("silent: say on or off");
    sim.SetSilent(static_cast<std::uint8_t>(address), words[2] == "on");
    r.message = "board " + std::to_string(address) + (words[2] == "on" ? " is silent" : " answers again");
  } else {
    return fail("unknown command \"" + std::string(line) +
                "\"; known: set ADDR MASK, on ADDR CH, off ADDR CH, silent ADDR on|off, delay [ADDR] MS, "
                "drop ADDR R, corrupt ADDR R, unplug, plug, status, quit");
  }
  return r;
}

}  // namespace relaysim
