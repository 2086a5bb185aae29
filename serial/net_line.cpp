#include "net_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace relay {

namespace {

using telnet::TelnetClient;

std::string ErrnoText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);  // GNU: the text, not necessarily in buf
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Remaining(long long deadline) {
  const long long left = deadline - NowMs();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// "3 s" for whole seconds, else "400 ms".
std::string LimitText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Errors after which the connection carries nothing any more.
bool IsNetHangUp(int code) {
  return code == ECONNRESET || code == EPIPE || code == ETIMEDOUT || code == ECONNABORTED || code == ENOTCONN ||
         code == EHOSTUNREACH || code == ENETUNREACH || code == ENETDOWN || code == EHOSTDOWN || code == EIO;
}

// Acknowledges what was received at once. A server that keeps Nagle's algorithm on (ser2net
// does) holds the rest of a reply until the first part is acknowledged, and a delayed
// acknowledgement would add some 40 ms to the round trip; this runs once per burst, when
// everything received has been taken.
void AckNow(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  std::string Numeric() const {
    char host[INET6_ADDRSTRLEN] = "?";
    if (storage.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    } else if (storage.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    }
    return host;
  }
};

bool NumericAddress(const std::string& host, std::uint16_t port, SocketAddress* out) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out->storage, &v4, sizeof v4);
    out->length = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out->storage, &v6, sizeof v6);
    out->length = sizeof v6;
    return true;
  }
  return false;
}

// A name lookup that the caller stops waiting for at its deadline. The resolver has no time
// limit of its own that we control, so it runs on a detached thread that owns its share of
// the result; a late answer is simply dropped.
struct Lookup {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  int rc = 0;
  std::vector<SocketAddress> addresses;
};

enum class LookupResult { Ok, Failed, TimedOut, NoThread };

LookupResult Resolve(const std::string& host, std::uint16_t port, long long deadline, std::vector<SocketAddress>* out,
                     int* rc) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      std::vector<SocketAddress> addresses;
      for (addrinfo* a = found; result == 0 && a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress s;
        std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
        s.length = a->ai_addrlen;
        addresses.push_back(s);
      }
      if (found != nullptr) ::freeaddrinfo(found);
      std::lock_guard guard(lookup->lock);
      lookup->rc = result;
      lookup->addresses = std::move(addresses);
      lookup->done = true;
      lookup->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return LookupResult::NoThread;
  }
  std::unique_lock guard(lookup->lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Remaining(deadline));
  if (!lookup->done_changed.wait_until(guard, until, [&] { return lookup->done; })) return LookupResult::TimedOut;
  *rc = lookup->rc;
  if (lookup->rc != 0 || lookup->addresses.empty()) return LookupResult::Failed;
  *out = lookup->addresses;
  return LookupResult::Ok;
}

std::string LockName(const NetAddress& address) {
  std::string key;
  for (char c : address.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    key += plain ? c : '_';
  }
  return "relayboard-net-" + key + "-" + std::to_string(address.port) + ".lock";
}

std::string OwnerOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "another user";
  passwd entry{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(st.st_uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return std::string("user ") + found->pw_name;
  }
  return "uid " + std::to_string(st.st_uid);
}

// The lock file for flock(), which needs no more than a read-only descriptor. An existing one is
// opened without O_CREAT: in a sticky folder such as /tmp, fs.protected_regular makes any
// O_CREAT open of another user's file fail, even one that everybody may write. A missing one
// is created readable for all, whatever the umask. -1 with errno and *why on failure.
int OpenLockFile(const std::string& path, std::string* why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int code = errno;
    if (code != ENOENT) {
      if (code == EACCES) {
        *why = "it belongs to " + OwnerOf(path) +
               " and is not readable by this user; remove it or make it readable for all (chmod a+r)";
      } else if (code == ELOOP) {
        *why = "it is a symbolic link, which is not followed";
      } else {
        *why = "it cannot be opened";
      }
      errno = code;
      return -1;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // every user's programs take the same lock
      return fd;
    }
    code = errno;
    if (code != EEXIST) {
      *why = "it cannot be created in " + LockDirectory() + "; RELAYBOARD_LOCK_DIR may name another folder";
      errno = code;
      return -1;
    }
    // Someone else created it just now: open theirs.
  }
  *why = "it keeps appearing and vanishing";
  errno = EAGAIN;
  return -1;
}

}  // namespace

std::string LockDirectory() {
  if (const char* env = std::getenv("RELAYBOARD_LOCK_DIR"); env != nullptr && *env != '\0') return env;
  return "/tmp";
}

