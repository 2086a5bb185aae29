#include "port_mailbox.h"

#include <utility>

namespace relay {

PortMailbox::PortMailbox() = default;

PortMailbox::~PortMailbox() = default;

bool PortMailbox::Send(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // The slot is busy only while a job abandoned by a stop still runs up the owner's stack.
  handled_.wait(lock, [&] { return slot_ == Slot::Empty || stopping_; });
  if (slot_ != Slot::Empty) return false;
  job_ = std::move(job);
  slot_ = Slot::Posted;
  const std::uint64_t mine = ++posted_;
  wake_.Set();
  // A job that the owner has taken but cannot finish while it waits for us is given up.
  handled_.wait(lock, [&] { return finished_ >= mine || (stopping_ && slot_ == Slot::Taken); });
  return finished_ >= mine;
}

bool PortMailbox::Serve() {
  // Cleared before the slot is looked at, so a job posted meanwhile signals it again.
  wake_.Reset();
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
