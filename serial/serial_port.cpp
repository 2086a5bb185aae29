#include "serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "port_names.h"

namespace relay {

namespace {

// Preconditions are programming errors: report the condition's text and stop, in every build.
void Require(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "Assertion failed: %s\n", text);
  std::abort();
}

constexpr unsigned kTimeoutMs = 1000;
// The windows write once a poll tick: a write may take one tick, plus the block's time on the
// line (11 bits a byte at most) twice over.
constexpr unsigned kTickMs = 100;
// A write on a local device is made in slices this long, so that a stop request ends it.
constexpr int kWriteSliceMs = 20;

COMMTIMEOUTS TimeoutsFor(unsigned baud) {
  const unsigned per_byte = (2 * 11 * 1000 + baud - 1) / (baud > 0 ? baud : 1);
  return COMMTIMEOUTS{kTimeoutMs, kTimeoutMs, kTimeoutMs, per_byte, kTickMs};
}

}  // namespace

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() {
  StopMonitor();
  AbandonOpen();
  Trace("Thread ended\n");
  m_pWriteBuffer.reset();
  std::lock_guard lock(m_csSync);
  if (m_hComm) m_hComm->Close();
}

void CSerialPort::Trace(const char* format, ...) {
  if (!m_trace) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  m_trace(line);
}

void CSerialPort::PrepareInit(CPortOwner* pPortOwner, unsigned portnr, std::uint32_t dwCommEvents,
                              int nBufferSize) {
  if (m_bMonitorAlive.load()) {
    StopMonitor();
    Trace("Thread ended\n");
  }
  StopMonitor();  // joins a monitor that ended by itself
  AbandonOpen();

  m_hWriteEvent = std::make_unique<ManualResetEvent>();
  m_hStopEvent = std::make_unique<ManualResetEvent>();

  m_pOwner = pPortOwner;
  m_pWriteBuffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(nBufferSize > 0 ? nBufferSize : 0));
  m_portnr = portnr;
  m_dwEventMask = dwCommEvents;
  m_nWriteBufferSize = nBufferSize;
  m_nWriteLength = 0;
  m_bHangUpReported = false;
  m_bStalled = false;
  m_sLastOpenError.clear();
  // A result of an open started before this one is stale from here on.
  ++m_nInitSerial;
  m_bOpenPending = false;
  m_bStartWhenOpened = false;

  std::lock_guard lock(m_csSync);
  if (!m_hComm) m_hComm = std::make_unique<PortDevice>();
  m_hComm->Close();
  m_overlapped = PortWaitRecord{};
}

void CSerialPort::SetWaits(bool port) {
  if (port) {
    // Only received characters have a handle to wait on; without EV_RXCHAR the monitor
    // leaves the port alone instead of waking for bytes nobody reads.
    m_overlapped = PortWaitRecord{m_hComm->ReadableHandle(), (m_dwEventMask & EV_RXCHAR) != 0};
  }
  m_hWaitEvents = {m_hStopEvent->Handle(), port && m_overlapped.watching ? m_overlapped.handle : kNoWaitHandle,
                   m_hWriteEvent->Handle()};
}

bool CSerialPort::Init(CPortOwner* pPortOwner, unsigned portnr, unsigned baud, char parity, unsigned databits,
                       unsigned stopbits, std::uint32_t dwCommEvents, int nBufferSize) {
  Require(portnr > 0, "portnr > 0");
  Require(pPortOwner != nullptr, "pPortOwner != NULL");
  PrepareInit(pPortOwner, portnr, dwCommEvents, nBufferSize);

  std::unique_lock lock(m_csSync);
  m_hComm->SetTraceSink(m_trace);
  char definition[96];
  std::snprintf(definition, sizeof definition, "baud=%u parity=%c data=%u stop=%u", baud, parity, databits,
                stopbits);

  if (!m_hComm->Open(portnr)) {
    m_sLastOpenError = m_hComm->LastError().Describe();
    lock.unlock();
    SetWaits(false);
    Trace("Could not open COM%u: %s\n", portnr, m_sLastOpenError.c_str());
    return false;
  }

  // The time-outs bound the monitor's writes; the event mask decides what the monitor watches.
  m_timeouts = TimeoutsFor(baud);
  LineSettings settings;
  const char* failed = nullptr;
  PortError error;
  if (!ParseLineDefinition(definition, &settings)) {
    failed = "BuildCommDCB()";
    error = PortError{EINVAL, "line settings \"" + std::string(definition) + "\"", ErrnoText(EINVAL)};
  } else if (!m_hComm->Configure(settings)) {
    error = m_hComm->LastError();
    failed = error.operation.rfind("tcgetattr", 0) == 0 ? "GetCommState()" : "SetCommState()";
  } else {
    m_dcb = settings;
  }
  if (failed != nullptr) {
    ReportError(failed, error, false);
    // Frames at unknown line settings would reach nobody, or the wrong listener: the port
    // is closed again and the owner shows it as not connected.
    m_hComm->Close();
    m_sLastOpenError = std::string(failed) + " " + error.Describe();
    lock.unlock();
    SetWaits(false);
    Trace("Could not set up COM%u: %s\n", portnr, m_sLastOpenError.c_str());
    return false;
  }

  m_hComm->Purge();
  SetWaits(true);
  lock.unlock();
  Trace("Initialisation for communicationport %u completed.\nUse Startmonitor to communicate.\n", portnr);
  return true;
}

