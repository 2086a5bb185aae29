// A manual-reset event on an eventfd: it stays signalled until Reset(), and its descriptor
// reads as readable for poll() while it is signalled, so one poll() can wait on several
// events and on a port at once.
#pragma once

#include <atomic>

namespace relay {

class ManualResetEvent {
 public:
  ManualResetEvent();  // created non-signalled; Valid() tells whether the descriptor exists
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Set();
  void Reset();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

}  // namespace relay
