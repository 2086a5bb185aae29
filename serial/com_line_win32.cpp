#include "com_line_win32.h"

#include <algorithm>
#include <cwctype>

namespace relay::win32 {

namespace {

// A line that nobody reads keeps at most this much; then the driver's own buffer fills.
constexpr std::size_t kBufferCap = 64 * 1024;
// Reads that complete without a byte, in a row, before the line counts as gone: with the read
// time-outs off a driver never does that, and no loop may spin on one that does.
constexpr int kMaxEmptyReads = 100;
// Reads aborted in a row without a purge and without a byte between them, before the line
// counts as gone: each one is cleared and the port set up again first, so only a port that
// keeps failing every read gets there.
constexpr int kMaxAbortedReads = 100;

}  // namespace

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(code);
  return Utf8(message);
}

bool IsDeviceGone(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:         // a USB serial driver after its device went
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:           // wine: the far end of its terminal closed
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case 433:                         // ERROR_NO_SUCH_DEVICE, missing from mingw's headers
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

bool ComLine::Open(const std::string& com_name, DWORD* error) {
  Close();
  // Every failure keeps the error of its own call: Close() and the calls after it set their own.
  auto fail = [&](DWORD code) {
    *error = code;
    Close();
    return false;
  };
  std::wstring name = Wide(com_name);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  // Held before the device is touched, so a second program never disturbs the first.
  hold_ = ::CreateSemaphoreW(nullptr, 1, 1, (L"Global\\relayboard-port-" + name).c_str());
  if (hold_ == nullptr) return fail(::GetLastError());
  if (::WaitForSingleObject(hold_, 0) != WAIT_OBJECT_0) {
    ::CloseHandle(hold_);
    hold_ = nullptr;
    return fail(ERROR_BUSY);
  }
  handle_ = ::CreateFileW((L"\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) return fail(::GetLastError());
  for (HANDLE* event : {&readable_, &stop_, &read_.hEvent}) {
    *event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (*event == nullptr) return fail(::GetLastError());
  }
  room_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (room_ == nullptr) return fail(::GetLastError());
  // Every read waits for its bytes however long that takes; the reader's wait ends it.
  COMMTIMEOUTS timeouts{};
  if (!::SetCommTimeouts(handle_, &timeouts)) return fail(::GetLastError());
  // The reader starts with the first Configure or Purge, once the port is set up as we need it.
  return true;
}

void ComLine::Close() {
  StopReader();
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  for (HANDLE* h : {&readable_, &stop_, &room_, &read_.hEvent}) {
    if (*h != nullptr) ::CloseHandle(*h);
    *h = nullptr;
  }
  if (hold_ != nullptr) {
    ::ReleaseSemaphore(hold_, 1, nullptr);
    ::CloseHandle(hold_);
    hold_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.clear();
  gone_ = false;
  gone_error_ = 0;
}

bool ComLine::Configure(unsigned baud, char parity, unsigned data_bits, unsigned stop_bits, DWORD* error) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle_, &dcb)) {
    *error = ::GetLastError();
    return false;
  }
  dcb.BaudRate = baud;
  dcb.ByteSize = static_cast<BYTE>(data_bits);
  dcb.Parity = parity == 'E' ? EVENPARITY : parity == 'O' ? ODDPARITY : NOPARITY;
  dcb.StopBits = stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = parity != 'N';
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // A framing or parity error must not stop every later read until someone clears it.
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(handle_, &dcb)) {
    *error = ::GetLastError();
    return false;
  }
  StartReader();
  // Some drivers accept what they cannot do: read the settings back.
  DCB now{};
  now.DCBlength = sizeof now;
  if (!::GetCommState(handle_, &now)) {
    *error = ::GetLastError();
    return false;
  }
  if (now.BaudRate != dcb.BaudRate || now.ByteSize != dcb.ByteSize || now.Parity != dcb.Parity ||
      now.StopBits != dcb.StopBits || now.fOutxCtsFlow || now.fOutX || now.fInX) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  return true;
}

bool ComLine::Purge(bool both, DWORD* error) {
  StartReader();
  std::lock_guard<std::mutex> submit(submit_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    buffer_.clear();
    if (!gone_) ::ResetEvent(readable_);
  }
  ::SetEvent(room_);
  const DWORD flags = PURGE_RXCLEAR | PURGE_RXABORT | (both ? PURGE_TXCLEAR : 0u);
  const BOOL purged = ::PurgeComm(handle_, flags);
  const DWORD purge_error = purged ? 0 : ::GetLastError();
  // A read pending from before may complete with a byte from before: it is restarted, and
  // what it already holds carries the old generation and is dropped.
  ::CancelIoEx(handle_, &read_);
  if (!purged) {
    *error = purge_error;
    return false;
  }
  return true;
}

int ComLine::BytesWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.empty() && gone_) return -1;
  return static_cast<int>(buffer_.size());
}

ComLine::Result ComLine::ReadByte(std::uint8_t* out, DWORD* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!buffer_.empty()) {
    *out = buffer_.front();
    buffer_.pop_front();
    if (buffer_.empty() && !gone_) ::ResetEvent(readable_);
    if (buffer_.size() == kBufferCap - 1) ::SetEvent(room_);
    return Result::Ok;
  }
  if (gone_) {
    *error = gone_error_;
    return Result::HangUp;
  }
  return Result::NoData;
}