InitResult CSerialPort::BeginInit(CPortOwner* pPortOwner, unsigned portnr, unsigned baud, char parity,
                                  unsigned databits, unsigned stopbits, std::uint32_t dwCommEvents,
                                  int nBufferSize) {
  Require(portnr > 0, "portnr > 0");
  Require(pPortOwner != nullptr, "pPortOwner != NULL");
  const std::optional<PortResolution> resolved = ResolvePort(portnr);
#ifdef _WIN32
  // A Bluetooth or virtual COM port may hold CreateFileW for seconds while it connects.
  const bool background = resolved.has_value();
#else
  const bool background = resolved && resolved->network;
#endif
  if (!background) {
    return Init(pPortOwner, portnr, baud, parity, databits, stopbits, dwCommEvents, nBufferSize)
               ? InitResult::Opened
               : InitResult::Failed;
  }
  PrepareInit(pPortOwner, portnr, dwCommEvents, nBufferSize);
  SetWaits(false);

  char definition[96];
  std::snprintf(definition, sizeof definition, "baud=%u parity=%c data=%u stop=%u", baud, parity, databits,
                stopbits);
  m_sDefinition = definition;
  m_bDefinitionOk = ParseLineDefinition(definition, &m_pendingDcb);
  // The worker opens, configures and purges; a definition that does not parse is reported
  // once the port is open, as Init does.
  const bool configure = m_bDefinitionOk;
  const LineSettings settings = m_pendingDcb;
  const bool started = m_opener.Start(
      portnr,
      [configure, settings](PortDevice& device) {
        if (!configure) return true;
        if (!device.Configure(settings)) return false;
        device.Purge();
        return true;
      },
      [this] { m_mailbox.Send([this] { FinishInit(); }); }, m_trace);
  if (!started) {
    m_sLastOpenError = "open COM" + std::to_string(portnr) + ": " + ErrnoText(EAGAIN);
    return InitResult::Failed;
  }
  m_bOpenPending = true;
  Trace("Opening COM%u (%s) in the background\n", portnr, resolved->path.c_str());
  return InitResult::Pending;
}

void CSerialPort::FinishInit() {
  std::optional<PortOpener::Result> result = m_opener.Take();
  // An open given up for another Init, or for the destructor, reports nothing.
  if (!result || m_bOpenAbandoned) return;
  m_bOpenPending = false;
  const bool start = m_bStartWhenOpened;
  m_bStartWhenOpened = false;
  const unsigned serial = m_nInitSerial;
  const unsigned portnr = m_portnr;
  bool opened = false;
  const char* failed = nullptr;
  PortError error = result->error;
  if (!result->opened) {
    m_sLastOpenError = error.Describe();
    Trace("Could not open COM%u: %s\n", portnr, m_sLastOpenError.c_str());
  } else if (!result->device) {
    failed = "SetCommState()";
  } else if (!m_bDefinitionOk) {
    failed = "BuildCommDCB()";
    error = PortError{EINVAL, "line settings \"" + m_sDefinition + "\"", ErrnoText(EINVAL)};
    result->device->Close();
  } else {
    std::lock_guard lock(m_csSync);
    m_hComm = std::move(result->device);
    m_dcb = m_pendingDcb;
    m_timeouts = TimeoutsFor(m_dcb.baud);
    SetWaits(true);
    opened = true;
  }
  if (failed != nullptr) {
    m_sLastOpenError = std::string(failed) + " " + error.Describe();
    Trace("Could not set up COM%u: %s\n", portnr, m_sLastOpenError.c_str());
    ReportError(failed, error, false);
    // The box runs an event loop of its own: an Init or BeginInit from inside it has taken
    // over, and this result would be taken for that one's.
    if (m_nInitSerial != serial) return;
  }
  if (opened) {
    Trace("Initialisation for communicationport %u completed.\nUse Startmonitor to communicate.\n", portnr);
  }
  if (start) StartMonitor();
  m_pOwner->OnPortMessage(WM_PORT_OPENED, opened ? 1 : 0, portnr);
}

