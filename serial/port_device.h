// One serial device opened exclusively (a terminal through termios on POSIX, a COM port with
// overlapped I/O on Windows: port_device_posix.cpp, port_device_win32.cpp), or a serial
// line on the network ("tcp://HOST:PORT", "socket://HOST:PORT", "rfc2217://HOST:PORT", see
// net_line.h) with the same operations and results.
//
// Every operation returns a plain result; the reason for a failure is in LastError().
// A device that went away (USB adapter pulled, far end of a pseudo-terminal closed) is
// reported as PortStatus::HangUp, never as "no data"; after that the device refuses all
// further I/O so that nobody keeps polling a dead descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "port_trace.h"
#include "wait_handle.h"

namespace relay {

enum class PortStatus {
  Ok,      // the operation did what it was asked
  NoData,  // nothing to read (or the wait timed out)
  HangUp,  // the device is gone
  Error,   // see LastError()
};

struct PortError {
  int code = 0;            // errno value, 0 when there is no error
  std::string operation;   // what failed, e.g. "open /dev/ttyUSB0"
  std::string message;     // the system's text for the code, or our own for non-system failures
  bool local_device = true;  // a device on this machine: a permission problem is the dialout group

  // "open /dev/ttyUSB0: Permission denied (add the user to the dialout group and log in again)"
  std::string Describe() const;
};

// Line settings parsed from "baud=9600 parity=N data=8 stop=1".
struct LineSettings {
  unsigned baud = 9600;
  char parity = 'N';  // N, E or O
  unsigned data_bits = 8;
  unsigned stop_bits = 1;
};

// Parses the definition text; false for malformed text or an unsupported value.
bool ParseLineDefinition(std::string_view text, LineSettings* out);
// The baud rates a line may be set to.
bool IsSupportedBaud(unsigned baud);

// The time limits of a network line (see net_line.h). Tests shorten them, so that a peer that
// misbehaves trips them quickly.
struct NetLimits {
  int open_ms = 3000;       // name lookup, connection and Telnet negotiation together
  int configure_ms = 1000;  // an RFC 2217 server's confirmation of the line settings
};

class NetworkLine;
class ManualResetEvent;
namespace win32 {
class ComLine;
}

class PortDevice {
 public:
  PortDevice();
  ~PortDevice();
  PortDevice(const PortDevice&) = delete;
  PortDevice& operator=(const PortDevice&) = delete;

  // Opens COM<portnr> through the port map (see port_names.h). Port 0 never opens.
  bool Open(unsigned portnr);
  // Opens a device path. Fails for a path that is not a terminal and for a device that is
  // already held, by this or another process (advisory lock plus TIOCEXCL, so root too).
  // A network address instead of a path opens that network line.
  bool OpenPath(const std::string& path);
  void Close();
  bool IsOpen() const;
  bool HungUp() const { return hung_up_; }
  // The device path, or the address of a network line.
  const std::string& Path() const { return path_; }
#ifdef _WIN32
  // The Windows builds open COM ports only.
  bool IsNetwork() const { return false; }
  const NetworkLine* Network() const { return nullptr; }
#else
  bool IsNetwork() const { return net_ != nullptr; }
  // The network line while one is open, else null.
  const NetworkLine* Network() const { return net_.get(); }
#endif

  // A local device is asked for low latency at open (ASYNC_LOW_LATENCY where the driver has
  // it; the trace says whether it took), and given its old setting back at close.

  // Raw 8-bit line with the given settings, RTS on, no hardware or software flow control.
  // Malformed or unsupported text fails without touching the port.
  bool Configure(std::string_view definition);
  bool Configure(const LineSettings& settings);

  // Discards unread input and unsent output.
  bool Purge();
  // Discards unread input only (what a serial control's "empty the receive buffer" means).
  bool PurgeInput();
  // Bytes waiting to be read, or -1 (LastError, or HungUp()).
  int BytesWaiting();
  PortStatus ReadByte(std::uint8_t* out);
  // Reads what is there, up to cap bytes, in one go, without waiting: Ok with *got bytes (at
  // least one), NoData when nothing waits, HangUp (bytes that came before it are handed out
  // first, the next call reports it) or Error.
  PortStatus Read(std::uint8_t* buf, std::size_t cap, std::size_t* got);
  // The caller holds part of a message and waits for the rest: a network line acknowledges
  // what came at once, since a server that keeps Nagle's algorithm on holds the rest until it
  // is. Nothing to do for a local device.
  void ExpectMore();
  // Writes the whole block unless the deadline passes first; *written tells how much went.
  PortStatus Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written);
  // Waits up to timeout_ms (-1: no limit) until a byte can be read: Ok, NoData on time-out, HangUp.
  PortStatus WaitReadable(int timeout_ms);
  // The same without looking inside: on a network line also Ok when only Telnet commands or
  // the connection's end came (Read tells), so that a reader that reads after it anyway does
  // not look at the socket twice.
  PortStatus WaitInput(int timeout_ms);

  // Ready while data waits or after a hang-up (read ReadByte() to tell them apart), for
  // WaitForAny() and the windows' notifiers; kNoWaitHandle while closed.
  WaitHandle ReadableHandle() const;
#ifndef _WIN32
  // The descriptor, for code that polls its own set.
  int Fd() const { return fd_; }
#endif
  const PortError& LastError() const { return error_; }

  // Set before opening: where trace lines go, and the limits of a network line.
  void SetTraceSink(TraceSink sink) { trace_ = std::move(sink); }
  void SetNetLimits(const NetLimits& limits) { limits_ = limits; }
  // While set, the event (when it is signalled) ends a network line's open or configure at
  // once with ECANCELED; the caller keeps it alive until it sets another or nullptr.
  void SetCancelEvent(const ManualResetEvent* cancel);
  // The same for a handle that turns ready when the program is asked to end (a tool's signal
  // handle), used while no cancel event is set; kNoWaitHandle: none.
#ifdef _WIN32
  // Nothing to cancel there: the Windows builds open COM ports only, which never wait.
  void SetCancelHandle(WaitHandle handle) { cancel_handle_ = handle; }
#else
  void SetCancelHandle(WaitHandle handle);
#endif

 private:
  PortStatus Fail(const std::string& operation, int code);
  PortStatus HangUpNow(const std::string& operation, int code);

  bool OpenNetwork(const std::string& address);
  // Asks the driver to hand received bytes over at once; a refusal only goes to the trace.
  void AskForLowLatency();
  void Trace(const std::string& line) const;

  int fd_ = -1;
  bool hung_up_ = false;
#ifndef _WIN32
  std::unique_ptr<NetworkLine> net_;
#endif
  std::string path_;
  PortError error_;
  TraceSink trace_ = DefaultTrace;
  NetLimits limits_;
  bool low_latency_set_ = false;  // set by us at open: cleared again at close
  const ManualResetEvent* cancel_ = nullptr;
  WaitHandle cancel_handle_ = kNoWaitHandle;
#ifdef _WIN32
  std::unique_ptr<win32::ComLine> com_;
#endif
};

// True for errno values that mean the device itself is gone.
bool IsHangUpErrno(int code);
// The system's text for an errno value.
std::string ErrnoText(int code);

}  // namespace relay
