/*
 * Takes switching requests from the fronts to the relay boards and brings the lines' reports back
 * as state, events and stored records. A request passes SwitchFor's rules and Enqueue, which files
 * a Pending entry under a new id and hands the command to its Line; OnCommandSent and
 * OnCommandResult find that entry again by the id. A timed switch begins when its command is
 * confirmed, waits in timers_ for the timer thread, and goes back out through SwitchFor like
 * another command. pending_mutex_ covers commands under way, timer_mutex_ the timers, and
 * events_mutex_ the view, tracks, counters and listeners. The code here takes none of the three
 * while holding another, and additions must keep to that.
 */
#include "hub.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ctime>

namespace relayd {

namespace {

using SysClock = std::chrono::system_clock;

// to_string promotes the uint8_t to int, so address 7 reads "7" and not a control character.
std::string BoardText(const std::string& line, std::uint8_t address) {
  return "board " + std::to_string(address) + " on line " + line;
}

// Whole seconds print without decimals, others with three significant digits: 90000 ms gives "90
// s", 1500 ms gives "1.5 s".
std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  if (ms.count() % 1000 == 0) std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(ms.count() / 1000));
  else std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

// "1, 3 and 5"
std::string ChannelList(std::uint16_t mask) {
  std::vector<std::string> names;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (relay::ChannelOn(mask, ch)) names.push_back(std::to_string(ch));
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name gets " and " even when there are just two; an empty mask leaves the text
    // empty.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Local time of day without a date. localtime_r fills the caller's own tm, so the timer thread and
// other threads can format at the same time.
std::string Clock24(SysClock::time_point t) {
  const std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// "4.2 s", "12 min 5 s", "3 h 12 min", "2 d 3 h": how late a timer went out.
std::string Lateness(std::chrono::milliseconds late) {
  // The two largest units are kept and the rest is cut off, not rounded: 3725000 ms is s = 3725,
  // which gives 3725 / 3600 = 1 h and 125 / 60 = 2 min.
  const long long ms = late.count(), s = ms / 1000;
  char buf[48];
  if (s < 60) std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  else if (s < 3600) std::snprintf(buf, sizeof buf, "%lld min %lld s", s / 60, s % 60);
  else if (s < 86400) std::snprintf(buf, sizeof buf, "%lld h %lld min", s / 3600, s % 3600 / 60);
  else std::snprintf(buf, sizeof buf, "%lld d %lld h", s / 86400, s % 86400 / 3600);
  return buf;
}

// "channel 2 ON, channel 5 OFF": what a report changed.
std::string ChangeText(std::uint16_t mask, std::uint16_t changed) {
  // changed picks the channels and mask gives their new state: with mask 0x0002 and changed
  // 0x0012, channel 2 reads ON and channel 5 reads OFF. Channels outside changed are left out even
  // when they are on.
  std::string out;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (!relay::ChannelOn(changed, ch)) continue;
    out += (out.empty() ? "channel " : ", channel ") + std::to_string(ch) + (relay::ChannelOn(mask, ch) ? " ON" : " OFF");
  }
  return out;
}

// Unix milliseconds, the form the store keeps. Anything finer is cut off, so a time taken through
// FromWallMs and back is exact to the millisecond.
StoreTimeMs WallMs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysClock::time_point FromWallMs(StoreTimeMs ms) { return SysClock::time_point(std::chrono::milliseconds(ms)); }

// An hour and a day are both plausible holds; a year is a typing mistake.
constexpr std::chrono::milliseconds kMaxHold = std::chrono::hours(24 * 7);
// How long a board's jog pulse may still be running after it was confirmed: changes of a
// jogged channel meanwhile are the pulse, not a power loss.
constexpr std::chrono::seconds kJogWindow{30};

}  // namespace

// Dispatch writes these words into the store as the result of a command, so renaming one would
// make new history records differ from those already kept.
const char* StatusName(CommandStatus status) {
  switch (status) {
    case CommandStatus::Confirmed:
      return "confirmed";
    case CommandStatus::NotFound:
      return "not_found";
    case CommandStatus::Unavailable:
      return "unavailable";
    case CommandStatus::Refused:
      return "refused";
    case CommandStatus::TimedOut:
      return "timed_out";
    case CommandStatus::Forbidden:
      return "forbidden";
    case CommandStatus::NeedsConfirmation:
      return "needs_confirmation";
    case CommandStatus::NotConfirmed:
      return "not_confirmed";
  }
  // Reached just for a value outside the enum; the switch has no default, so a compiler that
  // checks switches can point at a status added later.
  return "?";
}

// This text becomes the command's text, and through it part of log lines, events, refusals and the
// stored name of a timer. A timed ON of channel 3 for 1500 ms reads "channel 3 ON for 1.5 s".
std::string SwitchRequest::Text() const {
  std::string out;
  switch (kind) {
    case Kind::On:
    case Kind::Off:
      out = "channel " + std::to_string(channel) + (kind == Kind::On ? " ON" : " OFF");
      if (hold) out += " for " + Seconds(*hold);
      return out;
    case Kind::Jog:
      return "channel " + std::to_string(channel) + " JOG";
    case Kind::Batch:
      // Walks the selected channels; a bit set in values but not in select has no effect on the
      // text.
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        if (!relay::ChannelOn(select, ch)) continue;
        out += (out.empty() ? "channels " : ", ") + std::to_string(ch) + (relay::ChannelOn(values, ch) ? " ON" : " OFF");
      }
      return out.empty() ? "no channels" : out;
    case Kind::AllOn:
      return "all ON";
    case Kind::AllOff:
      return "all OFF";
    case Kind::Mask:
      return "mask " + MaskText(values);
  }
  return "?";
}

// Builds lines_, state_ and tracks_ from the configuration. No elements are added to or removed
// from them here afterwards, which is why pointers into them stay valid. Each Line receives this
// before the hub is complete, but is started in Start and not here.
Hub::Hub(const Config& config, Logger* log, PortFactory ports, Store* store)
    : config_(config), log_(log), store_(store) {
  if (!ports) ports = [](const LineSettings& l) { return MakeDevicePort(l.port); };
  for (const auto& l : config_.lines) {
    lines_.push_back(std::make_unique<Line>(l, ports(l), this, log_));
    LineView view;
    view.name = l.name;
    for (const auto& b : l.boards) {
      BoardView v;
      v.address = b.address;
      view.boards.push_back(std::move(v));
    }
    state_.push_back(std::move(view));
  }
  for (const auto& l : config_.lines) {
    // The track points at the settings inside config_, so its line and board lists must not be
    // rebuilt while the hub lives.
    for (const auto& b : l.boards) tracks_[{l.name, b.address}].settings = &b;
  }
  // Last, because it looks boards up in state_ and tracks_, which have to be filled by then.
  LoadStore();
}

