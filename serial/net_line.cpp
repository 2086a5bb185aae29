#include "net_line.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace relay {

namespace {

using telnet::TelnetClient;

long long NowMs() { return SteadyNowMs(); }

constexpr const char* kCancelled = "given up: the open was cancelled";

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

std::string LockName(const SocketAddress& address, std::uint16_t port) {
  return "relayboard-net-" + address.Key() + "-" + std::to_string(port) + ".lock";
}

// "user NAME" from the local user list, else "uid N". The list is read directly and not
// through the name service, which may ask a server and wait for it on the open's path.
std::string UserText(uid_t uid) {
  const int fd = ::open("/etc/passwd", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4 * 1024 * 1024) {
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // name:password:uid:...
    const std::string uid_text = std::to_string(uid);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      const std::size_t c = b == std::string::npos ? b : line.find(':', b + 1);
      if (c != std::string::npos && line.compare(b + 1, c - b - 1, uid_text) == 0) return "user " + line.substr(0, a);
    }
  }
  return "uid " + std::to_string(uid);
}

std::string OwnerOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "another user";
  return UserText(st.st_uid);
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Only a regular file is taken as a lock file. Anything else at the path (any user may put a
// named pipe or a directory into a shared folder) is refused with what it is; -1 with errno.
int CheckLockFile(int fd, const std::string& path, std::string* why) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    *why = "it cannot be examined";
    errno = code;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = std::string("it is ") + KindOf(st.st_mode) + " of " + UserText(st.st_uid) +
           ", not a regular file; remove it (rm -r " + path + ")";
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The lock file for flock(), which needs no more than a read-only descriptor. An existing one is
// opened without O_CREAT: in a sticky folder such as /tmp, fs.protected_regular makes any
// O_CREAT open of another user's file fail, even one that everybody may write. A missing one
// is created readable for all, whatever the umask.
//
// Nothing here waits: the open is non-blocking (a named pipe would otherwise wait for a writer
// that never comes), follows no link and makes no controlling terminal, and what it opened must
// be a regular file. Who owns the file does not matter: the folder is shared by every user's
// programs, so the file is often another user's, and all a read-only descriptor of it can do is
// take the lock, which that user could hold anyway by using the line. -1 with errno and *why on
// failure.
int OpenLockFile(const std::string& path, std::string* why) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), kFlags);
    if (fd >= 0) return CheckLockFile(fd, path, why);
    int code = errno;
    if (code != ENOENT) {
      if (code == EACCES) {
        *why = "it belongs to " + OwnerOf(path) +
               " and is not readable by this user; remove it or make it readable for all (chmod a+r)";
      } else if (code == ELOOP) {
        *why = "it is a symbolic link, which is not followed; remove it";
      } else {
        *why = "it cannot be opened";
      }
      errno = code;
      return -1;
    }
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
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

std::string LockDirectory(const char* shared) {
  if (const char* env = std::getenv("RELAYBOARD_LOCK_DIR"); env != nullptr && *env != '\0') return env;
  struct stat st{};
  if (::stat(shared, &st) == 0 && S_ISDIR(st.st_mode)) return shared;
  return "/tmp";
}

