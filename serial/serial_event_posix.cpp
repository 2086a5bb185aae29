#include "serial_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace relay {

ManualResetEvent::ManualResetEvent() { handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ManualResetEvent::~ManualResetEvent() {
  if (handle_ >= 0) ::close(handle_);
}

void ManualResetEvent::Set() {
  set_.store(true, std::memory_order_release);
  if (handle_ < 0) return;
  std::uint64_t one = 1;
  // The counter only overflows after 2^64 - 2 sets without a reset; EAGAIN then still leaves it readable.
  while (::write(handle_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ManualResetEvent::Reset() {
  set_.store(false, std::memory_order_release);
  if (handle_ < 0) return;
  std::uint64_t count = 0;
  while (::read(handle_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace relay
