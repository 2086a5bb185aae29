#include "serial_event.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace relay {

ManualResetEvent::ManualResetEvent() { handle_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

ManualResetEvent::~ManualResetEvent() {
  if (handle_ != kNoWaitHandle) ::CloseHandle(handle_);
}

void ManualResetEvent::Set() {
  set_.store(true, std::memory_order_release);
  if (handle_ != kNoWaitHandle) ::SetEvent(handle_);
}

void ManualResetEvent::Reset() {
  set_.store(false, std::memory_order_release);
  if (handle_ != kNoWaitHandle) ::ResetEvent(handle_);
}

}  // namespace relay
