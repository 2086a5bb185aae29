// Loopback peers for the network line tests: plain listening sockets, a scripted RFC 2217
// server, and ser2net itself started on a generated configuration. Everything binds to
// 127.0.0.1 only, and every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_time.h"
#include "hex.h"
#include "relay_frame.h"
#include "test_env.h"
#include "wait.h"

extern char** environ;

namespace nettest {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Bytes as hex text both ways, as the protocol prints them.
inline Bytes Hex(std::string_view text) { return testsupport::BytesFromHex(text); }
inline std::string HexText(const Bytes& bytes) { return relay::HexBytes(bytes); }

using testsupport::ProcessCpuMs;
using testsupport::WaitUntil;

// A TCP socket bound to 127.0.0.1 on a free port. Listening: the kernel completes
// connections into its backlog even if nobody accepts them. Not listening: connections to
// its port are refused, and no other program can take the port meanwhile.
class Listener {
 public:
  explicit Listener(bool listening = true, int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) ::listen(fd_, backlog);
  }
  ~Listener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  unsigned port() const { return port_; }
  std::string Address(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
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
  int fd_ = -1;
  unsigned port_ = 0;
  std::vector<int> accepted_;
};

// Whatever arrives on fd within the time-out, until at least n bytes are there.
inline Bytes ReceiveAtLeast(int fd, std::size_t n, int timeout_ms = 3000) {
  Bytes out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[512];
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

inline bool SendBytes(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The line settings of a pseudo-terminal as its other users see them, read through the
// master side that this process holds (the simulator's), so no second open is needed.
inline std::optional<termios> PtySettings(const std::string& slave_path) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<termios> found;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    char link[256] = {};
    const std::string proc = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(proc.c_str(), link, sizeof link - 1) <= 0 || std::string_view(link).find("ptmx") == std::string_view::npos) {
      continue;
    }
    unsigned number = 0;
    if (::ioctl(fd, TIOCGPTN, &number) != 0 || "/dev/pts/" + std::to_string(number) != slave_path) continue;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) found = t;
    break;
  }
  ::closedir(dir);
  return found;
}

// True when something listens on 127.0.0.1:port (read from the kernel's table, so the check
// itself makes no connection).
inline bool Listening(unsigned port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// ser2net serving one device on 127.0.0.1, raw or with RFC 2217, started with a generated
// configuration on a free port and stopped (SIGTERM) by Stop() or the destructor.
class Ser2Net {
 public:
  enum class Mode { Raw, Rfc2217 };

  Ser2Net(std::string device, Mode mode, std::string line = "9600n81")
      : device_(std::move(device)), mode_(mode), line_(std::move(line)) {}
  ~Ser2Net() { Stop(); }
  Ser2Net(const Ser2Net&) = delete;
  Ser2Net& operator=(const Ser2Net&) = delete;

  // Starts and waits until the port accepts; false with *error set when it did not.
  bool Start(std::string* error) {
    // A free port can be taken by someone else before ser2net binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
      {
        Listener probe(false);
        port_ = probe.port();
      }
      const std::string config = dir_.str() + "/ser2net.yaml";
      std::ofstream(config) << "%YAML 1.1\n---\n"
                            << "connection: &board\n"
                            << "  accepter: " << (mode_ == Mode::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,")
                            << "127.0.0.1," << port_ << "\n"
                            << "  connector: serialdev," << device_ << "," << line_ << ",local\n";
      const std::string log = dir_.str() + "/ser2net.log";
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      std::vector<std::string> args = {"ser2net", "-n", "-u", "-c", config};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Debian installs it in /usr/sbin, which a user's PATH often lacks.
      const char* program = ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
      const int rc = ::posix_spawnp(&pid_, program, &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        *error = "cannot start ser2net: " + std::string(std::strerror(rc));
        pid_ = -1;
        return false;
      }
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      bool exited = false;
      const bool up = WaitUntil(
          [&] {
            if (Listening(port_)) return true;
            pollfd p{pidfd_, POLLIN, 0};
            exited = ::poll(&p, 1, 0) > 0;
            return exited;
          },
          std::chrono::seconds(20));
      if (up && !exited) return true;
      Stop();
      std::ifstream in(log);
      *error = "ser2net did not come up on port " + std::to_string(port_) + ": " +
               std::string(std::istreambuf_iterator<char>(in), {});
    }
    return false;
  }

  // Stops the server; its connections close as it exits.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
  }

  unsigned port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Address() const {
    return std::string(mode_ == Mode::Rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  testsupport::TempDir dir_;
  std::string device_;
  Mode mode_;
  std::string line_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// A scripted RFC 2217 server on one connection: it greets with its option requests, records
// every chunk it receives, answers the client's COM port commands as told, and sends what the
// test hands it.
class FakeRfc2217Server {
 public:
  enum class Answers { Echo, WrongBaud, None };

  explicit FakeRfc2217Server(std::string greeting = "FF FD 2C FF FB 00 FF FD 00 FF FB 01 FF FD 18",
                             Answers answers = Answers::Echo)
      : greeting_(Hex(greeting)), answers_(answers) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRfc2217Server() {
    stop_ = true;
    thread_.join();
  }
  FakeRfc2217Server(const FakeRfc2217Server&) = delete;
  FakeRfc2217Server& operator=(const FakeRfc2217Server&) = delete;

  std::string Address() const { return listener_.Address("rfc2217"); }
  void Send(std::string_view hex) {
    std::lock_guard lock(mutex_);
    const Bytes b = Hex(hex);
    outbox_.insert(outbox_.end(), b.begin(), b.end());
  }
  // Closes the connection (the client sees the server hang up).
  void Hangup() { hangup_ = true; }
  std::vector<Bytes> Chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  Bytes Received() const {
    Bytes all;
    for (const Bytes& c : Chunks()) all.insert(all.end(), c.begin(), c.end());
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
    SendBytes(fd, greeting_);
    while (!stop_) {
      Bytes out;
      {
        std::lock_guard lock(mutex_);
        out.swap(outbox_);
      }
      if (!out.empty()) SendBytes(fd, out);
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
      case 2: state_ = b == 0xFF ? 3 : 2; if (b != 0xFF) sub_.push_back(b); break;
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
    Bytes value(sub_.begin() + 2, sub_.end());
    if (answers_ == Answers::WrongBaud && sub_[1] == 1) value = {0x00, 0x00, 0x12, 0xC0};  // 4800
    Bytes reply = {0xFF, 0xFA, 0x2C, static_cast<std::uint8_t>(sub_[1] + 100)};
    for (std::uint8_t v : value) {
      reply.push_back(v);
      if (v == 0xFF) reply.push_back(0xFF);
    }
    reply.insert(reply.end(), {0xFF, 0xF0});
    SendBytes(fd, reply);
  }

  Listener listener_;
  Bytes greeting_;
  Answers answers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hangup_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> chunks_;
  Bytes outbox_;
  int state_ = 0;
  Bytes sub_;
};

}  // namespace nettest
