// One serial line and its boards: a thread that owns the port, polls the boards and puts each
// accepted command on the wire, one frame at a time.
//
// Each board is asked once per poll_interval_ms, the boards spread over the interval; an
// offline board only once per offline_poll_interval_ms, so that its silence (a whole reply
// time-out each time) costs the live boards almost nothing. A command goes before the polls,
// except the poll of a board not asked for three poll intervals: polling keeps that share
// under any stream of commands, and no more, so that commands stay quick on a busy line.
//
// A board is online from its first status reply until offline_after polls in a row go
// unanswered. A command is confirmed by the first status reply of its board that shows the
// requested state; one that is not confirmed within confirm_timeout_ms is reported as an
// error. Commands for a line that is down or a board that is not online are refused at once.
// Every accepted command ends as confirmed or reported, also when the line stops.
//
// Interlock groups (break before make): a frame that would switch on a channel of a group while
// another of the group is on is held back; the line first sends a mask frame with the others
// off, waits for a status reply that shows them off, then dead_time_ms from that reply, and only
// then sends the frame. A group member that went off less than dead_time_ms ago delays the next
// member's on the same way, whichever command switched it off; at the start every channel
// counts as just gone off. Later commands for that board wait behind the held one; a command
// that would put two members on together, or pulse one beside another that is on, fails.
//
// What a frame carries is decided when it goes out: a mask frame made from a request (a batch,
// all on or off, a whole mask) takes the board's last reported state with every command
// already sent and not yet ended counted in, so that it never undoes one of them; and the
// rules are checked against what the frame (and its group's break frame) would really change:
// a locked channel needs an admin, a confirm channel a confirmed request. Each change a reply
// shows is put down to the command whose frame made it.
//
// A line whose port cannot be opened is tried again every reopen_interval_ms. One that opens
// and fails again before it has run stable_after_ms waits twice as long each time, up to a
// minute. An outage (until a board answers again) gives one warning for the line going down
// and one for failed opens, the repeats are debug lines; in between the thread sleeps.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "log.h"
#include "relay_frame.h"
#include "reply_assembler.h"
#include "serial_event.h"
#include "topics.h"

namespace relayd {

enum class PortResult { Ok, TimedOut, HungUp, Error };

// What the line needs of a port; the service uses the port layer, tests may use anything.
class LinePort {
 public:
  virtual ~LinePort() = default;
  virtual bool Open(std::string* error) = 0;
  virtual void Close() = 0;
  // Writes the frame, after discarding unread input when purge is set.
  virtual PortResult Send(const relay::RelayFrame& frame, bool purge, std::string* error) = 0;
  // Waits up to timeout_ms (0: not at all) for input, then reads what is there, up to cap bytes,
  // into buf (*got); TimedOut when nothing came.
  virtual PortResult Receive(std::uint8_t* buf, std::size_t cap, std::size_t* got, int timeout_ms,
                             std::string* error) = 0;
  // Part of a reply came and the rest is awaited (a network line acknowledges at once).
  virtual void ExpectMore() {}
};

// A port of the port layer: "COM3" through the port map, or a device path; 9600 8N1.
std::unique_ptr<LinePort> MakeDevicePort(const std::string& port);

enum class Availability { Unknown, Online, Offline };

// Called on the line's thread, never with the line's lock held.
class LineEvents {
 public:
  virtual ~LineEvents() = default;
  virtual void OnLineState(const std::string& line, bool up, const std::string& detail) = 0;
  // A status reply whose mask differs from the last one known (first: nothing known before).
  // by: per channel (index channel - 1) the id of the command whose frame made the change, or
  // 0 where no frame of relayd's did.
  virtual void OnBoardMask(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t changed,
                           bool first, const std::array<std::uint64_t, relay::kChannelCount>& by) = 0;
  virtual void OnAvailability(const std::string& line, std::uint8_t address, bool online) = 0;
  // A board that was offline answers again, with this state (after OnAvailability and any
  // OnBoardMask of that reply).
  virtual void OnBoardBack(const std::string& /*line*/, std::uint8_t /*address*/, std::uint16_t /*mask*/) {}
  // A frame goes out for the command now (its own, or its group's break frame), and changes
  // these channels of the board's state as known with the commands before it.
  virtual void OnCommandSent(const std::string& /*line*/, const BoardCommand& /*command*/, std::uint16_t /*changes*/) {}
  // Confirmed after latency, or not (status and detail say why; command.sent whether any frame
  // went out for it).
  virtual void OnCommandResult(const std::string& line, const BoardCommand& command, CommandStatus status,
                               const std::string& detail, std::chrono::microseconds latency) = 0;
};

// Finds reply frames in the bytes as they arrive, in any pieces.
class ReplyFinder {
 public:
  // Appends whole, valid frames found so far to *frames.
  void Feed(const std::vector<std::uint8_t>& bytes, std::vector<relay::RelayFrame>* frames);
  // Hands each whole, valid frame in the bytes to take(frame).
  template <class Take>
  void Feed(const std::uint8_t* bytes, std::size_t count, Take&& take) {
    for (std::size_t i = 0; i < count; ++i) {
      if (assembler_.Push(bytes[i])) take(assembler_.Frame());
    }
  }
  void Reset() { assembler_.Reset(); }
  // Bytes of a frame begun and not yet whole.
  std::size_t Held() const { return assembler_.Held(); }

