// relayctl's command line: one argument from the input put where a number, a range or a port
// goes, and then the input after its first byte as arguments (separated by NUL). Promises:
// - a channel is 1 to 16 in decimal; an address 0 to 255, in decimal or 0x hex; a range two
//   addresses, low first, or one; a mask 0 to 0xFFFF; milliseconds decimal in their range; a
//   port a number 1 to 255, COM1 to COM255 or a path; each is taken exactly then, as that value,
//   and never when written in brackets;
// - whatever the arguments, what is taken is a command relayctl can run, with values in range.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "relayctl.h"

namespace {

using namespace relayctl;

std::optional<unsigned long> Number(std::string_view t, unsigned long max, bool hex) {
  unsigned long v = 0;
  int base = 10;
  if (hex && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    base = 16;
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    const int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F'                    ? c - 'A' + 10
                                                                        : -1;
    if (d < 0) return std::nullopt;
    v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

struct Range {
  unsigned long first, last;
};
std::optional<Range> RangeOf(std::string_view t) {
  const std::size_t dash = t.find('-');
  if (dash == std::string_view::npos) {
    const auto a = Number(t, 255, true);
    if (!a) return std::nullopt;
    return Range{*a, *a};
  }
  const auto a = Number(t.substr(0, dash), 255, true);
  const auto b = Number(t.substr(dash + 1), 255, true);
  if (!a || !b || *a > *b) return std::nullopt;
  return Range{*a, *b};
}

unsigned PortName(std::string_view name) {
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  if (name.size() < 4 || name.size() > 6) return 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    if (c != "COM"[i]) return 0;
  }
  if (name[3] == '0') return 0;
  const auto n = Number(name.substr(3), 255, false);
  return n ? static_cast<unsigned>(*n) : 0;
}

bool Parse(const std::vector<std::string>& args, Config* c, std::string* error) {
  error->clear();
  const bool ok = ParseArguments(args, c, error);
  FUZZ_CHECK(ok || !error->empty(), "refused without a reason");
  return ok;
}

std::string Said(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + fuzz::Show(a) + "'");
  return out;
}

// What any accepted command line gives.
void CheckTaken(const std::vector<std::string>& args, const Config& c) {
  if (c.help || c.version) return;
  const std::string said = Said(args);
  const std::size_t n = c.channels.size();
  switch (c.command) {
    case Command::On:
    case Command::Off: FUZZ_CHECK(n >= 1, said); break;
    case Command::Jog:
    case Command::Get: FUZZ_CHECK(n == 1, said); break;
    default: FUZZ_CHECK(n == 0, said); break;
  }
  for (int ch : c.channels) FUZZ_CHECK(ch >= 1 && ch <= 16, said + ": channel " + std::to_string(ch));
  FUZZ_CHECK(c.address <= c.address_last, said + ": range upside down");
  if (c.command != Command::Status && c.command != Command::Scan) FUZZ_CHECK(c.address == c.address_last, said);
  FUZZ_CHECK(c.com_port <= 255, said);
  if (c.command != Command::Ports) FUZZ_CHECK((c.com_port >= 1) != !c.device.empty(), said + ": no port, or two");
  FUZZ_CHECK(c.timeout_ms >= 1 && c.timeout_ms <= 60000, said + ": timeout " + std::to_string(c.timeout_ms));
  FUZZ_CHECK(c.interval_ms >= 10 && c.interval_ms <= 60000, said + ": interval " + std::to_string(c.interval_ms));
  FUZZ_CHECK(c.retries >= 0 && c.retries <= 10, said + ": retries " + std::to_string(c.retries));
}

}  // namespace