void CSerialPort::AbandonOpen() {
  if (!m_opener.Busy()) return;
  m_bOpenAbandoned = true;
  // The worker may be waiting for this thread to take its result: the mailbox is served while
  // the cancel waits, as StopMonitor does for the monitor. A worker that has not ended within a
  // tick (a COM port's CreateFileW while it connects, a slow trace sink) is let go: it reports
  // nothing and closes what it opened when it ends.
  m_mailbox.BeginStop();
  m_opener.Cancel(m_mailbox.WakeHandle(), [this] { m_mailbox.Serve(); });
  m_mailbox.EndStop();
  m_bOpenAbandoned = false;
}

bool CSerialPort::StartMonitor() {
  // Without Init there is no stop event, and a monitor that cannot be stopped must not start.
  if (!m_hStopEvent || !m_hStopEvent->Valid() || !m_hWriteEvent->Valid() || !m_monitorEnded.Valid()) return false;
  if (m_bMonitorAlive.load()) return true;  // one monitor per channel
  if (m_bOpenPending) {
    // Its wait set is put together once the port is there (FinishInit).
    m_bStartWhenOpened = true;
    return true;
  }
  StopMonitor();
  // The monitor's opening purge, done before it runs so that every byte that arrives after
  // StartMonitor returns reaches the owner.
  {
    std::lock_guard lock(m_csSync);
    if (m_hComm && m_hComm->IsOpen()) m_hComm->Purge();
  }
  m_monitorEnded.Reset();
  m_bMonitorAlive.store(true);
  try {
    m_pThread = std::make_unique<std::thread>(&CSerialPort::MonitorThread, this);
  } catch (const std::system_error&) {
    m_bMonitorAlive.store(false);
    return false;
  }
  Trace("Thread started\n");
  return true;
}

bool CSerialPort::ResumeMonitor() {
  Trace("Thread resumed\n");
  {
    std::lock_guard lock(m_suspendLock);
    m_bSuspended = false;
  }
  m_suspendChanged.notify_all();
  return true;
}

bool CSerialPort::SuspendMonitor() {
  Trace("Thread suspended\n");
  std::lock_guard lock(m_suspendLock);
  m_bSuspended = true;
  return true;
}

void CSerialPort::Write(const std::uint8_t* data, unsigned length) {
  Require(m_hComm != nullptr, "m_hComm != 0");
  const unsigned capacity = m_nWriteBufferSize > 0 ? static_cast<unsigned>(m_nWriteBufferSize) : 0;
  if (length > capacity) {
    // Neither past the buffer nor a partial block: the block is refused whole.
    Trace("WARNING: Write() refused: %u bytes do not fit the write buffer of %u bytes\n", length, capacity);
    return;
  }
  if (m_bOpenPending) {
    Trace("WARNING: Write() refused: COM%u is still being opened\n", m_portnr);
    return;
  }
  {
    std::lock_guard lock(m_writeLock);
    m_nWriteLength = length;
    if (length > 0) std::memcpy(m_pWriteBuffer.get(), data, length);
  }
  m_hWriteEvent->Set();
}

LineSettings CSerialPort::GetDcb() const { return m_dcb; }

void CSerialPort::StopMonitor() {
  if (!m_pThread) return;
  m_mailbox.BeginStop();
  m_hStopEvent->Set();
  {
    std::lock_guard lock(m_suspendLock);
  }
  m_suspendChanged.notify_all();
  // The monitor may be waiting for this thread to handle a notification: keep serving them
  // until it has ended.
  while (!m_monitorEnded.IsSet()) {
    const WaitHandle waits[2] = {m_monitorEnded.Handle(), m_mailbox.WakeHandle()};
    WaitForAny(waits, 2, 100);
    m_mailbox.Serve();
  }
  m_pThread->join();
  m_pThread.reset();
  m_mailbox.EndStop();
}

