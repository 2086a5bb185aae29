// CSerialPort: one COM port with a monitor thread that hands every received byte to an owner
// and sends the blocks the owner gives it.
//
// All operations are called on the owner's thread. The monitor delivers its notifications to
// that thread synchronously through a one-slot mailbox: the owner's event loop watches
// NotifyHandle() and calls ServeNotifications() when it is ready; while the owner's thread
// waits for the monitor to end (Init, destructor) it keeps serving the mailbox itself.
#pragma once

#include <array>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "port_device.h"
#include "port_mailbox.h"
#include "port_opener.h"
#include "port_trace.h"
#include "serial_event.h"

namespace relay {

// Notifications to the owner; lParam is always the port number.
inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_PORT_BREAK = WM_USER + 1;
inline constexpr unsigned WM_PORT_CTS = WM_USER + 2;
inline constexpr unsigned WM_PORT_ERROR = WM_USER + 4;
inline constexpr unsigned WM_PORT_RING = WM_USER + 5;
inline constexpr unsigned WM_PORT_RXCHAR = WM_USER + 7;  // wParam: the received byte
inline constexpr unsigned WM_PORT_RXFLAG = WM_USER + 8;
// The end of an open that BeginInit left pending; wParam: 1 when the port is open and set up.
inline constexpr unsigned WM_PORT_OPENED = WM_USER + 9;

// Port events an owner can enable.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_RXFLAG = 0x0002;
inline constexpr std::uint32_t EV_TXEMPTY = 0x0004;
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_DSR = 0x0010;
inline constexpr std::uint32_t EV_RLSD = 0x0020;
inline constexpr std::uint32_t EV_BREAK = 0x0040;
inline constexpr std::uint32_t EV_ERR = 0x0080;
inline constexpr std::uint32_t EV_RING = 0x0100;

inline constexpr const char* kErrorBoxCaption = "Application Error";

// The stand-in for the owner window. Both calls run on the owner's thread.
class CPortOwner {
 public:
  virtual ~CPortOwner() = default;
  // A notification; the monitor waits until this returns.
  virtual long OnPortMessage(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam) = 0;
  // The error box (caption kErrorBoxCaption, stop icon, OK); returns when it was closed.
  virtual void ShowPortError(const std::string& text) = 0;
};

// Time-outs of a port in milliseconds; a write of n bytes may take
// WriteTotalTimeoutConstant + n * WriteTotalTimeoutMultiplier: one poll tick (100 ms) plus
// twice the block's time on the line at its baud, so a frame on a line that cannot take it
// fails within the tick instead of holding the monitor for seconds.
struct COMMTIMEOUTS {
  unsigned ReadIntervalTimeout = 0;
  unsigned ReadTotalTimeoutMultiplier = 0;
  unsigned ReadTotalTimeoutConstant = 0;
  unsigned WriteTotalTimeoutMultiplier = 0;
  unsigned WriteTotalTimeoutConstant = 0;
};

// How BeginInit went: done at once either way, or the result still to come.
enum class InitResult { Opened, Failed, Pending };

// What the monitor waits on for port events: the port's readable handle while it is watched.
struct PortWaitRecord {
  WaitHandle handle = kNoWaitHandle;
  bool watching = false;
};

class CSerialPort {
 public:
  CSerialPort();
  virtual ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Stops a running monitor, (re)opens COM<portnr> and configures it. True when the port is
  // open and set up; false when it could not be opened, or when a configuration step failed:
  // that is reported in the error box and the port is closed again, since frames at unknown
  // line settings would reach nobody or the wrong listener.

  bool Init(CPortOwner* pPortOwner, unsigned portnr, unsigned baud, char parity, unsigned databits,
            unsigned stopbits, std::uint32_t dwCommEvents, int nBufferSize);
  // Init for a window's thread: a local port is done at once (Opened or Failed, exactly as
  // Init); a network line, and on Windows every COM port (a Bluetooth or virtual one may hold
  // the open for seconds while it connects), opens and is configured on a worker (Pending),
  // and the result arrives later on the owner's thread through the mailbox: a configuration
  // failure in the error box as Init reports it, then WM_PORT_OPENED (wParam 1: open and set
  // up, 0: not, with LastOpenError saying why). Another Init or BeginInit, or the destructor,
  // gives a pending open up within a tick (kOpenerCancelWaitMs), whatever holds its worker;
  // its result is then never reported, also when that happens inside the open's own error box.
  InitResult BeginInit(CPortOwner* pPortOwner, unsigned portnr, unsigned baud, char parity, unsigned databits,
                       unsigned stopbits, std::uint32_t dwCommEvents, int nBufferSize);
  // While an open is pending: true, and the monitor starts once the result is in, before
  // WM_PORT_OPENED, on the port as it then is.
  bool StartMonitor();
  bool ResumeMonitor();
  bool SuspendMonitor();
  // Copies the block as the pending one and asks the monitor to send it. Never waits for the
  // monitor, nor for a write it has under way. Refused while an open is pending: the block
  // would otherwise go out first on whatever line opens. A write the line does not take within
  // its limit (see COMMTIMEOUTS) is reported once as a stalled line, until one goes through.
  void Write(const std::uint8_t* data, unsigned length);