NetworkLine::NetworkLine(PortError* error, bool* hung_up, const NetLimits& limits, TraceSink trace, int cancel_fd)
    : error_(error), hung_up_(hung_up), limits_(limits), trace_(std::move(trace)), cancel_fd_(cancel_fd) {}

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
  for (int lock : lock_fds_) {
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }
  lock_fds_.clear();
  telnet_.reset();
  binary_traced_ = false;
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
  const long long deadline = NowMs() + limits_.open_ms;

  // The addresses first: the lock is keyed by them, so that one program per endpoint holds it
  // however the host is written ("localhost", "127.0.0.1", "[::ffff:127.0.0.1]").
  std::vector<SocketAddress> candidates;
  if (!Resolve(deadline, &candidates) || !Lock(candidates) || !Connect(candidates, deadline)) {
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

bool NetworkLine::Resolve(long long deadline, std::vector<SocketAddress>* candidates) {
  std::string why;
  const std::string operation = "resolve " + address_.host + " (" + text_ + ")";
  switch (ResolveHost(address_.host, address_.port, deadline, cancel_fd_, candidates, &why)) {
    case ResolveResult::Ok: return true;
    case ResolveResult::Failed: return Fail(operation, EHOSTUNREACH, why);
    case ResolveResult::TimedOut:
      return Fail(operation, ETIMEDOUT, ErrnoText(ETIMEDOUT) + " (no answer within " + LimitText(limits_.open_ms) + ")");
    case ResolveResult::Cancelled: return Fail(operation, ECANCELED, kCancelled);
    case ResolveResult::NoThread: return Fail(operation, EAGAIN);
  }
  return false;
}

bool NetworkLine::Lock(const std::vector<SocketAddress>& candidates) {
  // Every address the host stands for: a program that names one of them directly meets the
  // lock too. The lock comes before the connection: a second program must not even knock at
  // the server.
  std::vector<std::string> taken;
  for (const SocketAddress& candidate : candidates) {
    const std::string path = LockDirectory() + "/" + LockName(candidate, address_.port);
    if (std::find(taken.begin(), taken.end(), path) != taken.end()) continue;
    taken.push_back(path);
    std::string why;
    const int fd = OpenLockFile(path, &why);
    if (fd < 0) {
      const int code = errno;
      // EINVAL: something other than a lock file is there, which why says in full.
      return Fail("open " + text_, code,
                  "lock file " + path + ": " + (code == EINVAL ? why : ErrnoText(code) + " (" + why + ")"));
    }
    lock_fds_.push_back(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno == EWOULDBLOCK ? EBUSY : errno;
      return Fail("open " + text_ + " (lock file " + path + ")", code);
    }
  }
  return true;
}

bool NetworkLine::Connect(const std::vector<SocketAddress>& candidates, long long deadline) {
  const ConnectResult connected = ConnectFirst(candidates, deadline, cancel_fd_);
  if (connected.fd < 0) {
    std::string operation = "connect " + text_;
    const std::string tried = candidates.empty() ? std::string() : candidates[connected.index].Numeric();
    if (!tried.empty() && tried != address_.host) operation += " (" + tried + ")";
    std::string message = connected.error == ECANCELED ? kCancelled : ErrnoText(connected.error);
    if (connected.error == ETIMEDOUT) message += " (no answer within " + LimitText(limits_.open_ms) + ")";
    return Fail(operation, connected.error, message);
  }
  fd_ = connected.fd;
  Trace(text_ + ": connected to " + candidates[connected.index].Numeric() + "\n");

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
    const int left = RemainingMs(deadline);
    if (left == 0) {
      return Fail(operation, ETIMEDOUT,
                  ErrnoText(ETIMEDOUT) + " (no Telnet answer within " + LimitText(limits_.open_ms) +
                      "; is it an RFC 2217 port?)");
    }
    if (!Await(POLLIN, left)) return Fail(operation, ECANCELED, kCancelled);
    // Whatever line data comes before the settings is not worth keeping.
    if (!Drain("open")) {
      const int code = error_->code == 0 ? ECONNRESET : error_->code;
      return Fail(operation, code, error_->message.empty() ? ErrnoText(code) : error_->message);
    }
  }
}

