// CPU time used so far, in milliseconds: for tests that show a thread or the whole process
// does not spin while it has nothing to do.
#pragma once

#include <time.h>

namespace testsupport {

inline double CpuMs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// All threads of this process.
inline double ProcessCpuMs() { return CpuMs(CLOCK_PROCESS_CPUTIME_ID); }
// The calling thread alone.
inline double ThreadCpuMs() { return CpuMs(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace testsupport
