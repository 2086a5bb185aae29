#include "http_front.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http_request.h"
#include "web_assets.h"

namespace relayd {

namespace {

using Json = nlohmann::json;

// Bytes a connection may hold for its request line and headers (and the write buffer).
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr int kStreamSendBuffer = 16 * 1024;
// How often the ticker looks for requests past their deadline and quiet streams to ping.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr char kPing[] = "event: ping\ndata: {}\n\n";
constexpr std::size_t kKeptBuffer = 1024;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

std::string Header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string Peer(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  } else if (a->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Whom the per-client limits count: an IPv4 address, or the /64 of an IPv6 one (a single
// host commonly holds a whole /64, and would otherwise have 2^64 addresses to spread over).
std::string AddressKey(const sockaddr* a) {
  if (a == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  if (a->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    return text;
  }
  if (a->sa_family != AF_INET6) return "?";
  in6_addr v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

std::string AddressKey(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return AddressKey(info == nullptr ? nullptr : info->client_addr);
}

// Header lines of one name, however often sent (the library's lookup shows only the first).
int CountHeaders(MHD_Connection* c, const char* name) {
  struct Count {
    const char* name;
    int n = 0;
  } count{name};
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
        auto* k = static_cast<Count*>(cls);
        if (key != nullptr && ::strcasecmp(key, k->name) == 0) ++k->n;
        return MHD_YES;
      },
      &count);
  return count.n;
}

// A header a reverse proxy adds: the request came through one, for someone elsewhere.
bool Forwarded(MHD_Connection* c) {
  bool found = false;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
        if (key != nullptr && (::strcasecmp(key, "Forwarded") == 0 || ::strncasecmp(key, "X-Forwarded-", 12) == 0 ||
                               ::strcasecmp(key, "X-Real-IP") == 0)) {
          *static_cast<bool*>(cls) = true;
        }
        return MHD_YES;
      },
      &found);
  return found;
}

Json SourceJson(const CommandSource& s) {
  return {{"front", s.front}, {"who", s.who}, {"text", s.Text()}};
}

// Per channel: "" free, "confirm" asks first, "locked" admins only.
Json Guards(const BoardSettings& b) {
  Json out = Json::array();
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    const ChannelRules& r = b.Rules(ch);
    out.push_back(r.locked ? "locked" : r.confirm ? "confirm" : "");
  }
  return out;
}

// Per channel: its last change (also one from before a restart), {time, source}, or null.
Json LastChanges(const BoardView& b) {
  Json out = Json::array();
  for (const auto& change : b.last_change) {
    if (change.time == std::chrono::system_clock::time_point{}) {
      out.push_back(nullptr);
    } else {
      out.push_back({{"time", EventTime(change.time)}, {"source", change.source.Text()},
                     {"front", change.source.front}, {"who", change.source.who}});
    }
  }
  return out;
}

Json Timers(const BoardView& b) {
  Json out = Json::array();
  for (const auto& t : b.timers) {
    out.push_back({{"channel", t.channel}, {"on", t.on}, {"due", EventTime(t.due)}, {"owed", t.owed},
                   {"source", t.source.Text()}});
  }
  return out;
}

Json Channels(std::optional<std::uint16_t> mask) {
  Json out = Json::array();
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    out.push_back(mask ? Json(((*mask >> (ch - 1)) & 1) != 0) : Json(nullptr));
  }
  return out;
}

void LogFromLibrary(void* cls, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<Logger*>(cls)->Debug("http: " + line);
}

}  // namespace

// One event stream: its place in the front's ring. All of it under the front's streams_mutex_.
struct HttpFront::Stream {
  MHD_Connection* conn = nullptr;
  std::uint64_t next = 0;  // the ring's number of the next event it sends
  // The shared start of its snapshot and how much of it went out: sent before anything else.
  std::shared_ptr<const std::string> head;
  std::size_t head_sent = 0;
  std::string partial;     // the part of a message that did not fit the last buffer
  bool suspended = false;  // nothing to send: the loop does not look at it until resumed
  bool ping_owed = false;  // quiet for a heartbeat: a ping goes out next
  bool overflowed = false;  // fell behind the ring: it ends
  std::chrono::steady_clock::time_point last_sent{};
  int fd = -1;  // the connection's socket, valid until Free (the library closes it later)
  HttpFront* front = nullptr;
  std::string peer;
  std::string name, address;  // whom the per-client stream limits count it for
};

// A switch accepted by the hub, its connection suspended until the outcome or the deadline.
// Shared with the hub's done callback, which may run on a line's thread after the request ended.
struct HttpFront::Waiter {
  std::mutex mutex;
  MHD_Connection* conn = nullptr;
  bool suspended = false;  // only the side that sets it false resumes the connection
  std::optional<CommandOutcome> outcome;
  std::chrono::steady_clock::time_point deadline{};
};

struct HttpFront::PendingSwitch {
  std::shared_ptr<Waiter> waiter;
  SwitchRequest request;
  Route route;
  std::string text;
  int for_s = 0;
  std::uint64_t id = 0;
  std::chrono::milliseconds limit{};
};

// One connection: its socket, whom it counts for, and when its request must have arrived.
struct HttpFront::Conn {
  int fd = -1;
  std::string address;  // AddressKey
  std::string peer;
  bool receiving = true;
  SteadyTime deadline{};  // while receiving
};

// One request, from its request line (the target as sent, before the library decodes it) to
// its end.
struct HttpFront::Request {
  std::string target;
  HttpFront::Conn* conn = nullptr;
  bool started = false;  // the first call, with the headers, is done
  Route route;
  std::string path, who;
  Role role = Role::Viewer;
  bool json = false;
  std::string body;
  bool too_big = false;
  std::unique_ptr<PendingSwitch> pending;  // a switch waiting for its outcome
};

