#include "reply_scheduler.h"

#include <algorithm>

namespace relaysim {

ReplyScheduler::ReplyScheduler(bool pace, Collision collision, const Faults& faults)
    : pace_(pace), collision_(collision), faults_(faults), rng_(faults.seed) {}

void ReplyScheduler::SetFaults(const Faults& faults) {
  const bool reseed = faults.seed != faults_.seed;
  faults_ = faults;
  if (reseed) rng_.seed(faults.seed);
}

void ReplyScheduler::Place(Clock::time_point due, std::uint8_t byte, std::uint64_t owner) {
  if (collision_ == Collision::Garble && pace_) {
    // Two boards driving the line within one byte time: the receiver sees one byte in which a
    // low bit of either wins (the line idles high).
    for (auto& b : tx_) {
      const auto apart = b.due > due ? b.due - due : due - b.due;
      if (apart >= kByteTime || b.owners.empty()) continue;
      if (std::find(b.owners.begin(), b.owners.end(), owner) != b.owners.end()) continue;
      b.byte = static_cast<std::uint8_t>(b.byte & byte);
      for (auto id : b.owners) pending_[id].collided = true;
      pending_[owner].collided = true;
      b.owners.push_back(owner);
      return;
    }
  }
  TxByte t{due, byte, {}};
  if (owner != 0) t.owners.push_back(owner);
  auto at = std::upper_bound(tx_.begin(), tx_.end(), due, [](Clock::time_point d, const TxByte& b) { return d < b.due; });
  tx_.insert(at, std::move(t));
}

bool ReplyScheduler::Schedule(const Request& r) {
  // Every choice is drawn each time, so one seed gives one sequence whatever the ratios.
  const bool drop = Uniform() < faults_.drop_reply_ratio;
  const bool corrupt = Uniform() < faults_.corrupt_reply_ratio;
  const bool split = Uniform() < faults_.split_reply_ratio;
  const std::size_t split_at = 1 + rng_() % 7;
  const bool board_drop = Uniform() < r.drop;
  const bool board_corrupt = Uniform() < r.corrupt;
  if (drop || board_drop) return false;
  relay::RelayFrame reply = r.reply;
  if (corrupt || board_corrupt) reply[7] = static_cast<std::uint8_t>(reply[7] + 1 + rng_() % 255);

  const Clock::duration step = pace_ ? Clock::duration(kByteTime) : Clock::duration::zero();
  auto start = r.command_end + std::max(std::chrono::milliseconds(0), r.delay);
  if (auto it = board_free_.find(r.board); it != board_free_.end()) start = std::max(start, it->second);
  if (collision_ == Collision::Queue || !pace_) start = std::max(start, line_free_);
  // A byte counts from the moment its stop bit has passed, as a receiver sees it.
  auto due = start;
  for (int i = 0; i < faults_.noise_bytes; ++i) {
    due += step;
    Place(due, static_cast<std::uint8_t>(rng_()), 0);
  }
  const std::uint64_t id = next_id_++;
  Pending& p = pending_[id];
  p.board = r.board;
  p.command = r.command;
  p.command_end = r.command_end;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (split && i == split_at) due += std::chrono::milliseconds(std::max(0, faults_.split_pause_ms));
    due += step;
    Place(due, reply[i], id);
  }
  p.end = due;
  board_free_[r.board] = due;
  line_free_ = std::max(line_free_, due);
  return true;
}

std::optional<ReplyScheduler::Clock::time_point> ReplyScheduler::NextDue() const {
  if (tx_.empty()) return std::nullopt;
  return tx_.front().due;
}

ReplyScheduler::Batch ReplyScheduler::TakeDue(Clock::time_point now) {
  Batch b;
  while (!tx_.empty() && tx_.front().due <= now) {
    TxByte& t = tx_.front();
    b.bytes.push_back(t.byte);
    if (t.owners.empty()) b.noise.push_back(t.byte);
    b.owners.push_back(std::move(t.owners));
    tx_.pop_front();
  }
  return b;
}

std::vector<ReplyScheduler::Sent> ReplyScheduler::Written(const Batch& batch, std::size_t written) {
  std::vector<Sent> out;
  for (std::size_t i = 0; i < batch.bytes.size(); ++i) {
    for (auto id : batch.owners[i]) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      Pending& p = it->second;
      p.wire.push_back(batch.bytes[i]);
      if (i >= written) p.lost = true;
      if (p.wire.size() < relay::RelayFrame{}.size()) continue;
      Sent s;
      std::copy(p.wire.begin(), p.wire.end(), s.bytes.begin());
      s.valid = relay::IsValidReply(s.bytes);
      s.collided = p.collided;
      s.lost = p.lost;
      s.command = p.command;
      s.command_end = p.command_end;
      out.push_back(s);
      pending_.erase(it);
    }
  }
  return out;
}

void ReplyScheduler::Clear() {
  tx_.clear();
  pending_.clear();
  board_free_.clear();
  line_free_ = {};
}

}  // namespace relaysim
