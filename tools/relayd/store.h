// relayd's store: what must survive a restart (each channel's last commanded and confirmed
// state and last change, every running timer) and the history of events, in one SQLite file.
// It sits below the hub: the hub writes to it and reads it once at start; no front talks to it.
//
// Writing is cheap for the caller: Record*/SetTimer/ClearTimer/AddEvent update an in-memory
// picture and queue the change; one writer thread commits whatever is queued in ONE
// transaction per batch: at once when the last batch is `batch_interval` ago, otherwise when it
// will be; at once on Flush() and when the store closes. A busy line therefore costs a few
// transactions a second, not one per change. Several changes of one channel within a batch are
// written once (the latest), since only the latest state matters after a restart.
//
// Flush() waits until everything queued before it is committed. Calling it before telling the
// fronts about a change gives "written in the same step that reports it" at the price of one
// commit (and the wait for it) per report: several times the writer's CPU of a busy line
// (see bench/relayd/relayd_store_bench.cpp); not calling it risks at most the last
// batch_interval of changes on a crash of relayd. WAL with synchronous=NORMAL: a commit
// survives a crash of relayd at once; a power cut may take back the commits the kernel had not
// yet written to the disk (its write-back delay, some seconds), but never leaves the file
// inconsistent.
//
// Faults never stop switching. A full disk, a read-only file or folder, an I/O error: the store
// becomes degraded (Health(), the log and the health callback say so, once), keeps the latest
// state of every channel and every timer in memory, keeps queued events up to the cap, and
// tries again every `retry_interval`; when the file is writable again it writes the whole
// in-memory state and the kept events, and is healthy again. (When the file could not be read
// at start, the channel states it holds for channels not switched since are kept then; timers
// relayd never knew of are dropped.) A corrupt file (open or
// `PRAGMA quick_check` fails) is moved aside as <path>.corrupt-<UTC time> with its -wal and -shm,
// never overwritten in place, and a new file is made. The file is relayd's alone: made with mode
// 0600 (an existing one loses its group and other bits); a path that is a symbolic link or not a
// regular file is refused, and so is a file with a newer schema than this relayd knows or a
// database of something else (either is left untouched).
//
// History rows are pruned in small steps by the writer thread between batches (oldest first, at
// most `prune_step_rows` per step): rows older than keep_days, and oldest rows while the data
// is bigger than max_bytes. No long lock: a line is never held up by pruning.
//
// Path "off" gives a store that keeps nothing, with the same API: Load() is empty, History()
// finds nothing, Health() says Off.
//
// Thread-safety: every method may be called from any thread. Writing methods never wait for
// the disk; Flush(), History() and the destructor do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log.h"

