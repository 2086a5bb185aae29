// What a thread waits on for a line or an event, and the one call that waits for several:
// a descriptor for poll() on POSIX, a handle for WaitForMultipleObjects() on Windows. The
// programs and tools pass these around without looking inside.
#pragma once

#include <cstddef>

namespace relay {

#ifdef _WIN32
using WaitHandle = void*;
inline constexpr WaitHandle kNoWaitHandle = nullptr;
#else
using WaitHandle = int;
inline constexpr WaitHandle kNoWaitHandle = -1;
#endif

// Waits until one of the handles is ready (an event signalled; a descriptor readable or hung
// up) or timeout_ms has passed (-1: no limit). The index of the first ready one, -1 on time-out
// or failure. kNoWaitHandle entries are never ready.
int WaitForAny(const WaitHandle* handles, std::size_t count, int timeout_ms);

}  // namespace relay
