// The hub: the lines of the configuration, the last reported state and availability of every
// board, and the one path every command takes, whichever front (MQTT, HTTP) it came from.
// Fronts are thin adapters: they turn their requests into Submit() calls and the hub's events
// into their own messages. They keep no copy of board state and no rules of their own: roles,
// locked and confirm-first channels, interlock groups, timed switching, power-loss restore and
// the audit trail (every change, refusal and failure is an event with its source and time)
// hold for every front because they live here and in the line, once.
//
// Events are handed to listeners on the line's thread, in order, with the hub's event lock
// held: a listener only queues (a broker publish, an append to a bounded ring) and never waits,
// so that no front can stall a line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "line.h"
#include "log.h"
#include "store.h"
#include "topics.h"

namespace relayd {

// Who sent a command: the front ("mqtt", "http") and, where the front knows it, the user or
// token name (never a secret), with the sender's role. relayd's own commands have the front
// "timer" (the end of a timed switch; who: the source that started it) or "restore" (a board
// back from a power loss); a change nobody commanded is shown with the front "board".
struct CommandSource {
  std::string front;
  std::string who;
  Role role = Role::Operator;  // MQTT commands are operators': never a locked channel

  std::string Text() const { return who.empty() ? front : front + " (" + who + ")"; }
  bool operator==(const CommandSource&) const = default;
};

const char* StatusName(CommandStatus status);  // "confirmed", "forbidden", ...
// An event's time for JSON and the page: relayd's one time format (IsoTime).
inline std::string EventTime(std::chrono::system_clock::time_point t) { return IsoTime(t); }

// One switching request, as the fronts fill it in; the hub turns it into one frame (or, for a
// channel of an interlock group, the line into an off frame, the dead time, then the frame).
struct SwitchRequest {
  enum class Kind {
    On,      // channel on
    Off,     // channel off
    Jog,     // the board's own pulse on channel (where the board has jog = true)
    Batch,   // the channels in select set to their bits in values, the others as they are: one mask frame
    AllOn,   // every channel on
    AllOff,  // every channel off
    Mask,    // the whole board to values (bit 0 = channel 1)
  };
  std::string line;
  std::uint8_t address = 0;
  Kind kind = Kind::On;
  int channel = 0;             // On, Off, Jog: 1..16
  std::uint16_t select = 0;    // Batch
  std::uint16_t values = 0;    // Batch, Mask
  // The sender confirmed switching confirm = true channels (the page asked; MQTT always does,
  // an automation cannot answer a prompt).
  bool confirmed = false;
  // On or Off only: relayd switches the channel back after this long (counted from the
  // confirmation), unless a later command for the channel comes first.
  std::optional<std::chrono::milliseconds> hold;

