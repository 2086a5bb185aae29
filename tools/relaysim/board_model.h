// The boards on one line as plain data: a command frame in, the boards' replies out. No
// threads, no descriptors and no clock of its own: every call gets the time it happens at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay_frame.h"
#include "relaysim.h"
#include "reply_assembler.h"

namespace relaysim {

using Clock = std::chrono::steady_clock;

struct BoardReply {
  std::size_t board = 0;  // index into the boards, which keeps its meaning when an address changes
  relay::RelayFrame frame{};
};

class BoardModel {
 public:
  BoardModel(std::vector<BoardConfig> boards, std::chrono::milliseconds jog_time);

  // The boards act on one valid command frame received completely at t; returns the replies
  // of the boards that answer, in board order. Frames no board takes give no reply.
  std::vector<BoardReply> Command(const relay::RelayFrame& frame, Clock::time_point t);

  // Lets go of the jogged relays whose time is up by now, and when the next one is due.
  void ReleaseJogs(Clock::time_point now);
  std::optional<Clock::time_point> NextJogRelease() const;

  std::vector<BoardConfig>& boards() { return boards_; }
  const std::vector<BoardConfig>& boards() const { return boards_; }

 private:
  struct Jog {
    Clock::time_point due;
    std::size_t board = 0;
    int channel = 0;
  };
  bool Acts(std::size_t board);
  void CancelJogs(std::size_t board, std::uint16_t channels);

  std::vector<BoardConfig> boards_;
  std::vector<int> frames_acted_;
  std::chrono::milliseconds jog_time_;
  std::vector<Jog> jogs_;
};

// The board side's receiver: the protocol's assembler hunting for the command start byte, plus
// what the log wants to know (frames with a wrong checksum, bytes that were no frame), and a
// frame left incomplete for a while is forgotten.
class CommandReceiver {
 public:
  static constexpr auto kFrameSilence = std::chrono::milliseconds(20);

  struct Result {
    bool frame = false;  // eight bytes from a start byte are in `bytes`
    bool valid = false;  // and their checksum matches
    relay::RelayFrame bytes{};
  };
  // Takes one byte that arrived at t.
  Result Take(std::uint8_t byte, Clock::time_point t);
  // Forgets a partial frame when the line is known to have been quiet from its last byte until
  // quiet_until for the silence; true when it did.
  bool DropStale(Clock::time_point quiet_until);
  std::optional<Clock::time_point> StaleAt() const;
  void Reset();

  // Bytes that were no part of a frame, for the log; taken out by the caller.
  std::vector<std::uint8_t> TakeGarbage();
  std::size_t GarbageSize() const { return garbage_.size(); }

 private:
  relay::ReplyAssembler assembler_{relay::FRAME_START_COMMAND};
  relay::RelayFrame recent_{};  // the last eight bytes taken, newest last
  Clock::time_point last_{};
  std::vector<std::uint8_t> garbage_;
};

}  // namespace relaysim
