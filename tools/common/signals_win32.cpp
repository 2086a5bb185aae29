#include "signals.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <csignal>

namespace tools {

namespace {

HANDLE g_requested = nullptr;
std::atomic<int> g_signal{0};

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_signal.store(SIGINT);
      break;
    default:  // the console closing, log-off, shut-down
      g_signal.store(SIGTERM);
      break;
  }
  ::SetEvent(g_requested);
  return TRUE;
}

}  // namespace

relay::WaitHandle TakeOverSignals(std::string* error) {
  g_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_requested == nullptr || !::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    *error = "cannot take over Ctrl+C (error " + std::to_string(::GetLastError()) + ")";
    return relay::kNoWaitHandle;
  }
  return g_requested;
}

int ReadSignal(relay::WaitHandle handle) {
  ::ResetEvent(handle);
  return g_signal.exchange(0);
}

void ReleaseSignals(relay::WaitHandle handle) {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  if (handle != relay::kNoWaitHandle) ::CloseHandle(handle);
  g_requested = nullptr;
}

}  // namespace tools