struct HttpCallbacks {
  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, std::size_t* upload_size, void** context) {
    return static_cast<HttpFront*>(cls)->Handle(c, url, method, upload, upload_size, context) == MHD_YES ? MHD_YES
                                                                                                         : MHD_NO;
  }
  static void Completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto* req = static_cast<HttpFront::Request*>(*context);
    if (req != nullptr && req->pending != nullptr) {
      auto* f = static_cast<HttpFront*>(cls);
      std::lock_guard lock(f->streams_mutex_);
      f->waiters_.erase(req->pending->waiter);
    }
    if (req != nullptr && req->conn != nullptr) {
      // Kept alive: the next request line must come within the idle time-out, and whole by
      // its own deadline.
      auto* f = static_cast<HttpFront*>(cls);
      std::lock_guard lock(f->conns_mutex_);
      req->conn->receiving = true;
      req->conn->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(f->http_.idle_timeout_s) +
                            std::chrono::milliseconds(f->http_.request_deadline_ms);
    }
    delete req;
    *context = nullptr;
  }
  // Called with the request target as it came, before the library decodes it.
  static void* UriLog(void* cls, const char* uri, MHD_Connection* c) {
    auto* f = static_cast<HttpFront*>(cls);
    auto* req = new HttpFront::Request;
    req->target = uri == nullptr ? "" : uri;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      req->conn = static_cast<HttpFront::Conn*>(info->socket_context);
    }
    if (req->conn != nullptr) {
      std::lock_guard lock(f->conns_mutex_);
      req->conn->receiving = true;
      req->conn->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(f->http_.request_deadline_ms);
    }
    return req;
  }
  // Before a connection is taken: no more than max_connections_per_client from one address.
  static MHD_Result Accept(void* cls, const sockaddr* addr, socklen_t) {
    auto* f = static_cast<HttpFront*>(cls);
    const std::string key = AddressKey(addr);
    std::lock_guard lock(f->conns_mutex_);
    const auto it = f->conns_by_address_.find(key);
    bool room = it == f->conns_by_address_.end() || it->second < f->http_.max_connections_per_client;
    if (room) return MHD_YES;
    // The library ends a connection (the client sees it closed) some time before it lets go of
    // it: those it has ended take no room, or a client would be refused right after a time-out.
    int open = 0;
    for (const HttpFront::Conn* conn : f->conns_) open += conn->address == key && StillOpen(conn->fd);
    room = open < f->http_.max_connections_per_client;
    if (!room) f->log_->Debug("http: connection from " + key + " refused: " + std::to_string(open) + " open");
    return room ? MHD_YES : MHD_NO;
  }
  // Whether this end has not yet closed its side of the connection (an unknown socket counts
  // as open).
  static bool StillOpen(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_SYN_RECV;
  }
  static void Connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto* f = static_cast<HttpFront*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new HttpFront::Conn;
      if (const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        conn->fd = fd->connect_fd;
      }
      conn->address = AddressKey(c);
      conn->peer = Peer(c);
      conn->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(f->http_.request_deadline_ms);
      std::lock_guard lock(f->conns_mutex_);
      f->conns_.insert(conn);
      ++f->conns_by_address_[conn->address];
      *socket_context = conn;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context != nullptr) {
      auto* conn = static_cast<HttpFront::Conn*>(*socket_context);
      {
        std::lock_guard lock(f->conns_mutex_);
        f->conns_.erase(conn);
        if (--f->conns_by_address_[conn->address] <= 0) f->conns_by_address_.erase(conn->address);
      }
      delete conn;
      *socket_context = nullptr;
    }
  }
  static ssize_t Read(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* s = static_cast<HttpFront::Stream*>(cls);
    HttpFront* f = s->front;
    std::unique_lock lock(f->streams_mutex_);
    if (s->head) {
      const std::size_t n = std::min(max, s->head->size() - s->head_sent);
      std::memcpy(buf, s->head->data() + s->head_sent, n);
      s->head_sent += n;
      if (s->head_sent == s->head->size()) s->head.reset();
      s->last_sent = std::chrono::steady_clock::now();
      return static_cast<ssize_t>(n);
    }
    if (s->partial.empty()) {
      if (s->overflowed || f->stopping_.load()) return MHD_CONTENT_READER_END_OF_STREAM;
      if (s->next < f->ring_first_) {
        // It fell behind what the ring keeps: it ends, and reconnects to a fresh snapshot.
        s->overflowed = true;
        f->dropped_streams_.fetch_add(1);
        return MHD_CONTENT_READER_END_OF_STREAM;
      }
      // Several waiting messages go out in one buffer.
      while (s->next < f->ring_end_ && s->partial.size() < max) {
        s->partial += f->ring_[s->next - f->ring_first_];
        ++s->next;
      }
      if (s->partial.empty()) {
        if (!s->ping_owed) {
          // Nothing to send: off the loop until the ticker resumes it (an event, or time for
          // a ping).
          s->suspended = true;
          MHD_suspend_connection(s->conn);
          return 0;
        }
        // A named event, not a comment: a page sees it, and takes a relayd that stops
        // sending them (stopped, hung, a proxy holding the stream) for lost. Its write also
        // finds a client gone.
        s->partial = kPing;
      }
      s->ping_owed = false;
    }
    const std::size_t n = std::min(max, s->partial.size());
    std::memcpy(buf, s->partial.data(), n);
    s->partial.erase(0, n);
    // A quiet stream keeps no buffer the size of its snapshot: a hundred of them would.
    if (s->partial.empty() && s->partial.capacity() > kKeptBuffer) std::string().swap(s->partial);
    s->last_sent = std::chrono::steady_clock::now();
    return static_cast<ssize_t>(n);
  }
  static void Free(void* cls) {
    auto* s = static_cast<HttpFront::Stream*>(cls);
    HttpFront* f = s->front;
    {
      std::lock_guard lock(f->streams_mutex_);
      if (f->stream_set_.erase(s) != 0) {
        if (!s->name.empty() && --f->streams_by_name_[s->name] <= 0) f->streams_by_name_.erase(s->name);
        if (--f->streams_by_address_[s->address] <= 0) f->streams_by_address_.erase(s->address);
      }
    }
    f->streams_.fetch_sub(1);
    f->log_->Debug("http: event stream of " + s->peer + " closed" + (s->overflowed ? " (it stopped reading)" : ""));
    delete s;
  }
};

HttpFront::HttpFront(const Config& config, Hub* hub, Logger* log)
    : config_(config), http_(config.http), hub_(hub), log_(log) {}

HttpFront::~HttpFront() { Stop(); }

