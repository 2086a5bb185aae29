#include "board_model.h"

#include <algorithm>

namespace relaysim {

namespace {

using relay::ChannelBit;

relay::RelayFrame Status(const BoardConfig& b, std::uint8_t command) {
  return relay::BuildReplyFrame(b.address, command, 0, 0, relay::MaskHigh(b.mask), relay::MaskLow(b.mask));
}

}  // namespace

BoardModel::BoardModel(std::vector<BoardConfig> boards, std::chrono::milliseconds jog_time)
    : boards_(std::move(boards)), frames_acted_(boards_.size(), 0), jog_time_(jog_time) {}

// A silent board neither answers nor acts.
bool BoardModel::Acts(std::size_t i) {
  const BoardConfig& b = boards_[i];
  if (b.silent) return false;
  if (b.silent_after_frames >= 0 && frames_acted_[i] >= b.silent_after_frames) return false;
  ++frames_acted_[i];
  return true;
}

void BoardModel::CancelJogs(std::size_t board, std::uint16_t channels) {
  std::erase_if(jogs_, [&](const Jog& j) { return j.board == board && (ChannelBit(j.channel) & channels) != 0; });
}

std::vector<BoardReply> BoardModel::Command(const relay::RelayFrame& f, Clock::time_point t) {
  std::vector<BoardReply> out;
  const std::uint8_t address = f[1];
  const std::uint8_t command = f[2];
  if (address == relay::SETUP_ADDRESS && (command == relay::CMD_READ_ADDRESS || command == relay::CMD_WRITE_ADDRESS)) {
    // Every board on the line takes the address commands: they are meant for a line with one board.
    for (std::size_t i = 0; i < boards_.size(); ++i) {
      if (!Acts(i)) continue;
      BoardConfig& b = boards_[i];
      if (command == relay::CMD_READ_ADDRESS) {
        out.push_back({i, relay::BuildReplyFrame(b.address, command, 0, 0, 0, 0)});
      } else {
        b.address = f[6];
        out.push_back({i, Status(b, command)});
      }
    }
    return out;
  }
  const bool known = command == relay::CMD_QUERY_STATUS || command == relay::CMD_CHANNEL_OFF ||
                     command == relay::CMD_CHANNEL_ON || command == relay::CMD_SET_ALL ||
                     command == relay::CMD_CHANNEL_JOG;
  if (!known) return out;
  for (std::size_t i = 0; i < boards_.size(); ++i) {
    if (boards_[i].address != address || !Acts(i)) continue;
    BoardConfig& b = boards_[i];
    const int channel = f[6];
    const std::uint16_t bit = ChannelBit(channel);
    switch (command) {
      case relay::CMD_CHANNEL_OFF:
        // An explicit command wins over a jog still running on that channel.
        CancelJogs(i, bit);
        b.mask = static_cast<std::uint16_t>(b.mask & ~bit);
        break;
      case relay::CMD_CHANNEL_ON:
        CancelJogs(i, bit);
        b.mask = static_cast<std::uint16_t>(b.mask | bit);
        break;
      case relay::CMD_SET_ALL:
        CancelJogs(i, 0xFFFF);
        b.mask = relay::MaskFromBytes(f[5], f[6]);
        break;
      case relay::CMD_CHANNEL_JOG:
        if (bit != 0) {
          b.mask = static_cast<std::uint16_t>(b.mask | bit);
          // A second jog of the same channel restarts its time.
          CancelJogs(i, bit);
          jogs_.push_back(Jog{t + jog_time_, i, channel});
        }
        break;
      default: break;
    }
    out.push_back({i, Status(b, command)});
  }
  return out;
}

void BoardModel::ReleaseJogs(Clock::time_point now) {
  for (auto it = jogs_.begin(); it != jogs_.end();) {
    if (it->due <= now) {
      BoardConfig& b = boards_[it->board];
      b.mask = static_cast<std::uint16_t>(b.mask & ~ChannelBit(it->channel));
      it = jogs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Clock::time_point> BoardModel::NextJogRelease() const {
  std::optional<Clock::time_point> next;
  for (const auto& j : jogs_) {
    if (!next || j.due < *next) next = j.due;
  }
  return next;
}

CommandReceiver::Result CommandReceiver::Take(std::uint8_t byte, Clock::time_point t) {
  Result r;
  const std::size_t held = assembler_.Held();
  std::copy(recent_.begin() + 1, recent_.end(), recent_.begin());
  recent_.back() = byte;
  last_ = t;
  if (assembler_.Push(byte)) {
    r.frame = r.valid = true;
    r.bytes = assembler_.Frame();
  } else if (held + 1 == r.bytes.size()) {
    // Eight bytes from a start byte without a matching checksum: the newest eight taken.
    r.frame = true;
    r.bytes = recent_;
  } else if (held == 0 && assembler_.Held() == 0) {
    garbage_.push_back(byte);
  }
  return r;
}

bool CommandReceiver::DropStale(Clock::time_point quiet_until) {
  const std::size_t held = assembler_.Held();
  if (held == 0 || quiet_until - last_ < kFrameSilence) return false;
  garbage_.insert(garbage_.end(), recent_.end() - static_cast<std::ptrdiff_t>(held), recent_.end());
  assembler_.Reset();
  return true;
}

std::optional<Clock::time_point> CommandReceiver::StaleAt() const {
  if (assembler_.Held() == 0) return std::nullopt;
  return last_ + kFrameSilence;
}

void CommandReceiver::Reset() {
  assembler_.Reset();
  garbage_.clear();
}

std::vector<std::uint8_t> CommandReceiver::TakeGarbage() {
  std::vector<std::uint8_t> out;
  out.swap(garbage_);
  return out;
}

}  // namespace relaysim