// Runs in the constructor, before a line or the timer thread has started, so it touches the shared
// state without locks. What it reads goes three ways: last changes into the view, commanded states
// into the tracks, and confirmed states into stored_, where they wait for each board's first
// report.
void Hub::LoadStore() {
  if (store_ == nullptr) return;
  std::vector<StoreBoardRef> boards;
  for (const auto& l : config_.lines) {
    for (const auto& b : l.boards) boards.push_back({l.name, b.address});
  }
  // A board that left the configuration (or whose line has another name now) takes its state
  // with it: it must never be carried into another board.
  const StoreDropped dropped = store_->KeepOnly(boards);
  if (!dropped.empty()) log_->Warning("state store: dropped " + dropped.Text() + ": not in the configuration any more");
  const StoreSnapshot snap = store_->Load();
  for (const auto& c : snap.channels) {
    // Checked before the cast and the indexing: address 256 would wrap to 0 and name another
    // board, and channel 0 would index last_change below its start.
    if (c.key.channel < 1 || c.key.channel > relay::kChannelCount || c.key.address < 0 || c.key.address > 255) continue;
    const auto address = static_cast<std::uint8_t>(c.key.address);
    const std::uint16_t bit = relay::ChannelBit(c.key.channel);
    BoardView* b = FindBoard(c.key.line, address);
    Track* t = FindTrack(c.key.line, address);
    if (b == nullptr || t == nullptr) continue;
    // A time of 0 means no change was recorded. The record supplies the front and the name; the
    // role is filled in as Operator.
    if (c.changed_ms != 0) {
      b->last_change[static_cast<std::size_t>(c.key.channel - 1)] = {
          FromWallMs(c.changed_ms), CommandSource{c.changed_by.front, c.changed_by.who, Role::Operator}};
    }
    // Three cases: ON, OFF, or no value. Without one the bit stays clear in commanded_known, and
    // PowerOn then leaves that channel alone under Restore.
    if (c.commanded) {
      t->commanded = static_cast<std::uint16_t>((t->commanded & ~bit) | (*c.commanded ? bit : 0));
      t->commanded_known |= bit;
    }
    if (c.confirmed) {
      // Kept apart from the view, since this is what the board showed before the restart and not
      // what it shows now. OnBoardMask compares it with the first report and then throws it away.
      Stored& st = stored_[{c.key.line, address}];
      st.known |= bit;
      if (*c.confirmed) st.confirmed |= bit;
    }
  }
  const StoreTimeMs now_ms = StoreNowMs();
  const auto now = Clock::now();
  for (const auto& r : snap.timers) {
    if (r.key.channel < 1 || r.key.channel > relay::kChannelCount || r.key.address < 0 || r.key.address > 255) continue;
    const auto address = static_cast<std::uint8_t>(r.key.address);
    BoardView* b = FindBoard(r.key.line, address);
    if (b == nullptr) continue;
    Timer t;
    t.id = next_timer_++;
    t.line = r.key.line;
    t.address = address;
    t.channel = r.key.channel;
    t.on = r.on;
    t.due_wall = FromWallMs(r.due_ms);
    // Its sender was allowed to start it; the switch back is relayd's own (a locked channel's too).
    t.source = CommandSource{r.source.front, r.source.who, Role::Admin};
    t.started = r.command;
    // The store holds wall time while the timer thread waits on Clock, so the remaining time
    // carries over: due 14:00:00 with the wall at 13:59:30 gives left = 30 s and due = now + 30 s.
    const std::chrono::milliseconds left(r.due_ms - now_ms);
    std::string what;
    // Tested before the time, so a switch back that had already failed once is not announced as
    // merely late.
    if (r.owed) {
      // Owed: tried again when the board is back, as before the restart.
      t.state = Timer::State::Owed;
      t.was_owed = true;
      t.due = now;
      what = "still owed";
    } else if (left.count() <= 0) {
      // Goes out as soon as the board answers (RetryOwed), not at once to a board not heard yet.
      t.late = -left;
      // Owed keeps TimerLoop from picking it up until RetryOwed turns it to Waiting. late stays
      // set until then, so the delay is reported when the switch goes out.
      t.state = Timer::State::Owed;
      t.due = now;
      what = "due while relayd was not running (late by " + Lateness(-left) + "): carried out when the board answers";
    } else {
      t.due = now + left;
      what = "goes on: channel " + std::to_string(t.channel) + " goes " + (t.on ? "ON" : "OFF") + " at " +
             Clock24(t.due_wall);
    }
    b->timers.push_back(TimerView{t.channel, t.on, t.due_wall, t.source, r.owed});
    // Leaves the channel out of the power_on handling of the first report; otherwise the restored
    // state and the timer could both switch it.
    stored_[{t.line, address}].timed |= relay::ChannelBit(t.channel);
    log_->Info("timed " + t.started + " for " + BoardText(t.line, address) + " from " + t.source.Text() + ": " + what);
    timers_.push_back(std::move(t));
  }
}

// The record is keyed by the channel and not by the timer's id, because ids are handed out anew at
// each start. The due time is stored as wall time, from which LoadStore works out what is left.
void Hub::StoreTimer(const Timer& t, bool owed) {
  if (store_ == nullptr) return;
  TimerRecord r;
  r.key = ChannelKey{t.line, t.address, t.channel};
  r.on = t.on;
  r.due_ms = WallMs(t.due_wall);
  r.source = StoreSource{t.source.front, t.source.who};
  r.command = t.started;
  r.owed = owed;
  store_->SetTimer(r);
}

void Hub::DropStoredTimer(const Timer& t) {
  if (store_ != nullptr) store_->ClearTimer(ChannelKey{t.line, t.address, t.channel});
}

// Without a store this succeeds with an empty page, so a caller need not treat a hub without
// history as an error.
bool Hub::History(const HistoryQuery& query, HistoryPage* page, std::string* error) {
  *page = HistoryPage{};
  if (store_ == nullptr) return true;
  // What was reported until now is in the answer.
  store_->Flush();
  return store_->History(query, page, error);
}

StoreHealth Hub::StateHealth() const {
  if (store_ == nullptr) return StoreHealth{StoreHealth::State::Off, {}};
  return store_->Health();
}

// Stop does nothing the second time, so an earlier explicit Stop does no harm. It has to run
// before the members go, because destroying a std::thread that is still joinable ends the process.
Hub::~Hub() { Stop(); }

// Works once: a second call returns at once, and so does a call after Stop, as a stopped hub is
// not started again.
void Hub::Start() {
  {
    std::lock_guard lock(pending_mutex_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  // Timers loaded as owed do not go out here; they wait until OnAvailability reports their board
  // online.
  timer_thread_ = std::thread([this] { TimerLoop(); });
  for (auto& l : lines_) l->Start();
}

// The order matters: waiting timers are taken off the list, the timer thread is joined, the timers
// are reported, and the lines stop last. Commands still on a line can therefore end through
// OnCommandResult, which finds timer_stop_ already set.
void Hub::Stop(const std::string& reason) {
  {
    std::lock_guard lock(pending_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Timed switches that have not ended are reported, not carried out: the channel stays as it is.
  std::vector<Timer> left;
  {
    std::lock_guard lock(timer_mutex_);
    // Set under timer_mutex_, so the loop cannot check the flag, miss the notify and then go to
    // sleep. The reason is stored along with it for SwitchedBack and OnCommandResult, which may
    // run later.
    timer_stop_ = true;
    stop_reason_ = reason;
    // A switch back on the line now ends with the line: SwitchedBack reports it if it fails.
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->state == Timer::State::InFlight) {
        ++it;
        continue;
      }
      left.push_back(std::move(*it));
      it = timers_.erase(it);
    }
  }
  timer_wake_.notify_all();
  // Joined with no mutex held, since the loop must take timer_mutex_ again to see the flag.
  // joinable is false when Start was never called.
  if (timer_thread_.joinable()) timer_thread_.join();
  for (const auto& t : left) ReportUnfinished(t, reason, true);
  // Each line reports what it drops: every pending command ends here.
  for (auto& l : lines_) l->Stop(reason);
}

// Two endings. Stopping with a store in use keeps the record, to be carried on at the next start;
// in other cases the record is dropped and the channel stays as it is. Both take the timer out of
// the view and send an event. The caller must not hold events_mutex_, as it is taken here.
void Hub::ReportUnfinished(const Timer& t, const std::string& reason, bool stopping) {
  // With a store, a timer that relayd stops under is kept there and carried on at the next
  // start (or done at once then, if its time has passed).
  const bool kept = stopping && store_ != nullptr && store_->Health().state != StoreHealth::State::Off;
  std::string why;
  if (kept) {
    why = "paused: " + reason + "; kept in the state store, carried on when relayd starts again (channel " +
          std::to_string(t.channel) + " goes " + (t.on ? "ON" : "OFF") + " at " + Clock24(t.due_wall) + ")";
    log_->Info("timed " + t.started + " for " + BoardText(t.line, t.address) + " from " + t.source.Text() + ": " + why);
  } else {
    DropStoredTimer(t);
    // t.on is the state the timer would have switched to, so the channel now stays in the opposite
    // one: a timer with on = false leaves it ON.
    why = "not ended: " + reason + "; channel " + std::to_string(t.channel) + " stays " + (t.on ? "OFF" : "ON") +
          " (it was to be switched " + (t.on ? "ON" : "OFF") + " at " + Clock24(t.due_wall) + ")";
    log_->Warning("timed " + t.started + " for " + BoardText(t.line, t.address) + " from " + t.source.Text() + ": " + why);
  }
  std::lock_guard lock(events_mutex_);
  if (BoardView* b = FindBoard(t.line, t.address)) {
    auto& ts = b->timers;
    ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const TimerView& v) { return v.channel == t.channel; }), ts.end());
  }
  TimerEvent(t, false, why);
}

