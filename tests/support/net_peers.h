// Peers for network line tests, on loopback only (127.0.0.1 or [::1]): a listening socket, a
// scripted RFC 2217 server, and small fakes that misbehave the way a real peer can (talk
// without end, flood option requests and never read, start a subnegotiation that never ends,
// accept and stay silent). Every peer runs on its own thread, every wait has a deadline, and
// every peer stops when the test lets go of it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.h"
#include "wait.h"

namespace testsupport {

using PeerBytes = std::vector<std::uint8_t>;

enum class Loopback { V4, V6 };

// A TCP socket bound to a free port of the loopback address. Listening: the kernel completes
// connections into its backlog even if nobody accepts them. Not listening: connections to its
// port are refused, and no other program can take the port meanwhile.
class Listener {
 public:
  // receive_buffer: SO_RCVBUF for the connections it accepts (0: the system's), set before
  // listen() so that the window they advertise is small from the start. max_segment: the
  // segment size they announce (TCP_MAXSEG, 0: the system's).
  explicit Listener(bool listening = true, int backlog = 8, Loopback where = Loopback::V4, int receive_buffer = 0,
                    int max_segment = 0)
      : where_(where) {
    if (where == Loopback::V4) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    }
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (max_segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
    if (listening) ::listen(fd_, backlog);
  }
  ~Listener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // False when the loopback address could not be bound (no IPv6 on this machine, say).
  bool ok() const { return port_ != 0; }
  unsigned port() const { return port_; }
  std::string Host() const { return where_ == Loopback::V4 ? "127.0.0.1" : "[::1]"; }
  std::string Address(const char* scheme) const {
    return std::string(scheme) + "://" + Host() + ":" + std::to_string(port_);
  }
  // The next connection, or -1 when none comes in time. The listener closes it at the end.
  int Accept(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

 private:
  Loopback where_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::vector<int> accepted_;
};

inline bool HasIpv6Loopback() { return Listener(false, 0, Loopback::V6).ok(); }

// Sends all of bytes unless stop is set, the client goes away or the deadline passes first.
inline bool SendWhile(int fd, const PeerBytes& bytes, const std::atomic<bool>& stop,
                      std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop || std::chrono::steady_clock::now() >= deadline) return false;
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return true;
}

// Takes whatever the client has sent, without waiting; false once the client has gone.
inline bool DiscardInput(int fd) {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// One connection served by a script on the peer's own thread. The script gets the accepted
// socket and the stop flag, and returns soon after the flag is set.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  // receive_buffer, max_segment: see Listener (a peer that never reads fills up sooner with a
  // small receive buffer).
  explicit ScriptedPeer(Script script, Loopback where = Loopback::V4, int receive_buffer = 0, int max_segment = 0)
      : listener_(true, 8, where, receive_buffer, max_segment) {
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = -1;
      while (!stop_ && fd < 0) fd = listener_.Accept(20);
      if (fd < 0) return;
      connected_ = true;
      script(fd, stop_);
      finished_ = true;
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const { return listener_.ok(); }
  std::string Address(const char* scheme) const { return listener_.Address(scheme); }
  bool connected() const { return connected_; }

 private:
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: starts once the rest is there
};

// The misbehaving scripts. Each one misbehaves for at most `for_ms` (so that a client without
// limits still comes back, late), then holds the connection quietly until the test ends.
namespace peers {

inline constexpr int kMisbehaveMs = 8000;

inline void HoldQuietly(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && !DiscardInput(fd)) return;
  }
}

// Sends greeting, then unit over and over, reading (and dropping) what the client sends, so
// that the client's own sends never stall.
inline ScriptedPeer::Script Talkative(std::string_view greeting_hex, std::string_view unit_hex,
                                      int for_ms = kMisbehaveMs) {
  const PeerBytes greeting = BytesFromHex(greeting_hex);
  PeerBytes unit;
  const PeerBytes one = BytesFromHex(unit_hex);
  while (unit.size() < 64 * 1024) unit.insert(unit.end(), one.begin(), one.end());
  return [greeting, unit, for_ms](int fd, const std::atomic<bool>& stop) {
    // Big sends into a big buffer: the client never finds its socket empty.
    const int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
    if (!SendWhile(fd, greeting, stop, until)) return HoldQuietly(fd, stop);
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (!DiscardInput(fd)) return;
      if (!SendWhile(fd, unit, stop, until)) break;
    }
    HoldQuietly(fd, stop);
  };
}