bool CSerialPort::WaitWhileSuspended() {
  std::unique_lock lock(m_suspendLock);
  m_suspendChanged.wait(lock, [&] { return !m_bSuspended || m_hStopEvent->IsSet(); });
  return !m_hStopEvent->IsSet();
}

void CSerialPort::MonitorThread() {
  // Stop, port, write request: the lowest ready slot is taken first.
  std::array<WaitHandle, 3> waits = m_hWaitEvents;
  for (;;) {
    const int ready = WaitForAny(waits.data(), waits.size(), -1);
    if (ready < 0) {
      // Only a broken wait set fails without a time limit; the box waits for the operator.
      ReportError("WaitCommEvent()", PortError{EIO, "wait", "the wait for port events failed"}, true);
      continue;
    }
    if (ready == 0) break;
    if (!WaitWhileSuspended()) break;
    if (ready == 1) {
      const std::uint32_t mask = m_dwEventMask;
      if ((mask & EV_CTS) != 0) Notify(WM_PORT_CTS, 0);
      if ((mask & EV_RXFLAG) != 0) Notify(WM_PORT_RXFLAG, 0);
      if ((mask & EV_BREAK) != 0) Notify(WM_PORT_BREAK, 0);
      if ((mask & EV_ERR) != 0) Notify(WM_PORT_ERROR, 0);
      if ((mask & EV_RING) != 0) Notify(WM_PORT_RING, 0);
      if ((mask & EV_RXCHAR) != 0) ReceiveBytes();
      // A vanished device is never waited on again.
      if (m_bHangUpReported) waits[1] = kNoWaitHandle;
    } else {
      SendPending();
      if (m_bHangUpReported) waits[1] = kNoWaitHandle;
    }
  }
  m_bMonitorAlive.store(false);
  m_monitorEnded.Set();
}

void CSerialPort::ReceiveBytes() {
  for (;;) {
    // A stop request goes before the rest of a stream.
    if (m_hStopEvent->IsSet()) return;
    std::uint8_t bytes[256];
    std::size_t got = 0;
    PortStatus status;
    PortError error;
    {
      std::lock_guard lock(m_csSync);
      // Everything that waits in one read; with nothing queued the read tells a hang-up apart
      // from a wake-up without data.
      status = m_hComm->Read(bytes, sizeof bytes, &got);
      if (status == PortStatus::Error) error = m_hComm->LastError();
    }
    switch (status) {
      case PortStatus::Ok:
        for (std::size_t i = 0; i < got; ++i) Notify(WM_PORT_RXCHAR, bytes[i]);
        // Less than asked for: nothing more was there, and the next wait says when there is.
        if (got < sizeof bytes) return;
        break;
      case PortStatus::NoData:
        return;
      case PortStatus::HangUp:
        ReportHangUp("ReadFile()");
        return;
      case PortStatus::Error:
        ReportError("ReadFile()", error, true);
        return;
    }
  }
}

void CSerialPort::SendPending() {
  m_hWriteEvent->Reset();
  {
    std::lock_guard lock(m_writeLock);
    m_sendBlock.assign(m_pWriteBuffer.get(), m_pWriteBuffer.get() + m_nWriteLength);
  }
  const std::size_t length = m_sendBlock.size();
  {
    std::lock_guard lock(m_csSync);
    // Nothing to write to; a vanished device was reported once already.
    if (!m_hComm->IsOpen() || m_hComm->HungUp()) return;
    m_hComm->Purge();
  }
  std::size_t written = 0;
  PortError error;
  bool stopped = false;
  const PortStatus status = WriteBlock(m_sendBlock.data(), length, &written, &error, &stopped);
  if (stopped) {
    Trace("Write of %u bytes given up for the stop after %u\n", static_cast<unsigned>(length),
          static_cast<unsigned>(written));
    return;
  }
  if (status == PortStatus::HangUp) {
    ReportHangUp("WriteFile()");
  } else if (status == PortStatus::Error && error.code == ETIMEDOUT) {
    // Every tick writes again: the operator hears of a stalled line once, not every tick.
    if (!m_bStalled) {
      m_bStalled = true;
      const unsigned limit = m_timeouts.WriteTotalTimeoutConstant +
                             static_cast<unsigned>(length) * m_timeouts.WriteTotalTimeoutMultiplier;
      error.message = "COM" + std::to_string(m_portnr) + " (" + m_hComm->Path() + ") is stalled: it took " +
                      std::to_string(written) + " of " + std::to_string(length) + " bytes within " +
                      std::to_string(limit) +
                      " ms (flow held, or the far end reads nothing); later writes are dropped until it "
                      "takes one again.";
      ReportError("WriteFile()", error, true);
    }
  } else if (status == PortStatus::Error) {
    ReportError("WriteFile()", error, true);
  } else {
    m_bStalled = false;
  }
  if (written != length) {
    Trace("WARNING: WriteFile() error.. Bytes Sent: %d; Message Length: %d\n", static_cast<int>(written),
          static_cast<int>(length));
  }
}