// The caller holds events_mutex_, which Dispatch relies on. flag is false for what happens to a
// timer later on; the event of its start is built in OnCommandResult with flag true.
void Hub::TimerEvent(const Timer& t, bool owed, const std::string& detail) {
  HubEvent e;
  e.kind = HubEvent::Kind::Timer;
  e.line = t.line;
  e.address = t.address;
  e.channel = t.channel;
  e.flag = false;
  e.owed = owed;
  e.on = t.on;
  e.due = t.due_wall;
  e.command = t.started;
  e.detail = detail;
  e.source = t.source;
  Dispatch(std::move(e));
}

// The snapshot and the registration share one lock, so the listener misses no event between them
// and gets none that the snapshot already contains. view runs under the lock and holds up all
// events until it returns.
void Hub::AddListener(HubListener* listener, const std::function<void(const std::vector<LineView>&)>& view) {
  std::lock_guard lock(events_mutex_);
  if (view) view(state_);
  listeners_.push_back(listener);
}

// Events are dispatched under this same lock, so once this returns no call to the listener is
// running in another thread and none will follow.
void Hub::RemoveListener(HubListener* listener) {
  std::lock_guard lock(events_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// f sees the live state and not a copy. It must copy what it wants to keep, because the reference
// is protected just until f returns.
void Hub::View(const std::function<void(const std::vector<LineView>&)>& f) {
  std::lock_guard lock(events_mutex_);
  f(state_);
}

HubCounters Hub::Counters() const {
  std::lock_guard lock(events_mutex_);
  return counters_;
}

// Takes no lock: lines_ does not change after the constructor.
std::vector<Hub::LineCounters> Hub::LineTraffic() const {
  std::vector<LineCounters> out;
  for (const auto& l : lines_) out.push_back({l->Settings().name, l->Exchanges(), l->Unanswered()});
  return out;
}

LineView* Hub::FindView(const std::string& line) {
  for (auto& l : state_) {
    if (l.name == line) return &l;
  }
  return nullptr;
}

// The result points into state_, so the caller holds events_mutex_ for as long as it uses it;
// LoadStore does without because no other thread runs yet. Null for an unknown line or address.
BoardView* Hub::FindBoard(const std::string& line, std::uint8_t address) {
  LineView* l = FindView(line);
  if (l == nullptr) return nullptr;
  for (auto& b : l->boards) {
    if (b.address == address) return &b;
  }
  return nullptr;
}

// Uses find and not operator[], which would create a track without settings for an unknown board.
// The callers hold events_mutex_ here too.
Hub::Track* Hub::FindTrack(const std::string& line, std::uint8_t address) {
  auto it = tracks_.find({line, address});
  return it == tracks_.end() ? nullptr : &it->second;
}

const BoardSettings* Hub::FindSettings(const std::string& line, std::uint8_t address) const {
  const LineSettings* l = config_.FindLine(line);
  if (l == nullptr) return nullptr;
  for (const auto& b : l->boards) {
    if (b.address == address) return &b;
  }
  return nullptr;
}

Line* Hub::FindLine(const std::string& name) {
  for (auto& l : lines_) {
    if (l->Settings().name == name) return l.get();
  }
  return nullptr;
}

// Translates a board command into a SwitchRequest, so that callers with frames meet the same rules
// as the others. Just the address, the code and the channel or mask are taken over; text, care and
// expect are worked out anew. The request counts as confirmed, so channels that ask first do not
// ask here.
bool Hub::Submit(const std::string& line_name, BoardCommand command, const CommandSource& source, Done done,
                 CommandOutcome* refused) {
  SwitchRequest r;
  r.line = line_name;
  r.address = command.address;
  r.confirmed = true;
  switch (command.code) {
    case relay::CMD_CHANNEL_ON:
      r.kind = SwitchRequest::Kind::On;
      r.channel = command.d4;
      break;
    case relay::CMD_CHANNEL_OFF:
      r.kind = SwitchRequest::Kind::Off;
      r.channel = command.d4;
      break;
    case relay::CMD_CHANNEL_JOG:
      r.kind = SwitchRequest::Kind::Jog;
      r.channel = command.d4;
      break;
    case relay::CMD_SET_ALL:
      r.kind = SwitchRequest::Kind::Mask;
      // The mask travels as two bytes, high in d3 and low in d4: 0x01 and 0x02 make 0x0102.
      r.values = relay::MaskFromBytes(command.d3, command.d4);
      break;
    default:
      refused->status = CommandStatus::Refused;
      refused->detail = "command " + std::to_string(command.code) + " is not a switching command";
      return false;
  }
  return Switch(r, source, std::move(done), refused);
}

// Fills in the outcome, logs, counts the failure and sends a refusal event. It returns false in
// each case, so a caller can write return Refuse(...). Both pending_mutex_ and events_mutex_ may
// be taken here, so neither may be held on entry.
bool Hub::Refuse(const std::string& line, std::uint8_t address, const std::string& text, const CommandSource& source,
                 CommandStatus status, const std::string& why, CommandOutcome* refused, std::uint64_t id,
                 std::uint16_t channels) {
  // An id of 0 asks for a new one. Enqueue passes the id it has already given out, so the event
  // and the outcome name the same command.
  if (id == 0) {
    std::lock_guard lock(pending_mutex_);
    id = next_id_++;
  }
  refused->status = status;
  refused->detail = why;
  refused->sent = false;
  refused->id = id;
  const std::string message = "refused " + text + " for " + BoardText(line, address) + ": " + why + " (from " +
                              source.Text() + ")";
  if (status == CommandStatus::Unavailable) log_->Error(message);
  else log_->Warning(message);
  if (status == CommandStatus::NotFound) return false;  // no board to tell about it
  std::lock_guard lock(events_mutex_);
  // The caller gets the last reported state along with the refusal; it stays unset while the board
  // has not reported one.
  if (const BoardView* b = FindBoard(line, address)) refused->mask = b->mask;
  ++counters_.failed;
  HubEvent e;
  e.kind = HubEvent::Kind::CommandResult;
  e.line = line;
  e.address = address;
  e.flag = false;
  e.mask = refused->mask.value_or(0);
  e.detail = why;
  e.command = text;
  e.status = status;
  e.source = source;
  e.id = id;
  e.changed = channels;
  refused->seq = Dispatch(std::move(e), true);
  return false;
}

// False also after the result is in, because OnCommandResult removes the entry; from then on the
// sent field of the outcome tells it.
bool Hub::SentSoFar(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  return it != pending_.end() && it->second.sent;
}

std::chrono::milliseconds Hub::ResultBound(const std::string& line_name, std::uint8_t address) {
  Line* line = FindLine(line_name);
  return line != nullptr ? line->ResultBound(address) : std::chrono::milliseconds(0);
}

bool Hub::Switch(const SwitchRequest& request, const CommandSource& source, Done done, CommandOutcome* refused) {
  return SwitchFor(request, source, std::move(done), refused, 0);
}

// Checks a request against the configuration, the sender's role and the last known state, then
// builds the command and queues it. True means accepted, with the result going to done later;
// false means refused is filled in and done is not called. timer is the id of the timed switch
// this command ends, or 0 for an ordinary command.
bool Hub::SwitchFor(const SwitchRequest& request, const CommandSource& source, Done done, CommandOutcome* refused,
                    std::uint64_t timer) {
  using Kind = SwitchRequest::Kind;
  const std::string& line_name = request.line;
  const std::uint8_t address = request.address;
  const std::string text = request.Text();
  // The channels it names, for the history.
  std::uint16_t named = 0xFFFF;
  if (request.kind == Kind::On || request.kind == Kind::Off || request.kind == Kind::Jog) {
    // The channel has not been checked yet at this point, so one outside 1 to 16 names no channel
    // in the refusal's record instead of a wrong one.
    named = request.channel >= 1 && request.channel <= relay::kChannelCount ? relay::ChannelBit(request.channel) : 0;
  } else if (request.kind == Kind::Batch) {
    named = request.select;
  }
  auto refuse = [&](CommandStatus status, const std::string& why) {
    return Refuse(line_name, address, text, source, status, why, refused, 0, named);
  };
  Line* line = FindLine(line_name);
  const BoardSettings* board = FindSettings(line_name, address);
  if (line == nullptr || board == nullptr) {
    return refuse(CommandStatus::NotFound, line == nullptr ? "no line named " + line_name
                                                           : BoardText(line_name, address) + " is not configured");
  }
  const bool single = request.kind == Kind::On || request.kind == Kind::Off || request.kind == Kind::Jog;
  if (single && (request.channel < 1 || request.channel > relay::kChannelCount)) {
    return refuse(CommandStatus::Refused, "channel " + std::to_string(request.channel) + " is not 1 to 16");
  }
  if (request.hold) {
    if (request.kind != Kind::On && request.kind != Kind::Off) {
      return refuse(CommandStatus::Refused, "only ON or OFF of one channel can be timed");
    }
    // count() < 1 catches zero and negative times as well; such a timer would be due the moment it
    // starts.
    if (request.hold->count() < 1 || *request.hold > kMaxHold) {
      return refuse(CommandStatus::Refused, "a timed switch lasts 1 ms to 7 days");
    }
  }
  if (request.kind == Kind::Batch && request.select == 0) return refuse(CommandStatus::Refused, "no channels selected");
  if (source.role == Role::Viewer) {
    return refuse(CommandStatus::Forbidden, source.Text() + " is a viewer: viewers watch, they do not switch");
  }

  // A copy taken under the lock. The board may change before the frame goes out, so this serves
  // the checks, while the final mask is left to the line (compose below).
  std::optional<std::uint16_t> known;
  {
    std::lock_guard lock(events_mutex_);
    if (const BoardView* b = FindBoard(line_name, address)) known = b->mask;
  }
  // What the board is to show afterwards (care, expect), and the channels it switches.
  const std::uint16_t bit = single ? relay::ChannelBit(request.channel) : 0;
  // care marks the channels whose result is compared and expect the state they should show. A
  // batch with select 0x0005 and values 0x0001 gives care 0x0005 and expect 0x0001: channel 1 on,
  // channel 3 off. A jog leaves both 0, as its pulse has no lasting state to compare.
  std::uint16_t care = 0, expect = 0;
  switch (request.kind) {
    case Kind::On:
      care = expect = bit;
      break;
    case Kind::Off:
      care = bit;
      break;
    case Kind::Jog:
      break;
    case Kind::Batch:
      care = request.select;
      // Bits of channels that were not selected are removed; left in, they would be switched on by
      // the mask built from expect further down.
      expect = request.values & request.select;
      break;
    case Kind::AllOn:
      care = expect = 0xFFFF;
      break;
    case Kind::AllOff:
      care = 0xFFFF;
      break;
    case Kind::Mask:
      care = 0xFFFF;
      expect = request.values;
      break;
  }
  // A single channel is switched even when it already shows the state; a mask switches the
  // channels it changes (all it names while the state is unknown).
  std::uint16_t touched = single ? bit : static_cast<std::uint16_t>(care & (known ? (*known ^ expect) : 0xFFFF));
  // An ON of a group member switches the others that are on off first: part of this command.
  if (request.kind == Kind::On && known) {
    // With a group of channels 1 to 3 (0x0007), channel 2 on (0x0002) and an ON for channel 1,
    // this adds 0x0002. The lock or confirmation rule of channel 2 then applies, although the
    // request does not name it.
    for (const auto& g : board->interlocks) {
      if ((g.channels & bit) != 0) touched |= static_cast<std::uint16_t>(*known & g.channels & ~bit);
    }
  }

  // For masks and batches, channels that would stay as they are do not count: with a known state
  // of 0x0003, all OFF touches 0x0003, so a locked channel 5 that is already off does not stop an
  // operator.
  const std::uint16_t locked = board->Mask(&ChannelRules::locked) & touched;
  if (locked != 0 && source.role != Role::Admin) {
    return refuse(CommandStatus::Forbidden, (std::has_single_bit(locked) ? "channel " : "channels ") +
                                                ChannelList(locked) + " of " + BoardText(line_name, address) +
                                                (std::has_single_bit(locked) ? " is" : " are") +
                                                " locked: only an admin may switch " +
                                                (std::has_single_bit(locked) ? "it" : "them"));
  }
  // This asks an admin too, since the role is not looked at. A switch back from TimerLoop passes
  // because it sets confirmed itself.
  const std::uint16_t guarded = board->Mask(&ChannelRules::confirm) & touched;
  if (guarded != 0 && !request.confirmed) {
    return refuse(CommandStatus::NeedsConfirmation,
                  (std::has_single_bit(guarded) ? "channel " : "channels ") + ChannelList(guarded) +
                      " of " + BoardText(line_name, address) + " must be confirmed before switching");
  }
  if (request.kind == Kind::Jog && !board->jog) {
    // A front shows no jog button there; nobody else gets a pulse either.
    return refuse(CommandStatus::Refused, "jog is off for " + BoardText(line_name, address));
  }
  if (request.kind == Kind::Batch && !known) {
    return refuse(CommandStatus::Unavailable, "the state of " + BoardText(line_name, address) +
                                                  " is not known yet: a batch keeps the other channels as they are");
  }
  // Interlock groups: the line switches the others off before a member's ON; a whole state
  // with two members on is refused whole, as is a pulse beside a member that is on.
  std::uint16_t touches = static_cast<std::uint16_t>(care | bit);
  for (const auto& g : board->interlocks) {
    // The whole group goes into touches, because the others may go off as part of this command.
    // OnBoardMask then takes their changes as explained and does not start power_on handling for
    // them.
    if (request.kind == Kind::On && (g.channels & bit) != 0) {
      touches |= g.channels;
      continue;
    }
    if (request.kind == Kind::Jog) {
      if ((g.channels & bit) != 0 && known && (*known & g.channels & ~bit) != 0) {
        return refuse(CommandStatus::Refused, "channel " + std::to_string(request.channel) +
                                                  " is in an interlock group with channel " +
                                                  ChannelList(*known & g.channels & ~bit) + ", which is on");
      }
      continue;
    }
    // Switching a channel off cannot bring two members on together.
    if (request.kind == Kind::Off) continue;
    // The whole state after the command: channel 1 on (0x0001) and a batch that sets channel 2
    // (0x0002) give 0x0003, two members of a group of channels 1 and 2, so it is refused. A
    // whole-board command needs no known state, as its care of 0xFFFF masks the old one out.
    const std::uint16_t after = static_cast<std::uint16_t>(((known ? *known : 0) & ~care) | expect);
    // The & of two uint16_t values is an int, and std::popcount takes unsigned types alone, hence
    // the cast.
    if (std::popcount(static_cast<unsigned>(after & g.channels)) > 1) {
      return refuse(CommandStatus::Refused, "channels " + ChannelList(after & g.channels) +
                                                " would be on together, and they are an interlock group (channels " +
                                                ChannelList(g.channels) + ")");
    }
  }

  BoardCommand command;
  command.address = address;
  command.text = text;
  command.care = care;
  command.expect = expect;
  command.received = Clock::now();
  switch (request.kind) {
    case Kind::On:
      command.code = relay::CMD_CHANNEL_ON;
      command.d4 = static_cast<std::uint8_t>(request.channel);
      break;
    case Kind::Off:
      command.code = relay::CMD_CHANNEL_OFF;
      command.d4 = static_cast<std::uint8_t>(request.channel);
      break;
    case Kind::Jog:
      command.code = relay::CMD_CHANNEL_JOG;
      command.d3 = 0xFA;
      command.d4 = static_cast<std::uint8_t>(request.channel);
      break;
    default: {
      // One mask frame, made by the line when it goes out: a batch keeps the channels it does
      // not name as they are then.
      const std::uint16_t mask = static_cast<std::uint16_t>(((known ? *known : 0) & ~care) | expect);
      // A state of 0x0101 with select 0x0003 and values 0x0002 gives 0x0102, so d3 is 0x01 and d4
      // is 0x02. compose, select and values go along so that the line can build the mask again
      // from the state at sending time.
      command.code = relay::CMD_SET_ALL;
      command.d3 = relay::MaskHigh(mask);
      command.d4 = relay::MaskLow(mask);
      command.compose = true;
      command.select = care;
      command.values = expect;
      break;
    }
  }
  // The line gets no CommandSource, so the two facts about the sender that its rules may need
  // travel in the command.
  command.admin = source.role == Role::Admin;
  command.confirmed = request.confirmed;
  // What the callbacks need later to name the sender, explain changes and start a timer; the
  // BoardCommand does not carry these.
  Pending pending;
  pending.done = std::move(done);
  pending.source = source;
  pending.line = line_name;
  pending.address = address;
  pending.touches = touches;
  pending.care = care;
  pending.expect = expect;
  pending.jog = request.kind == Kind::Jog;
  // Merely noted here. OnCommandResult starts the timer, so the time counts from the confirmation
  // and a failed command starts none.
  pending.hold = request.hold;
  pending.channel = request.channel;
  pending.timer = timer;
  pending.named = request.kind == Kind::On || request.kind == Kind::Off;
  // command and pending are moved from here on, so the code below uses request and text. A refused
  // command returns here and leaves the running timers as they are.
  if (!Enqueue(line, line_name, std::move(command), std::move(pending), refused)) return false;
  // An ON or OFF that names the channel ends its timed switch even when it changes nothing:
  // the sender may switch it (checked above) and said what it is to be from now on. Other
  // commands end the timed switches of the channels their frame changes (OnCommandSent).
  if (request.kind == Kind::On || request.kind == Kind::Off) {
    CancelTimers(line_name, address, bit, "cancelled by " + text + " from " + source.Text(), timer);
  }
  return true;
}

// Files the pending entry, submits the command, and takes the entry back if the line refuses.
// PowerOn comes here directly, requests through SwitchFor.
bool Hub::Enqueue(Line* line, const std::string& line_name, BoardCommand command, Pending pending,
                  CommandOutcome* refused) {
  std::uint64_t id = 0;
  // Copied before pending is moved into the map: the refusal below needs them, and by then the
  // entry is gone.
  const CommandSource source = pending.source;
  const std::uint16_t touches = pending.touches;
  {
    // A stopped line refuses it ("dropped: ...").
    std::lock_guard lock(pending_mutex_);
    id = next_id_++;
    // Filed before Submit, because the line may report the command from its own thread before
    // Submit returns. Without the entry, OnCommandSent would ignore it and the result would have
    // no sender and no callback.
    pending_[id] = std::move(pending);
  }
  command.id = id;
  if (command.received == Clock::time_point{}) command.received = Clock::now();
  // The command is moved into Submit, so the text and the address are copied for the messages
  // after it.
  const std::string text = command.text;
  const std::uint8_t address = command.address;
  std::string why;
  if (!line->Submit(std::move(command), &why)) {
    {
      std::lock_guard lock(pending_mutex_);
      pending_.erase(id);
    }
    return Refuse(line_name, address, text, source, CommandStatus::Unavailable, why, refused, id, touches);
  }
  refused->id = id;
  log_->Debug("accepted " + text + " for " + BoardText(line_name, address) + " from " + source.Text());
  return true;
}

// Ends the timers of the given channels except the one with id skip, so that a switch back does
// not cancel itself. They are moved out under timer_mutex_ and reported after it is released,
// because the reports need events_mutex_.
void Hub::CancelTimers(const std::string& line, std::uint8_t address, std::uint16_t channels, const std::string& why,
                       std::uint64_t skip) {
  if (channels == 0) return;
  std::vector<Timer> ended;
  {
    std::lock_guard lock(timer_mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      // The state is not looked at: owed timers end here too, and so do those in flight, whose
      // result then finds no timer in SwitchedBack.
      if (it->id != skip && it->line == line && it->address == address && relay::ChannelOn(channels, it->channel)) {
        ended.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ended.empty()) return;
  // The loop may be waiting for one of the ended timers and has to pick its next due time again.
  timer_wake_.notify_all();
  for (const auto& t : ended) {
    DropStoredTimer(t);
    log_->Info("timed " + t.started + " for " + BoardText(line, address) + " from " + t.source.Text() + ": " + why);
    std::lock_guard lock(events_mutex_);
    if (BoardView* b = FindBoard(line, address)) {
      auto& ts = b->timers;
      ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const TimerView& v) { return v.channel == t.channel; }), ts.end());
    }
    TimerEvent(t, false, why);
  }
}

// Sends out due switch backs one after another. timer_mutex_ is held while it searches and is let
// go during waits and while a command is submitted. After each wait the search starts over,
// because the timer may have been cancelled or an earlier one added; this also takes care of
// spurious wakeups.
void Hub::TimerLoop() {
  std::unique_lock lock(timer_mutex_);
  for (;;) {
    if (timer_stop_) return;
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // Owed timers wait for their board and those in flight for their result, so neither may set
      // the wake time.
      if (it->state != Timer::State::Waiting) continue;
      if (next == timers_.end() || it->due < next->due) next = it;
    }
    if (next == timers_.end()) {
      // With nothing waiting there is no deadline, so whoever adds a timer, makes one due or stops
      // the hub must notify.
      timer_wake_.wait(lock);
      continue;
    }
    if (Clock::now() < next->due) {
      // A copy: the wait lets go of the lock, and a timer added meanwhile may move the vector.
      const Clock::time_point due = next->due;
      timer_wake_.wait_until(lock, due);
      continue;
    }
    // It stays listed while its switch back is on the line: a later command for the channel
    // still ends it, and a failure leaves it owed.
    next->state = Timer::State::InFlight;
    // Everything below works on this copy, since the vector may move or lose the entry once the
    // lock is released. It is taken before late is reset and so still carries the delay.
    const Timer t = *next;
    next->late.reset();  // said once, when it goes out
    lock.unlock();
    if (t.late) {
      const std::string why = "late by " + Lateness(*t.late) + ": relayd was not running at its time (" +
                              Clock24(t.due_wall) + "); switching channel " + std::to_string(t.channel) +
                              (t.on ? " ON" : " OFF") + " now";
      log_->Warning("timed " + t.started + " for " + BoardText(t.line, t.address) + " from " + t.source.Text() + ": " + why);
      std::lock_guard elock(events_mutex_);
      TimerEvent(t, false, why);
    }
    {
      // The view stops showing the timer once its switch back goes out; if that fails,
      // SwitchedBack enters it again as owed.
      std::lock_guard elock(events_mutex_);
      if (BoardView* b = FindBoard(t.line, t.address)) {
        auto& ts = b->timers;
        ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const TimerView& v) { return v.channel == t.channel; }),
                 ts.end());
      }
    }
    SwitchRequest r;
    r.line = t.line;
    r.address = t.address;
    r.kind = t.on ? SwitchRequest::Kind::On : SwitchRequest::Kind::Off;
    r.channel = t.channel;
    r.confirmed = true;  // confirmed when it was started
    CommandOutcome refused;
    // Confirmed or failed like any command: its result is an event with the source "timer".
    const std::uint64_t id = t.id;
    if (!SwitchFor(r, CommandSource{"timer", t.source.Text(), t.source.role},
                   [this, id](const CommandOutcome& o) { SwitchedBack(id, o); }, &refused, id)) {
      // done is not called for a refused command, so the refusal is handed on here. timer_mutex_
      // must be free at this point, because SwitchedBack takes it.
      SwitchedBack(id, refused);
    }
    lock.lock();
  }
}