 private:
  relay::ReplyAssembler assembler_;
};

class Line {
 public:
  static constexpr std::size_t kMaxQueued = 32;  // accepted commands waiting for the wire, per line

  Line(LineSettings settings, std::unique_ptr<LinePort> port, LineEvents* events, Logger* log);
  ~Line();  // Stop()
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Start();
  // Ends the thread and releases the port. Commands still waiting are reported as
  // "dropped: REASON"; those on the wire get one more status poll to be confirmed.
  void Stop(const std::string& reason = "service stopping");

  const LineSettings& Settings() const { return settings_; }
  // Takes the command for the wire, or refuses it at once (false, *reason).
  bool Submit(BoardCommand command, std::string* reason);
  bool IsUp() const;
  Availability BoardAvailability(std::uint8_t address) const;
  // How long after it was taken a command of this board may still be acted on: sent as late as
  // the confirmation time-out plus the longest dead time of its groups, then confirmed within
  // the time-out, each step after an exchange that may be running.
  std::chrono::milliseconds ResultBound(std::uint8_t address) const;
  // Frames sent and exchanges without a status reply, since the start (for the metrics).
  std::uint64_t Exchanges() const { return exchanges_.load(std::memory_order_relaxed); }
  std::uint64_t Unanswered() const { return unanswered_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Board {
    std::uint8_t address = 0;
    Availability availability = Availability::Unknown;
    std::optional<std::uint16_t> mask;
    int silent_polls = 0;
    Clock::time_point next_poll{};  // line thread only
    // Line thread only: its interlock groups, and when each channel was last seen going off.
    std::vector<InterlockGroup> interlocks;
    int max_dead_time_ms = 0;
    std::array<Clock::time_point, relay::kChannelCount> off_since{};
    std::uint16_t locked = 0, confirm = 0;  // its channel rules
    // Per channel, the last frame that changed it and the state it set, until a reply shows it.
    struct Writer {
      std::uint64_t id = 0;
      bool on = false;
    };
    std::array<Writer, relay::kChannelCount> writer{};
    // Line thread only: when, after its frame went out, this board's reply is whole (the least
    // of the last few times measured, each by waking at the first byte), so that the line looks
    // once then instead of waking for each byte as it trickles in; the polls until the next
    // measurement and between two; and the looks in a row that found the reply not yet whole.
    Clock::duration reply_after{};
    std::array<Clock::duration, 3> measured{};
    std::size_t measurements = 0;
    int until_measure = 0;
    int measure_every = 64;
    int early_looks = 0;
  };
  // A command waiting for its interlock group: the others off, then the dead time.
  struct Held {
    BoardCommand command;
    Clock::time_point deadline;      // given up then
    Clock::time_point next_break{};  // the others' off frame goes again no sooner
    Clock::time_point wake{};        // when to look at it again
  };
  enum class Step { Send, Break, Wait, Fail };
  struct Sent {
    BoardCommand command;
    std::chrono::steady_clock::time_point sent, deadline;
  };

  void Run();
  bool OpenPort();
  void GoDown(const std::string& why);
  // Warns once per outage about each kind of failure ("down", "open"); repeats are debug lines.
  void Report(const std::string& message, const std::string& kind);
  void EndOutage();
  // A status poll, or (for_command) a command's frame: someone waits for its answer (a poll of a
  // board with a command to confirm too), so the line wakes at its first byte instead of
  // sleeping for the time the polls have learned.
  void Exchange(const relay::RelayFrame& frame, std::size_t board_index, bool for_command = false);
  void ExpireSent(Clock::time_point now);
  void Finish();
  struct Failure {
    BoardCommand command;
    CommandStatus status;  // as if nothing was sent; End() makes it NotConfirmed when something was
    std::string why;
  };
  // The board's state as the commands already sent will leave it.
  std::uint16_t Picture(const Board& b) const;
  // Makes the frame of a composed command from the picture and checks the rules against what
  // the frame changes (*changes). False with *status and *why when it may not go.
  bool Prepare(BoardCommand* c, const Board& b, std::uint16_t* changes, CommandStatus* status, std::string* why) const;
  // What an interlock group asks of a command now: Send it, Break (send *frame_mask first),
  // Wait (until *until) or Fail (*status, *why).
  Step Plan(const BoardCommand& c, const Board& b, Clock::time_point now, std::uint16_t* frame_mask,
            Clock::time_point* until, CommandStatus* status, std::string* why) const;
  // Works on the held commands: at most one frame (a break or a held command now due) goes out.
  // True when a frame went out; *fail collects those that gave up.
  bool ServeHeld(Clock::time_point now, std::vector<Failure>* fail);
  // Puts a frame on the wire for c (its own, or a break frame: changes the channels it changes).
  void SendFor(BoardCommand* c, std::size_t index, const relay::RelayFrame& frame, std::uint16_t changes, bool own);
  // Reports the end of a command: failures of a command that had a frame out are NotConfirmed.
  void End(const BoardCommand& c, CommandStatus status, const std::string& why, std::chrono::microseconds latency = {});
  std::size_t IndexOf(std::uint8_t address) const;
  Board* FindBoard(std::uint8_t address);
  const Board* FindBoard(std::uint8_t address) const;

  LineSettings settings_;
  std::unique_ptr<LinePort> port_;
  LineEvents* events_;
  Logger* log_;

  // Waits of the line thread (the next slot, the next open) wait on this event and end when
  // commands come or the line stops.
  void Sleep(Clock::time_point until);

  mutable std::mutex mutex_;  // guards boards_' availability, queue_, up_, stop_
  relay::ManualResetEvent wake_;
  bool stop_ = false;
  std::string stop_reason_;
  bool up_ = false;
  std::vector<Board> boards_;
  std::deque<BoardCommand> queue_;

  // Line thread only.
  std::vector<Sent> sent_;
  std::vector<Held> held_;
  std::deque<BoardCommand> blocked_;  // behind a held command of their board, in order
  ReplyFinder finder_;
  std::array<std::uint8_t, 256> received_{};  // what one read takes
  bool purge_ = true;                         // the last exchange left the input unclear
  bool outage_ = false;                // from the first failure until the line works again
  bool open_logged_ = false;           // this outage's first open was logged
  std::vector<std::string> warned_;    // kinds of failure warned about in this outage
  int reopen_backoff_ms_ = 0;          // wait after the next quick failure of an opened line
  Clock::time_point opened_at_{}, next_open_{};
  std::atomic<std::uint64_t> exchanges_{0}, unanswered_{0};
  std::thread thread_;
};

}  // namespace relayd