bool HttpFront::Start(std::string* error) {
  if (http_.Tls()) {
    if (!ReadFile(http_.cert_file, &cert_) || !ReadFile(http_.key_file, &key_)) {
      *error = "http: cannot read the TLS certificate or key";
      return false;
    }
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  // One polling thread (epoll where there is one) for every connection; the long waits are
  // suspended connections, resumed through the library's wake-up.
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, http_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(http_.port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, http_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(http_.port));
    len = sizeof *v6;
    flags |= MHD_USE_IPv6;
  } else {
    *error = "http: \"" + http_.address + "\" is not an IP address";
    return false;
  }
  (void)len;
  if (http_.Tls()) flags |= MHD_USE_TLS;
  // TLS 1.2 and 1.3 only: 1.0 and 1.1 have known weaknesses and every browser since 2020
  // speaks 1.2.
  static const char kTlsPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert_.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_.c_str())},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)},
      {MHD_OPTION_END, 0, nullptr},
  };
  MHD_OptionItem no_options[] = {{MHD_OPTION_END, 0, nullptr}};
  daemon_ = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(http_.port), &HttpCallbacks::Accept, this, &HttpCallbacks::Access, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(http_.max_connections),
      MHD_OPTION_NOTIFY_CONNECTION, &HttpCallbacks::Connection, this,
      MHD_OPTION_URI_LOG_CALLBACK, &HttpCallbacks::UriLog, this,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(http_.idle_timeout_s),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::Completed, this,
      MHD_OPTION_EXTERNAL_LOGGER, &LogFromLibrary, log_,
      MHD_OPTION_ARRAY, http_.Tls() ? tls_options : no_options,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "http: cannot listen on " + http_.address + " port " + std::to_string(http_.port) +
             " (in use, or not an address of this machine)";
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr && info->port != 0 ? info->port : http_.port;
  stopping_ = false;
  ticker_ = std::thread([this] { Ticker(); });
  hub_->AddListener(this);
  log_->Info("web page and HTTP API on " + Url() +
             (http_.HasCredentials() ? "" : " (no credentials: anyone on this machine can switch)"));
  if ((!http_.username.empty() || !http_.users.empty()) && !http_.Tls() && !http_.Loopback()) {
    log_->Warning("http: HTTP Basic over plain HTTP on " + http_.address +
                  ": passwords cross the network readable; add [http.tls] or a reverse proxy with HTTPS");
  }
  return true;
}

std::chrono::milliseconds HttpFront::Heartbeat() const {
  // Well within the idle time-out, so that a quiet stream is never taken for a dead one.
  const auto third = std::chrono::milliseconds(http_.idle_timeout_s * 1000 / 3);
  return std::clamp(third, std::chrono::milliseconds(250), std::chrono::milliseconds(kHeartbeatS * 1000));
}

// The front's one timer: wakes for each event (or a new waiting switch) and every kTick.
void HttpFront::Ticker() {
  const auto heartbeat = Heartbeat();
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  auto next_ping = next_tick;  // the first quiet stream's ping, as far as the last pass knows
  std::unique_lock lock(streams_mutex_);
  while (!stopping_.load()) {
    auto until = std::min(next_tick, next_ping);
    for (const auto& w : waiters_) {
      std::lock_guard l(w->mutex);
      if (w->suspended) until = std::min(until, w->deadline);
    }
    tick_.wait_until(lock, until, [&] { return tick_pending_ || stopping_.load(); });
    tick_pending_ = false;
    if (stopping_.load()) break;
    const auto now = std::chrono::steady_clock::now();
    // Resumed after the lock is let go: a suspended connection stays the library's, untouched,
    // until it is resumed, and only the one who cleared its flag resumes it.
    std::vector<MHD_Connection*> resume;
    next_ping = now + heartbeat;
    for (Stream* s : stream_set_) {
      if (s->overflowed) continue;
      if (s->next < ring_first_) {
        // Fell behind the ring. Suspended, it ends when resumed; otherwise its client stopped
        // reading and the library waits to write to it: end that wait now rather than at the
        // idle time-out. Free() has not run (the stream is in the set), so the socket is
        // still this connection's.
        s->overflowed = true;
        dropped_streams_.fetch_add(1);
        if (s->suspended) {
          s->suspended = false;
          resume.push_back(s->conn);
        } else if (s->fd >= 0) {
          ::shutdown(s->fd, SHUT_RDWR);
        }
        continue;
      }
      if (!s->suspended) continue;
      const bool quiet = now - s->last_sent >= heartbeat;
      if (s->next < ring_end_ || quiet) {
        s->ping_owed = s->next == ring_end_;
        s->suspended = false;
        resume.push_back(s->conn);
      } else {
        next_ping = std::min(next_ping, s->last_sent + heartbeat);
      }
    }
    for (const auto& w : waiters_) {
      std::lock_guard l(w->mutex);
      if (w->suspended && now >= w->deadline) {
        w->suspended = false;
        resume.push_back(w->conn);
      }
    }
    const bool tick = now >= next_tick;
    if (tick) next_tick = now + kTick;
    lock.unlock();
    for (MHD_Connection* c : resume) MHD_resume_connection(c);
    if (tick) CutLateRequests();
    lock.lock();
  }
}