// Settles the timer after its switch back: confirmed removes it, a failure that may pass leaves it
// owed, and another failure or a stop ends it with a report. The state is changed under
// timer_mutex_; logging, storing and events follow after it.
void Hub::SwitchedBack(std::uint64_t id, const CommandOutcome& outcome) {
  std::optional<Timer> t;
  bool owed = false, stopping = false;
  std::string reason;
  {
    std::lock_guard lock(timer_mutex_);
    auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& x) { return x.id == id; });
    if (it == timers_.end()) return;  // ended meanwhile by a later command for the channel
    // These three can turn out differently once the board answers. A refusal by a rule or a
    // missing board would give the same answer each time, so it is not retried.
    const bool retry = outcome.status == CommandStatus::Unavailable || outcome.status == CommandStatus::TimedOut ||
                       outcome.status == CommandStatus::NotConfirmed;
    stopping = timer_stop_;
    reason = stop_reason_;
    if (outcome.status == CommandStatus::Confirmed || !retry || stopping) {
      t = *it;
      timers_.erase(it);
    } else {
      it->state = Timer::State::Owed;
      it->was_owed = true;
      t = *it;
      owed = true;
    }
  }
  const std::string where = " for " + BoardText(t->line, t->address) + " from " + t->source.Text();
  const std::string back = "channel " + std::to_string(t->channel) + (t->on ? " ON" : " OFF");
  if (!owed && !stopping) DropStoredTimer(*t);
  if (outcome.status == CommandStatus::Confirmed) {
    // The confirmation already went out as a CommandResult event; just a switch back that was
    // announced as owed gets a closing word of its own.
    if (!t->was_owed) return;  // the command's own result says it all
    log_->Info("timed " + t->started + where + ": switched back (" + back + ") after it was owed");
    std::lock_guard lock(events_mutex_);
    TimerEvent(*t, false, "switched back: " + back);
    return;
  }
  if (stopping) {
    ReportUnfinished(*t, reason, true);
    return;
  }
  if (!owed) {
    // The hub is not stopping here, so the record is dropped and the channel is reported as
    // staying as it is.
    ReportUnfinished(*t, outcome.detail);
    return;
  }
  const std::string why = "owed: switching back (" + back + ") failed: " + outcome.detail +
                          "; tried again when the board is back";
  log_->Warning("timed " + t->started + where + ": " + why);
  // Stored again with owed set, so that after a restart LoadStore goes on trying and does not
  // treat it as a timer that was due meanwhile.
  StoreTimer(*t, true);
  std::lock_guard lock(events_mutex_);
  if (BoardView* b = FindBoard(t->line, t->address)) {
    auto& ts = b->timers;
    // An older entry for the channel goes first, so the view does not show it twice.
    ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const TimerView& v) { return v.channel == t->channel; }), ts.end());
    ts.push_back(TimerView{t->channel, t->on, t->due_wall, t->source, true});
  }
  TimerEvent(*t, true, why);
}

