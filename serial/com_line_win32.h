// A COM port on Windows with the same promises as a terminal descriptor on POSIX: bytes that
// arrived wait in a buffer, and an event is signalled while there is something to read or the
// device is gone, so that one wait (WaitForMultipleObjects, QWinEventNotifier) covers the line
// as poll() does on POSIX.
//
// A reader thread keeps one overlapped read of one byte pending (all read time-outs off: it
// completes when a byte arrives), then takes whatever else the driver holds. A removed adapter
// fails that read: the line is then hung up and stays so. The port is held exclusively: the
// open itself is exclusive on Windows, and a named semaphore per COM name makes it so for
// drivers (and wine's) that let a second open through.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace relay::win32 {

// UTF-8 <-> UTF-16 for the W calls.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// The system's text for a Win32 error code, without the trailing line break.
std::string ErrorText(DWORD code);
// Win32 errors that mean the device itself is gone (an unplugged USB adapter, a closed far end).
bool IsDeviceGone(DWORD code);

class ComLine {
 public:
  // What an operation ended with; the error code is GetLastError()'s.
  enum class Result { Ok, NoData, HangUp, Error };

  ComLine() = default;
  ~ComLine() { Close(); }
  ComLine(const ComLine&) = delete;
  ComLine& operator=(const ComLine&) = delete;

  // Opens "COM3" (or any name CreateFileW takes after "\\.\") exclusively, with the read
  // time-outs off; the reader starts with the first Configure or Purge. False with *error set.
  bool Open(const std::string& com_name, DWORD* error);
  void Close();
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

  // 8 data bits (or fewer), parity, stop bits, no flow control, DTR and RTS on.
  bool Configure(unsigned baud, char parity, unsigned data_bits, unsigned stop_bits, DWORD* error);
  // Drops unread input (and unsent output when both is set), here and in the driver.
  bool Purge(bool both, DWORD* error);

  // Bytes waiting, or -1 once the line is gone and nothing is left.
  int BytesWaiting();
  Result ReadByte(std::uint8_t* out, DWORD* error);
  Result Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written, DWORD* error);
  // Ok when a byte waits or the line is gone (ReadByte tells which), NoData on time-out.
  Result WaitReadable(int timeout_ms);

  // Signalled while a byte waits or the line is gone.
  HANDLE ReadableEvent() const { return readable_; }
  // The port's handle, for a test that aborts reads the way a driver does.
  HANDLE Handle() const { return handle_; }
  bool HungUp();

 private:
  // Starts the reader unless it runs (Configure and Purge do, so it never reads a port that is
  // not set up yet).
  void StartReader();
  // After a read aborted without a purge: clears the line error and fAbortOnError; false when
  // the port does not answer.
  bool RecoverFromAbort();
  void StopReader();
  void ReaderLoop();
  // Waits for an overlapped operation or the stop event; false when stopped or failed.
  bool Finish(OVERLAPPED* ov, DWORD* transferred, DWORD* error);
  void MarkGone(DWORD error);

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE hold_ = nullptr;      // the named semaphore while we hold the port
  HANDLE readable_ = nullptr;  // manual reset
  HANDLE stop_ = nullptr;      // manual reset: the reader ends
  HANDLE room_ = nullptr;      // auto reset: the buffer has room again
  std::thread reader_;
  OVERLAPPED read_{};          // the reader's pending read, which a purge cancels
  // Held while the reader notes the generation and starts a read, and across a purge: a read
  // is either started before the purge (and cancelled by it) or counts the new generation.
  std::mutex submit_mutex_;

  std::mutex mutex_;  // guards what follows
  std::deque<std::uint8_t> buffer_;
  bool gone_ = false;
  DWORD gone_error_ = 0;
  unsigned generation_ = 0;  // advanced by every purge: bytes read before it are dropped
};

}  // namespace relay::win32