PortStatus CSerialPort::WriteBlock(const std::uint8_t* data, std::size_t length, std::size_t* written,
                                   PortError* error, bool* stopped) {
  using Clock = std::chrono::steady_clock;
  const unsigned limit_ms =
      m_timeouts.WriteTotalTimeoutConstant + static_cast<unsigned>(length) * m_timeouts.WriteTotalTimeoutMultiplier;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  // A network line's write is one call: a slice cut inside an escaped byte could not be
  // resumed. Its limit is the block's.
  const bool sliced = !m_hComm->IsNetwork();
  *written = 0;
  *stopped = false;
  for (;;) {
    if (m_hStopEvent->IsSet()) {
      *stopped = true;
      return PortStatus::Error;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 && *written < length) {
      *error = PortError{ETIMEDOUT, "write " + m_hComm->Path(), ErrnoText(ETIMEDOUT)};
      return PortStatus::Error;
    }
    const int slice = sliced ? static_cast<int>(std::min<long long>(left, kWriteSliceMs)) : static_cast<int>(left);
    std::size_t done = 0;
    PortStatus status;
    {
      std::lock_guard lock(m_csSync);
      // The stop request also ends a network line's write at once, which is one call.
      if (!sliced) m_hComm->SetCancelEvent(m_hStopEvent.get());
      status = m_hComm->Write(data + *written, length - *written, slice, &done);
      if (!sliced) m_hComm->SetCancelEvent(nullptr);
      if (status == PortStatus::Error || status == PortStatus::HangUp) *error = m_hComm->LastError();
    }
    *written += done;
    if (!sliced && status == PortStatus::Error && m_hStopEvent->IsSet()) {
      *stopped = true;
      return status;
    }
    if (status != PortStatus::Error || error->code != ETIMEDOUT || !sliced) return status;
  }
}

void CSerialPort::Notify(unsigned message, std::uintptr_t wParam) {
  CPortOwner* owner = m_pOwner;
  const unsigned portnr = m_portnr;
  m_mailbox.Send([owner, message, wParam, portnr] { owner->OnPortMessage(message, wParam, portnr); });
}

void CSerialPort::ReportError(const char* operation, const PortError& error, bool fromMonitor) {
  char text[1024];
  std::snprintf(text, sizeof text, "WARNING:  %s Failed with the following error: \n%s\nPort: %u\n", operation,
                error.message.c_str(), m_portnr);
  CPortOwner* owner = m_pOwner;
  if (!fromMonitor) {
    owner->ShowPortError(text);
    return;
  }
  std::string shown = text;
  m_mailbox.Send([owner, shown] { owner->ShowPortError(shown); });
}

void CSerialPort::ReportHangUp(const char* operation) {
  if (m_bHangUpReported) return;
  m_bHangUpReported = true;
  PortError error;
  {
    std::lock_guard lock(m_csSync);
    error = m_hComm->LastError();
  }
  Trace("WARNING: COM%u went away\n", m_portnr);
  // A pulled adapter or a closed far end has no system text of its own worth showing alone.
  error.message = "The device of COM" + std::to_string(m_portnr) + " (" + m_hComm->Path() +
                  ") has gone away (unplugged or closed); the port is no longer watched" +
                  (error.code != 0 ? " (" + ErrnoText(error.code) + ")" : std::string()) + ".";
  ReportError(operation, error, true);
}

}  // namespace relay