// Makes the owed timers of one board due at once and wakes the loop, which does the switching.
// Timers in other states are not touched.
void Hub::RetryOwed(const std::string& line, std::uint8_t address) {
  bool any = false;
  {
    std::lock_guard lock(timer_mutex_);
    for (auto& t : timers_) {
      if (t.state != Timer::State::Owed || t.line != line || t.address != address) continue;
      t.state = Timer::State::Waiting;
      t.due = Clock::now();
      any = true;
    }
  }
  if (any) timer_wake_.notify_all();
}

// Numbers an event, stores it and passes it to the listeners. The caller holds events_mutex_,
// which keeps seq_ rising in the order the listeners see and keeps listeners_ from changing during
// the loop. A listener runs under that lock and holds up the hub while it works.
std::uint64_t Hub::Dispatch(HubEvent event, bool refusal) {
  event.seq = ++seq_;
  // A time already set is kept: OnBoardMask uses one time for the event, the view and the store's
  // change records.
  if (event.time == SysClock::time_point{}) event.time = SysClock::now();
  if (store_ != nullptr) {
    StoreEvent r;
    r.time_ms = WallMs(event.time);
    r.line = event.line;
    r.address = event.address;
    r.source = StoreSource{event.source.front, event.source.who};
    // A change, a confirmed command and a timer are committed before any front hears of them:
    // what a front has reported survives a crash. The rest rides with the next batch.
    bool flush = false;
    switch (event.kind) {
      case HubEvent::Kind::LineState:
        // The record concerns the line as a whole, and -1 cannot be mistaken for a board, since
        // addresses start at 0.
        r.address = -1;
        r.kind = "line";
        r.source = StoreSource{"relayd", {}};
        r.detail = std::string(event.flag ? "up" : "down") + (event.detail.empty() ? "" : ": " + event.detail);
        break;
      case HubEvent::Kind::BoardMask:
        r.kind = "change";
        // A first state is not a change, so it names no channels even though a mask comes with it.
        r.channels = event.first ? 0 : event.changed;
        r.detail = event.first ? "first state " + MaskText(event.mask)
                               : ChangeText(event.mask, event.changed) + " (" + MaskText(event.mask) + ")";
        flush = true;
        break;
      case HubEvent::Kind::Availability:
        r.kind = "availability";
        r.source = StoreSource{"board", {}};
        r.detail = event.flag ? "online" : "offline";
        break;
      case HubEvent::Kind::CommandResult:
        r.kind = refusal ? "refusal" : "command";
        // For a command result, changed holds the channels the command names or may touch, not
        // those that really switched.
        r.channels = event.changed;
        r.detail = event.command + (event.status == CommandStatus::Confirmed ? "" : ": " + event.detail);
        r.command_id = std::to_string(event.id);
        r.result = StatusName(event.status);
        flush = event.status == CommandStatus::Confirmed;
        break;
      case HubEvent::Kind::Timer:
        r.kind = "timer";
        r.channels = event.channel >= 1 && event.channel <= relay::kChannelCount ? relay::ChannelBit(event.channel) : 0;
        r.detail = event.command + ": " + event.detail;
        flush = true;
        break;
    }
    store_->AddEvent(r);
    if (flush) store_->Flush();
  }
  for (HubListener* l : listeners_) l->OnHubEvent(event);
  return event.seq;
}

