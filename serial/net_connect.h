// Reaching a TCP endpoint within a deadline (POSIX sockets): the addresses a host text stands
// for, and a connection to the first of them that answers. Every wait also watches a cancel
// descriptor (readable: give up now), so that a caller who stops waiting is not kept.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay {

// Milliseconds on the steady clock: deadlines here are points on it.
long long SteadyNowMs();
// Milliseconds left until a deadline on that clock, 0 once it has passed.
int RemainingMs(long long deadline);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "10.0.0.5", "fd00::5", "fe80::1%2" (the zone as the interface's number).
  std::string Numeric() const;
  // The same endpoint gives the same key however its host was written: an IPv4 address mapped
  // into IPv6 counts as the IPv4 address. Safe as part of a file name.
  std::string Key() const;
};

// The call that looks a name up (getaddrinfo); tests put one in that never answers. Returns the
// one it replaces.
using NameLookup = int (*)(const char* host, const char* service, const addrinfo* hints, addrinfo** out);
NameLookup SetNameLookup(NameLookup lookup);

enum class ResolveResult { Ok, Failed, TimedOut, Cancelled, NoThread };

// The addresses of host (a name, an IPv4 address, or an IPv6 address with an optional %zone),
// in the resolver's order with the two families taking turns. Numbers need no lookup. A name is
// looked up on a thread of its own that the caller stops waiting for at the deadline or on
// cancel (a late answer is dropped); callers for the same name share one lookup while it runs,
// and at most a few names are looked up at a time (NoThread beyond).
// On Failed, *error says why.
ResolveResult ResolveHost(const std::string& host, std::uint16_t port, long long deadline, int cancel_fd,
                          std::vector<SocketAddress>* out, std::string* error);

// The pause before the next address is tried while the one before has not answered yet (the
// "happy eyeballs" connection attempt delay).
inline constexpr int kConnectStaggerMs = 250;

struct ConnectResult {
  int fd = -1;            // a connected non-blocking socket, or -1
  int error = 0;          // why none connected: the failure of the last address that failed, or
                          // ETIMEDOUT when one still had not answered at the deadline, ECANCELED
  std::size_t index = 0;  // the address that connected, or whose failure is reported
};

// Connects to the first of the candidates that answers. They share the time up to the
// deadline: the next one is started when the one before fails or has not answered within
// kConnectStaggerMs, and the attempts then run side by side; the first to connect wins.
ConnectResult ConnectFirst(const std::vector<SocketAddress>& candidates, long long deadline, int cancel_fd);

}  // namespace relay
