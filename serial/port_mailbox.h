// A one-slot rendezvous between a worker thread and the thread that owns a window.
//
// The worker puts a job into the slot, wakes the owner's thread through an event and waits
// until the job has run there. The owner's thread runs the job when its event loop sees the
// event signalled (Serve()), and also from any loop in which it waits for the worker, so
// neither side can end up waiting for the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "serial_event.h"

namespace relay {

class PortMailbox {
 public:
  PortMailbox();
  ~PortMailbox();
  PortMailbox(const PortMailbox&) = delete;
  PortMailbox& operator=(const PortMailbox&) = delete;

  // Ready while a job waits; the owner's event loop watches it.
  WaitHandle WakeHandle() const { return wake_.Handle(); }

  // Worker side: runs job on the owner's thread and returns once it has run (true). Returns
  // false without running it when the owner is stopping the worker and cannot serve the slot
  // because the owner's thread is itself inside a job further up its stack (an error box with
  // a nested event loop, say).
  bool Send(std::function<void()> job);

  // Owner side: runs the waiting job, if any; true when one ran.
  bool Serve();
  // Owner side, before waiting for the worker to end: a Send that cannot be served returns.
  void BeginStop();
  // Owner side, once the worker has ended.
  void EndStop();

 private:
  enum class Slot { Empty, Posted, Taken };

  ManualResetEvent wake_;
  std::mutex mutex_;
  std::condition_variable handled_;
  Slot slot_ = Slot::Empty;
  std::function<void()> job_;
  std::uint64_t posted_ = 0;   // sequence number of the job in the slot
  std::uint64_t finished_ = 0; // sequence number of the last job that ran
  bool stopping_ = false;
};

}  // namespace relay