void Hub::OnLineState(const std::string& line, bool up, const std::string& detail) {
  std::lock_guard lock(events_mutex_);
  if (LineView* l = FindView(line)) {
    l->up = up;
    // Tells a line that has reported itself down from one that has not reported yet.
    l->reported = true;
  }
  HubEvent e;
  e.kind = HubEvent::Kind::LineState;
  e.line = line;
  e.flag = up;
  e.detail = detail;
  Dispatch(std::move(e));
}

// Takes in a new state: it finds out who changed each channel, updates the store, the view and the
// track, sends the event, and starts power_on handling for changes that have no explanation. by
// holds for each channel the id of the command that changed it, or 0.
void Hub::OnBoardMask(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t changed,
                      bool first, const std::array<std::uint64_t, relay::kChannelCount>& by) {
  // Who changed each channel: the command whose frame changed it, else the board itself (a
  // button, a power loss, another controller on the line). The event names the first.
  const CommandSource board_source{"board", {}, Role::Operator};
  std::array<CommandSource, relay::kChannelCount> sources;
  sources.fill(board_source);
  CommandSource source = board_source;
  bool named = false;
  std::uint16_t explained = 0;
  if (!first) {
    std::lock_guard lock(pending_mutex_);
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      const auto i = static_cast<std::size_t>(ch - 1);
      if (by[i] == 0) continue;
      // The command must still be pending here. Once its result has removed the entry, the change
      // would be put down to the board.
      auto it = pending_.find(by[i]);
      if (it == pending_.end()) continue;
      sources[i] = it->second.source;
      explained |= relay::ChannelBit(ch);
      if (!named) source = it->second.source;
      named = true;
    }
    // A command still on its way may yet change what it may change: no power-on handling there.
    for (const auto& [id, p] : pending_) {
      if (p.line == line && p.address == address) explained |= p.touches;
    }
  }
  if (!first) {
    log_->Info(BoardText(line, address) + ": " + MaskText(mask) + " (changed " + MaskText(changed) + ") by " +
               source.Text());
  }
  std::uint16_t unexplained = 0;
  std::uint16_t since_restart = 0;
  std::optional<std::uint16_t> stored_state;
  {
    std::lock_guard lock(events_mutex_);
    const auto now = SysClock::now();
    if (store_ != nullptr) {
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        // The first report records all 16 channels, later ones just those that changed. The older
        // states loaded at the start remain in stored_ for the comparison below, even though the
        // store is overwritten here.
        if (!first && !relay::ChannelOn(changed, ch)) continue;
        const ChannelKey key{line, address, ch};
        const bool on = relay::ChannelOn(mask, ch);
        store_->RecordConfirmed(key, on);
        if (!first) {
          const auto& by_ch = sources[static_cast<std::size_t>(ch - 1)];
          store_->RecordChange(key, on, WallMs(now), StoreSource{by_ch.front, by_ch.who});
        }
      }
    }
    if (first) {
      // The first report after a restart: channels that show another state than the board
      // had confirmed before it lost power (or relayd stopped) get their power_on handling.
      // A channel with a timer from before is left to its timer.
      if (auto it = stored_.find({line, address}); it != stored_.end()) {
        // With known 0x0007, confirmed 0x0005 and a mask of 0x0001, the XOR gives 0x0004: channel
        // 3 was on and is now off. If channel 3 had a timer, ~timed would clear the bit and leave
        // it to that timer.
        since_restart = static_cast<std::uint16_t>(it->second.known & (mask ^ it->second.confirmed) & ~it->second.timed);
        stored_state = it->second.confirmed;
        // Good for one comparison; both values are read before this because erase makes the
        // iterator invalid.
        stored_.erase(it);
      }
    }
    if (BoardView* b = FindBoard(line, address)) {
      b->mask = mask;
      if (!first) {
        for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
          if (relay::ChannelOn(changed, ch)) {
            b->last_change[static_cast<std::size_t>(ch - 1)] = {now, sources[static_cast<std::size_t>(ch - 1)]};
          }
        }
      }
    }
    if (Track* t = FindTrack(line, address)) {
      if (t->jogged != 0 && Clock::now() > t->jog_until) t->jogged = 0;
      // What is left are changes by no known command and no jog pulse: changed 0x0006 with
      // explained 0x0002 leaves channel 3 (0x0004). While the board is away nothing counts, as
      // OnBoardBack then handles all its channels.
      if (t->seen && !first && !t->away) unexplained = static_cast<std::uint16_t>(changed & ~explained & ~t->jogged);
      t->seen = true;
      if (first) t->away = false;  // it never had a state to lose
    }
    HubEvent e;
    e.time = now;
    e.kind = HubEvent::Kind::BoardMask;
    e.line = line;
    e.address = address;
    e.mask = mask;
    e.changed = changed;
    e.first = first;
    e.source = source;
    Dispatch(std::move(e));
  }
  // Called after events_mutex_ is released, because PowerOn takes it again. At most one of the two
  // calls happens: unexplained needs a later report, since_restart the first one.
  if (unexplained != 0) PowerOn(line, address, mask, unexplained, "showed a state nobody commanded");
  if (since_restart != 0) {
    PowerOn(line, address, mask, since_restart, "shows another state than it had before relayd started", stored_state);
  }
}