// A request still arriving at its deadline loses its connection: a body trickled a byte at a
// time would otherwise hold it for ever, each byte resetting the idle time-out.
void HttpFront::CutLateRequests() {
  std::lock_guard lock(conns_mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (Conn* conn : conns_) {
    if (!conn->receiving || now < conn->deadline) continue;
    conn->receiving = false;
    log_->Info("http: request from " + conn->peer + " not complete within " +
               std::to_string(http_.request_deadline_ms) + " ms: connection closed");
    // The connection is still the library's (it is in the set until it is closed).
    if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
}

std::string HttpFront::Url() const {
  const bool v6 = http_.address.find(':') != std::string::npos;
  return std::string(http_.Tls() ? "https://" : "http://") + (v6 ? "[" + http_.address + "]" : http_.address) + ":" +
         std::to_string(port_.load()) + "/";
}

void HttpFront::Stop() {
  if (daemon_ == nullptr) return;
  hub_->RemoveListener(this);
  // Every suspended connection is resumed before the daemon stops (the library requires it):
  // a stream then ends, a waiting switch answers with what it has. Nothing suspends itself
  // once stopping_ is set.
  std::vector<MHD_Connection*> resume;
  {
    std::lock_guard lock(streams_mutex_);
    stopping_ = true;
    for (Stream* s : stream_set_) {
      if (s->suspended) {
        s->suspended = false;
        resume.push_back(s->conn);
      }
    }
    for (const auto& w : waiters_) {
      std::lock_guard l(w->mutex);
      if (w->suspended) {
        w->suspended = false;
        resume.push_back(w->conn);
      }
    }
    tick_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
  for (MHD_Connection* c : resume) MHD_resume_connection(c);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

int HttpFront::OpenConnections() const {
  if (daemon_ == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info == nullptr ? 0 : static_cast<int>(info->num_connections);
}

int HttpFront::Reply(MHD_Connection* c, unsigned status, const std::string& body, const char* type, bool page,
                     const char* allow) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  if (page) {
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
                            "form-action 'none'");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
  }
  if (allow != nullptr) MHD_add_response_header(r, "Allow", allow);
  if (status == MHD_HTTP_UNAUTHORIZED) {
    // Basic whenever a user may log in, so that a browser asks for the name and password.
    const bool users = !http_.username.empty() || !http_.users.empty();
    MHD_add_response_header(r, "WWW-Authenticate",
                            users ? "Basic realm=\"relayd\", charset=\"UTF-8\"" : "Bearer realm=\"relayd\"");
  }
  const MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

int HttpFront::ReplyError(MHD_Connection* c, unsigned status, const std::string& why, const std::string& method,
                          const std::string& url) {
  log_->Debug("http: " + std::to_string(status) + " for " + ShowPayload(method) + " " + ShowPayload(url) + " from " +
              Peer(c) + ": " + why);
  return Reply(c, status, Json{{"error", why}}.dump() + "\n", "application/json");
}

int HttpFront::Handle(MHD_Connection* c, const char* url_c, const char* method_c, const char* upload,
                      std::size_t* upload_size, void** context) {
  auto* req = static_cast<Request*>(*context);
  if (req == nullptr) {
    // Not seen by the target callback (it always is): route on what the library decoded.
    req = new Request;
    req->target = url_c;
    *context = req;
  }
  const std::string method = method_c;
  if (!req->started) {
    req->started = true;
    return First(c, req, method);
  }
  if (req->pending != nullptr) {
    // Resumed: the outcome is there, or the wait is over.
    {
      std::lock_guard lock(streams_mutex_);
      waiters_.erase(req->pending->waiter);
    }
    return SwitchAnswer(c, *req->pending);
  }
  if (*upload_size != 0) {
    // The body is read to its end (the connection stays usable) but kept only up to the limit.
    if (!req->too_big && req->body.size() + *upload_size <= http_.max_body) req->body.append(upload, *upload_size);
    else req->too_big = true;
    *upload_size = 0;
    return MHD_YES;
  }
  if (req->conn != nullptr) {
    std::lock_guard lock(conns_mutex_);
    req->conn->receiving = false;
  }
  if (req->too_big) {
    return ReplyError(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is longer than " + std::to_string(http_.max_body) + " bytes",
                      method, req->path);
  }
  if (!req->json && !req->body.empty()) {
    return ReplyError(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "the body must be application/json", method, req->path);
  }
  return Switch(c, req, method);
}

// The first call has the headers and none of the body: whatever they decide is answered now,
// so that no body is read (nor "100 Continue" sent) for a request that is refused anyway.
int HttpFront::First(MHD_Connection* c, Request* req, const std::string& method) {
  const std::string& url = req->target;
  // Answered here, or (a switch) once its body is in.
  const bool body_follows = method == "PUT" || method == "POST";
  auto answered = [&] {
    if (req->conn != nullptr) {
      std::lock_guard lock(conns_mutex_);
      req->conn->receiving = false;
    }
  };
  const int hosts = CountHeaders(c, "Host");
  if (hosts != 1 || Header(c, "Host").empty()) {
    answered();
    return ReplyError(c, MHD_HTTP_BAD_REQUEST, hosts > 1 ? "more than one Host header" : "no Host header", method, url);
  }
  const std::string host = Header(c, "Host");
  if (!HostAllowed(http_, port_.load(), host)) {
    answered();
    return ReplyError(c, MHD_HTTP_MISDIRECTED_REQUEST, "this server does not answer to the host name \"" +
                                                           ShowPayload(host) + "\"", method, url);
  }
  if (!http_.HasCredentials() && Forwarded(c)) {
    // Without credentials relayd trusts programs on this machine; a proxy would pass that
    // trust on to whoever reaches it.
    answered();
    return ReplyError(c, MHD_HTTP_FORBIDDEN,
                      "forwarded by a proxy, and relayd has no credentials: behind a proxy it needs credentials "
                      "([http] token_file, username, [[http.users]] or [[http.tokens]])",
                      method, url);
  }
  std::string address = req->conn != nullptr ? req->conn->address : AddressKey(c);
  std::string peer = Peer(c);
  if (const std::string via = Header(c, "X-Forwarded-For");
      !via.empty() && (address.rfind("127.", 0) == 0 || address == "::/64" || address == "::1")) {
    // Through a proxy on this machine (credentials are configured, or it was refused above):
    // failed logins count for the client the proxy names, so that one guesser behind it does
    // not make everyone behind it wait. Only programs on this machine can name a client so.
    std::string client = via.substr(via.rfind(',') == std::string::npos ? 0 : via.rfind(',') + 1);
    while (!client.empty() && client.front() == ' ') client.erase(0, 1);
    while (!client.empty() && client.back() == ' ') client.pop_back();
    client = ShowPayload(client.substr(0, 64));
    address = "proxied " + client;
    peer = client + " (through " + peer + ")";
  }
  int retry_s = 0;
  if (BackingOff(address, &retry_s)) {
    answered();
    const std::string body = Json{{"error", "too many failed logins from this address: try again later"}}.dump() + "\n";
    log_->Debug("http: 429 for " + ShowPayload(method) + " " + ShowPayload(url) + " from " + Peer(c));
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "application/json");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "Retry-After", std::to_string(retry_s).c_str());
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
    MHD_destroy_response(r);
    return ok;
  }
  const std::string authorization = Header(c, "Authorization");
  if (!Authorized(http_, authorization, &req->who, &req->role)) {
    // A browser's first request comes without credentials: only a wrong one is a failed login.
    if (!authorization.empty()) LoginFailed(address, peer);
    answered();
    return ReplyError(c, MHD_HTTP_UNAUTHORIZED, "credentials required", method, url);
  }
  std::string why;
  if (!DecodePath(req->target, &req->path, &why)) {
    answered();
    return ReplyError(c, MHD_HTTP_BAD_REQUEST, why, method, url);
  }
  req->route = ParseRoute(req->path);
  if (req->route.kind == Route::Kind::NotFound) {
    answered();
    return ReplyError(c, MHD_HTTP_NOT_FOUND, "no such resource", method, url);
  }
  std::string allow;
  if (!MethodAllowed(req->route, method, &allow)) {
    answered();
    log_->Debug("http: 405 for " + ShowPayload(method) + " " + ShowPayload(url) + " from " + Peer(c));
    return Reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, Json{{"error", "method not allowed"}}.dump() + "\n",
                 "application/json", false, allow.c_str());
  }
  const std::string length = Header(c, "Content-Length");
  if (!length.empty()) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || n > http_.max_body) {
      answered();
      return ReplyError(c, MHD_HTTP_CONTENT_TOO_LARGE,
                        "the body is longer than " + std::to_string(http_.max_body) + " bytes", method, url);
    }
  }
  if (!body_follows) {
    answered();
    return Answer(c, req->route, req->who, req->role, method, req->path);
  }
  // A page on another site can send a form (no custom header, a form content type) with the
  // user's credentials; it cannot add a header without a preflight, which is never allowed.
  if (!OriginAllowed(Header(c, "Origin"), host, http_.Tls())) {
    answered();
    return ReplyError(c, MHD_HTTP_FORBIDDEN, "cross-site request refused (Origin)", method, url);
  }
  if (Header(c, "X-Requested-With").empty()) {
    answered();
    return ReplyError(c, MHD_HTTP_FORBIDDEN, "state-changing requests need the header X-Requested-With", method, url);
  }
  req->json = Header(c, "Content-Type").rfind("application/json", 0) == 0;
  // Only a jog goes without a body, and then without a type; a chunked body shows whether it
  // is empty at its end (checked there).
  if (!req->json && !(req->route.kind == Route::Kind::Jog && (length.empty() || length == "0"))) {
    answered();
    return ReplyError(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "the body must be application/json", method, url);
  }
  return MHD_YES;  // the body next
}

