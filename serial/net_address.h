// The address of a serial line on the network, as a port map entry names it:
// "tcp://HOST:PORT" or "socket://HOST:PORT" (raw TCP: bytes in, bytes out) and
// "rfc2217://HOST:PORT" (Telnet with the COM port control option). HOST is a name, an IPv4
// address or an IPv6 address in brackets ("[::1]"), a link-local one with the interface it is
// reached on ("[fe80::1%eth0]"); PORT is 1 to 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

enum class NetProtocol { RawTcp, Rfc2217 };

struct NetAddress {
  NetProtocol protocol = NetProtocol::RawTcp;
  std::string host;  // without brackets; an IPv6 zone stays on ("fe80::1%eth0")
  std::uint16_t port = 0;

  // The canonical text, e.g. "rfc2217://10.0.0.5:4001" ("socket://" comes back as "tcp://").
  std::string Text() const;
};

// True when the text starts with one of the network schemes (whether or not the rest is valid).
bool LooksLikeNetAddress(std::string_view text);

// Parses an address; on failure *error (if given) says what is wrong.
std::optional<NetAddress> ParseNetAddress(std::string_view text, std::string* error = nullptr);

}  // namespace relay
