#include "port_mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace relay {

PortMailbox::PortMailbox() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

PortMailbox::~PortMailbox() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PortMailbox::Send(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // The slot is busy only while a job abandoned by a stop still runs up the owner's stack.
  handled_.wait(lock, [&] { return slot_ == Slot::Empty || stopping_; });
  if (slot_ != Slot::Empty) return false;
  job_ = std::move(job);
  slot_ = Slot::Posted;
  const std::uint64_t mine = ++posted_;
  std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // A job that the owner has taken but cannot finish while it waits for us is given up.
  handled_.wait(lock, [&] { return finished_ >= mine || (stopping_ && slot_ == Slot::Taken); });
  return finished_ >= mine;
}

bool PortMailbox::Serve() {
  std::uint64_t count = 0;
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::unique_lock lock(mutex_);
  if (slot_ != Slot::Posted) return false;
  slot_ = Slot::Taken;
  const std::uint64_t seq = posted_;
  std::function<void()> job = std::move(job_);
  job_ = nullptr;
  lock.unlock();
  job();
  lock.lock();
  finished_ = seq;
  slot_ = Slot::Empty;
  handled_.notify_all();
  return true;
}

void PortMailbox::BeginStop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  handled_.notify_all();
}

void PortMailbox::EndStop() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

}  // namespace relay