bool HttpFront::BackingOff(const std::string& key, int* retry_s) {
  std::lock_guard lock(failures_mutex_);
  const auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= it->second.blocked_until) return false;
  *retry_s = static_cast<int>(
                 std::chrono::duration_cast<std::chrono::seconds>(it->second.blocked_until - now).count()) + 1;
  return true;
}

void HttpFront::LoginFailed(const std::string& key, const std::string& peer) {
  std::lock_guard lock(failures_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (failures_.size() >= kFailureTableSize && failures_.count(key) == 0) {
    // Bounded: the address heard from longest ago makes room.
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->second.last < oldest->second.last) oldest = it;
    }
    failures_.erase(oldest);
  }
  Failures& f = failures_[key];
  if (f.count == 0 || now - f.first > std::chrono::seconds(kFailureWindowS)) {
    f.count = 0;
    f.first = now;
  }
  ++f.count;
  f.last = now;
  const bool block = f.count >= kFailuresBeforeBackoff;
  if (block) {
    f.blocked_until = now + std::chrono::seconds(kBackoffS);
    f.count = 0;
  }
  if (f.logged == SteadyTime{} || now - f.logged >= std::chrono::seconds(kFailureLogEveryS) || block) {
    f.logged = now;
    log_->Warning("http: failed login from " + peer +
                  (block ? " (" + std::to_string(kFailuresBeforeBackoff) + " in a row: it waits " +
                               std::to_string(kBackoffS) + " s, answered 429)"
                         : std::string()));
  }
}

int HttpFront::Answer(MHD_Connection* c, const Route& route, const std::string& who, Role role,
                      const std::string& method, const std::string& url) {
  switch (route.kind) {
    case Route::Kind::Page: {
      const WebAsset* a = FindWebAsset(route.file);
      if (a == nullptr) return ReplyError(c, MHD_HTTP_NOT_FOUND, "no such file", method, url);
      return Reply(c, MHD_HTTP_OK, std::string(reinterpret_cast<const char*>(a->data), a->size), a->type, true);
    }
    case Route::Kind::Lines:
      return Reply(c, MHD_HTTP_OK, StateJson(who, role), "application/json");
    case Route::Kind::Board:
    case Route::Kind::Channels:
    case Route::Kind::Channel: {
      const std::string board = BoardJson(route.line, static_cast<std::uint8_t>(route.address));
      if (board.empty()) return ReplyError(c, MHD_HTTP_NOT_FOUND, "no board " + std::to_string(route.address) + " on a line named " + route.line, method, url);
      return Reply(c, MHD_HTTP_OK, board, "application/json");
    }
    case Route::Kind::Events:
      return OpenStream(c, who, role);
    case Route::Kind::OpenApi: {
      const WebAsset* a = FindWebAsset("openapi.json");
      return Reply(c, MHD_HTTP_OK, std::string(reinterpret_cast<const char*>(a->data), a->size), "application/json");
    }
    case Route::Kind::Health: {
      Json lines = Json::object();
      bool all_up = true;
      for (const auto& l : State()) {
        lines[l.name] = l.up ? "up" : "down";
        all_up = all_up && l.up;
      }
      // A state store that cannot write degrades relayd (it switches on from memory) without
      // making it unavailable: 200, with the reason.
      const StoreHealth store = hub_->StateHealth();
      Json state = {{"status", StoreStateName(store.state)}};
      if (!store.why.empty()) state["reason"] = store.why;
      const bool ok = all_up && store.state != StoreHealth::State::Degraded;
      return Reply(c, all_up ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                   Json{{"status", ok ? "ok" : "degraded"}, {"lines", lines}, {"state", state}}.dump() + "\n",
                   "application/json");
    }
    case Route::Kind::History:
      return History(c, method, url);
    case Route::Kind::Metrics:
      return Reply(c, MHD_HTTP_OK, Metrics(), "text/plain; version=0.0.4");
    default:
      return ReplyError(c, MHD_HTTP_NOT_FOUND, "no such resource", method, url);
  }
}

int HttpFront::History(MHD_Connection* c, const std::string& method, const std::string& url) {
  std::vector<std::pair<std::string, std::string>> args;
  MHD_get_connection_values(
      c, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key, value ? value : "");
        return MHD_YES;
      },
      &args);
  HistoryRequest request;
  std::string why;
  if (!ParseHistoryRequest(args, Header(c, "Accept"), &request, &why)) {
    return ReplyError(c, MHD_HTTP_BAD_REQUEST, why, method, url);
  }
  HistoryPage page;
  if (!hub_->History(request.query, &page, &why)) {
    return ReplyError(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the history cannot be read: " + why, method, url);
  }
  if (request.csv) return Reply(c, MHD_HTTP_OK, HistoryCsv(page.rows), "text/csv; charset=utf-8");
  return Reply(c, MHD_HTTP_OK, HistoryJson(page), "application/json");
}