  // Why the last Init returned false, for the operator: "open /dev/ttyUSB0: Device or
  // resource busy", the dialout hint, "no device is mapped to this port"; "" after success.
  const std::string& LastOpenError() const { return m_sLastOpenError; }

  LineSettings GetDcb() const;
  std::uint32_t GetEventMask() const { return m_dwEventMask; }
  int GetWriteBufferSize() const { return m_nWriteBufferSize; }

  // The owner's event loop watches this handle (ready: a notification waits) ...
  WaitHandle NotifyHandle() const { return m_mailbox.WakeHandle(); }
  // ... and calls this on the owner's thread when it is ready. True when one was handled.
  bool ServeNotifications() { return m_mailbox.Serve(); }

  // Set before Init; the sink is called from both threads.
  void SetTraceSink(TraceSink sink) { m_trace = std::move(sink); }

  bool MonitorAlive() const { return m_bMonitorAlive.load(); }

 private:
  // The part of Init before the port is opened: stops the monitor and an open under way.
  void PrepareInit(CPortOwner* pPortOwner, unsigned portnr, std::uint32_t dwCommEvents, int nBufferSize);
  // Puts the monitor's wait set together for the port as it now is (closed: no port).
  void SetWaits(bool port);
  // On the owner's thread: takes the worker's result and tells the owner.
  void FinishInit();
  // Gives up an open under way: waits (serving the mailbox) a tick at most for its worker, then
  // lets it go.
  void AbandonOpen();
  void MonitorThread();
  void ReceiveBytes();
  void SendPending();
  // Writes the block within its limit, in short slices on a local device and with the stop event
  // as a network line's cancel, so that a stop request ends it at once. *stopped: given up for
  // the stop.
  PortStatus WriteBlock(const std::uint8_t* data, std::size_t length, std::size_t* written, PortError* error,
                        bool* stopped);
  bool WaitWhileSuspended();
  void StopMonitor();
  void Notify(unsigned message, std::uintptr_t wParam);
  void ReportError(const char* operation, const PortError& error, bool fromMonitor);
  void ReportHangUp(const char* operation);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::unique_ptr<std::thread> m_pThread;
  std::recursive_mutex m_csSync;
  std::atomic<bool> m_bMonitorAlive{false};
  std::unique_ptr<ManualResetEvent> m_hStopEvent;
  // Null before the first Init; afterwards the device, closed when the open failed.
  std::unique_ptr<PortDevice> m_hComm;
  std::unique_ptr<ManualResetEvent> m_hWriteEvent;
  // The monitor's wait set: stop, port, write request.
  std::array<WaitHandle, 3> m_hWaitEvents{kNoWaitHandle, kNoWaitHandle, kNoWaitHandle};
  PortWaitRecord m_overlapped;
  COMMTIMEOUTS m_timeouts;
  LineSettings m_dcb;
  CPortOwner* m_pOwner = nullptr;
  unsigned m_portnr = 0;
  // The pending block: written by the owner's thread, taken by the monitor, both under
  // m_writeLock, which nobody holds across I/O.
  std::mutex m_writeLock;
  std::unique_ptr<std::uint8_t[]> m_pWriteBuffer;
  std::uint32_t m_dwEventMask = 0;
  int m_nWriteBufferSize = 0;
  unsigned m_nWriteLength = 0;

  // POSIX additions: the mailbox to the owner's thread, the monitor's end signal, the
  // cooperative suspension and whether a vanished device was already reported.
  PortMailbox m_mailbox;
  ManualResetEvent m_monitorEnded;
  std::mutex m_suspendLock;
  std::condition_variable m_suspendChanged;
  bool m_bSuspended = false;
  bool m_bHangUpReported = false;  // monitor thread only
  bool m_bStalled = false;         // monitor thread only: a stalled write was reported
  std::vector<std::uint8_t> m_sendBlock;  // monitor thread only: the block being written
  std::string m_sLastOpenError;    // owner's thread only
  // A network line's open on a worker (BeginInit), and what its result needs (owner's thread).
  PortOpener m_opener;
  bool m_bOpenPending = false;      // from BeginInit's Pending until its result is taken
  bool m_bStartWhenOpened = false;  // StartMonitor was called while the open was pending
  unsigned m_nInitSerial = 0;       // counts Init and BeginInit, to tell a stale result
  bool m_bOpenAbandoned = false;
  bool m_bDefinitionOk = false;
  LineSettings m_pendingDcb;
  std::string m_sDefinition;
  TraceSink m_trace = DefaultTrace;
};

}  // namespace relay
