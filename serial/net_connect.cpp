#include "net_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "port_device.h"
#include "serial_event.h"

namespace relay {

int RemainingMs(long long deadline) {
  const long long left = deadline - SteadyNowMs();
  return left <= 0 ? 0 : static_cast<int>(left);
}

namespace {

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

// The lookups under way, one per name. A caller that gives up (deadline, cancel) leaves its
// lookup running, as getaddrinfo() cannot be stopped; the next caller for the same name waits
// for that one instead of starting another, so that opens that keep giving up on a resolver
// that does not answer cost one thread and one event per name, and no more than
// kMaxLookups in all. Never destroyed: a lookup may end after main() has returned.
constexpr std::size_t kMaxLookups = 8;
struct Lookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>> running;
};
Lookups& RunningLookups() {
  static Lookups* const all = new Lookups;
  return *all;
}

void SetPort(std::vector<SocketAddress>* addresses, std::uint16_t port) {
  for (SocketAddress& a : *addresses) {
    if (a.storage.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    if (a.storage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
}

std::atomic<NameLookup> g_name_lookup{&::getaddrinfo};

}  // namespace

NameLookup SetNameLookup(NameLookup lookup) { return g_name_lookup.exchange(lookup); }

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

  std::shared_ptr<Lookup> lookup;
  {
    Lookups& all = RunningLookups();
    std::lock_guard guard(all.mutex);
    if (auto same = all.running.find(host); same != all.running.end()) {
      lookup = same->second;  // the same name is being looked up already: wait for that
    } else {
      if (all.running.size() >= kMaxLookups) return ResolveResult::NoThread;
      lookup = std::make_shared<Lookup>();
      if (!lookup->done.Valid()) return ResolveResult::NoThread;
      try {
        // By name only; the port goes in afterwards, so that every port of a host shares it.
        std::thread([lookup, host] {
          addrinfo by_name{};
          by_name.ai_family = AF_UNSPEC;
          by_name.ai_socktype = SOCK_STREAM;
          by_name.ai_flags = AI_NUMERICSERV;
          addrinfo* answer = nullptr;
          const int rc = g_name_lookup.load()(host.c_str(), "0", &by_name, &answer);
          const int system_errno = errno;
          std::vector<SocketAddress> addresses = rc == 0 ? FromAddrinfo(answer) : std::vector<SocketAddress>{};
          if (answer != nullptr) ::freeaddrinfo(answer);
          {
            std::lock_guard result(lookup->lock);
            lookup->rc = rc;
            lookup->system_errno = system_errno;
            lookup->addresses = std::move(addresses);
            lookup->done.Set();
          }
          Lookups& registry = RunningLookups();
          std::lock_guard gone(registry.mutex);
          if (auto it = registry.running.find(host); it != registry.running.end() && it->second == lookup) {
            registry.running.erase(it);
          }
        }).detach();
      } catch (const std::system_error&) {
        return ResolveResult::NoThread;
      }
      all.running.emplace(host, lookup);
    }
  }
  pollfd waits[2] = {{lookup->done.Fd(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  while (!lookup->done.IsSet()) {
    const int left = RemainingMs(deadline);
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
  // Families take turns from the resolver's first choice on, so that a family without a route
  // costs one stagger step, not one per address.
  std::vector<SocketAddress> first, second;
  std::vector<SocketAddress> answered = lookup->addresses;
  SetPort(&answered, port);
  const auto family = answered.front().storage.ss_family;
  for (const SocketAddress& a : answered) (a.storage.ss_family == family ? first : second).push_back(a);
  out->clear();
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) out->push_back(first[i]);
    if (i < second.size()) out->push_back(second[i]);
  }
  return ResolveResult::Ok;
}

ConnectResult ConnectFirst(const std::vector<SocketAddress>& candidates, long long deadline, int cancel_fd) {
  struct Attempt {
    int fd;
    std::size_t index;
  };
  std::vector<Attempt> running;
  ConnectResult result;
  result.error = ETIMEDOUT;
  bool failed_any = false;
  auto close_running = [&] {
    for (const Attempt& a : running) ::close(a.fd);
    running.clear();
  };
  std::size_t next = 0;
  long long next_start = SteadyNowMs();
  for (;;) {
    // Start the next address when it is due, or at once when nothing else is under way.
    while (next < candidates.size() && (running.empty() || SteadyNowMs() >= next_start)) {
      const SocketAddress& candidate = candidates[next];
      const std::size_t index = next++;
      next_start = SteadyNowMs() + kConnectStaggerMs;
      const int fd = ::socket(candidate.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        result = {-1, errno, index};
        failed_any = true;
        continue;
      }
      int rc = 0;
      do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&candidate.storage), candidate.length);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        close_running();
        return {fd, 0, index};
      }
      if (errno == EINPROGRESS) {
        running.push_back({fd, index});
        break;  // its time, up to the next start
      }
      result = {-1, errno, index};
      failed_any = true;
      ::close(fd);
    }
    if (running.empty()) {
      if (next < candidates.size()) continue;
      if (!failed_any) result = {-1, ETIMEDOUT, 0};
      return result;
    }

    const long long now = SteadyNowMs();
    if (now >= deadline) {
      // Whoever still has not answered is what the operator hears about.
      const std::size_t waiting = running.front().index;
      close_running();
      return {-1, ETIMEDOUT, waiting};
    }
    long long wake = deadline;
    if (next < candidates.size()) wake = std::min(wake, next_start);
    std::vector<pollfd> waits;
    for (const Attempt& a : running) waits.push_back({a.fd, POLLOUT, 0});
    waits.push_back({cancel_fd, POLLIN, 0});
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(std::max(0LL, wake - now)));
    if (ready < 0 && errno != EINTR) {
      const int code = errno;
      close_running();
      return {-1, code, 0};
    }
    if (cancel_fd >= 0 && (waits.back().revents & POLLIN) != 0) {
      close_running();
      return {-1, ECANCELED, 0};
    }
    for (std::size_t i = 0; i < running.size();) {
      if (waits[i].revents == 0) {
        ++i;
        continue;
      }
      int code = 0;
      socklen_t length = sizeof code;
      if (::getsockopt(running[i].fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
      if (code == 0) {
        const Attempt won = running[i];
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        close_running();
        return {won.fd, 0, won.index};
      }
      // A failure hands its time to the next address at once.
      result = {-1, code, running[i].index};
      failed_any = true;
      ::close(running[i].fd);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = SteadyNowMs();
    }
  }
}

}  // namespace relay
