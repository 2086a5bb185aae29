// A network serial server that misbehaves the way a busy one does: it accepts every client and
// then turns it away, at once (ser2net with its one connection taken) or after holding it for a
// while without a word. Counts the clients and when they came. 127.0.0.1 only; no gtest in
// here, the benchmark uses it too.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relayd_test {

class TurnAwayServer {
 public:
  // hold_ms 0: closed as soon as accepted; otherwise kept (its bytes read and dropped) this long.
  explicit TurnAwayServer(int hold_ms = 0) : hold_ms_(hold_ms) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 64) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TurnAwayServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : held_) ::close(c.fd);
    ::close(listen_fd_);
  }
  TurnAwayServer(const TurnAwayServer&) = delete;
  TurnAwayServer& operator=(const TurnAwayServer&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::size_t Clients() const {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  // When each client came, oldest first.
  std::vector<std::chrono::steady_clock::time_point> Arrivals() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  struct Held {
    int fd;
    std::chrono::steady_clock::time_point until;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const auto& c : held_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      const auto now = std::chrono::steady_clock::now();
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          {
            std::lock_guard lock(mutex_);
            accepted_.push_back(now);
          }
          if (hold_ms_ == 0) ::close(fd);
          else held_.push_back({fd, now + std::chrono::milliseconds(hold_ms_)});
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[256];
          // The client left first: nothing more to hold.
          if (::read(fds[i].fd, buf, sizeof buf) <= 0) held_[i - 1].until = now;
        }
      }
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->until <= now) {
          ::close(it->fd);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  int hold_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Held> held_;  // server thread only
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace relayd_test
