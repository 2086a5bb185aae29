// The port device on Windows: a COM port through com_line_win32.h. Network lines are not
// part of the Windows builds; an address names the reason instead of opening.
#include "port_device.h"

#include <cerrno>

#include "com_line_win32.h"
#include "net_address.h"
#include "port_names.h"

namespace relay {

namespace {

// The errno value that tells the same as a Win32 error, so that callers (and Describe()) see
// one set of codes; the text stays the system's own.
int ErrnoFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:  // a COM port another program has open
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

std::string TextFor(DWORD code) {
  if (code == ERROR_BUSY) return "Device or resource busy";
  if (code == WAIT_TIMEOUT) return "Connection timed out";
  return win32::ErrorText(code);
}

}  // namespace

PortDevice::PortDevice() = default;

PortDevice::~PortDevice() { Close(); }

bool PortDevice::IsOpen() const { return com_ != nullptr && com_->IsOpen(); }

WaitHandle PortDevice::ReadableHandle() const { return IsOpen() ? com_->ReadableEvent() : kNoWaitHandle; }

PortStatus PortDevice::Fail(const std::string& operation, int code) {
  error_ = PortError{code, operation, ErrnoText(code)};
  return PortStatus::Error;
}

PortStatus PortDevice::HangUpNow(const std::string& operation, int code) {
  hung_up_ = true;
  error_ = PortError{code, operation, "the device went away"};
  return PortStatus::HangUp;
}

bool PortDevice::Open(unsigned portnr) {
  Close();
  auto resolved = ResolvePort(portnr);
  if (!resolved) {
    error_ = PortError{ENOENT, "open COM" + std::to_string(portnr), "there is no such port"};
    return false;
  }
  return OpenPath(resolved->path);
}

bool PortDevice::OpenNetwork(const std::string& address) {
  error_ = PortError{ENOTSUP, "open " + address, "the Windows programs reach boards through COM ports only"};
  return false;
}

bool PortDevice::OpenPath(const std::string& path) {
  Close();
  error_ = {};
  if (LooksLikeNetAddress(path)) return OpenNetwork(path);
  // "\\.\COM10" and "COM10" name the same port.
  std::string name = path;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  auto line = std::make_unique<win32::ComLine>();
  DWORD code = 0;
  if (!line->Open(name, &code)) {
    error_ = PortError{ErrnoFor(code), "open " + name, code == ERROR_FILE_NOT_FOUND ? "there is no such port"
                                                                                     : TextFor(code)};
    return false;
  }
  com_ = std::move(line);
  hung_up_ = false;
  path_ = name;
  AskForLowLatency();
  return true;
}

void PortDevice::SetCancelEvent(const ManualResetEvent* cancel) { cancel_ = cancel; }

void PortDevice::AskForLowLatency() {
  // The reader takes every byte the moment the driver completes a read; a USB adapter's own
  // latency timer is set in its driver's properties on Windows.
  Trace(path_ + ": the driver keeps its own timing (set an adapter's latency timer in its properties)\n");
}

void PortDevice::Close() {
  if (com_) com_->Close();
  com_.reset();
  hung_up_ = false;
  low_latency_set_ = false;
}

bool PortDevice::Configure(const LineSettings& s) {
  if (!IsOpen()) return Fail("configure", EBADF) == PortStatus::Ok;
  if (!IsSupportedBaud(s.baud) || s.data_bits < 5 || s.data_bits > 8 || (s.stop_bits != 1 && s.stop_bits != 2) ||
      (s.parity != 'N' && s.parity != 'E' && s.parity != 'O')) {
    return Fail("configure", EINVAL) == PortStatus::Ok;
  }
  DWORD code = 0;
  if (!com_->Configure(s.baud, s.parity, s.data_bits, s.stop_bits, &code)) {
    error_ = PortError{ErrnoFor(code), "SetCommState " + path_, TextFor(code)};
    return false;
  }
  return true;
}

bool PortDevice::Purge() {
  if (!IsOpen()) return Fail("purge", EBADF) == PortStatus::Ok;
  if (hung_up_) return false;
  DWORD code = 0;
  if (com_->Purge(true, &code)) return true;
  if (win32::IsDeviceGone(code)) return HangUpNow("purge " + path_, EIO) == PortStatus::Ok;
  error_ = PortError{ErrnoFor(code), "purge " + path_, TextFor(code)};
  return false;
}

bool PortDevice::PurgeInput() {
  if (!IsOpen()) return Fail("purge", EBADF) == PortStatus::Ok;
  if (hung_up_) return false;
  DWORD code = 0;
  if (com_->Purge(false, &code)) return true;
  if (win32::IsDeviceGone(code)) return HangUpNow("purge " + path_, EIO) == PortStatus::Ok;
  error_ = PortError{ErrnoFor(code), "purge " + path_, TextFor(code)};
  return false;
}

int PortDevice::BytesWaiting() {
  if (!IsOpen()) {
    Fail("bytes waiting", EBADF);
    return -1;
  }
  if (hung_up_) return -1;
  const int n = com_->BytesWaiting();
  if (n < 0) HangUpNow("bytes waiting " + path_, EIO);
  return n;
}

PortStatus PortDevice::ReadByte(std::uint8_t* out) {
  if (!IsOpen()) return Fail("read", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  DWORD code = 0;
  switch (com_->ReadByte(out, &code)) {
    case win32::ComLine::Result::Ok: return PortStatus::Ok;
    case win32::ComLine::Result::NoData: return PortStatus::NoData;
    case win32::ComLine::Result::HangUp: {
      PortStatus status = HangUpNow("read " + path_, EIO);
      error_.message = "the device went away (" + TextFor(code) + ")";
      return status;
    }
    case win32::ComLine::Result::Error: break;
  }
  error_ = PortError{ErrnoFor(code), "read " + path_, TextFor(code)};
  return PortStatus::Error;
}

PortStatus PortDevice::Read(std::uint8_t* buf, std::size_t cap, std::size_t* got) {
  *got = 0;
  if (cap == 0) return PortStatus::NoData;
  // The line's reader thread keeps what came in memory: taking it byte by byte is no system call.
  while (*got < cap) {
    const PortStatus status = ReadByte(buf + *got);
    if (status == PortStatus::Ok) {
      ++*got;
      continue;
    }
    if (*got > 0) return PortStatus::Ok;
    return status;
  }
  return PortStatus::Ok;
}

void PortDevice::ExpectMore() {}

PortStatus PortDevice::WaitInput(int timeout_ms) { return WaitReadable(timeout_ms); }

PortStatus PortDevice::Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  if (!IsOpen()) return Fail("write", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  DWORD code = 0;
  const auto result = com_->Write(data, length, timeout_ms < 0 ? 0 : timeout_ms, &done, &code);
  if (written != nullptr) *written = done;
  switch (result) {
    case win32::ComLine::Result::Ok: return PortStatus::Ok;
    case win32::ComLine::Result::HangUp: {
      PortStatus status = HangUpNow("write " + path_, EIO);
      error_.message = "the device went away (" + TextFor(code) + ")";
      return status;
    }
    default: break;
  }
  error_ = PortError{ErrnoFor(code), "write " + path_, TextFor(code)};
  return PortStatus::Error;
}

PortStatus PortDevice::WaitReadable(int timeout_ms) {
  if (!IsOpen()) return Fail("wait", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  if (com_->WaitReadable(timeout_ms) != win32::ComLine::Result::Ok) return PortStatus::NoData;
  // Bytes that arrived before the device went are still handed out first.
  if (com_->BytesWaiting() < 0) return HangUpNow("wait " + path_, EIO);
  return PortStatus::Ok;
}

}  // namespace relay