// An RFC 2217 server that does everything right amid line data without end: it accepts serial
// port control and binary mode, and confirms the line settings (as 9600 8N1, no flow control)
// once it has seen the request, between its chunks of line data. What it sends before the
// confirmation is a fixed amount (`ahead`, about; it waits for the request once that is out),
// so that how much the client reads through to find it does not depend on how fast the client
// is (loopback would otherwise queue megabytes ahead of it for a slow one).
inline constexpr std::size_t kDataAheadOfConfirmation = 512 * 1024;
inline ScriptedPeer::Script TalkativeButCorrect(std::string_view unit_hex, int for_ms = kMisbehaveMs,
                                                std::size_t ahead = kDataAheadOfConfirmation) {
  PeerBytes unit;
  const PeerBytes one = BytesFromHex(unit_hex);
  while (unit.size() < 64 * 1024) unit.insert(unit.end(), one.begin(), one.end());
  return [unit, for_ms, ahead](int fd, const std::atomic<bool>& stop) {
    const int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
    if (!SendWhile(fd, BytesFromHex("FF FD 2C FF FB 00 FF FD 00"), stop, until)) return;
    std::size_t sent_ahead = 0;
    const PeerBytes request = {0xFF, 0xFA, 0x2C, 0x05};  // SET-CONTROL: the last of the settings
    const PeerBytes confirmed = BytesFromHex(
        "FF FA 2C 65 00 00 25 80 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 01 FF F0 "
        "FF FA 2C 69 01 FF F0 FF FA 2C 69 0B FF F0");
    PeerBytes seen;
    bool answered = false;
    while (!stop && std::chrono::steady_clock::now() < until) {
      std::uint8_t buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        if (!answered) seen.insert(seen.end(), buf, buf + n);
      }
      if (n == 0) return;
      if (!answered && std::search(seen.begin(), seen.end(), request.begin(), request.end()) != seen.end()) {
        answered = true;
        if (!SendWhile(fd, confirmed, stop, until)) break;
      }
      if (!answered && sent_ahead >= ahead) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if (!SendWhile(fd, unit, stop, until)) break;
      if (!answered) sent_ahead += unit.size();
    }
    HoldQuietly(fd, stop);
  };
}

// Asks the client to enable an option it refuses (DO 05), without end, and never reads the
// refusals: the answers pile up once the socket buffers are full, which a small receive buffer
// (kFloodReceiveBuffer for the ScriptedPeer) makes happen soon.
// With a greeting, that goes first (accepting serial port control, say).
inline constexpr int kFloodReceiveBuffer = 4096;
inline ScriptedPeer::Script OptionFlood(int for_ms = kMisbehaveMs, std::string_view greeting_hex = "") {
  const PeerBytes greeting = BytesFromHex(greeting_hex);
  return [for_ms, greeting](int fd, const std::atomic<bool>& stop) {
    PeerBytes unit;
    while (unit.size() < 3 * 1024) unit.insert(unit.end(), {0xFF, 0xFD, 0x05});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
    if (!SendWhile(fd, greeting, stop, until)) return;
    while (!stop && SendWhile(fd, unit, stop, until)) {
    }
    // Still not reading: the client's answers stay where they are.
    while (!stop) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0) return;
    }
  };
}

// The client's end of the peer's loopback connection, when the client runs in this program (a
// test's device): the descriptor whose own address is the peer's remote one and the other way
// round; -1 when there is none.
inline int ClientEndOf(int peer_fd) {
  sockaddr_storage peer_local{}, peer_remote{};
  socklen_t local_len = sizeof peer_local, remote_len = sizeof peer_remote;
  if (::getsockname(peer_fd, reinterpret_cast<sockaddr*>(&peer_local), &local_len) != 0 ||
      ::getpeername(peer_fd, reinterpret_cast<sockaddr*>(&peer_remote), &remote_len) != 0) {
    return -1;
  }
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 0; fd < open_max; ++fd) {
    if (fd == peer_fd) continue;
    sockaddr_storage local{}, remote{};
    socklen_t l = sizeof local, r = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 || l != remote_len ||
        std::memcmp(&local, &peer_remote, l) != 0) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &r) == 0 && r == local_len &&
        std::memcmp(&remote, &peer_local, r) == 0) {
      return fd;
    }
  }
  return -1;
}

