// When each reply byte goes out on the line, with the faults that spoil replies and the
// collisions of boards that answer at the same time. Plain data: the line's thread takes the
// bytes that are due and hands back how many it could write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "relay_frame.h"
#include "relaysim.h"

namespace relaysim {

// One byte of 8N1 at 9600 baud: ten bit times.
inline constexpr auto kByteTime = std::chrono::nanoseconds(1'041'667);

class ReplyScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  ReplyScheduler(bool pace, Collision collision, const Faults& faults);

  void SetFaults(const Faults& faults);
  const Faults& faults() const { return faults_; }

  struct Request {
    std::size_t board = 0;
    relay::RelayFrame reply{};
    std::uint8_t command = 0;           // the command it answers
    Clock::time_point command_end{};    // when that command's last byte arrived
    std::chrono::milliseconds delay{};  // the board's answer delay
    double drop = 0, corrupt = 0;       // the board's own fault ratios, on top of the line's
  };
  // Puts the reply on the time line; false when a fault drops it.
  bool Schedule(const Request& request);

  std::optional<Clock::time_point> NextDue() const;

  // The bytes due by now, in order; noise and which replies each byte belongs to stay inside.
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> noise;  // the noise bytes among them, for the log
    std::vector<std::vector<std::uint64_t>> owners;
  };
  Batch TakeDue(Clock::time_point now);

  // A reply whose last byte has been handed to the line.
  struct Sent {
    relay::RelayFrame bytes{};  // as they went out: collided bytes are combined
    bool valid = false;         // start byte and checksum as a program expects them
    bool collided = false;      // another board's reply overlapped it
    bool lost = false;          // the line could not take all of it
    std::uint8_t command = 0;
    Clock::time_point command_end{};
  };
  // Tells how many bytes of the batch went out; returns the replies that are complete now.
  std::vector<Sent> Written(const Batch& batch, std::size_t written);

  void Clear();

 private:
  struct TxByte {
    Clock::time_point due;
    std::uint8_t byte = 0;
    std::vector<std::uint64_t> owners;  // replies this byte belongs to; none for noise
  };
  struct Pending {
    std::vector<std::uint8_t> wire;
    bool collided = false;
    bool lost = false;
    std::size_t board = 0;
    std::uint8_t command = 0;
    Clock::time_point command_end{};
    Clock::time_point end{};
  };
  double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  void Place(Clock::time_point due, std::uint8_t byte, std::uint64_t owner);

  bool pace_;
  Collision collision_;
  Faults faults_;
  std::mt19937 rng_;
  std::deque<TxByte> tx_;  // sorted by due time
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
  Clock::time_point line_free_{};                     // in queue mode: after the last reply
  std::map<std::size_t, Clock::time_point> board_free_;  // a board finishes its own reply first
};

}  // namespace relaysim