std::vector<LineView> HttpFront::State() {
  std::vector<LineView> copy;
  hub_->View([&](const std::vector<LineView>& state) { copy = state; });
  return copy;
}

int HttpFront::Switch(MHD_Connection* c, Request* req, const std::string& method) {
  const Route& route = req->route;
  const std::string& body = req->body;
  const std::string& who = req->who;
  const Role role = req->role;
  const std::string& url = req->path;
  // Refused here, before the hub: nothing went out, and the answer says so like every other.
  auto unsent = [&](unsigned status, const std::string& why) {
    log_->Debug("http: " + std::to_string(status) + " for " + ShowPayload(method) + " " + ShowPayload(url) + ": " + why);
    return Reply(c, status, Json{{"error", why}, {"sent", false}}.dump() + "\n", "application/json");
  };
  // The names first: an unknown board is 404 whatever the body says.
  const LineSettings* line = config_.FindLine(route.line);
  bool known = false;
  if (line != nullptr) {
    for (const auto& b : line->boards) known = known || b.address == route.address;
  }
  if (!known) {
    return unsent(MHD_HTTP_NOT_FOUND, "no board " + std::to_string(route.address) + " on a line named " + route.line);
  }
  SwitchBody body_read;
  std::string why;
  switch (ParseSwitchBody(route, body, &body_read, &why)) {
    case BodyError::Malformed:
      return unsent(MHD_HTTP_BAD_REQUEST, why);
    case BodyError::Invalid:
      return unsent(MHD_HTTP_UNPROCESSABLE_CONTENT, why);
    case BodyError::None:
      break;
  }
  // The hub applies every rule (the role, locked and confirm-first channels, interlocks), the
  // same for every front, and makes a refusal an event.
  SwitchRequest request;
  request.line = route.line;
  request.address = static_cast<std::uint8_t>(route.address);
  request.channel = route.channel;
  request.confirmed = body_read.confirmed;
  switch (route.kind) {
    case Route::Kind::Jog:
      request.kind = SwitchRequest::Kind::Jog;
      break;
    case Route::Kind::Channel:
      request.kind = body_read.command.code == relay::CMD_CHANNEL_ON ? SwitchRequest::Kind::On : SwitchRequest::Kind::Off;
      if (body_read.for_s != 0) request.hold = std::chrono::seconds(body_read.for_s);
      break;
    case Route::Kind::Channels:
      request.kind = SwitchRequest::Kind::Batch;
      request.select = body_read.select;
      request.values = body_read.values;
      break;
    default:
      request.kind = SwitchRequest::Kind::Mask;
      request.values = body_read.command.expect;
      break;
  }
  auto p = std::make_unique<PendingSwitch>();
  p->waiter = std::make_shared<Waiter>();
  p->waiter->conn = c;
  p->request = request;
  p->route = route;
  p->text = request.Text();
  p->for_s = body_read.for_s;
  CommandOutcome outcome;
  const bool accepted = hub_->Switch(
      request, CommandSource{"http", who, role},
      [waiter = p->waiter](const CommandOutcome& o) {
        std::lock_guard lock(waiter->mutex);
        waiter->outcome = o;
        if (waiter->suspended) {
          waiter->suspended = false;
          MHD_resume_connection(waiter->conn);
        }
      },
      &outcome);
  if (!accepted) {
    p->waiter->outcome = outcome;
    return SwitchAnswer(c, *p);
  }
  // As long as the line may still act on it (a margin for a reply on its way), up to a cap;
  // past that the command is still pending, never failed: its result comes as the command
  // event with its id. Meanwhile the connection is suspended: no thread waits for the line.
  p->id = outcome.id;
  constexpr auto kCap = std::chrono::seconds(30);
  p->limit = std::min<std::chrono::milliseconds>(hub_->ResultBound(route.line, request.address) + std::chrono::seconds(1),
                                                 kCap);
  bool suspended = false;
  {
    std::lock_guard lock(streams_mutex_);
    std::lock_guard l(p->waiter->mutex);
    if (!p->waiter->outcome && !stopping_.load()) {
      p->waiter->deadline = std::chrono::steady_clock::now() + p->limit;
      p->waiter->suspended = suspended = true;
      MHD_suspend_connection(c);
      waiters_.insert(p->waiter);
      tick_pending_ = true;
      tick_.notify_one();
    }
  }
  if (!suspended) return SwitchAnswer(c, *p);  // ended already (or relayd is stopping)
  req->pending = std::move(p);
  return MHD_YES;  // called again once resumed
}

int HttpFront::SwitchAnswer(MHD_Connection* c, const PendingSwitch& p) {
  const Route& route = p.route;
  const SwitchRequest& request = p.request;
  const std::string& text = p.text;
  std::optional<CommandOutcome> ended;
  {
    std::lock_guard lock(p.waiter->mutex);
    ended = p.waiter->outcome;
  }
  if (!ended) {
    Json pending = {{"line", route.line}, {"address", route.address}, {"command", text}, {"id", p.id},
                    {"pending", true}, {"sent", hub_->SentSoFar(p.id)}};
    log_->Debug("http: 202 for " + text + " on board " + std::to_string(route.address) + " of line " + route.line +
                ": still pending after " + std::to_string(p.limit.count()) + " ms (command " + std::to_string(p.id) +
                ")");
    return Reply(c, MHD_HTTP_ACCEPTED, pending.dump() + "\n", "application/json");
  }
  const CommandOutcome& outcome = *ended;
  Json doc = {{"line", route.line}, {"address", route.address}, {"command", text},
              {"mask", outcome.mask ? Json(*outcome.mask) : Json(nullptr)}, {"channels", Channels(outcome.mask)},
              {"sent", outcome.sent}};
  if (outcome.id != 0) doc["id"] = outcome.id;
  if (outcome.seq != 0) doc["seq"] = outcome.seq;
  if (request.kind == SwitchRequest::Kind::Batch && outcome.status == CommandStatus::Confirmed && outcome.mask) {
    // The channels asked for, each as the board confirmed it.
    Json set = Json::object();
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      if ((request.select >> (ch - 1)) & 1) set[std::to_string(ch)] = ((*outcome.mask >> (ch - 1)) & 1) != 0;
    }
    doc["switched"] = set;
  }
  if (request.hold) doc["for_s"] = p.for_s;
  unsigned status = MHD_HTTP_OK;
  switch (outcome.status) {
    case CommandStatus::Confirmed:
      doc["latency_ms"] = static_cast<double>(outcome.latency.count()) / 1000.0;
      break;
    case CommandStatus::NotFound:
      status = MHD_HTTP_NOT_FOUND;
      break;
    case CommandStatus::Unavailable:
      status = MHD_HTTP_SERVICE_UNAVAILABLE;
      break;
    case CommandStatus::Refused:
      status = MHD_HTTP_CONFLICT;
      break;
    case CommandStatus::TimedOut:
    case CommandStatus::NotConfirmed:
      status = MHD_HTTP_GATEWAY_TIMEOUT;
      break;
    case CommandStatus::Forbidden:
      status = MHD_HTTP_FORBIDDEN;
      break;
    case CommandStatus::NeedsConfirmation:
      status = MHD_HTTP_PRECONDITION_REQUIRED;
      break;
  }
  if (status != MHD_HTTP_OK) {
    doc["error"] = outcome.detail;
    log_->Debug("http: " + std::to_string(status) + " for " + text + " on board " + std::to_string(route.address) +
                " of line " + route.line + ": " + outcome.detail);
  }
  return Reply(c, status, doc.dump() + "\n", "application/json");
}

