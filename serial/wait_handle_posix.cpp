#include "wait_handle.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

namespace relay {

int WaitForAny(const WaitHandle* handles, std::size_t count, int timeout_ms) {
  // Waits run between every two exchanges of a line: the usual few handles take no heap.
  std::array<pollfd, 8> few{};
  std::vector<pollfd> many;
  pollfd* fds = few.data();
  if (count > few.size()) {
    many.resize(count);
    fds = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{handles[i], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int r = ::poll(fds, count, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
      // A hang-up or error is ready too: the reader finds out which.
      if (fds[i].revents != 0) return static_cast<int>(i);
    }
    return -1;
  }
}

}  // namespace relay