NetworkLine::Fed NetworkLine::Feed(std::uint8_t byte, std::uint8_t* data, const char* operation) {
  const std::size_t before = PendingSize();
  const bool got = telnet_->Receive(byte, data, &pending_);
  if (PendingSize() > before && PendingSize() > kNetAnswerQueueCap) {
    // The server asks faster than it reads the answers: send what it takes, and give the line
    // up when that is not enough, rather than keeping answers without limit. A send that fails
    // without a hang-up keeps the answers (the caller hears of the failure), up to twice the
    // limit.
    const bool flushed = FlushPending(operation);
    if (*hung_up_) return Fed::Failed;
    if (PendingSize() > (flushed ? kNetAnswerQueueCap : 2 * kNetAnswerQueueCap)) {
      *hung_up_ = true;
      *error_ = PortError{EPROTO, std::string(operation) + " " + text_,
                          flushed ? "protocol error: more Telnet answers wait for the server than the " +
                                        std::to_string(kNetAnswerQueueCap) +
                                        " bytes allowed (it sends requests and does not read the answers)"
                                  : "the Telnet answers the server asked for cannot be sent (" +
                                        error_->message + ")",
                          false};
      return Fed::Failed;
    }
    if (!flushed) return Fed::Failed;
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
    const int left = RemainingMs(deadline);
    if (left == 0) return FailStatus(what, ETIMEDOUT);
    if (!Await(POLLOUT, left)) {
      Fail(what, ECANCELED, kCancelled);
      return PortStatus::Error;
    }
  }
  return PortStatus::Ok;
}

bool NetworkLine::Await(short events, int timeout_ms) {
  pollfd waits[2] = {{fd_, events, 0}, {cancel_fd_, POLLIN, 0}};
  while (::poll(waits, 2, timeout_ms) < 0 && errno == EINTR) {
  }
  return cancel_fd_ < 0 || (waits[1].revents & POLLIN) == 0;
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
    const int left = RemainingMs(deadline);
    if (left == 0) {
      return Fail(operation, ETIMEDOUT,
                  "the server did not confirm the line settings within " + std::to_string(limits_.configure_ms) +
                      " ms");
    }
    if (!Await(POLLIN, left)) return Fail(operation, ECANCELED, kCancelled);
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
  if (!binary_traced_) {
    // The server has answered our opening offers by now. Without binary mode both ways the
    // data follows the NVT rules (CR NUL), which is right against a conforming server, but
    // worth knowing when a board's replies look odd.
    binary_traced_ = true;
    const bool sends = telnet_->RemoteOn(telnet::OPT_BINARY), receives = telnet_->LocalOn(telnet::OPT_BINARY);
    if (sends && receives) {
      Trace(text_ + ": the server agreed to binary mode both ways\n");
    } else {
      Trace(text_ + ": the server did not agree to binary mode (it sends: " + (sends ? "yes" : "no") +
            ", it receives: " + (receives ? "yes" : "no") + "); line data follows the Telnet NVT rules (CR NUL)\n");
    }
  }
  return true;
}

void NetworkLine::Trace(const std::string& line) const {
  if (trace_) trace_(line);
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
      // What was fed is taken whatever came of it: the decoder has it, and the next look must
      // not feed it a second time.
      ssize_t taken = 0;
      do {
        taken = ::recv(fd_, buf, static_cast<std::size_t>(used), MSG_DONTWAIT);
      } while (taken < 0 && errno == EINTR);
      if (fed == Fed::Failed) return *hung_up_ ? PortStatus::HangUp : PortStatus::Error;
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

PortStatus NetworkLine::Read(std::uint8_t* buf, std::size_t cap, std::size_t* got) {
  *got = 0;
  if (fd_ < 0) return FailStatus("read", EBADF);
  if (*hung_up_) return PortStatus::HangUp;
  for (;;) {
    // Each received byte gives at most one byte of line data, so the data is decoded in place.
    const ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n > 0 && !telnet_) {
      *got = static_cast<std::size_t>(n);
      return PortStatus::Ok;
    }
    if (n > 0) {
      std::size_t data_bytes = 0;
      for (ssize_t i = 0; i < n; ++i) {
        std::uint8_t data = 0;
        const Fed fed = Feed(buf[i], &data, "read");
        if (fed == Fed::Failed) return *hung_up_ ? PortStatus::HangUp : PortStatus::Error;
        if (fed == Fed::Data) buf[data_bytes++] = data;
      }
      if (PendingSize() > 0) FlushPending("read");
      if (*hung_up_ && data_bytes == 0) return PortStatus::HangUp;
      *got = data_bytes;
      return data_bytes > 0 ? PortStatus::Ok : PortStatus::NoData;
    }
    if (n == 0) return HangUp("read " + text_, 0);
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return PortStatus::NoData;
    if (IsNetHangUp(code)) return HangUp("read " + text_, code);
    return FailStatus("read " + text_, code);
  }
}