NetworkLine::NetworkLine(PortError* error, bool* hung_up, const NetLimits& limits, TraceSink trace)
    : error_(error), hung_up_(hung_up), limits_(limits), trace_(std::move(trace)) {}

NetworkLine::~NetworkLine() { Close(); }

bool NetworkLine::Fail(const std::string& operation, int code, const std::string& message) {
  // Not a local device: the dialout group has nothing to do with it.
  *error_ = PortError{code, operation, message.empty() ? ErrnoText(code) : message, false};
  return false;
}

PortStatus NetworkLine::FailStatus(const std::string& operation, int code) {
  Fail(operation, code);
  return PortStatus::Error;
}

PortStatus NetworkLine::HangUp(const std::string& operation, int code) {
  *hung_up_ = true;
  *error_ = PortError{code, operation, code != 0 ? ErrnoText(code) : "the server closed the connection", false};
  return PortStatus::HangUp;
}

void NetworkLine::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
  lock_fd_ = -1;
  telnet_.reset();
  pending_.clear();
  pending_sent_ = 0;
  purge_pending_ = 0;
}

bool NetworkLine::Open(const NetAddress& address) {
  Close();
  *error_ = {};
  *hung_up_ = false;
  address_ = address;
  text_ = address.Text();
  const std::string operation = "open " + text_;

  // The lock comes first: a second program must not even knock at the server.
  const std::string lock_path = LockDirectory() + "/" + LockName(address);
  std::string why;
  lock_fd_ = OpenLockFile(lock_path, &why);
  if (lock_fd_ < 0) {
    const int code = errno;
    return Fail(operation, code, "lock file " + lock_path + ": " + ErrnoText(code) + " (" + why + ")");
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno == EWOULDBLOCK ? EBUSY : errno;
    Close();
    return Fail(operation + " (lock file " + lock_path + ")", code);
  }

  const long long deadline = NowMs() + limits_.open_ms;
  if (!Connect(static_cast<int>(deadline - NowMs()))) {
    Close();
    return false;
  }
  if (address.protocol == NetProtocol::Rfc2217) {
    telnet_ = std::make_unique<TelnetClient>();
    if (!TelnetHandshake(deadline)) {
      Close();
      *hung_up_ = false;
      return false;
    }
  }
  return true;
}

bool NetworkLine::Connect(int budget_ms) {
  const long long deadline = NowMs() + budget_ms;
  std::vector<SocketAddress> candidates;
  SocketAddress numeric;
  if (NumericAddress(address_.host, address_.port, &numeric)) {
    candidates.push_back(numeric);
  } else {
    int rc = 0;
    const std::string operation = "resolve " + address_.host + " (" + text_ + ")";
    switch (Resolve(address_.host, address_.port, deadline, &candidates, &rc)) {
      case LookupResult::Ok: break;
      case LookupResult::Failed:
        return Fail(operation, EHOSTUNREACH, rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc));
      case LookupResult::TimedOut:
        return Fail(operation, ETIMEDOUT,
                    ErrnoText(ETIMEDOUT) + " (no answer within " + LimitText(limits_.open_ms) + ")");
      case LookupResult::NoThread: return Fail(operation, EAGAIN);
    }
  }

  int code = ETIMEDOUT;
  std::string tried;
  for (const SocketAddress& candidate : candidates) {
    tried = candidate.Numeric();
    const int fd = ::socket(candidate.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      code = errno;
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&candidate.storage), candidate.length);
    code = rc == 0 ? 0 : errno;
    if (code == EINPROGRESS || code == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&p, 1, Remaining(deadline));
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) {
        code = ETIMEDOUT;
      } else {
        socklen_t length = sizeof code;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
      }
    }
    if (code == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
    if (Remaining(deadline) == 0) break;
  }
  if (fd_ < 0) {
    std::string operation = "connect " + text_;
    if (!tried.empty() && tried != address_.host) operation += " (" + tried + ")";
    std::string message = ErrnoText(code);
    if (code == ETIMEDOUT) message += " (no answer within " + LimitText(limits_.open_ms) + ")";
    return Fail(operation, code, message);
  }

  // Frames are small and the boards answer each one: no Nagle delay.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A far end that vanishes without closing (cable, power) shows as a hang-up after about
  // ten seconds instead of the system's many minutes.
  const int idle = 5, interval = 2, count = 3;
  const unsigned user_timeout_ms = 10000;
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  return true;
}