FUZZ_TARGET(relayctl_args) {
  ::unsetenv(kPortVariable);
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  const std::string f(in.Field());
  Config c;
  std::string error;

  // A word starting with "-" may be an option to the option parser: it is left to it.
  if (!f.starts_with("-")) {
    std::vector<std::string> args;
    bool taken = false;
    bool expected = false;
    std::string what = "'" + fuzz::Show(f) + "' as ";
    switch (mode % 9) {
      case 0: {
        args = {"--port", "3", "--address", f, "status"};
        const auto r = RangeOf(f);
        taken = Parse(args, &c, &error);
        expected = r.has_value();
        if (taken && r) FUZZ_CHECK(c.address == r->first && c.address_last == r->last, what + "status range");
        what += "status range";
        break;
      }
      case 1: {
        args = {"--port", "3", "scan", f};
        const auto r = RangeOf(f);
        taken = Parse(args, &c, &error);
        expected = r.has_value();
        if (taken && r) FUZZ_CHECK(c.address == r->first && c.address_last == r->last, what + "scan range");
        what += "scan range";
        break;
      }
      case 2: {
        args = {"--port", "3", mode & 0x80 ? "get" : "on", f};
        const auto ch = Number(f, 16, false);
        taken = Parse(args, &c, &error);
        expected = ch && *ch >= 1;
        if (taken && expected) FUZZ_CHECK(c.channels == std::vector<int>{static_cast<int>(*ch)}, what + "channel");
        what += "channel";
        break;
      }
      case 3: {
        args = {"--port", "3", "set", f};
        const auto mask = Number(f, 0xFFFF, true);
        taken = Parse(args, &c, &error);
        expected = mask.has_value();
        if (taken && mask) FUZZ_CHECK(c.mask == *mask, what + "mask");
        what += "mask";
        break;
      }
      case 4: {
        args = {"--port", f, "status"};
        const bool path = f.find('/') != std::string::npos;
        unsigned port = path ? 0 : PortName(f);
        if (!path && port == 0) {
          const auto v = Number(f, 255, false);
          port = v ? static_cast<unsigned>(*v) : 0;
        }
        taken = Parse(args, &c, &error);
        expected = path || port != 0;
        if (taken && expected) FUZZ_CHECK(path ? c.device == f : c.com_port == port, what + "port");
        what += "port";
        break;
      }
      case 5:
      case 6: {
        const bool timeout = mode % 9 == 5;
        args = {"--port", "3", timeout ? "--timeout" : "--interval", f, timeout ? "status" : "watch"};
        const auto ms = Number(f, 60000, false);
        taken = Parse(args, &c, &error);
        expected = ms && *ms >= (timeout ? 1u : 10u);
        if (taken && expected) FUZZ_CHECK((timeout ? c.timeout_ms : c.interval_ms) == static_cast<int>(*ms), what + "ms");
        what += timeout ? "timeout" : "interval";
        break;
      }
      case 7: {
        args = {"--port", "3", "--address", f, "on", "1"};
        const auto a = Number(f, 255, true);
        taken = Parse(args, &c, &error);
        expected = a.has_value();
        if (taken && a) FUZZ_CHECK(c.address == *a && c.address_last == *a, what + "address");
        what += "address";
        break;
      }
      default: {
        args = {"--port", "3", "write-address", f};
        const auto a = Number(f, 255, true);
        taken = Parse(args, &c, &error);
        expected = a.has_value();
        if (taken && a) FUZZ_CHECK(c.new_address == *a, what + "new address");
        what += "new address";
        break;
      }
    }
    // No argument is written in brackets: the option parser would open such a word into a list.
    if (f.size() >= 2 && f.front() == '[' && f.back() == ']') expected = false;
    FUZZ_CHECK(taken == expected, what + (taken ? " taken" : " refused: " + error));
    if (taken) CheckTaken(args, c);
  }

  // The input after the first byte as a command line.
  std::vector<std::string> args;
  fuzz::Input words(data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
  while (!words.empty() && args.size() < 16) args.emplace_back(words.Field());
  if (Parse(args, &c, &error)) CheckTaken(args, c);
}