  std::string Text() const;  // "channel 3 ON", "channel 3 ON for 5 s", "channels 1,3 to ON,OFF", "mask 0x00FF"
};

struct CommandOutcome {
  CommandStatus status = CommandStatus::Unavailable;
  std::string detail;                  // why, when not confirmed
  bool sent = false;                   // a frame went out for it (its own or its interlock group's break)
  std::uint64_t id = 0;                // the command's id (its result event carries it too)
  std::uint64_t seq = 0;               // the sequence number of its result event
  std::optional<std::uint16_t> mask;   // the board's last reported state when it ended
  std::chrono::microseconds latency{};
};

// The last change of a channel: when (wall clock) and by whom; time zero: none seen yet.
struct ChannelChange {
  std::chrono::system_clock::time_point time{};
  CommandSource source;
  bool operator==(const ChannelChange&) const = default;
};

// A timed switch that has not ended yet.
struct TimerView {
  int channel = 0;
  bool on = false;  // the state it ends with
  std::chrono::system_clock::time_point due{};
  CommandSource source;  // who started it
  bool owed = false;     // due, but the switch back could not be carried out yet: tried again when the board is back
  bool operator==(const TimerView&) const = default;
};

struct BoardView {
  std::uint8_t address = 0;
  std::optional<bool> online;          // nothing yet: never polled
  std::optional<std::uint16_t> mask;   // nothing yet: no status reply so far
  std::array<ChannelChange, relay::kChannelCount> last_change{};  // index: channel - 1
  std::vector<TimerView> timers;
  bool operator==(const BoardView&) const = default;
};

struct LineView {
  std::string name;
  bool up = false;
  bool reported = false;  // the line has said up or down at least once
  std::vector<BoardView> boards;  // in configuration order
  // A front that keeps something made from a state (a snapshot) knows by these whether it
  // still holds: not every change of a view is an event.
  bool operator==(const LineView&) const = default;
};

struct HubEvent {
  // CommandResult: a command confirmed, failed or refused (status says which), whatever its
  // front; Timer: a timed switch scheduled (flag true) or not (flag false): ended without
  // switching back (cancelled by a later command, or relayd stopping or reloading), owed (the
  // switch back failed and is tried again when the board is back: owed true), or switched back
  // after it was owed; detail says which.
  enum class Kind { LineState, BoardMask, Availability, CommandResult, Timer };
  Kind kind = Kind::LineState;
  std::uint64_t seq = 0;  // counts up by one per event
  std::chrono::system_clock::time_point time{};  // when it happened (wall clock)
  std::string line;
  std::uint8_t address = 0;
  bool flag = false;        // LineState: up; Availability: online; CommandResult: confirmed; Timer: scheduled
  std::uint16_t mask = 0;   // BoardMask: the new state; CommandResult: the last state known
  std::uint16_t changed = 0;  // BoardMask: the channels that changed; CommandResult: those it names
  bool first = false;       // BoardMask: the first state of the board
  std::string detail;       // LineState: what happened; CommandResult: why it failed; Timer: what became of it
  std::string command;      // CommandResult, Timer: "channel 3 ON"
  int channel = 0;          // Timer: its channel
  CommandStatus status = CommandStatus::Confirmed;  // CommandResult
  std::uint64_t id = 0;     // CommandResult: the command's id
  bool sent = false;        // CommandResult: a frame went out for it
  bool on = false;          // Timer: the state it switches the channel to
  bool owed = false;        // Timer: see above
  std::chrono::system_clock::time_point due{};  // Timer: when it switches back
  // CommandResult: who sent it; BoardMask: who changed it (the command confirmed by this
  // state, or "board" for a change nobody commanded, or the first state); Timer: who started it.
  CommandSource source;
};

class HubListener {
 public:
  virtual ~HubListener() = default;
  // With the hub's event lock held, on a line's thread: queue, never wait, never call the hub.
  virtual void OnHubEvent(const HubEvent& event) = 0;
};

struct HubCounters {
  std::uint64_t confirmed = 0, failed = 0;
  // Confirmed commands' latency: count per bucket (upper bounds in kLatencyBuckets), sum.
  static constexpr std::array<double, 8> kLatencyBuckets = {0.05, 0.1, 0.2, 0.3, 0.5, 1.0, 2.0, 5.0};
  std::array<std::uint64_t, kLatencyBuckets.size()> latency_buckets{};
  double latency_sum_s = 0;
};

class Hub : public LineEvents {
 public:
  using PortFactory = std::function<std::unique_ptr<LinePort>(const LineSettings&)>;
  using Done = std::function<void(const CommandOutcome&)>;

  // Without a factory the lines use the port layer. With a store (it must outlive the hub) the
  // hub reads it here, before its first command: the last change of every channel, the timers
  // still running (one due meanwhile goes out at once), and for power_on = restore the state
  // the boards last confirmed; what belongs to no configured board is dropped with one log
  // line. From then on every change, timer and event is written to it before the fronts hear
  // of it.
  Hub(const Config& config, Logger* log, PortFactory ports = {}, Store* store = nullptr);
  ~Hub() override;  // Stop()

  void Start();
  // Stops the lines, ports released; every command not yet confirmed ends: NotConfirmed when a
  // frame went out for it, else Unavailable.
  void Stop(const std::string& reason = "service stopping");