std::string HttpFront::BoardJson(const std::string& line_name, std::uint8_t address) {
  const LineSettings* line = config_.FindLine(line_name);
  const BoardSettings* settings = nullptr;
  if (line != nullptr) {
    for (const auto& b : line->boards) {
      if (b.address == address) settings = &b;
    }
  }
  if (settings == nullptr) return {};
  Json doc;
  for (const auto& l : State()) {
    if (l.name != line_name) continue;
    for (const auto& b : l.boards) {
      if (b.address != address) continue;
      doc = {{"line", line_name}, {"address", address}, {"name", settings->name}, {"line_up", l.up},
             {"online", b.online ? Json(*b.online) : Json(nullptr)}, {"mask", b.mask ? Json(*b.mask) : Json(nullptr)},
             {"channels", Channels(b.mask)}, {"guards", Guards(*settings)}, {"last_change", LastChanges(b)},
             {"timers", Timers(b)}};
    }
  }
  return doc.dump() + "\n";
}

namespace {

Json StateDoc(const Config& config, const std::vector<LineView>& state) {
  Json lines = Json::array();
  for (const auto& l : state) {
    const LineSettings* settings = config.FindLine(l.name);
    Json boards = Json::array();
    for (const auto& b : l.boards) {
      const BoardSettings* bs = nullptr;
      for (const auto& s : settings->boards) {
        if (s.address == b.address) bs = &s;
      }
      Json names = Json::array();
      for (const auto& n : bs->channels) names.push_back(n);
      boards.push_back({{"address", b.address}, {"name", bs->name}, {"jog", bs->jog}, {"channel_names", names},
                        {"online", b.online ? Json(*b.online) : Json(nullptr)},
                        {"mask", b.mask ? Json(*b.mask) : Json(nullptr)}, {"channels", Channels(b.mask)},
                        {"guards", Guards(*bs)}, {"last_change", LastChanges(b)}, {"timers", Timers(b)}});
    }
    lines.push_back({{"name", l.name}, {"up", l.up}, {"poll_interval_ms", settings->poll_interval_ms},
                     {"confirm_timeout_ms", settings->confirm_timeout_ms}, {"boards", boards}});
  }
  return lines;
}

}  // namespace

std::string HttpFront::StateJson(const std::string& who, Role role) {
  Json doc;
  doc["lines"] = StateDoc(config_, State());
  doc["server"] = {{"version", RELAYD_VERSION}, {"credentials", http_.HasCredentials()}, {"user", who},
                   {"role", RoleName(role)}};
  return doc.dump() + "\n";
}

int HttpFront::OpenStream(MHD_Connection* c, const std::string& who, Role role) {
  // A share per credential and per address, so that one (a viewer's token in a loop, a page
  // open in many tabs) cannot take every stream. Behind a proxy every client has the proxy's
  // address: the address gets half, a credential a quarter.
  const int per_name = std::max(1, http_.max_event_streams / 4);
  const int per_address = std::max(1, http_.max_event_streams / 2);
  const std::string address = AddressKey(c);
  {
    std::lock_guard lock(streams_mutex_);
    std::string why;
    if (streams_.load() >= http_.max_event_streams) {
      why = "too many event streams (" + std::to_string(http_.max_event_streams) + ")";
    } else if (!who.empty() && streams_by_name_[who] >= per_name) {
      why = "too many event streams for \"" + who + "\" (" + std::to_string(per_name) + ")";
    } else if (streams_by_address_[address] >= per_address) {
      why = "too many event streams from " + address + " (" + std::to_string(per_address) + ")";
    }
    if (!why.empty()) {
      if (streams_by_name_[who] <= 0) streams_by_name_.erase(who);
      if (streams_by_address_[address] <= 0) streams_by_address_.erase(address);
      return ReplyError(c, MHD_HTTP_SERVICE_UNAVAILABLE, why, "GET", "/api/v1/events");
    }
    streams_.fetch_add(1);
    if (!who.empty()) ++streams_by_name_[who];
    ++streams_by_address_[address];
  }
  // What a stream owes its client waits in the ring, not in the kernel: a small send buffer
  // makes a client that stopped reading fall behind the ring soon.
  auto* s = new Stream;
  s->conn = c;
  if (const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    const int size = kStreamSendBuffer;
    ::setsockopt(fd->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    s->fd = fd->connect_fd;
  }
  s->front = this;
  s->peer = Peer(c);
  s->name = who;
  s->address = address;
  // The stream starts with the whole state, taken under the hub's lock together with its
  // place in the ring, so that it and the events that follow are one unbroken sequence. The
  // state is made into JSON once per change, not once per client, and without the hub's lock.
  std::vector<LineView> state;
  std::shared_ptr<const std::string> head;
  hub_->View([&](const std::vector<LineView>& now) {
    std::lock_guard lock(streams_mutex_);
    if (snapshot_head_ && now == snapshot_state_) head = snapshot_head_;
    else state = now;
    s->next = ring_end_;
    stream_set_.insert(s);
  });
  if (!head) {
    head = std::make_shared<const std::string>("retry: 2000\nevent: snapshot\ndata: {\"lines\":" +
                                               StateDoc(config_, state).dump() + ",\"server\":");
    std::lock_guard lock(streams_mutex_);
    snapshot_state_ = std::move(state);
    snapshot_head_ = head;
  }
  // Who the page is: it offers switches to those who may switch (the server checks anyway).
  const Json server = {{"version", RELAYD_VERSION}, {"credentials", http_.HasCredentials()}, {"user", who},
                       {"role", RoleName(role)}, {"heartbeat_ms", Heartbeat().count()}};
  {
    std::lock_guard lock(streams_mutex_);
    s->head = std::move(head);
    s->partial = server.dump() + "}\n\n";
  }
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &HttpCallbacks::Read, s, &HttpCallbacks::Free);
  if (r == nullptr) {
    HttpCallbacks::Free(s);
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", "text/event-stream");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Accel-Buffering", "no");  // nginx: pass events on at once
  const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  log_->Debug("http: event stream opened by " + s->peer);
  return ok;
}

