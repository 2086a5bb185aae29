// A manual-reset event: it stays signalled until Reset(), and its wait handle (an eventfd on
// POSIX, an event object on Windows) is ready while it is signalled, so one WaitForAny() can
// wait on several events and on a port at once.
#pragma once

#include <atomic>

#include "wait_handle.h"

namespace relay {

class ManualResetEvent {
 public:
  ManualResetEvent();  // created non-signalled; Valid() tells whether the handle exists
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  bool Valid() const { return handle_ != kNoWaitHandle; }
  WaitHandle Handle() const { return handle_; }
#ifndef _WIN32
  // The eventfd, for code that polls descriptors of its own.
  int Fd() const { return handle_; }
#endif
  void Set();
  void Reset();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

 private:
  WaitHandle handle_ = kNoWaitHandle;
  std::atomic<bool> set_{false};
};

}  // namespace relay
