// An owner for CSerialPort tests: records what reaches it, and serves the channel's mailbox
// from the test thread the way a window's event loop would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "serial_port.h"

namespace channeltest {

struct Message {
  unsigned message;
  std::uintptr_t wParam;
  std::uintptr_t lParam;
};

class RecordingOwner : public relay::CPortOwner {
 public:
  long OnPortMessage(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam) override {
    if (std::this_thread::get_id() != owner_thread) wrong_thread = true;
    messages.push_back({message, wParam, lParam});
    if (on_message) on_message(messages.back());
    return 0;
  }
  void ShowPortError(const std::string& text) override {
    if (std::this_thread::get_id() != owner_thread) wrong_thread = true;
    boxes.push_back(text);
    if (on_box) on_box(text);
  }

  std::string Received() const {
    std::string out;
    for (const Message& m : messages)
      if (m.message == relay::WM_PORT_RXCHAR) out.push_back(static_cast<char>(m.wParam));
    return out;
  }

  std::thread::id owner_thread = std::this_thread::get_id();
  bool wrong_thread = false;
  std::vector<Message> messages;
  std::vector<std::string> boxes;
  std::function<void(const Message&)> on_message;
  std::function<void(const std::string&)> on_box;
};

// Trace lines, collected from both threads.
class TraceLog {
 public:
  relay::TraceSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int Count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Serves the channel's notifications on this thread until pred() holds or the time is up.
inline bool ServeUntil(relay::CSerialPort& port, const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{port.NotifyHandle(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    port.ServeNotifications();
  }
  return true;
}

// Serves notifications for the whole period (to see that nothing more arrives).
inline void ServeFor(relay::CSerialPort& port, std::chrono::milliseconds period) {
  ServeUntil(port, [] { return false; }, period);
}

using testsupport::Pty;

}  // namespace channeltest