void Hub::OnAvailability(const std::string& line, std::uint8_t address, bool online) {
  {
    std::lock_guard lock(events_mutex_);
    if (BoardView* b = FindBoard(line, address)) b->online = online;
    // Coming online does not clear away; OnBoardBack or a first report does, so changes seen
    // before that do not trigger power_on handling one by one.
    if (Track* t = FindTrack(line, address); t != nullptr && !online) t->away = true;
    HubEvent e;
    e.kind = HubEvent::Kind::Availability;
    e.line = line;
    e.address = address;
    e.flag = online;
    Dispatch(std::move(e));
  }
  // A board back online (also when its line came back up) gets the switch backs it is owed.
  if (online) RetryOwed(line, address);
}

// away is cleared first, so that changes after this count as unexplained again; then the power_on
// rules run over all 16 channels.
void Hub::OnBoardBack(const std::string& line, std::uint8_t address, std::uint16_t mask) {
  {
    std::lock_guard lock(events_mutex_);
    if (Track* t = FindTrack(line, address)) t->away = false;
  }
  PowerOn(line, address, mask, 0xFFFF, "came back");
}

// Starts from the state the board shows, applies the power_on rule of each channel in scope, and
// sends one mask command for the channels that should differ. restore_to replaces the commanded
// state as the goal of Restore after a restart of relayd.
void Hub::PowerOn(const std::string& line_name, std::uint8_t address, std::uint16_t mask, std::uint16_t scope,
                  const std::string& why, std::optional<std::uint16_t> restore_to) {
  const BoardSettings* board = FindSettings(line_name, address);
  Line* line = FindLine(line_name);
  if (board == nullptr || line == nullptr) return;
  std::uint16_t target = mask;
  {
    std::lock_guard lock(events_mutex_);
    const Track* t = FindTrack(line_name, address);
    if (t == nullptr) return;
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      const std::uint16_t bit = relay::ChannelBit(ch);
      if ((scope & bit) == 0) continue;
      switch (board->Rules(ch).power_on) {
        case PowerOn::Keep:
          break;
        case PowerOn::Off:
          target = static_cast<std::uint16_t>(target & ~bit);
          break;
        case PowerOn::Restore:
          if (restore_to) {
            // After a restart: the state the board last confirmed before it.
            target = static_cast<std::uint16_t>((target & ~bit) | (*restore_to & bit));
          } else if ((t->commanded_known & bit) != 0) {
            // Only what relayd commanded itself: a channel never switched here stays as it is.
            target = static_cast<std::uint16_t>((target & ~bit) | (t->commanded & bit));
          }
          break;
      }
    }
  }
  // If channel 2 is to be restored to ON and the board shows 0x0000, target and care are both
  // 0x0002. No difference means nothing is sent.
  const std::uint16_t care = static_cast<std::uint16_t>(target ^ mask);
  if (care == 0) return;
  BoardCommand command;
  command.address = address;
  command.code = relay::CMD_SET_ALL;
  command.d3 = relay::MaskHigh(target);
  command.d4 = relay::MaskLow(target);
  command.care = care;
  command.expect = static_cast<std::uint16_t>(target & care);
  // The line builds the frame when it sends it, so channels outside care keep whatever state they
  // have by then.
  command.compose = true;
  command.select = care;
  command.values = command.expect;
  // No person is there to confirm or hold a role, so both are set for locked channels and for
  // those that ask first.
  command.admin = true;
  command.confirmed = true;
  command.text = "mask " + MaskText(target) + " (power_on for channel" + (std::has_single_bit(care) ? " " : "s ") +
                 ChannelList(care) + ")";
  log_->Warning(BoardText(line_name, address) + " " + why + " (" + MaskText(mask) + "): sending " + command.text);
  Pending pending;
  pending.source = CommandSource{"restore", {}, Role::Admin};
  pending.line = line_name;
  pending.address = address;
  // While this command is pending, a report of these channels counts as explained; otherwise the
  // change it causes could start PowerOn again.
  pending.touches = care;
  pending.care = care;
  pending.expect = command.expect;
  CommandOutcome refused;
  // The result needs no check: Enqueue logs a refusal and sends its event itself, and without a
  // done callback OnCommandResult has nobody to call.
  Enqueue(line, line_name, std::move(command), std::move(pending), &refused);
}