  const Config& config() const { return config_; }

  // Listeners get every event from now on. view (when given) runs first with the state as it
  // is, under the same lock, so that the listener misses nothing and sees nothing twice.
  void AddListener(HubListener* listener, const std::function<void(const std::vector<LineView>&)>& view = {});
  void RemoveListener(HubListener* listener);
  // Runs f with the current state; no event is handed out meanwhile.
  void View(const std::function<void(const std::vector<LineView>&)>& f);

  // One request for one board, with every rule applied: refused at once (false, *refused
  // says why; a refusal is an event too), otherwise done is called once, on a line's thread,
  // when it ends (then refused->id is the command's id). An ON or OFF of a channel ends its
  // timed switch; other commands end those of the channels their frame changes.
  bool Switch(const SwitchRequest& request, const CommandSource& source, Done done, CommandOutcome* refused);
  // How long the line may still act on a command for this board once it is accepted.
  std::chrono::milliseconds ResultBound(const std::string& line, std::uint8_t address);
  // Whether a frame went out so far for a command still on its way.
  bool SentSoFar(std::uint64_t id);
  // A command already made into a frame (ParseChannelCommand, ParseMaskCommand): as Switch,
  // confirmed = true. Kept for the fronts that parse their payloads so.
  bool Submit(const std::string& line, BoardCommand command, const CommandSource& source, Done done,
              CommandOutcome* refused);

  HubCounters Counters() const;
  // The history, newest first, with what was reported until now; no store: nothing.
  bool History(const HistoryQuery& query, HistoryPage* page, std::string* error);
  // How the store fares: Off without one.
  StoreHealth StateHealth() const;

  // Per line: frames sent and polls that went unanswered, for the metrics.
  struct LineCounters {
    std::string line;
    std::uint64_t exchanges = 0, unanswered = 0;
  };
  std::vector<LineCounters> LineTraffic() const;

  // LineEvents
  void OnLineState(const std::string& line, bool up, const std::string& detail) override;
  void OnBoardMask(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t changed,
                   bool first, const std::array<std::uint64_t, relay::kChannelCount>& by) override;
  void OnAvailability(const std::string& line, std::uint8_t address, bool online) override;
  void OnBoardBack(const std::string& line, std::uint8_t address, std::uint16_t mask) override;
  void OnCommandSent(const std::string& line, const BoardCommand& command, std::uint16_t changes) override;
  void OnCommandResult(const std::string& line, const BoardCommand& command, CommandStatus status,
                       const std::string& detail, std::chrono::microseconds latency) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Done done;
    CommandSource source;
    std::string line;
    std::uint8_t address = 0;
    std::uint16_t touches = 0;  // the channels it may change (with an interlock group's others)
    std::uint16_t care = 0, expect = 0;
    bool jog = false;
    std::optional<std::chrono::milliseconds> hold;
    int channel = 0;
    std::uint64_t timer = 0;  // the timed switch it switches back, if it does
    bool named = false;       // an ON or OFF of one channel: its timed switch ended when it was taken
    bool sent = false;        // a frame went out for it
  };
  // What the hub remembers of a board besides its view: the state relayd last commanded and
  // saw confirmed, for power_on = restore.
  struct Track {
    const BoardSettings* settings = nullptr;
    std::uint16_t commanded = 0, commanded_known = 0;
    bool seen = false;  // a state was reported once: later returns are returns
    bool away = false;  // offline: its return is handled as one, not change by change
    std::uint16_t jogged = 0;  // channels whose jog may still be running
    Clock::time_point jog_until{};
  };
  struct Timer {
    // Waiting for its time; InFlight: its switch back is on the line; Owed: that failed, and
    // it is tried again when the board is back.
    enum class State { Waiting, InFlight, Owed };
    std::uint64_t id = 0;
    State state = State::Waiting;
    bool was_owed = false;
    std::string line;
    std::uint8_t address = 0;
    int channel = 0;
    bool on = false;  // the state it switches to
    Clock::time_point due;
    std::chrono::system_clock::time_point due_wall;
    CommandSource source;  // who started it
    std::string started;   // the command that started it
    // Read from the store with its time already past (relayd was not running then): how late.
    std::optional<std::chrono::milliseconds> late;
  };
  // What the store had of a board at start, for its first report.
  struct Stored {
    std::uint16_t confirmed = 0, known = 0;
    std::uint16_t timed = 0;  // channels with a timer from the store: the timer decides them
  };