// The most a client's socket can hold back for a peer that reads nothing: its send buffer at
// the largest the kernel lets it grow (the maximum of tcp_wmem) and what the peer's receive
// buffer takes (the kernel doubles SO_RCVBUF), with room to spare.
inline std::size_t MostASocketHoldsBack(int peer_receive_buffer) {
  unsigned long low = 0, initial = 0, most = 4ul << 20;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    if (std::fscanf(f, "%lu %lu %lu", &low, &initial, &most) != 3) most = 4ul << 20;
    std::fclose(f);
  }
  return most + 2 * static_cast<std::size_t>(peer_receive_buffer) + 64 * 1024;
}

// A server that asks the client to enable an option it refuses (DO 05), a fixed number of
// times, and never reads the refusals, so that what ends the line is how much it asked and not
// how fast the client took it: before asking it switches off the client's own time-out for a
// peer that takes nothing (TCP_USER_TIMEOUT, which the port layer sets to ten seconds), so
// that the answers can only pile up until the client gives the line up, however long that
// takes. The greeting (accepting serial port control, say) goes first; the requests wait for
// `go`. The test keeps the Flood alive as long as the peer.
struct Flood {
  std::size_t request_bytes = 0;
  std::string greeting_hex;
  std::atomic<bool> go{true};
  std::atomic<bool> untimed{false};  // the client's time-out is off
};
inline ScriptedPeer::Script FixedOptionFlood(Flood* flood) {
  return [flood](int fd, const std::atomic<bool>& stop) {
    // The client sets its socket's options right after connecting: wait until it has.
    int client = -1;
    unsigned client_timeout = 0;
    const bool found = WaitUntil([&] {
      if (stop) return true;
      if (client < 0) client = ClientEndOf(fd);
      socklen_t len = sizeof client_timeout;
      return client >= 0 &&
             ::getsockopt(client, IPPROTO_TCP, TCP_USER_TIMEOUT, &client_timeout, &len) == 0 && client_timeout != 0;
    });
    const unsigned off = 0;
    if (!found || stop || ::setsockopt(client, IPPROTO_TCP, TCP_USER_TIMEOUT, &off, sizeof off) != 0) return;
    flood->untimed = true;
    const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
    if (!SendWhile(fd, BytesFromHex(flood->greeting_hex), stop, never)) return;
    while (!stop && !flood->go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PeerBytes unit;
    while (unit.size() < 3 * 1024) unit.insert(unit.end(), {0xFF, 0xFD, 0x05});
    for (std::size_t sent = 0; sent < flood->request_bytes && SendWhile(fd, unit, stop, never); sent += unit.size()) {
    }
    // Still not reading: the client's answers stay where they are.
    while (!stop) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0) return;
    }
  };
}

// Accepts serial port control, waits for the client's first request, then answers with a
// subnegotiation that never ends (IAC SB COM-PORT-OPTION 107 and no IAC SE).
inline ScriptedPeer::Script EndlessSubnegotiation(int for_ms = kMisbehaveMs) {
  return [for_ms](int fd, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
    if (!SendWhile(fd, BytesFromHex("FF FD 2C FF FB 00 FF FD 00"), stop, until)) return;
    // The offers come first; the line settings (IAC SB) after the acceptance.
    PeerBytes seen;
    while (!stop) {
      std::uint8_t buf[512];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      seen.insert(seen.end(), buf, buf + n);
      const PeerBytes request = {0xFF, 0xFA, 0x2C};
      if (std::search(seen.begin(), seen.end(), request.begin(), request.end()) != seen.end()) break;
    }
    if (!SendWhile(fd, BytesFromHex("FF FA 2C 6B"), stop, until)) return;
    const int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const PeerBytes unit(64 * 1024, 0x41);
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (!DiscardInput(fd)) return;
      if (!SendWhile(fd, unit, stop, until)) break;
    }
    HoldQuietly(fd, stop);
  };
}

}  // namespace peers