// Called when a command's frame goes out. It marks the command as sent, for SentSoFar, and ends
// the timers of the channels the frame changes. An id no longer pending is ignored.
void Hub::OnCommandSent(const std::string& line, const BoardCommand& command, std::uint16_t changes) {
  std::string who;
  std::uint64_t timer = 0;
  bool named = false;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(command.id);
    if (it == pending_.end()) return;
    it->second.sent = true;
    who = it->second.source.Text();
    timer = it->second.timer;
    named = it->second.named;
  }
  // A command ends the timed switches of the channels its frames really change; an ON or OFF
  // ended its own channel's when it was taken.
  if (named && (command.code == relay::CMD_CHANNEL_ON || command.code == relay::CMD_CHANNEL_OFF)) {
    // If an ON for channel 1 also switches channel 2 of its group off, changes 0x0003 becomes
    // 0x0002, so the timer of channel 2 ends here too.
    changes = static_cast<std::uint16_t>(changes & ~relay::ChannelBit(command.d4));
  }
  CancelTimers(line, command.address, changes, "cancelled by " + command.text + " from " + who, timer);
}

// Closes a command: it takes the pending entry, then under one hold of events_mutex_ updates the
// store, track and counters and sends the events, then lists a new timer, and calls done last.
void Hub::OnCommandResult(const std::string& line, const BoardCommand& command, CommandStatus status,
                          const std::string& detail, std::chrono::microseconds latency) {
  const bool ok = status == CommandStatus::Confirmed;
  Pending pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(command.id);
    if (it != pending_.end()) {
      // Moved out of the map so that the callback can run later without pending_mutex_.
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  const std::string what = command.text + " for " + BoardText(line, command.address);
  if (ok) {
    log_->Info("confirmed " + what + " from " + pending.source.Text() + " after " + std::to_string(latency.count() / 1000) +
               " ms");
  } else {
    log_->Error(what + ": " + detail + " (from " + pending.source.Text() + ")");
  }

  CommandOutcome outcome;
  outcome.latency = latency;
  outcome.detail = detail;
  outcome.status = status;
  outcome.sent = command.sent;
  outcome.id = command.id;
  std::optional<Timer> timer;
  if (ok && pending.hold) {
    timer = Timer{};
    timer->line = line;
    timer->address = command.address;
    timer->channel = pending.channel;
    // A hold comes with an ON or OFF of one channel, and the timer switches to the opposite: ON of
    // channel 3 has expect 0x0004, so on is false, while OFF has expect 0 and on is true.
    timer->on = command.expect == 0;
    // Clock's time drives the waiting; the wall time beside it is for the view, the messages and
    // the store.
    timer->due = Clock::now() + *pending.hold;
    timer->due_wall = SysClock::now() + *pending.hold;
    timer->source = pending.source;
    timer->started = command.text;
    std::lock_guard lock(timer_mutex_);
    timer->id = next_timer_++;
  }
  {
    std::lock_guard lock(events_mutex_);
    if (const BoardView* b = FindBoard(line, command.address)) outcome.mask = b->mask;
    if (store_ != nullptr && ok) {
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        // Only channels in care count as commanded. A jog has care 0 and so leaves the state to
        // restore as it was.
        if (relay::ChannelOn(pending.care, ch)) {
          store_->RecordCommanded(ChannelKey{line, command.address, ch}, relay::ChannelOn(pending.expect, ch));
        }
      }
    }
    // Written before the Dispatch below, whose flush for a confirmed command then covers the timer
    // as well.
    if (timer) StoreTimer(*timer, false);
    if (Track* t = FindTrack(line, command.address); t != nullptr && ok) {
      // The bits in care are replaced and the others kept: commanded 0x0011 with care 0x0003 and
      // expect 0x0002 becomes 0x0012.
      t->commanded = static_cast<std::uint16_t>((t->commanded & ~pending.care) | pending.expect);
      t->commanded_known |= pending.care;
      if (pending.jog) {
        t->jogged |= relay::ChannelBit(pending.channel);
        t->jog_until = Clock::now() + kJogWindow;
      }
    }
    if (ok) {
      ++counters_.confirmed;
      const double s = static_cast<double>(latency.count()) / 1e6;
      counters_.latency_sum_s += s;
      // The buckets are cumulative: a latency of 0.03 s counts in every bucket whose bound is 0.03
      // or more, not just the first.
      for (std::size_t i = 0; i < HubCounters::kLatencyBuckets.size(); ++i) {
        if (s <= HubCounters::kLatencyBuckets[i]) ++counters_.latency_buckets[i];
      }
    } else {
      ++counters_.failed;
    }
    HubEvent e;
    e.kind = HubEvent::Kind::CommandResult;
    e.line = line;
    e.address = command.address;
    e.flag = ok;
    e.mask = outcome.mask.value_or(0);
    e.detail = detail;
    e.command = command.text;
    e.status = outcome.status;
    e.source = pending.source;
    e.id = command.id;
    e.sent = command.sent;
    e.changed = pending.touches;
    outcome.seq = Dispatch(std::move(e));
    if (timer) {
      if (BoardView* b = FindBoard(line, command.address)) {
        b->timers.push_back(TimerView{timer->channel, timer->on, timer->due_wall, timer->source});
      }
      HubEvent te;
      te.kind = HubEvent::Kind::Timer;
      te.line = line;
      te.address = command.address;
      te.channel = timer->channel;
      te.flag = true;
      te.on = timer->on;
      te.due = timer->due_wall;
      te.command = command.text;
      te.detail = "channel " + std::to_string(timer->channel) + " goes " + (timer->on ? "ON" : "OFF") + " at " +
                  Clock24(timer->due_wall);
      te.source = pending.source;
      Dispatch(std::move(te));
    }
  }
  if (timer) {
    log_->Info("timed " + command.text + " for " + BoardText(line, command.address) + ": channel " +
               std::to_string(timer->channel) + " goes " + (timer->on ? "ON" : "OFF") + " at " + Clock24(timer->due_wall));
    std::string stopping;
    {
      std::lock_guard lock(timer_mutex_);
      // Checked in the same critical section that adds the timer: either Stop finds it in timers_,
      // or this sees the stop and reports it below. It is listed after its start event, so its end
      // cannot be announced before its start.
      if (timer_stop_) {
        stopping = stop_reason_;
      } else {
        timers_.push_back(*timer);
      }
    }
    timer_wake_.notify_all();
    // Confirmed while stopping (the last poll of a stop): reported at once, never left behind.
    if (!stopping.empty()) ReportUnfinished(*timer, stopping, true);
  }
  // Last and with no lock held: the callback of a switch back takes timer_mutex_, and a sender
  // that looks at the view now finds this result in it.
  if (pending.done) pending.done(outcome);
}

}  // namespace relayd