  // Writes the event to the store (a refusal as such), then hands it to the listeners;
  // events_mutex_ held; returns its seq.
  std::uint64_t Dispatch(HubEvent event, bool refusal = false);
  // Reads the store (constructor).
  void LoadStore();
  void StoreTimer(const Timer& t, bool owed);
  void DropStoredTimer(const Timer& t);
  bool SwitchFor(const SwitchRequest& request, const CommandSource& source, Done done, CommandOutcome* refused,
                 std::uint64_t timer);
  // The end of a timer's switch back: done, owed or given up.
  void SwitchedBack(std::uint64_t timer, const CommandOutcome& outcome);
  // Owed switch backs of the board go out again.
  void RetryOwed(const std::string& line, std::uint8_t address);
  // A Timer event (not a scheduling) for t; events_mutex_ held.
  void TimerEvent(const Timer& t, bool owed, const std::string& detail);
  LineView* FindView(const std::string& line);
  BoardView* FindBoard(const std::string& line, std::uint8_t address);
  Track* FindTrack(const std::string& line, std::uint8_t address);
  Line* FindLine(const std::string& name);
  const BoardSettings* FindSettings(const std::string& line, std::uint8_t address) const;
  // Refuses at once: *refused filled in, a log line and a CommandResult event.
  bool Refuse(const std::string& line, std::uint8_t address, const std::string& text, const CommandSource& source,
              CommandStatus status, const std::string& why, CommandOutcome* refused, std::uint64_t id = 0,
              std::uint16_t channels = 0);
  // Puts an accepted command on its line; false when the line refuses it (then refused).
  bool Enqueue(Line* line, const std::string& line_name, BoardCommand command, Pending pending,
               CommandOutcome* refused);
  // Ends the running timed switches of these channels (detail says why) with an event each.
  // skip: a timer left alone (the one the command switches back).
  void CancelTimers(const std::string& line, std::uint8_t address, std::uint16_t channels, const std::string& why,
                    std::uint64_t skip = 0);
  void TimerLoop();
  // A timed switch that will not end: log line and event, the channel left as it is. Stopping
  // with a store keeps it there: the next start carries it on.
  void ReportUnfinished(const Timer& timer, const std::string& reason, bool stopping = false);
  // Applies the board's power_on settings to the channels in scope after a return or a state
  // nobody commanded. Called on the line's thread. restore_to: the state restore goes back
  // to (the one stored before a restart) in place of the last commanded one.
  void PowerOn(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t scope,
               const std::string& why, std::optional<std::uint16_t> restore_to = std::nullopt);

  Config config_;
  Logger* log_;
  Store* store_ = nullptr;
  std::vector<std::unique_ptr<Line>> lines_;

  // Guards the state, the listeners, the event order and the tracks.
  mutable std::mutex events_mutex_;
  std::vector<LineView> state_;
  std::map<std::pair<std::string, std::uint8_t>, Track> tracks_;
  std::map<std::pair<std::string, std::uint8_t>, Stored> stored_;  // until each board's first report
  std::vector<HubListener*> listeners_;
  std::uint64_t seq_ = 0;
  HubCounters counters_;

  std::mutex pending_mutex_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
  bool started_ = false, stopped_ = false;

  // Timed switches: one thread waits for the next one due. Never held with events_mutex_.
  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  std::vector<Timer> timers_;
  std::uint64_t next_timer_ = 1;
  bool timer_stop_ = false;
  std::string stop_reason_;
  std::thread timer_thread_;
};

}  // namespace relayd
