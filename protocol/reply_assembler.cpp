#include "reply_assembler.h"

#include <algorithm>

namespace relay {

bool ReplyAssembler::Push(std::uint8_t byte) {
  if (held_ == 0 && byte != start_) return false;
  held_bytes_[held_++] = byte;
  if (held_ < held_bytes_.size()) return false;
  if (ChecksumMatches(held_bytes_)) {
    frame_ = held_bytes_;
    held_ = 0;
    return true;
  }
  // Not a frame: the next one may already have begun among the bytes held after the start.
  const auto next = std::find(held_bytes_.begin() + 1, held_bytes_.end(), start_);
  held_ = static_cast<std::size_t>(held_bytes_.end() - next);
  std::copy(next, held_bytes_.end(), held_bytes_.begin());
  return false;
}

}  // namespace relay
