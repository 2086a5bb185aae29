// Loopback peers for the network line tests: those of net_peers.h (listening sockets, a
// scripted RFC 2217 server, misbehaving fakes) and ser2net itself started on a generated
// configuration. Everything binds to loopback only, and every wait has a deadline.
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
#include "net_peers.h"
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

using testsupport::Listener;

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

using FakeRfc2217Server = testsupport::Rfc2217Peer;

}  // namespace nettest
