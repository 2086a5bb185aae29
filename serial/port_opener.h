// Opening a port on a worker thread, so that the thread that asked (a window's) never waits
// for a network line: name lookup, connection, Telnet negotiation and the owner's set-up steps
// (line settings, purge) may take seconds. A local port needs none of this; its owner opens it
// at once, as before.
//
// The owner starts an open and goes on with its work; the worker calls done() when the result
// is there, and the owner takes it on its own thread (done() is where it arranges that: a
// queued call, a mailbox). Cancelling ends the worker's waits at once; the worker then ends
// within milliseconds and what it opened is closed again. Cancelling never waits longer than
// a tick for it: whatever keeps a worker (an owner's set-up step, a driver) keeps it alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "port_device.h"
#include "port_trace.h"
#include "serial_event.h"
#include "wait_handle.h"

namespace relay {

// The longest Cancel() waits for the worker to end: one tick of a window's timer. A worker that
// takes longer is let go; it ends on its own and closes what it opened.
inline constexpr int kOpenerCancelWaitMs = 100;

class PortOpener {
 public:
  // The owner's set-up steps, run on the worker once the port is open. False: the port is closed
  // again, and the result carries the device's error.
  using SetUp = std::function<bool(PortDevice&)>;

  struct Result {
    std::unique_ptr<PortDevice> device;  // open and set up; null when either failed
    bool opened = false;                 // the open itself succeeded
    PortError error;                     // why device is null
  };

  PortOpener() = default;
  ~PortOpener() { Cancel(); }
  PortOpener(const PortOpener&) = delete;
  PortOpener& operator=(const PortOpener&) = delete;

  // Starts opening COM<portnr> on a new worker (an earlier worker is cancelled first). done()
  // runs on the worker once the result can be taken, unless the open was cancelled before; it
  // must not wait for the thread that cancels (Cancel() waits while done() runs).
  // False when no thread could be started.
  bool Start(unsigned portnr, SetUp set_up, std::function<void()> done, TraceSink trace = DefaultTrace,
             NetLimits limits = {});
  // The result, once there; nothing before (or after it was taken or dropped).
  std::optional<Result> Take();
  // A worker is running (it may have called done() already).
  bool Running() const { return worker_.joinable() && state_ && !state_->ended.IsSet(); }
  // A worker is running or a result waits to be taken.
  bool Busy() const;

  // Asks the worker to give up, without waiting for it.
  void RequestCancel() {
    if (state_) state_->cancel.Set();
  }
  // Readable once the worker has ended (for a loop that must serve something else while it
  // waits for that, see CSerialPort). It stays valid after Cancel() until the next Start().
  WaitHandle EndedHandle() const { return state_ ? state_->ended.Handle() : kNoWaitHandle; }
  // Waits for the worker to end and drops a result not taken. Without a cancel the worker may
  // take the whole open limit; after RequestCancel() it ends within milliseconds unless an
  // owner's set-up step keeps it: call it once Running() is false, or use Cancel().
  void Join();
  // Gives the open up: the worker is asked to end, done() is not called from now on, a result
  // not taken is dropped (its line closed, its lock free). Waits for the worker at most
  // kOpenerCancelWaitMs (and while a done() call under way ends); a worker that has not ended by
  // then is let go, and closes what it opened when it ends.
  void Cancel();
  // Cancel() for an owner whose done() waits for the owner's own thread (a mailbox it serves):
  // while it waits, serve() runs each time wake turns ready, so a done() under way ends.
  void Cancel(WaitHandle wake, const std::function<void()>& serve);

 private:
  // What the owner and the worker share; the worker keeps its part after being let go.
  struct State {
    ManualResetEvent cancel;
    ManualResetEvent ended;
    std::mutex mutex;
    std::optional<Result> result;
    bool abandoned = false;  // nobody takes the result any more
    std::mutex callback;     // held while done() runs
  };
  static void Work(const std::shared_ptr<State>& state, unsigned portnr, const SetUp& set_up,
                   const std::function<void()>& done, const TraceSink& trace, NetLimits limits);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace relay
