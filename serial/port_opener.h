// Opening a port on a worker thread, so that the thread that asked (a window's) never waits
// for a network line: name lookup, connection, Telnet negotiation and the owner's set-up steps
// (line settings, purge) may take seconds. A local port needs none of this; its owner opens it
// at once, as before.
//
// The owner starts an open and goes on with its work; the worker calls done() when the result
// is there, and the owner takes it on its own thread (done() is where it arranges that: a
// queued call, a mailbox). Cancelling ends the worker's waits at once; the worker then ends
// within milliseconds and what it opened is closed again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "port_device.h"
#include "port_trace.h"
#include "serial_event.h"

namespace relay {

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
  // runs on the worker once the result can be taken, unless the open was cancelled before.
  // False when no thread could be started.
  bool Start(unsigned portnr, SetUp set_up, std::function<void()> done, TraceSink trace = DefaultTrace,
             NetLimits limits = {});
  // The result, once there; nothing before (or after it was taken or dropped).
  std::optional<Result> Take();
  // A worker is running (it may have called done() already).
  bool Running() const { return worker_.joinable() && !ended_.IsSet(); }
  // A worker is running or a result waits to be taken.
  bool Busy() const;

  // Asks the worker to give up, without waiting for it.
  void RequestCancel() { cancel_.Set(); }
  // Readable once the worker has ended (for a loop that must serve something else while it
  // waits for that, see CSerialPort).
  WaitHandle EndedHandle() const { return ended_.Handle(); }
  // Waits for the worker to end and drops a result not taken. After RequestCancel() (which
  // Cancel() does first) that is a matter of milliseconds.
  void Join();
  void Cancel() {
    RequestCancel();
    Join();
  }

 private:
  void Work(unsigned portnr, const SetUp& set_up, const std::function<void()>& done, const TraceSink& trace,
            NetLimits limits);

  ManualResetEvent cancel_;
  ManualResetEvent ended_;
  mutable std::mutex mutex_;
  std::optional<Result> result_;
  std::thread worker_;
};

}  // namespace relay
