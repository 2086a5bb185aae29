// Real peers for the relayd tests: a mosquitto broker started on 127.0.0.1 on a free port with
// a generated configuration, an MQTT client that records everything it receives, a log that
// can be waited on, and one wait helper. Every wait has a deadline. No gtest in here: the
// benchmark uses the same peers.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_env.h"
#include "wait.h"

extern char** environ;

namespace relayd_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kWait = testsupport::kWaitTimeout;
using testsupport::WaitUntil;

inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline pid_t Spawn(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for a child with a deadline; -1 when it did not end in time (it is then killed).
inline int WaitExit(pid_t pid, std::chrono::milliseconds timeout = kWait) {
  int status = 0;
  bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills and reaps a child still running when the scope ends early (a failed assertion).
class ChildGuard {
 public:
  explicit ChildGuard(pid_t& pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t& pid_;
};

struct TlsFiles {
  std::string ca, cert, key;
};

// A certificate authority and a server certificate for 127.0.0.1, made with openssl.
inline bool MakeTlsFiles(const std::string& dir, TlsFiles* out) {
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.crt", key = dir + "/server.key", csr = dir + "/server.csr",
                    cert = dir + "/server.crt", ext = dir + "/server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
  const std::string log = dir + "/openssl.log";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
       "-subj", "/CN=relayd test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
       "-days", "2", "-extfile", ext},
  };
  for (const auto& s : steps) {
    pid_t pid = Spawn(s, log);
    if (pid < 0 || WaitExit(pid, 60s) != 0) return false;
  }
  // mosquitto started as root drops to its own user, which must still read these throw-away files.
  ::chmod(dir.c_str(), 0755);
  ::chmod(key.c_str(), 0644);
  *out = TlsFiles{ca, cert, key};
  return true;
}

// mosquitto on 127.0.0.1, no persistence: a restart loses every retained message.
class Broker {
 public:
  // extra: further lines for mosquitto.conf (e.g. "set_tcp_nodelay true").
  explicit Broker(const TlsFiles* tls = nullptr, std::string extra = "") : extra_(std::move(extra)) {
    if (tls != nullptr) tls_ = *tls;
    tls_on_ = tls != nullptr;
    port_ = FreeLoopbackPort();
    WriteConfig();
  }
  ~Broker() { Stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts mosquitto and waits until it listens. The first start moves to another free port
  // if someone took this one in the meantime; a restart keeps the port.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      pid_ = Spawn({"/usr/sbin/mosquitto", "-c", dir_.str() + "/mosquitto.conf"}, dir_.str() + "/mosquitto.log");
      if (pid_ < 0) return false;
      bool exited = false;
      const bool up = WaitUntil([&] {
        int status = 0;
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || CanConnect(port_);
      });
      if (up && !exited) {
        started_ = true;
        return true;
      }
      if (!exited) Stop();
      pid_ = -1;
      if (started_) return false;
      port_ = FreeLoopbackPort();
      WriteConfig();
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    WaitExit(pid_);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_.str() + "/mosquitto.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void WriteConfig() {
    std::ofstream conf(dir_.str() + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    if (tls_on_) conf << "cafile " << tls_.ca << "\ncertfile " << tls_.cert << "\nkeyfile " << tls_.key << "\n";
    conf << extra_;
  }

  testsupport::TempDir dir_;
  std::string extra_;
  TlsFiles tls_;
  bool tls_on_ = false;
  bool started_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic, payload;
  bool retained = false;
};

// Subscribes to a filter on connection and keeps every message.
class Client {
 public:
  Client(int port, std::string filter, const TlsFiles* tls = nullptr) : filter_(std::move(filter)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      auto* c = static_cast<Client*>(self);
      if (rc == 0) mosquitto_subscribe(m, nullptr, c->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mutex_);
      c->subscribed_ = true;
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mutex_);
      c->acked_.push_back(mid);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<Client*>(self);
      Message msg{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                  m->retain};
      std::lock_guard lock(c->mutex_);
      c->messages_.push_back(std::move(msg));
    });
    if (tls != nullptr) mosquitto_tls_set(mosq_, tls->ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool WaitSubscribed() {
    return WaitUntil([&] {
      std::lock_guard lock(mutex_);
      return subscribed_;
    });
  }
  // Publishes with QoS 1 and waits until the broker has it.
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) !=
        MOSQ_ERR_SUCCESS) {
      return false;
    }
    return WaitUntil([&] {
      std::lock_guard lock(mutex_);
      return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
    });
  }
  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Message> On(const std::string& topic) const {
    std::vector<Message> out;
    for (auto& m : Messages()) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }
  // The last payload seen on the topic, or "" when none.
  std::string Last(const std::string& topic) const {
    auto on = On(topic);
    return on.empty() ? std::string() : on.back().payload;
  }
  bool WaitLast(const std::string& topic, const std::string& payload, std::chrono::milliseconds timeout = kWait) const {
    return WaitUntil([&] {
      auto on = On(topic);
      return !on.empty() && on.back().payload == payload;
    }, timeout);
  }
  bool WaitAny(const std::string& topic) const {
    return WaitUntil([&] { return !On(topic).empty(); });
  }

 private:
  std::string filter_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  bool subscribed_ = false;
  std::vector<int> acked_;
  std::vector<Message> messages_;
};

// The service's log lines, kept for the test to look at.
class LogCapture {
 public:
  LogCapture() : log(relayd::LogLevel::Debug) {
    log.SetSink([this](relayd::LogLevel level, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(relayd::LogLevelName(level)) + ": " + line);
      times_.push_back(Clock::now());
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Wait(const std::string& part, std::size_t count = 1) const {
    return WaitUntil([&] { return Count(part) >= count; });
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  // When the lines holding part were logged, oldest first.
  std::vector<Clock::time_point> Times(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) out.push_back(times_[i]);
    }
    return out;
  }
  relayd::Logger log;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
};

}  // namespace relayd_test