namespace relayd {

// Times in the store are wall-clock milliseconds since the Unix epoch (UTC).
using StoreTimeMs = std::int64_t;
StoreTimeMs StoreNowMs();

// Who made something happen: the front ("mqtt", "http", "timer", "restore", "board") and, when
// known, the user or token name.
struct StoreSource {
  std::string front;
  std::string who;
  bool operator==(const StoreSource&) const = default;
};

// One channel of one board of one line; channel 1..16.
struct ChannelKey {
  std::string line;
  int address = 0;
  int channel = 0;
  auto operator<=>(const ChannelKey&) const = default;
  bool operator==(const ChannelKey&) const = default;
};

struct ChannelRecord {
  ChannelKey key;
  std::optional<bool> commanded;  // the last state a command asked for; none: never commanded
  std::optional<bool> confirmed;  // the last state the board reported; none: never seen
  StoreTimeMs changed_ms = 0;     // the last change; 0: none recorded
  StoreSource changed_by;
  bool operator==(const ChannelRecord&) const = default;
};

// A timed switch still running: at due_ms the channel is switched to `on`. Owed: the switch
// back already failed once and is being retried.
struct TimerRecord {
  ChannelKey key;  // one running timer per channel
  bool on = false;
  StoreTimeMs due_ms = 0;
  StoreSource source;   // who started it
  std::string command;  // the command that started it, as text
  bool owed = false;
  bool operator==(const TimerRecord&) const = default;
};

// One history row. Address -1: the line itself (line up or down). Channels: a mask, bit 0 is
// channel 1; 0 for a whole-board or line event.
struct StoreEvent {
  std::int64_t id = 0;  // given by the store; ignored by AddEvent
  StoreTimeMs time_ms = 0;
  std::string line;
  int address = -1;
  std::uint16_t channels = 0;
  std::string kind;  // "change", "command", "refusal", "timer", "availability", "line", ...
  StoreSource source;
  std::string detail;
  std::optional<std::string> command_id;
  std::optional<std::string> result;
  bool operator==(const StoreEvent&) const = default;
};

struct StoreOptions {
  std::string path;  // the database file, or "off"
  Logger* log = nullptr;  // may be null
  int keep_days = 90;
  std::int64_t max_bytes = 100LL * 1024 * 1024;
  std::chrono::milliseconds batch_interval{150};
  std::chrono::milliseconds retry_interval{30000};
  std::chrono::milliseconds prune_interval{1000};  // between prune steps while there is work
  int prune_step_rows = 500;
  std::size_t max_queued_events = 20000;  // beyond it new events are dropped (and counted)
  std::function<StoreTimeMs()> now;  // the clock for retention; default StoreNowMs
};

struct StoreHealth {
  enum class State { Ok, Degraded, Off };
  State state = State::Ok;
  std::string why;  // Degraded: what failed; empty otherwise
};
const char* StoreStateName(StoreHealth::State state);  // "ok", "degraded", "off"

struct StoreStats {
  std::uint64_t batches = 0;         // transactions committed
  std::uint64_t events_written = 0;
  std::uint64_t events_dropped = 0;  // queue over its cap
  std::uint64_t prune_steps = 0;
  std::uint64_t rows_pruned = 0;
  std::uint64_t recoveries = 0;      // degraded -> ok
};

// What the store had at start.
struct StoreSnapshot {
  std::vector<ChannelRecord> channels;  // sorted by key
  std::vector<TimerRecord> timers;      // sorted by key
};

// The boards a configuration has: everything else is dropped by KeepOnly().
struct StoreBoardRef {
  std::string line;
  int address = 0;
  auto operator<=>(const StoreBoardRef&) const = default;
  bool operator==(const StoreBoardRef&) const = default;
};
struct StoreDropped {
  std::vector<StoreBoardRef> boards;  // boards whose channels or timers were dropped, sorted
  std::size_t channels = 0;
  std::size_t timers = 0;
  bool empty() const { return channels == 0 && timers == 0; }
  std::string Text() const;  // for one log line: "2 channel states and 1 timer of line a board 3, ..."
};

// Filters of a history query; unset ones match everything. Newest first.
struct HistoryQuery {
  std::optional<std::string> line;
  std::optional<int> address;
  std::optional<int> channel;     // 1..16: rows whose channel mask holds it
  std::optional<StoreTimeMs> since;  // time_ms >= since
  std::optional<StoreTimeMs> until;  // time_ms < until
  std::optional<std::string> source;  // equal to the front or to the who of the row
  std::optional<std::string> kind;
  int limit = 100;                // 1..1000; clamped
  std::optional<std::string> before;  // the cursor of the previous page
};
inline constexpr int kHistoryDefaultLimit = 100;
inline constexpr int kHistoryMaxLimit = 1000;

struct HistoryPage {
  std::vector<StoreEvent> rows;
  std::optional<std::string> next;  // the cursor for the next (older) page; none: no more rows
};

// A cursor is "<time_ms>.<id>" of the last row of a page; false for anything else.
std::string HistoryCursor(const StoreEvent& row);
bool ParseHistoryCursor(const std::string& text, StoreTimeMs* time_ms, std::int64_t* id);

// RFC 4180 CSV with a header line, lines ended by CRLF.
std::string HistoryCsv(const std::vector<StoreEvent>& rows);
// {"rows": [...], "next": "cursor" or null}; times as ISO-8601 UTC and as milliseconds.
std::string HistoryJson(const HistoryPage& page);

// Where the state lives when the configuration does not say: the first entry of
// $STATE_DIRECTORY (the service: systemd sets it for StateDirectory=relayd), otherwise
// $XDG_STATE_HOME/relayd, otherwise $HOME/.local/state/relayd; empty when none is set.
// `env` reads a variable (std::getenv by default).
std::string DefaultStorePath(const std::function<const char*(const char*)>& env = nullptr);

class Store {
 public:
  // Null with *error for a path that is refused: a symbolic link, not a regular file, a file
  // with a newer schema, a database relayd did not make (left as they are). A file or folder that cannot be made, read or written just now gives a
  // degraded store that keeps trying. Missing folders are made with mode 0700.
  static std::unique_ptr<Store> Open(StoreOptions options, std::string* error);
  // Commits what is queued (as Flush) and stops the writer; a degraded store tries the file
  // once more first.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The state the store holds: right after Open() what the file had (nothing for a file that
  // could not be read), later with every change recorded since.
  StoreSnapshot Load() const;
  // Drops channel states and timers of boards not in `boards`; returns what it dropped.
  StoreDropped KeepOnly(const std::vector<StoreBoardRef>& boards);

  // State: each replaces what it names, keeping the rest of the channel's record.
  void RecordCommanded(const ChannelKey& key, bool on);
  void RecordConfirmed(const ChannelKey& key, bool on);
  void RecordChange(const ChannelKey& key, bool on, StoreTimeMs time_ms, const StoreSource& source);
  void SetTimer(const TimerRecord& timer);  // replaces the channel's timer
  void ClearTimer(const ChannelKey& key);
  void AddEvent(const StoreEvent& event);

  // Waits until everything queued before the call is committed: true; false when the store is
  // degraded or off (then it does not wait for the disk).
  bool Flush();

  // Reads committed rows (Flush() first to see what was queued just now). False with *error
  // when the file cannot be read.
  bool History(const HistoryQuery& query, HistoryPage* page, std::string* error) const;

  // Right after Open(): whether the store started degraded (the callback is not called for
  // that).
  StoreHealth Health() const;
  // Called on the writer thread whenever Health() changes later.
  void OnHealthChange(std::function<void(const StoreHealth&)> callback);
  StoreStats Stats() const;

  class Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The schema this relayd writes (PRAGMA user_version).
inline constexpr int kStoreSchemaVersion = 1;

}  // namespace relayd