void HttpFront::Push(std::string message) {
  // The line's thread: one append and at most one wake-up, however many streams are open.
  bool wake = false;
  {
    std::lock_guard lock(streams_mutex_);
    ring_.push_back(std::move(message));
    ++ring_end_;
    while (ring_.size() > std::max<std::size_t>(1, http_.stream_queue_cap)) {
      ring_.pop_front();
      ++ring_first_;
    }
    wake = !stream_set_.empty() && !tick_pending_;
    tick_pending_ = tick_pending_ || wake;
  }
  if (wake) tick_.notify_one();
}

void HttpFront::OnHubEvent(const HubEvent& e) {
  Json doc = {{"seq", e.seq}, {"line", e.line}, {"time", EventTime(e.time)}};
  const char* name = "";
  switch (e.kind) {
    case HubEvent::Kind::LineState:
      name = "line";
      doc["up"] = e.flag;
      doc["detail"] = e.detail;
      break;
    case HubEvent::Kind::BoardMask:
      name = "state";
      doc["address"] = e.address;
      doc["mask"] = e.mask;
      doc["changed"] = e.changed;
      doc["channels"] = Channels(e.mask);
      // Who changed it: the changed channels' last change, for the page.
      if (!e.first) doc["source"] = SourceJson(e.source);
      break;
    case HubEvent::Kind::Availability:
      name = "availability";
      doc["address"] = e.address;
      doc["online"] = e.flag;
      break;
    case HubEvent::Kind::CommandResult:
      // Every command confirmed, failed or refused, from any front: the audit trail.
      name = "command";
      doc["address"] = e.address;
      doc["command"] = e.command;
      doc["ok"] = e.flag;
      doc["result"] = StatusName(e.status);
      doc["front"] = e.source.front;
      doc["source"] = SourceJson(e.source);
      doc["id"] = e.id;
      doc["sent"] = e.sent;
      if (!e.flag) doc["error"] = e.detail;
      break;
    case HubEvent::Kind::Timer:
      name = "timer";
      doc["address"] = e.address;
      doc["channel"] = e.channel;
      doc["command"] = e.command;
      doc["scheduled"] = e.flag;
      doc["on"] = e.on;
      doc["owed"] = e.owed;
      doc["due"] = EventTime(e.due);
      doc["detail"] = e.detail;
      doc["source"] = SourceJson(e.source);
      break;
  }
  Push(std::string("event: ") + name + "\nid: " + std::to_string(e.seq) + "\ndata: " + doc.dump() + "\n\n");
}

std::string HttpFront::Metrics() {
  std::ostringstream out;
  const HubCounters counters = hub_->Counters();
  out << "# HELP relayd_exchanges_total Frames sent on the line.\n# TYPE relayd_exchanges_total counter\n";
  const auto traffic = hub_->LineTraffic();
  for (const auto& t : traffic) out << "relayd_exchanges_total{line=\"" << t.line << "\"} " << t.exchanges << "\n";
  out << "# HELP relayd_unanswered_total Frames that got no status reply in time.\n"
         "# TYPE relayd_unanswered_total counter\n";
  for (const auto& t : traffic) out << "relayd_unanswered_total{line=\"" << t.line << "\"} " << t.unanswered << "\n";
  out << "# HELP relayd_commands_total Commands by how they ended.\n# TYPE relayd_commands_total counter\n";
  out << "relayd_commands_total{result=\"confirmed\"} " << counters.confirmed << "\n";
  out << "relayd_commands_total{result=\"failed\"} " << counters.failed << "\n";
  out << "# HELP relayd_command_latency_seconds From a command's arrival to its confirmation.\n"
         "# TYPE relayd_command_latency_seconds histogram\n";
  for (std::size_t i = 0; i < HubCounters::kLatencyBuckets.size(); ++i) {
    out << "relayd_command_latency_seconds_bucket{le=\"" << HubCounters::kLatencyBuckets[i] << "\"} "
        << counters.latency_buckets[i] << "\n";
  }
  out << "relayd_command_latency_seconds_bucket{le=\"+Inf\"} " << counters.confirmed << "\n";
  {
    // Every digit the double holds: a sum read back must be the sum.
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.17g", counters.latency_sum_s);
    out << "relayd_command_latency_seconds_sum " << sum << "\n";
  }
  out << "relayd_command_latency_seconds_count " << counters.confirmed << "\n";
  // Each family in one piece (HELP, TYPE, its samples), as Prometheus' text format wants.
  const std::vector<LineView> state = State();
  out << "# HELP relayd_line_up Whether the line's port is open and answering.\n# TYPE relayd_line_up gauge\n";
  for (const auto& l : state) out << "relayd_line_up{line=\"" << l.name << "\"} " << (l.up ? 1 : 0) << "\n";
  out << "# HELP relayd_board_online Whether the board answers its polls.\n# TYPE relayd_board_online gauge\n";
  for (const auto& l : state) {
    for (const auto& b : l.boards) {
      out << "relayd_board_online{line=\"" << l.name << "\",address=\"" << static_cast<int>(b.address) << "\"} "
          << (b.online.value_or(false) ? "1" : "0") << "\n";
    }
  }
  out << "# HELP relayd_http_connections Open HTTP connections.\n# TYPE relayd_http_connections gauge\n";
  out << "relayd_http_connections " << OpenConnections() << "\n";
  out << "# HELP relayd_event_streams Open event streams.\n# TYPE relayd_event_streams gauge\n";
  out << "relayd_event_streams " << streams_.load() << "\n";
  out << "# HELP relayd_event_streams_dropped_total Event streams ended because their client stopped reading.\n"
         "# TYPE relayd_event_streams_dropped_total counter\n";
  out << "relayd_event_streams_dropped_total " << dropped_streams_.load() << "\n";
  return out.str();
}

}  // namespace relayd
