// HTTP clients for the relayd tests, on plain sockets to 127.0.0.1, so that a test controls
// every byte: well-formed requests, broken ones, and clients that stall or never read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wait.h"

namespace relayd_test {

// A connected socket to 127.0.0.1:port, or -1. rcvbuf > 0: the receive buffer asked for.
// from: another loopback address to come from ("127.0.0.2": every 127/8 address is this
// machine on Linux), so that a test has clients at several addresses.
inline int ConnectLoopback(int port, int rcvbuf = 0, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or the deadline; true when it closed.
inline bool ReadToClose(int fd, std::string* out, std::chrono::milliseconds timeout = testsupport::kWaitTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

struct HttpResponse {
  int status = 0;  // 0: no response
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

inline HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  r.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends the bytes as they are and reads the answer up to the close.
inline HttpResponse RawExchange(int port, const std::string& request, const std::string& from = "") {
  const int fd = ConnectLoopback(port, 0, from);
  if (fd < 0) return {};
  std::string raw;
  if (SendAll(fd, request)) ReadToClose(fd, &raw);
  ::close(fd);
  return ParseResponse(raw);
}

// One request; Host, Connection: close and Content-Length are added. extra: "Name: value" lines.
inline HttpResponse Request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                            const std::vector<std::string>& extra = {}, const std::string& host = "",
                            const std::string& from = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\nConnection: close\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  if (!body.empty() || method == "PUT" || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return RawExchange(port, req, from);
}

// An event stream read on a thread of its own (HTTP/1.0: no chunks in the way).
class EventStream {
 public:
  EventStream(int port, const std::vector<std::string>& extra = {}, const std::string& from = "") {
    fd_ = ConnectLoopback(port, 0, from);
    std::string req = "GET /api/v1/events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : extra) req += h + "\r\n";
    if (fd_ >= 0) SendAll(fd_, req + "\r\n");
    thread_ = std::thread([this] { Read(); });
  }
  ~EventStream() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t Count(const std::string& part) const {
    const std::string t = Text();
    std::size_t n = 0;
    for (auto pos = t.find(part); pos != std::string::npos; pos = t.find(part, pos + 1)) ++n;
    return n;
  }
  bool WaitFor(const std::string& part, std::size_t count = 1) const {
    return testsupport::WaitUntil([&] { return Count(part) >= count; });
  }
  bool Closed() const { return closed_; }

 private:
  void Read() {
    char buf[4096];
    while (!stop_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
    closed_ = true;
  }

  int fd_ = -1;
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stop_{false}, closed_{false};
  std::thread thread_;
};

}  // namespace relayd_test