ComLine::Result ComLine::Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written,
                               DWORD* error) {
  *written = 0;
  if (HungUp()) {
    std::lock_guard<std::mutex> lock(mutex_);
    *error = gone_error_;
    return Result::HangUp;
  }
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    *error = ::GetLastError();
    return Result::Error;
  }
  DWORD done = 0;
  BOOL ok = ::WriteFile(handle_, data, static_cast<DWORD>(length), &done, &ov);
  DWORD code = ok ? 0 : ::GetLastError();
  if (!ok && code == ERROR_IO_PENDING) {
    const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (::WaitForSingleObject(ov.hEvent, wait) == WAIT_TIMEOUT) ::CancelIoEx(handle_, &ov);
    ok = ::GetOverlappedResult(handle_, &ov, &done, TRUE);
    code = ok ? 0 : ::GetLastError();
  }
  ::CloseHandle(ov.hEvent);
  *written = done;
  if (ok && done == length) return Result::Ok;
  if (!ok && IsDeviceGone(code)) {
    MarkGone(code);
    *error = code;
    return Result::HangUp;
  }
  // Cut short by the deadline: what went out is in *written.
  *error = ok || code == ERROR_OPERATION_ABORTED ? static_cast<DWORD>(WAIT_TIMEOUT) : code;
  return Result::Error;
}

ComLine::Result ComLine::WaitReadable(int timeout_ms) {
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return ::WaitForSingleObject(readable_, wait) == WAIT_OBJECT_0 ? Result::Ok : Result::NoData;
}

bool ComLine::HungUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

void ComLine::StartReader() {
  if (reader_.joinable()) return;
  ::ResetEvent(stop_);
  reader_ = std::thread([this] { ReaderLoop(); });
}

void ComLine::StopReader() {
  if (!reader_.joinable()) return;
  ::SetEvent(stop_);
  ::CancelIoEx(handle_, &read_);
  reader_.join();
}

void ComLine::MarkGone(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return;
  gone_ = true;
  gone_error_ = error;
  ::SetEvent(readable_);
}

bool ComLine::Finish(OVERLAPPED* ov, DWORD* transferred, DWORD* error) {
  HANDLE waits[2] = {stop_, ov->hEvent};
  if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    ::CancelIoEx(handle_, ov);
    ::GetOverlappedResult(handle_, ov, transferred, TRUE);
    *error = ERROR_OPERATION_ABORTED;
    return false;
  }
  if (::GetOverlappedResult(handle_, ov, transferred, FALSE)) return true;
  *error = ::GetLastError();
  return false;
}

bool ComLine::RecoverFromAbort() {
  // Clears the line error that stopped the read, and turns fAbortOnError off again should
  // anything have set it since Configure.
  DWORD line_errors = 0;
  COMSTAT status{};
  ::ClearCommError(handle_, &line_errors, &status);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle_, &dcb)) return false;
  if (!dcb.fAbortOnError) return true;
  dcb.fAbortOnError = FALSE;
  return ::SetCommState(handle_, &dcb) != 0;
}

void ComLine::ReaderLoop() {
  std::uint8_t chunk[512];
  int empty_reads = 0;
  int aborted_reads = 0;
  for (;;) {
    if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return;
    unsigned generation = 0;
    bool full = false;
    DWORD got = 0, error = 0;
    bool ok = false;
    {
      std::lock_guard<std::mutex> submit(submit_mutex_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
        full = buffer_.size() >= kBufferCap;
      }
      if (!full) {
        // One byte: this completes as soon as anything arrives.
        ::ResetEvent(read_.hEvent);
        ok = ::ReadFile(handle_, chunk, 1, &got, &read_) != 0;
        if (!ok) error = ::GetLastError();
      }
    }
    if (full) {
      HANDLE waits[2] = {stop_, room_};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return;
      continue;
    }
    if (!ok && error == ERROR_IO_PENDING) ok = Finish(&read_, &got, &error);
    if (!ok) {
      if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return;
      if (error == ERROR_OPERATION_ABORTED) {
        bool purged = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          purged = generation != generation_;
        }
        if (purged) continue;  // a purge restarted the read
        // Aborted by a line error or the driver: cleared and set up again, and counted, so
        // that a port that fails every read is given up instead of spun on.
        if (RecoverFromAbort() && ++aborted_reads < kMaxAbortedReads) continue;
        MarkGone(ERROR_OPERATION_ABORTED);
        return;
      }
      MarkGone(error);
      return;
    }
    if (got == 0) {
      if (++empty_reads >= kMaxEmptyReads) {
        MarkGone(ERROR_NOT_READY);
        return;
      }
      continue;
    }
    empty_reads = 0;
    aborted_reads = 0;
    // The rest of what the driver holds, without waiting.
    DWORD line_errors = 0;
    COMSTAT status{};
    if (::ClearCommError(handle_, &line_errors, &status) && status.cbInQue > 0) {
      const DWORD more = std::min<DWORD>(status.cbInQue, sizeof chunk - 1);
      DWORD extra = 0;
      bool more_ok = false;
      bool purged = false;
      {
        std::lock_guard<std::mutex> submit(submit_mutex_);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          purged = generation != generation_;
        }
        if (!purged) {
          ::ResetEvent(read_.hEvent);
          more_ok = ::ReadFile(handle_, chunk + 1, more, &extra, &read_) != 0;
          if (!more_ok) error = ::GetLastError();
        }
      }
      // The byte in hand is from before a purge; what follows it is not read with it.
      if (purged) continue;
      if (!more_ok && error == ERROR_IO_PENDING) more_ok = Finish(&read_, &extra, &error);
      if (more_ok) got += extra;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) continue;  // read before a purge
    buffer_.insert(buffer_.end(), chunk, chunk + got);
    ::SetEvent(readable_);
  }
}

}  // namespace relay::win32
