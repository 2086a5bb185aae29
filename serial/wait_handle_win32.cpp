#include "wait_handle.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

namespace relay {

int WaitForAny(const WaitHandle* handles, std::size_t count, int timeout_ms) {
  // WaitForMultipleObjects takes no empty entries: wait on the real ones, answer with the
  // caller's index.
  std::vector<HANDLE> real;
  std::vector<int> index;
  for (std::size_t i = 0; i < count && real.size() < MAXIMUM_WAIT_OBJECTS; ++i) {
    if (handles[i] == kNoWaitHandle) continue;
    real.push_back(handles[i]);
    index.push_back(static_cast<int>(i));
  }
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (real.empty()) {
    ::Sleep(wait);
    return -1;
  }
  const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(real.size()), real.data(), FALSE, wait);
  if (r < WAIT_OBJECT_0 + real.size()) return index[r - WAIT_OBJECT_0];
  return -1;
}

}  // namespace relay