void NetworkLine::ExpectMore() {
  if (fd_ >= 0) AckNow(fd_);
}

PortStatus NetworkLine::WaitInput(int timeout_ms) {
  if (fd_ < 0) return FailStatus("wait", EBADF);
  if (*hung_up_) return PortStatus::HangUp;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return PortStatus::Ok;
    if (r == 0) return PortStatus::NoData;
    if (errno != EINTR) return FailStatus("poll " + text_, errno);
  }
}

PortStatus NetworkLine::Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return FailStatus("write", EBADF);
  if (*hung_up_) return PortStatus::HangUp;
  // Telnet answers (and the rest of a sequence an earlier write cut) and the purge request go
  // in front, so the frame still leaves in one send.
  TelnetClient::Bytes out;
  TakePending(&out);
  const std::size_t answers = out.size();
  const std::uint8_t purge = purge_pending_;
  if (purge != 0) {
    TelnetClient::EncodeComPort(telnet::CPC_PURGE_DATA, {purge}, &out);
    purge_pending_ = 0;
  }
  const std::size_t prefix = out.size();
  if (telnet_) telnet_->EncodeData(data, length, &out);
  else out.insert(out.end(), data, data + length);
  const int limit = timeout_ms < 0 ? 0 : timeout_ms;
  std::size_t sent = 0;
  const PortStatus status = SendAll(out.data(), out.size(), NowMs() + limit, &sent, "write");
  std::size_t done = length;
  if (sent < out.size()) {
    // The server stopped taking bytes. A Telnet stream must not be left inside a sequence
    // (IAC SB ... IAC SE, an escaped FF, CR NUL): the server would read what comes next as
    // part of it. What is owed goes first on the next send: the answers not sent, the purge
    // request (again, when none of it went; its rest, when it was cut), the rest of a cut
    // byte of line data. Line bytes not begun are dropped, and *written says so.
    TelnetClient::Bytes rest;
    if (sent < answers) {
      rest.assign(out.begin() + static_cast<std::ptrdiff_t>(sent), out.begin() + static_cast<std::ptrdiff_t>(answers));
    }
    if (purge != 0 && sent <= answers) {
      purge_pending_ |= purge;
    } else if (purge != 0 && sent < prefix) {
      rest.insert(rest.end(), out.begin() + static_cast<std::ptrdiff_t>(sent),
                  out.begin() + static_cast<std::ptrdiff_t>(prefix));
    }
    done = 0;
    std::size_t used = prefix;
    for (; done < length && used < sent; ++done) {
      TelnetClient::Bytes one;
      if (telnet_) telnet_->EncodeData(data + done, 1, &one);
      else one.push_back(data[done]);
      if (used + one.size() > sent) {
        // Cut inside its encoding: the rest is owed, and the byte counts as written.
        rest.insert(rest.end(), one.begin() + static_cast<std::ptrdiff_t>(sent - used), one.end());
        used = sent;
        ++done;
        break;
      }
      used += one.size();
    }
    pending_ = std::move(rest);
    pending_sent_ = 0;
    if (status == PortStatus::Error && error_->code == ETIMEDOUT) {
      *error_ = PortError{ETIMEDOUT, "write " + text_,
                          "the line is stalled: the server took " + std::to_string(done) + " of " +
                              std::to_string(length) + " bytes within " + LimitText(limit),
                          false};
    }
  }
  if (written != nullptr) *written = done;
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
    const int left = timeout_ms < 0 ? -1 : RemainingMs(deadline);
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
