#include "tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "net_address.h"

namespace relaysim {

namespace {

std::string Endpoint(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  const std::string h = host;
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + serv;
}

// A client that stops reading for this long loses the rest of a write, as bytes on a line
// nobody reads would be lost.
constexpr int kSendPatienceMs = 500;

}  // namespace

bool ParseListenAddress(std::string_view text, std::string* host, std::uint16_t* port, std::string* error) {
  std::string_view h, p;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "\"" + std::string(text) + "\" is not HOST:PORT ([ADDRESS]:PORT for IPv6)";
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      *error = "\"" + std::string(text) + "\" is not HOST:PORT ([ADDRESS]:PORT for IPv6)";
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (h.empty()) {
    *error = "\"" + std::string(text) + "\" names no host; give the address to listen on, e.g. 127.0.0.1";
    return false;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) {
    *error = "\"" + std::string(p) + "\" is not a port from 0 to 65535";
    return false;
  }
  *host = std::string(h);
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool TcpLine::Open(std::string* error) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  if (const int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *error = "listen on " + host_ + ": " + ::gai_strerror(rc);
    return false;
  }
  int code = 0;
  std::string what;
  for (const addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      code = errno;
      what = "socket";
      continue;
    }
    // A line closed and opened again takes its old port at once, past the old TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      code = errno;
      what = "bind";
    } else if (::listen(fd, 4) != 0) {
      code = errno;
      what = "listen";
    } else {
      listener_ = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listener_ < 0) {
    *error = ErrnoText(what + " " + host_ + ":" + service, code);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                              : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  }
  relay::NetAddress address;
  address.protocol = rfc2217_ ? relay::NetProtocol::Rfc2217 : relay::NetProtocol::RawTcp;
  address.host = host_;
  address.port = port_;
  device_ = address.Text();
  return true;
}

void TcpLine::Close() {
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
  client_ = listener_ = -1;
}

int TcpLine::Listener() const {
  return std::chrono::steady_clock::now() < rest_until_ ? -1 : listener_;
}

std::optional<std::chrono::steady_clock::time_point> TcpLine::PollAgainAt() const {
  if (listener_ < 0 || std::chrono::steady_clock::now() >= rest_until_) return std::nullopt;
  return rest_until_;
}

int TcpLine::AcceptOne(sockaddr_storage* peer, socklen_t* len, int flags) {
  const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(peer), len, flags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
    // The connection stays queued; polling the listener now would only wake us again at once.
    events_.push_back({"accept-failed", std::strerror(errno)});
    rest_until_ = std::chrono::steady_clock::now() + kAcceptRest;
  }
  return fd;
}

void TcpLine::Accept() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd = AcceptOne(&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // gone again before we took it, or resting: a later poll retries
  // Replies are single small frames: each goes out at once, not held back to fill a segment.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_ = fd;
  served_ = true;
  peer_ = Endpoint(peer, len);
  telnet_ = TelnetServer{};
  requests_noted_ = 0;
  events_.push_back({"connect", peer_});
}

void TcpLine::DropClient(const char* kind) {
  if (client_ < 0) return;
  ::close(client_);
  client_ = -1;
  events_.push_back({kind, peer_});
}

void TcpLine::NoteRequests() {
  const auto& requests = telnet_.Settings().requests;
  for (; requests_noted_ < requests.size(); ++requests_noted_) events_.push_back({"com-port", requests[requests_noted_]});
}

std::size_t TcpLine::Read(std::uint8_t* buf, std::size_t size) {
  if (listener_ < 0) return 0;
  if (client_ < 0) {
    Accept();
    return 0;
  }
  std::uint8_t in[512];
  const ssize_t got = ::recv(client_, in, std::min(size, sizeof in), 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    DropClient("disconnect");
    return 0;
  }
  if (got < 0) return 0;
  const auto n = static_cast<std::size_t>(got);
  if (!rfc2217_) {
    std::memcpy(buf, in, n);
    return n;
  }
  std::size_t data = 0;
  TelnetServer::Bytes answers;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t byte = 0;
    if (telnet_.Receive(in[i], &byte, &answers)) buf[data++] = byte;
  }
  NoteRequests();
  if (!answers.empty()) SendAll(answers.data(), answers.size());
  return data;
}

void TcpLine::Watch() {
  if (listener_ < 0 || client_ < 0) return;
  // A client that closed just before the next one connected is gone: the newcomer is served.
  // While it still has data for us, the newcomer waits until that has been read.
  std::uint8_t peek = 0;
  const ssize_t got = ::recv(client_, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return;
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    DropClient("disconnect");
    Accept();
    return;
  }
  // One client at a time: a newcomer is told at once rather than left waiting on a silent line.
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = AcceptOne(&peer, &len, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    events_.push_back({"busy", Endpoint(peer, len)});
  }
}

std::size_t TcpLine::SendAll(const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (client_ >= 0 && done < n) {
    const ssize_t w = ::send(client_, data + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{client_, POLLOUT, 0};
      if (::poll(&p, 1, kSendPatienceMs) > 0) continue;
      break;
    }
    DropClient("disconnect");
  }
  return done;
}

std::size_t TcpLine::Write(const std::uint8_t* data, std::size_t n) {
  if (client_ < 0) return 0;
  if (!rfc2217_) return SendAll(data, n);
  TelnetServer::Bytes encoded;
  telnet_.EncodeData(data, n, &encoded);
  const std::size_t sent = SendAll(encoded.data(), encoded.size());
  if (sent == encoded.size()) return n;
  // How many line bytes went out whole.
  std::size_t taken = 0, line_bytes = 0;
  for (; line_bytes < n; ++line_bytes) {
    TelnetServer::Bytes one;
    telnet_.EncodeData(data + line_bytes, 1, &one);
    if (taken + one.size() > sent) break;
    taken += one.size();
  }
  return line_bytes;
}

std::vector<LineEvent> TcpLine::TakeEvents() {
  std::vector<LineEvent> out;
  out.swap(events_);
  return out;
}

std::optional<ComPortSettings> TcpLine::ComPort() const {
  if (!rfc2217_ || !served_) return std::nullopt;
  return telnet_.Settings();
}

}  // namespace relaysim