// A scripted RFC 2217 server on one connection: it greets with its option requests, records
// every chunk it receives, answers the client's COM port commands as told, and sends what the
// test hands it. A held server accepts and says nothing (a silent port) until Release().
class Rfc2217Peer {
 public:
  enum class Answers { Echo, WrongBaud, None };

  explicit Rfc2217Peer(std::string greeting = "FF FD 2C FF FB 00 FF FD 00 FF FB 01 FF FD 18",
                       Answers answers = Answers::Echo, bool held = false, Loopback where = Loopback::V4)
      : listener_(true, 8, where), greeting_(BytesFromHex(greeting)), answers_(answers), held_(held) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~Rfc2217Peer() {
    stop_ = true;
    thread_.join();
  }
  Rfc2217Peer(const Rfc2217Peer&) = delete;
  Rfc2217Peer& operator=(const Rfc2217Peer&) = delete;

  std::string Address(const char* scheme = "rfc2217") const { return listener_.Address(scheme); }
  bool connected() const { return connected_; }
  // A held server greets now, and from then on answers.
  void Release() { held_ = false; }
  void Send(std::string_view hex) {
    std::lock_guard lock(mutex_);
    const PeerBytes b = BytesFromHex(hex);
    outbox_.insert(outbox_.end(), b.begin(), b.end());
  }
  // Closes the connection (the client sees the server hang up).
  void Hangup() { hangup_ = true; }
  std::vector<PeerBytes> Chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  PeerBytes Received() const {
    PeerBytes all;
    for (const PeerBytes& c : Chunks()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  void ClearReceived() {
    std::lock_guard lock(mutex_);
    chunks_.clear();
  }
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
    return WaitUntil([&] { return Received().size() >= n; }, timeout);
  }

 private:
  void Serve() {
    int fd = -1;
    while (!stop_ && fd < 0) fd = listener_.Accept(20);
    if (fd < 0) return;
    connected_ = true;
    while (held_ && !stop_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 5) > 0) return;  // the client gave up
    }
    SendAll(fd, greeting_);
    while (!stop_) {
      PeerBytes out;
      {
        std::lock_guard lock(mutex_);
        out.swap(outbox_);
      }
      if (!out.empty()) SendAll(fd, out);
      if (hangup_) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      {
        std::lock_guard lock(mutex_);
        chunks_.emplace_back(buf, buf + n);
      }
      for (ssize_t i = 0; i < n; ++i) Parse(fd, buf[i]);
    }
  }

  static void SendAll(int fd, const PeerBytes& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Finds IAC SB 44 ... IAC SE in the client's stream and answers it.
  void Parse(int fd, std::uint8_t b) {
    switch (state_) {
      case 0: state_ = b == 0xFF ? 1 : 0; break;
      case 1:
        if (b == 0xFA) {
          state_ = 2;
          sub_.clear();
        } else {
          state_ = 0;
        }
        break;
      case 2:
        if (b == 0xFF) state_ = 3;
        else sub_.push_back(b);
        break;
      case 3:
        if (b == 0xFF) {
          sub_.push_back(0xFF);
          state_ = 2;
        } else {
          state_ = 0;
          Answer(fd);
        }
        break;
    }
  }

  void Answer(int fd) {
    if (sub_.size() < 2 || sub_[0] != 0x2C || answers_ == Answers::None) return;
    PeerBytes value(sub_.begin() + 2, sub_.end());
    if (answers_ == Answers::WrongBaud && sub_[1] == 1) value = {0x00, 0x00, 0x12, 0xC0};  // 4800
    PeerBytes reply = {0xFF, 0xFA, 0x2C, static_cast<std::uint8_t>(sub_[1] + 100)};
    for (std::uint8_t v : value) {
      reply.push_back(v);
      if (v == 0xFF) reply.push_back(0xFF);
    }
    reply.insert(reply.end(), {0xFF, 0xF0});
    SendAll(fd, reply);
  }

  Listener listener_;
  PeerBytes greeting_;
  Answers answers_;
  std::atomic<bool> held_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hangup_{false};
  std::atomic<bool> connected_{false};
  mutable std::mutex mutex_;
  std::vector<PeerBytes> chunks_;
  PeerBytes outbox_;
  int state_ = 0;
  PeerBytes sub_;
  std::thread thread_;  // last: starts once the rest is there
};

}  // namespace testsupport