bool NetworkLine::TelnetHandshake(long long deadline) {
  const std::string operation = "open " + text_;
  TelnetClient::Bytes offers;
  telnet_->Start(&offers);
  std::size_t sent = 0;
  if (SendAll(offers.data(), offers.size(), deadline, &sent, "open") != PortStatus::Ok) {
    return Fail(operation, error_->code, error_->message);
  }
  for (;;) {
    if (telnet_->ComPortAccepted()) return true;
    if (telnet_->ComPortRefused()) {
      return Fail(operation, EPROTONOSUPPORT,
                  "the server refuses serial port control (RFC 2217); for a raw TCP port use tcp://");
    }
    const int left = Remaining(deadline);
    if (left == 0) {
      return Fail(operation, ETIMEDOUT,
                  ErrnoText(ETIMEDOUT) + " (no Telnet answer within " + LimitText(limits_.open_ms) +
                      "; is it an RFC 2217 port?)");
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return Fail(operation, errno);
    // Whatever line data comes before the settings is not worth keeping.
    if (!Drain("open")) {
      const int code = error_->code == 0 ? ECONNRESET : error_->code;
      return Fail(operation, code, error_->message.empty() ? ErrnoText(code) : error_->message);
    }
  }
}

NetworkLine::Fed NetworkLine::Feed(std::uint8_t byte, std::uint8_t* data, const char* operation) {
  const bool got = telnet_->Receive(byte, data, &pending_);
  if (PendingSize() > kNetAnswerQueueCap) {
    // The server asks faster than it reads the answers: send what it takes, and give the line
    // up when that is not enough, rather than keeping answers without limit.
    if (!FlushPending(operation)) return Fed::Failed;
    if (PendingSize() > kNetAnswerQueueCap) {
      *hung_up_ = true;
      *error_ = PortError{EPROTO, std::string(operation) + " " + text_,
                          "protocol error: more Telnet answers wait for the server than the " +
                              std::to_string(kNetAnswerQueueCap) +
                              " bytes allowed (it sends requests and does not read the answers)",
                          false};
      return Fed::Failed;
    }
  }
  return got ? Fed::Data : Fed::Command;
}

bool NetworkLine::Drain(const char* operation) {
  std::uint8_t buf[4096];
  std::size_t taken = 0;
  // A peer that never stops sending gets one share per call; the caller's deadline decides.
  while (taken < kNetReadBudget) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      if (telnet_) {
        std::uint8_t data = 0;
        for (ssize_t i = 0; i < n; ++i) {
          if (Feed(buf[i], &data, operation) == Fed::Failed) return false;
        }
      }
      continue;
    }
    if (n == 0) return HangUp(std::string(operation) + " " + text_, 0) == PortStatus::Ok;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      AckNow(fd_);
      break;
    }
    if (IsNetHangUp(code)) return HangUp(std::string(operation) + " " + text_, code) == PortStatus::Ok;
    return Fail(std::string(operation) + " " + text_, code);
  }
  return FlushPending(operation);
}

bool NetworkLine::FlushPending(const char* operation) {
  while (pending_sent_ < pending_.size()) {
    const ssize_t n = ::send(fd_, pending_.data() + pending_sent_, pending_.size() - pending_sent_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pending_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    const int code = errno;
    if (n < 0 && code == EINTR) continue;
    // A full send buffer: the answers go out in front of the next write.
    if (n < 0 && (code == EAGAIN || code == EWOULDBLOCK)) return true;
    if (IsNetHangUp(code)) return HangUp(std::string(operation) + " " + text_, code) == PortStatus::Ok;
    return Fail(std::string(operation) + " " + text_, code);
  }
  pending_.clear();
  pending_sent_ = 0;
  return true;
}

void NetworkLine::TakePending(TelnetClient::Bytes* out) {
  out->insert(out->end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_sent_), pending_.end());
  pending_.clear();
  pending_sent_ = 0;
}

PortStatus NetworkLine::SendAll(const std::uint8_t* bytes, std::size_t length, long long deadline, std::size_t* sent,
                                const char* operation) {
  *sent = 0;
  const std::string what = std::string(operation) + " " + text_;
  while (*sent < length) {
    const ssize_t n = ::send(fd_, bytes + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<std::size_t>(n);
      continue;
    }
    const int code = n == 0 ? EAGAIN : errno;
    if (code == EINTR) continue;
    if (IsNetHangUp(code)) return HangUp(what, code);
    if (code != EAGAIN && code != EWOULDBLOCK) return FailStatus(what, code);
    const int left = Remaining(deadline);
    if (left == 0) return FailStatus(what, ETIMEDOUT);
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, left);
  }
  return PortStatus::Ok;
}

