#include "net_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "serial_event.h"

namespace relay {

namespace {

std::string ErrnoText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);  // GNU: the text, not necessarily in buf
}

int Remaining(long long deadline) {
  const long long left = deadline - SteadyNowMs();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::vector<SocketAddress> FromAddrinfo(const addrinfo* found) {
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  return out;
}

// A name lookup with its own share of the result: the thread that runs it may outlive the
// caller's interest in it.
struct Lookup {
  std::mutex lock;
  ManualResetEvent done;
  int rc = 0;
  int system_errno = 0;
  std::vector<SocketAddress> addresses;
};

}  // namespace

long long SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string SocketAddress::Numeric() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    return host;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    std::string out = host;
    if (v6->sin6_scope_id != 0) out += "%" + std::to_string(v6->sin6_scope_id);
    return out;
  }
  return host;
}

std::string SocketAddress::Key() const {
  std::string text;
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      char host[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
      text = host;
    }
  }
  if (text.empty()) text = Numeric();
  for (char& c : text) {
    if (c == ':') c = '_';
  }
  return text;
}

ResolveResult ResolveHost(const std::string& host, std::uint16_t port, long long deadline, int cancel_fd,
                          std::vector<SocketAddress>* out, std::string* error) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Numbers (an IPv6 zone included) are converted here, without asking anybody.
  const int numeric = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (numeric == 0) {
    *out = FromAddrinfo(found);
    ::freeaddrinfo(found);
    if (!out->empty()) return ResolveResult::Ok;
  }
  // An IPv6 address whose zone names no interface is no name to look up either.
  if (host.find(':') != std::string::npos) {
    *error = host.find('%') != std::string::npos ? "no such interface for the zone" : ::gai_strerror(numeric);
    return ResolveResult::Failed;
  }

  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done.Valid()) return ResolveResult::NoThread;
  try {
    std::thread([lookup, host, service] {
      addrinfo by_name{};
      by_name.ai_family = AF_UNSPEC;
      by_name.ai_socktype = SOCK_STREAM;
      by_name.ai_flags = AI_NUMERICSERV;
      addrinfo* answer = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &by_name, &answer);
      const int system_errno = errno;
      std::vector<SocketAddress> addresses = rc == 0 ? FromAddrinfo(answer) : std::vector<SocketAddress>{};
      if (answer != nullptr) ::freeaddrinfo(answer);
      std::lock_guard guard(lookup->lock);
      lookup->rc = rc;
      lookup->system_errno = system_errno;
      lookup->addresses = std::move(addresses);
      lookup->done.Set();
    }).detach();
  } catch (const std::system_error&) {
    return ResolveResult::NoThread;
  }
  pollfd waits[2] = {{lookup->done.Fd(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  while (!lookup->done.IsSet()) {
    const int left = Remaining(deadline);
    if (left == 0) return ResolveResult::TimedOut;
    if (::poll(waits, 2, left) < 0 && errno != EINTR) return ResolveResult::TimedOut;
    if (cancel_fd >= 0 && (waits[1].revents & POLLIN) != 0) return ResolveResult::Cancelled;
  }
  std::lock_guard guard(lookup->lock);
  if (lookup->rc != 0 || lookup->addresses.empty()) {
    *error = lookup->rc == EAI_SYSTEM ? ErrnoText(lookup->system_errno)
             : lookup->rc != 0        ? ::gai_strerror(lookup->rc)
                                      : "the name has no IPv4 or IPv6 address";
    return ResolveResult::Failed;
  }
  *out = lookup->addresses;
  return ResolveResult::Ok;
}

ConnectResult ConnectFirst(const std::vector<SocketAddress>& candidates, long long deadline, int cancel_fd) {
  ConnectResult result;
  result.error = ETIMEDOUT;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SocketAddress& candidate = candidates[i];
    result.index = i;
    const int fd = ::socket(candidate.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result.error = errno;
      continue;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&candidate.storage), candidate.length);
    int code = rc == 0 ? 0 : errno;
    if (code == EINPROGRESS || code == EINTR) {
      pollfd waits[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      int ready = 0;
      do {
        ready = ::poll(waits, 2, Remaining(deadline));
      } while (ready < 0 && errno == EINTR);
      if (cancel_fd >= 0 && (waits[1].revents & POLLIN) != 0) {
        ::close(fd);
        result.error = ECANCELED;
        return result;
      }
      if (ready <= 0) {
        code = ETIMEDOUT;
      } else {
        socklen_t length = sizeof code;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
      }
    }
    if (code == 0) {
      result.fd = fd;
      result.error = 0;
      return result;
    }
    ::close(fd);
    result.error = code;
    if (Remaining(deadline) == 0) break;
  }
  return result;
}

}  // namespace relay
