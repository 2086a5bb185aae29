// Waiting in plain C++ tests: every wait has a deadline, and a passing wait returns as soon as
// its condition holds. Window tests wait with qt_wait.h instead, which keeps the event loop going.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// Generous: CI runs on a busy 2-core machine, and a passing wait does not use it up.
inline constexpr std::chrono::milliseconds kWaitTimeout{20000};

// Tries pred every few milliseconds until it holds or the time-out passes; whether it held.
// For conditions nobody signals (another process, a socket, a child's exit).
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWaitTimeout,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Ends the test program with a message when it is not disarmed in time: for tests whose fault
// would be a deadlock, so that a hang fails at once and says what hung instead of stalling the
// suite until the runner's time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds deadline, std::string what)
      : what_(std::move(what)), thread_([this, deadline] { Watch(deadline); }) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Disarm() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Watch(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (woken_.wait_for(lock, deadline, [this] { return disarmed_; })) return;
    std::fprintf(stderr, "%s\n", what_.c_str());
    std::abort();
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool disarmed_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace testsupport
