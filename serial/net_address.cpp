#include "net_address.h"

#include <charconv>

namespace relay {

namespace {

struct Scheme {
  std::string_view prefix;
  NetProtocol protocol;
};
constexpr Scheme kSchemes[] = {
    {"tcp://", NetProtocol::RawTcp},
    {"socket://", NetProtocol::RawTcp},
    {"rfc2217://", NetProtocol::Rfc2217},
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool HostCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string NetAddress::Text() const {
  std::string out = protocol == NetProtocol::Rfc2217 ? "rfc2217://" : "tcp://";
  // Appended piece by piece: "literal" + std::string trips GCC 12's -Wrestrict at -O3.
  const bool ipv6 = host.find(':') != std::string::npos || host.find('%') != std::string::npos;
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

bool LooksLikeNetAddress(std::string_view text) {
  for (const Scheme& s : kSchemes) {
    if (StartsWithNoCase(text, s.prefix)) return true;
  }
  return false;
}

std::optional<NetAddress> ParseNetAddress(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<NetAddress> {
    if (error != nullptr) {
      *error = "network address '" + std::string(text) + "': " + why +
               " (expected tcp://HOST:PORT, socket://HOST:PORT or rfc2217://HOST:PORT)";
    }
    return std::nullopt;
  };
  NetAddress out;
  std::string_view rest;
  bool known = false;
  for (const Scheme& s : kSchemes) {
    if (StartsWithNoCase(text, s.prefix)) {
      out.protocol = s.protocol;
      rest = text.substr(s.prefix.size());
      known = true;
      break;
    }
  }
  if (!known) return fail("unknown scheme");
  // A trailing slash is how some people write URLs; nothing else may follow the port.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("no ']' after the IPv6 address");
    host = rest.substr(1, close - 1);
    if (host.empty()) return fail("no host");
    // A link-local address names the interface it is reached on: "fe80::1%eth0".
    const auto percent = host.find('%');
    const std::string_view number = host.substr(0, percent);
    // Brackets are for IPv6 only; without a colon the text is no IPv6 address and would not
    // read back the same once written without them.
    if (number.find(':') == std::string_view::npos) return fail("bad IPv6 address");
    for (char c : number) {
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return fail("bad IPv6 address");
      }
    }
    if (percent != std::string_view::npos) {
      const std::string_view zone = host.substr(percent + 1);
      if (zone.empty()) return fail("no interface after '%'");
      for (char c : zone) {
        if (!HostCharOk(c)) return fail("bad interface name after '%'");
      }
    }
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return fail("no port");
    port = rest.substr(1);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("no port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) return fail("no host");
    for (char c : host) {
      if (!HostCharOk(c)) return fail("bad character in the host name");
    }
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return fail("the port must be a number from 1 to 65535");
  }
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace relay
