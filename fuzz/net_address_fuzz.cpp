// Network addresses and port names, from any text. Promises:
// - an address parses only with a known scheme, a host and a port of 1 to 65535, and its
//   canonical text parses back to the same address and the same text; a refusal says why;
// - a port name is COM<n> (any case, "\\.\" before it allowed) with n from 1 to 255 without
//   leading zeros, and nothing else; the names a number is written with parse back to it;
//   a number has a default device exactly from 1 to 96.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net_address.h"
#include "port_names.h"

namespace {

using namespace relay;

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || c == '%';
}

// The port name rule written out on its own: 0 for anything that is not a port name.
unsigned PortNumber(std::string_view name) {
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  if (name.size() < 4 || name.size() > 6) return 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    if (c != "COM"[i]) return 0;
  }
  unsigned n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || (i == 3 && name[i] == '0')) return 0;
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return n <= 255 ? n : 0;
}

}  // namespace

FUZZ_TARGET(net_address) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string why;
  const std::optional<NetAddress> address = ParseNetAddress(text, &why);
  if (!address) {
    FUZZ_CHECK(!why.empty(), "refused without a reason");
  } else {
    FUZZ_CHECK(LooksLikeNetAddress(text), "parsed without a known scheme");
    FUZZ_CHECK(address->port >= 1, "port 0");
    FUZZ_CHECK(!address->host.empty(), "no host");
    for (char c : address->host) FUZZ_CHECK(HostChar(c), "host " + fuzz::Show(address->host));
    const std::string canonical = address->Text();
    const std::optional<NetAddress> again = ParseNetAddress(canonical);
    FUZZ_CHECK(again && again->protocol == address->protocol && again->host == address->host &&
                   again->port == address->port,
               fuzz::Show(text) + " is " + fuzz::Show(canonical) + ", which parses otherwise");
    FUZZ_CHECK(again->Text() == canonical, "canonical text " + fuzz::Show(canonical) + " is not canonical");
  }

  const unsigned port = ParsePortName(text);
  FUZZ_CHECK(port == PortNumber(text), fuzz::Show(text) + " is port " + std::to_string(port) + ", the rule says " +
                                           std::to_string(PortNumber(text)));
  const unsigned n = size > 0 ? data[0] : 0;
  if (n >= 1) {
    FUZZ_CHECK(ParsePortName(WindowsPortName(n)) == n, WindowsPortName(n));
    FUZZ_CHECK(ParsePortName("com" + std::to_string(n)) == n, "com" + std::to_string(n));
  }
  FUZZ_CHECK(DefaultDeviceForPort(n).has_value() == (n >= 1 && n <= 96), "default device of " + std::to_string(n));
}