bool NetworkLine::Configure(const LineSettings& settings) {
  if (fd_ < 0) return Fail("configure", EBADF);
  if (!telnet_) return true;
  if (*hung_up_) return false;
  const std::string operation = "configure " + text_;
  using telnet::TelnetClient;
  TelnetClient::Bytes out;
  TakePending(&out);
  const std::uint32_t baud = settings.baud;
  TelnetClient::EncodeComPort(telnet::CPC_SET_BAUDRATE,
                              {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                               static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)},
                              &out);
  TelnetClient::EncodeComPort(telnet::CPC_SET_DATASIZE, {static_cast<std::uint8_t>(settings.data_bits)}, &out);
  const std::uint8_t parity = settings.parity == 'O'   ? telnet::PARITY_ODD
                              : settings.parity == 'E' ? telnet::PARITY_EVEN
                                                       : telnet::PARITY_NONE;
  const std::uint8_t stopsize = settings.stop_bits == 2 ? telnet::STOPSIZE_2 : telnet::STOPSIZE_1;
  TelnetClient::EncodeComPort(telnet::CPC_SET_PARITY, {parity}, &out);
  TelnetClient::EncodeComPort(telnet::CPC_SET_STOPSIZE, {stopsize}, &out);
  // No flow control, RTS held on: what the local port does.
  TelnetClient::EncodeComPort(telnet::CPC_SET_CONTROL, {telnet::CONTROL_NO_FLOW}, &out);
  TelnetClient::EncodeComPort(telnet::CPC_SET_CONTROL, {telnet::CONTROL_RTS_ON}, &out);
  telnet_->ForgetLineSettings();

  const long long deadline = NowMs() + limits_.configure_ms;
  std::size_t sent = 0;
  if (SendAll(out.data(), out.size(), deadline, &sent, "configure") != PortStatus::Ok) return false;
  // The server confirms each setting with the value it now uses.
  const telnet::ServerPort& server = telnet_->Server();
  auto confirmed = [&] {
    return server.baud && server.datasize && server.parity && server.stopsize &&
           !server.control.empty();
  };
  while (!confirmed()) {
    const int left = Remaining(deadline);
    if (left == 0) {
      return Fail(operation, ETIMEDOUT,
                  "the server did not confirm the line settings within " + std::to_string(limits_.configure_ms) +
                      " ms");
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return Fail(operation, errno);
    // Line data from before the settings took effect is dropped.
    if (!Drain("configure")) return false;
  }
  std::string wrong;
  if (*server.baud != baud) wrong = std::to_string(*server.baud) + " baud instead of " + std::to_string(baud);
  else if (*server.datasize != settings.data_bits) wrong = std::to_string(*server.datasize) + " data bits";
  else if (*server.parity != parity) wrong = "parity code " + std::to_string(*server.parity);
  else if (*server.stopsize != stopsize) wrong = "stop size code " + std::to_string(*server.stopsize);
  else if (server.control.front() != telnet::CONTROL_NO_FLOW) {
    wrong = "flow control code " + std::to_string(server.control.front());
  }
  if (!wrong.empty()) return Fail(operation, EINVAL, "the server set " + wrong);
  return true;
}

bool NetworkLine::Purge(bool input_only) {
  if (fd_ < 0) return Fail("purge", EBADF);
  if (*hung_up_) return false;
  if (!Drain("purge")) return false;
  if (telnet_) purge_pending_ |= input_only ? telnet::PURGE_RECEIVED : telnet::PURGE_BOTH;
  return true;
}

int NetworkLine::Settle() {
  std::uint8_t buf[4096];
  std::size_t consumed = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      HangUp("read " + text_, 0);
      return -1;
    }
    if (n < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        AckNow(fd_);
        return 0;
      }
      if (IsNetHangUp(code)) HangUp("read " + text_, code);
      else Fail("read " + text_, code);
      return -1;
    }
    if (!telnet_) return static_cast<int>(n);
    // Count the line bytes on a copy; consume the Telnet commands in front of the first one.
    TelnetClient probe = *telnet_;
    TelnetClient::Bytes ignored;
    std::uint8_t data = 0;
    ssize_t first = n;
    int count = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (probe.Receive(buf[i], &data, &ignored)) {
        if (first == n) first = i;
        ++count;
      }
    }
    if (first > 0) {
      const ssize_t taken = ::recv(fd_, buf, static_cast<std::size_t>(first), MSG_DONTWAIT);
      for (ssize_t i = 0; i < taken; ++i) {
        if (Feed(buf[i], &data, "read") == Fed::Failed) return -1;
      }
      if (!FlushPending("read")) return -1;
      consumed += static_cast<std::size_t>(taken > 0 ? taken : 0);
    }
    if (count > 0) return count;
    if (n < static_cast<ssize_t>(sizeof buf)) return 0;
    // Nothing but commands, and more keep coming: the caller comes back when it is ready.
    if (consumed >= kNetReadBudget) return 0;
  }
}

