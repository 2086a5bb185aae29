// The hub: the lines of the configuration, the last reported state and availability of every
// board, and the one path every command takes, whichever front (MQTT, HTTP) it came from.
// Fronts are thin adapters: they turn their requests into Submit() calls and the hub's events
// into their own messages. They keep no copy of board state and no rules of their own; the
// rules that hold for every front (later: roles, locked channels, interlocks, timed commands,
// an audit trail) go into Submit(), once.
//
// Events are handed to listeners on the line's thread, in order, with the hub's event lock
// held: a listener only queues (a broker publish, a bounded per-client queue) and never waits,
// so that no front can stall a line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "line.h"
#include "log.h"
#include "topics.h"

namespace relayd {

// Who sent a command: the front ("mqtt", "http") and, where the front knows it, the user or
// token name (never a secret).
struct CommandSource {
  std::string front;
  std::string who;

  std::string Text() const { return who.empty() ? front : front + " (" + who + ")"; }
};

enum class CommandStatus {
  Confirmed,    // the board reported the requested state
  NotFound,     // no such line or board in the configuration
  Unavailable,  // refused or dropped: line down, board offline or not answering, line busy, stopping
  Refused,      // a rule refuses it (a jog where jog is off)
  TimedOut,     // sent, but not confirmed within confirm_timeout_ms
};

struct CommandOutcome {
  CommandStatus status = CommandStatus::Unavailable;
  std::string detail;                  // why, when not confirmed
  std::optional<std::uint16_t> mask;   // the board's last reported state when it ended
  std::chrono::microseconds latency{};
};

struct BoardView {
  std::uint8_t address = 0;
  std::optional<bool> online;          // nothing yet: never polled
  std::optional<std::uint16_t> mask;   // nothing yet: no status reply so far
};

struct LineView {
  std::string name;
  bool up = false;
  bool reported = false;  // the line has said up or down at least once
  std::vector<BoardView> boards;  // in configuration order
};

struct HubEvent {
  enum class Kind { LineState, BoardMask, Availability, CommandResult };
  Kind kind = Kind::LineState;
  std::uint64_t seq = 0;  // counts up by one per event
  std::string line;
  std::uint8_t address = 0;
  bool flag = false;        // LineState: up; Availability: online; CommandResult: confirmed
  std::uint16_t mask = 0;   // BoardMask: the new state; CommandResult: the last state known
  std::uint16_t changed = 0;
  bool first = false;       // BoardMask: the first state of the board
  std::string detail;       // LineState: what happened; CommandResult: why it failed
  std::string command;      // CommandResult: "channel 3 ON"
  CommandSource source;     // CommandResult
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

  // Without a factory the lines use the port layer.
  Hub(const Config& config, Logger* log, PortFactory ports = {});
  ~Hub() override;  // Stop()

  void Start();
  // Stops the lines, ports released; every command not yet confirmed ends as Unavailable.
  void Stop(const std::string& reason = "service stopping");

  const Config& config() const { return config_; }

  // Listeners get every event from now on. view (when given) runs first with the state as it
  // is, under the same lock, so that the listener misses nothing and sees nothing twice.
  void AddListener(HubListener* listener, const std::function<void(const std::vector<LineView>&)>& view = {});
  void RemoveListener(HubListener* listener);
  // Runs f with the current state; no event is handed out meanwhile.
  void View(const std::function<void(const std::vector<LineView>&)>& f);

  // One command for one board. Refused at once (false, *refused says why: NotFound or
  // Unavailable or Refused); otherwise done is called once, on a line's thread, when it ends.
  bool Submit(const std::string& line, BoardCommand command, const CommandSource& source, Done done,
              CommandOutcome* refused);

  HubCounters Counters() const;
  // Per line: frames sent and polls that went unanswered, for the metrics.
  struct LineCounters {
    std::string line;
    std::uint64_t exchanges = 0, unanswered = 0;
  };
  std::vector<LineCounters> LineTraffic() const;

  // LineEvents
  void OnLineState(const std::string& line, bool up, const std::string& detail) override;
  void OnBoardMask(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t changed,
                   bool first) override;
  void OnAvailability(const std::string& line, std::uint8_t address, bool online) override;
  void OnCommandResult(const std::string& line, const BoardCommand& command, bool ok, const std::string& detail,
                       std::chrono::microseconds latency) override;

 private:
  struct Pending {
    Done done;
    CommandSource source;
  };

  void Dispatch(HubEvent event);  // events_mutex_ held
  LineView* FindView(const std::string& line);
  BoardView* FindBoard(const std::string& line, std::uint8_t address);
  Line* FindLine(const std::string& name);

  Config config_;
  Logger* log_;
  std::vector<std::unique_ptr<Line>> lines_;

  // Guards the state, the listeners and the event order.
  mutable std::mutex events_mutex_;
  std::vector<LineView> state_;
  std::vector<HubListener*> listeners_;
  std::uint64_t seq_ = 0;
  HubCounters counters_;

  std::mutex pending_mutex_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
  bool started_ = false, stopped_ = false;
};

}  // namespace relayd