int NetworkLine::BytesWaiting() {
  if (fd_ < 0) {
    Fail("bytes waiting", EBADF);
    return -1;
  }
  if (*hung_up_) return -1;
  return Settle();
}

PortStatus NetworkLine::ReadByte(std::uint8_t* out) {
  if (fd_ < 0) return FailStatus("read", EBADF);
  if (*hung_up_) return PortStatus::HangUp;
  for (;;) {
    // Raw: one byte. Telnet: a look at what is there, then exactly the bytes up to and with the
    // first byte of line data are taken, so that poll() on the socket stays the truth.
    std::uint8_t buf[kNetCommandBudget];
    const ssize_t n = ::recv(fd_, buf, telnet_ ? sizeof buf : 1, telnet_ ? MSG_PEEK | MSG_DONTWAIT : MSG_DONTWAIT);
    if (n > 0 && !telnet_) {
      *out = buf[0];
      return PortStatus::Ok;
    }
    if (n > 0) {
      std::uint8_t data = 0;
      ssize_t used = 0;
      Fed fed = Fed::Command;
      while (used < n && fed == Fed::Command) fed = Feed(buf[used++], &data, "read");
      if (fed == Fed::Failed) return *hung_up_ ? PortStatus::HangUp : PortStatus::Error;
      ssize_t taken = 0;
      do {
        taken = ::recv(fd_, buf, static_cast<std::size_t>(used), MSG_DONTWAIT);
      } while (taken < 0 && errno == EINTR);
      if (PendingSize() > 0) FlushPending("read");
      if (*hung_up_) return PortStatus::HangUp;
      if (fed == Fed::Data) {
        *out = data;
        return PortStatus::Ok;
      }
      // Only Telnet commands so far: the caller's next call (or wake-up) goes on from here.
      return PortStatus::NoData;
    }
    if (n == 0) return HangUp("read " + text_, 0);
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      AckNow(fd_);
      return PortStatus::NoData;
    }
    if (IsNetHangUp(code)) return HangUp("read " + text_, code);
    return FailStatus("read " + text_, code);
  }
}

PortStatus NetworkLine::Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return FailStatus("write", EBADF);
  if (*hung_up_) return PortStatus::HangUp;
  // Telnet answers and the purge request go in front, so the frame still leaves in one send.
  TelnetClient::Bytes out;
  TakePending(&out);
  if (purge_pending_ != 0) {
    TelnetClient::EncodeComPort(telnet::CPC_PURGE_DATA, {purge_pending_}, &out);
    purge_pending_ = 0;
  }
  const std::size_t prefix = out.size();
  if (telnet_) telnet_->EncodeData(data, length, &out);
  else out.insert(out.end(), data, data + length);
  std::size_t sent = 0;
  const PortStatus status =
      SendAll(out.data(), out.size(), NowMs() + (timeout_ms < 0 ? 0 : timeout_ms), &sent, "write");
  if (written != nullptr) {
    if (sent >= out.size()) {
      *written = length;
    } else if (sent > prefix) {
      // Line bytes whose whole encoding went out.
      std::size_t done = 0, used = prefix;
      for (; done < length; ++done) {
        TelnetClient::Bytes one;
        if (telnet_) telnet_->EncodeData(data + done, 1, &one);
        else one.push_back(data[done]);
        if (used + one.size() > sent) break;
        used += one.size();
      }
      *written = done;
    }
  }
  return status;
}

PortStatus NetworkLine::WaitReadable(int timeout_ms) {
  if (fd_ < 0) return FailStatus("wait", EBADF);
  if (*hung_up_) return PortStatus::HangUp;
  const long long deadline = NowMs() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const int waiting = Settle();
    if (waiting > 0) return PortStatus::Ok;
    if (waiting < 0) return *hung_up_ ? PortStatus::HangUp : PortStatus::Error;
    const int left = timeout_ms < 0 ? -1 : Remaining(deadline);
    if (left == 0) return PortStatus::NoData;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailStatus("poll " + text_, errno);
    }
    if (r == 0) return PortStatus::NoData;
  }
}

}  // namespace relay
