/*
 * Drives one serial line of relay boards from a single worker thread, which opens the port, polls
 * the boards for their status in turn and sends the commands that Submit queued. A command passes
 * through Prepare (what it changes, who may do that) and Plan (interlock groups), then SendFor and
 * Exchange put its frame on the wire and read the reply, and End reports how it went. Commands
 * waiting for their interlock group stay in held_, later ones for the same board in blocked_, and
 * frames awaiting confirmation in sent_; the worker uses these three without a lock. mutex_ guards
 * what other threads see too: the queue, the up and stop flags and the boards' availability. Start
 * launches the worker, and Stop wakes and joins it after Finish has settled what was left.
 */
#include "line.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "port_device.h"
#include "port_names.h"

namespace relayd {

namespace {

using Clock = std::chrono::steady_clock;

// Maps the device's status codes to the three failures Line tells apart: nothing arrived yet
// (TimedOut), the port is gone (HungUp) and the rest (Error). Line goes down on the last two, but
// not on the first.
class DevicePort : public LinePort {
 public:
  explicit DevicePort(std::string port) : port_(std::move(port)) {}

  bool Open(std::string* error) override {
    // A name that does not parse as a numbered port gives 0 and is opened as a path instead.
    const unsigned portnr = relay::ParsePortName(port_);
    const bool opened = portnr != 0 ? dev_.Open(portnr) : dev_.OpenPath(port_);
    if (!opened || !dev_.Configure("baud=9600 parity=N data=8 stop=1")) {
      *error = dev_.LastError().Describe();
      // Reached also when the port opened but could not be configured, so a failed Open leaves no
      // handle behind. The error text is taken first, so that it describes the failure and not the
      // closing.
      dev_.Close();
      return false;
    }
    return true;
  }

  void Close() override { dev_.Close(); }

  PortResult Send(const relay::RelayFrame& frame, bool purge, std::string* error) override {
    // A late answer to an earlier frame must not pass for the answer to this one.
    if (purge && !dev_.Purge()) return Failed(error);
    std::size_t written = 0;
    auto st = dev_.Write(frame.data(), frame.size(), 1000, &written);
    if (st != relay::PortStatus::Ok) return Failed(error, st);
    return PortResult::Ok;
  }

  // With timeout_ms 0 it reads what is already there and does not wait. *got is zeroed first, so a
  // caller may feed *got bytes to its parser even after TimedOut.
  PortResult Receive(std::uint8_t* buf, std::size_t cap, std::size_t* got, int timeout_ms,
                     std::string* error) override {
    *got = 0;
    if (timeout_ms > 0) {
      const auto st = dev_.WaitInput(timeout_ms);
      if (st == relay::PortStatus::NoData) return PortResult::TimedOut;
      if (st != relay::PortStatus::Ok) return Failed(error, st);
    }
    const auto st = dev_.Read(buf, cap, got);
    if (st == relay::PortStatus::Ok) return PortResult::Ok;
    if (st == relay::PortStatus::NoData) return PortResult::TimedOut;
    return Failed(error, st);
  }

  void ExpectMore() override { dev_.ExpectMore(); }

 private:
  // Purge returns only a bool, hence the default status; asking HungUp() as well recognizes a lost
  // port when the status itself does not say so.
  PortResult Failed(std::string* error, relay::PortStatus st = relay::PortStatus::Error) {
    *error = dev_.LastError().Describe();
    return st == relay::PortStatus::HangUp || dev_.HungUp() ? PortResult::HungUp : PortResult::Error;
  }

  std::string port_;
  relay::PortDevice dev_;
};

std::string BoardName(const std::string& line, std::uint8_t address) {
  return "board " + std::to_string(address) + " on line " + line;
}

}  // namespace

std::unique_ptr<LinePort> MakeDevicePort(const std::string& port) { return std::make_unique<DevicePort>(port); }

// Appends to *frames without clearing it, so frames found by earlier calls stay in front.
void ReplyFinder::Feed(const std::vector<std::uint8_t>& bytes, std::vector<relay::RelayFrame>* frames) {
  Feed(bytes.data(), bytes.size(), [&](const relay::RelayFrame& f) { frames->push_back(f); });
}

// Copies the per-board rules into boards_, which keeps its size afterwards, so indexes and
// pointers into it stay valid. events and log are used by the worker until Stop returns and must
// live that long.
Line::Line(LineSettings settings, std::unique_ptr<LinePort> port, LineEvents* events, Logger* log)
    : settings_(std::move(settings)), port_(std::move(port)), events_(events), log_(log) {
  for (const auto& b : settings_.boards) {
    Board board;
    board.address = b.address;
    board.interlocks = b.interlocks;
    // The longest dead time of the board's groups: with groups of 500 and 2000 ms it is 2000. It
    // lengthens the deadlines of all the board's commands, whichever group they touch.
    for (const auto& g : b.interlocks) board.max_dead_time_ms = std::max(board.max_dead_time_ms, g.dead_time_ms);
    board.locked = b.Mask(&ChannelRules::locked);
    board.confirm = b.Mask(&ChannelRules::confirm);
    boards_.push_back(std::move(board));
  }
  reopen_backoff_ms_ = settings_.reopen_interval_ms;
}

// The worker uses this object's members, so it must have ended before they are destroyed.
Line::~Line() { Stop(); }

// stop_ is cleared before the thread exists, or Run could see the old value and leave at once. A
// line already running must be stopped first: assigning to a joinable std::thread ends the
// process.
void Line::Start() {
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

// Returns once the worker has run Finish, so the results reported there have gone out by then. It
// must not be called from an event callback on the worker, because a thread cannot join itself.
void Line::Stop(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // A second call keeps the first reason, which is the one Submit and Finish give for dropped
    // commands.
    if (!stop_) stop_reason_ = reason;
    stop_ = true;
  }
  // Without this a worker in Sleep would notice stop_ only when its wait ran out.
  wake_.Set();
  if (thread_.joinable()) thread_.join();
}

bool Line::IsUp() const {
  std::lock_guard lock(mutex_);
  return up_;
}

// An address that is not on this line gives Unknown, the same as a board that has not answered
// yet.
Availability Line::BoardAvailability(std::uint8_t address) const {
  std::lock_guard lock(mutex_);
  const Board* b = FindBoard(address);
  return b != nullptr ? b->availability : Availability::Unknown;
}

// The address must belong to a configured board, as the search has no end test. The worker's
// commands meet this because Submit turns away other addresses.
std::size_t Line::IndexOf(std::uint8_t address) const {
  std::size_t index = 0;
  while (boards_[index].address != address) ++index;
  return index;
}

// How long a caller may have to wait for a result: up to a confirmation time-out plus the dead
// time before the frame goes out, another time-out after it, and some room for replies and a poll.
// With confirm 2000, reply 200, dead time 500 and poll 1000 ms this is 2 * 2200 + 500 + 1000 =
// 5900 ms.
std::chrono::milliseconds Line::ResultBound(std::uint8_t address) const {
  const Board* b = FindBoard(address);
  const int dead = b != nullptr ? b->max_dead_time_ms : 0;
  return std::chrono::milliseconds(2LL * (settings_.confirm_timeout_ms + settings_.reply_timeout_ms) + dead +
                                   settings_.poll_interval_ms);
}

// The state the board should have once the frames in sent_ have taken effect, applied in sending
// order over the last mask it reported, or over 0 if there is none. Mask 0x0005 with a sent
// command of care 0x0003 and expect 0x0002 gives 0x0006. Frames that switch an interlock group off
// are not in sent_, so they count only when a reply shows their effect.
std::uint16_t Line::Picture(const Board& b) const {
  std::uint16_t picture = b.mask.value_or(0);
  for (const auto& s : sent_) {
    if (s.command.address == b.address) picture = static_cast<std::uint16_t>((picture & ~s.command.care) | s.command.expect);
  }
  return picture;
}

namespace {

std::string Channels(std::uint16_t mask) {
  std::string out;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (relay::ChannelOn(mask, ch)) out += (out.empty() ? "" : ", ") + std::to_string(ch);
  }
  // mask & (mask - 1) clears the lowest set bit, so something is left only with two or more
  // channels: 0x6 & 0x5 is 0x4 (plural), 0x4 & 0x3 is 0 (singular).
  return (mask & (mask - 1)) != 0 ? "channels " + out : "channel " + out;
}

// A locked channel changed by a non-admin, a confirm channel changed unconfirmed.
bool MayChange(const BoardCommand& c, std::uint16_t locked, std::uint16_t confirm, std::uint16_t changes,
               const std::string& how, CommandStatus* status, std::string* why) {
  // Tested before the confirmation, so that a non-admin is refused outright and not first asked to
  // confirm something that would be refused anyway. An admin gets past this test but must still
  // confirm.
  if ((changes & locked) != 0 && !c.admin) {
    *status = CommandStatus::Forbidden;
    *why = c.text + " would " + how + " " + Channels(changes & locked) + ", locked: only an admin may switch it";
    return false;
  }
  if ((changes & confirm) != 0 && !c.confirmed) {
    *status = CommandStatus::NeedsConfirmation;
    *why = c.text + " would " + how + " " + Channels(changes & confirm) + ", which must be confirmed before switching";
    return false;
  }
  return true;
}

}  // namespace

// Works out which channels the frame would change compared with Picture, and applies the lock and
// confirm rules to those alone: switching on a channel that is already on changes nothing and
// passes. It may rewrite the command's data bytes, so it has to run before Frame() is called, and
// again whenever the state may have moved on.
bool Line::Prepare(BoardCommand* c, const Board& b, std::uint16_t* changes, CommandStatus* status,
                   std::string* why) const {
  const std::uint16_t picture = Picture(b);
  switch (c->code) {
    case relay::CMD_CHANNEL_ON:
      *changes = static_cast<std::uint16_t>(relay::ChannelBit(c->d4) & ~picture);
      break;
    case relay::CMD_CHANNEL_OFF:
      *changes = static_cast<std::uint16_t>(relay::ChannelBit(c->d4) & picture);
      break;
    // A jog counts as a change even when the channel is already on, so the lock and confirm rules
    // apply to it every time.
    case relay::CMD_CHANNEL_JOG:
      *changes = relay::ChannelBit(c->d4);
      break;
    case relay::CMD_SET_ALL: {
      // The frame sets all channels at once, so those not selected are filled in from the picture.
      // Picture 0x00F0, select 0x0011 and values 0x0001 give 0x00E1; confirmation then looks only
      // at the selected bits (care 0x0011, expect 0x0001).
      if (c->compose) {
        const std::uint16_t mask = static_cast<std::uint16_t>((picture & ~c->select) | (c->values & c->select));
        c->d3 = relay::MaskHigh(mask);
        c->d4 = relay::MaskLow(mask);
        c->care = c->select;
        c->expect = static_cast<std::uint16_t>(c->values & c->select);
      }
      *changes = static_cast<std::uint16_t>(relay::MaskFromBytes(c->d3, c->d4) ^ picture);
      break;
    }
    default:
      *changes = 0;
      break;
  }
  return MayChange(*c, b.locked, b.confirm, *changes, "switch", status, why);
}

// Decides how the command gets past its interlock groups. Send: nothing stands in the way. Break:
// send *frame_mask first to switch the others off. Wait: they are off, but the dead time runs
// until *until. Fail: *status and *why say what forbids it. It changes no state, so it can be
// asked again with each new picture.
Line::Step Line::Plan(const BoardCommand& c, const Board& b, Clock::time_point now, std::uint16_t* frame_mask,
                      Clock::time_point* until, CommandStatus* status, std::string* why) const {
  if (b.interlocks.empty()) return Step::Send;
  *status = CommandStatus::Refused;
  const std::uint16_t mask = Picture(b);
  // The channels this frame switches on (a jog pulses one), and what else it leaves on.
  std::uint16_t turn_on = 0, leaves_on = 0;
  switch (c.code) {
    case relay::CMD_CHANNEL_ON:
    case relay::CMD_CHANNEL_JOG:
      turn_on = relay::ChannelBit(c.d4);
      leaves_on = static_cast<std::uint16_t>(mask | turn_on);
      break;
    case relay::CMD_SET_ALL:
      leaves_on = relay::MaskFromBytes(c.d3, c.d4);
      // Only channels that are off now count as being switched on; one that stays on needs no new
      // dead time.
      turn_on = static_cast<std::uint16_t>(leaves_on & ~mask);
      break;
    // Other codes switch nothing on, so no interlock can forbid them.
    default:
      return Step::Send;
  }
  std::uint16_t others_on = 0;
  Clock::time_point ready{};
  for (const auto& g : b.interlocks) {
    const std::uint16_t on = turn_on & g.channels;
    if (on == 0) continue;
    const std::uint16_t others = g.channels & ~on;
    // More than one bit in on means the frame itself starts two channels of the group. A set-all
    // is refused also when it keeps another one on: with group 0x0007 and mask 0x0001, setting
    // 0x0003 fails here, while setting 0x0002 goes on to a break, since the frame itself drops the
    // first channel.
    if ((on & (on - 1)) != 0 || (c.code == relay::CMD_SET_ALL && (leaves_on & others) != 0)) {
      *why = "interlock: " + c.text + " would put channels of one group (" + MaskText(g.channels) + ") on together";
      return Step::Fail;
    }
    if ((mask & others) != 0) {
      // A jog does not switch the rest of its group off; it is refused instead.
      if (c.code == relay::CMD_CHANNEL_JOG) {
        *why = "interlock: another channel of the group " + MaskText(g.channels) + " is on";
        return Step::Fail;
      }
      others_on |= mask & others;
      // No dead time can be worked out yet: it starts when a reply shows these channels off, and
      // Plan is asked again then.
      continue;
    }
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      if ((others & relay::ChannelBit(ch)) == 0) continue;
      // The latest end over all the groups and their other channels counts: channels seen off at
      // 1000 and 1200 ms with a dead time of 500 ms make the command ready at 1700 ms.
      ready = std::max(ready, b.off_since[static_cast<std::size_t>(ch - 1)] + std::chrono::milliseconds(g.dead_time_ms));
    }
  }
  // A break goes before any wait, and one frame covers the others of all the groups concerned, so
  // their dead times run side by side.
  if (others_on != 0) {
    // Switching the others off is part of the command: it needs what switching them needs.
    if (!MayChange(c, b.locked, b.confirm, others_on, "switch off (its interlock group)", status, why)) return Step::Fail;
    *frame_mask = static_cast<std::uint16_t>(mask & ~others_on);
    return Step::Break;
  }
  if (now < ready) {
    *until = ready;
    return Step::Wait;
  }
  return Step::Send;
}

// Moves the held commands on and returns true after sending one frame. It must not go on from
// there: the exchange may take the line or the board down and erase entries of held_, which would
// leave the iterator invalid. Commands that cannot go on are put in *fail for Run to end.
bool Line::ServeHeld(Clock::time_point now, std::vector<Failure>* fail) {
  for (auto it = held_.begin(); it != held_.end();) {
    const std::size_t index = IndexOf(it->command.address);
    Board& board = boards_[index];
    bool online = false;
    {
      std::lock_guard lock(mutex_);
      online = board.availability == Availability::Online;
    }
    if (!online) {
      fail->push_back({std::move(it->command), CommandStatus::Unavailable,
                       "the board went offline before the command could be sent"});
      it = held_.erase(it);
      continue;
    }
    // Checked before Prepare and Plan, so a command past its deadline is not sent even if its
    // group has just become free.
    if (now >= it->deadline) {
      fail->push_back({std::move(it->command), CommandStatus::Refused,
                       "interlock: not sent within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - it->command.received).count()) +
                           " ms: the other channels of its group did not go off"});
      it = held_.erase(it);
      continue;
    }
    std::uint16_t frame_mask = 0, changes = 0;
    Clock::time_point until{};
    std::string why;
    CommandStatus status = CommandStatus::Refused;
    // The frame is made again from the state now: the break and other commands changed it.
    if (!Prepare(&it->command, board, &changes, &status, &why)) {
      fail->push_back({std::move(it->command), status, why});
      it = held_.erase(it);
      continue;
    }
    // A continue inside this switch belongs to the for loop and skips ++it, because erase has
    // already returned the next entry; a break goes on to ++it and keeps the command held.
    switch (Plan(it->command, board, now, &frame_mask, &until, &status, &why)) {
      case Step::Fail:
        fail->push_back({std::move(it->command), status, why});
        it = held_.erase(it);
        continue;
      case Step::Send: {
        // Taken out of held_ before sending, since Exchange may empty that list while the command
        // is still in use.
        BoardCommand c = std::move(it->command);
        held_.erase(it);
        log_->Debug("line " + settings_.name + ": " + BoardName(settings_.name, c.address) + ": " + c.text +
                    " (its interlock group off and the dead time over)");
        SendFor(&c, index, c.Frame(), changes, true);
        return true;
      }
      case Step::Break:
        if (now >= it->next_break) {
          // Sent again only when a poll had time to show the others off and did not (the
          // board missed the frame), not for a reply that is merely late.
          it->next_break = now + std::chrono::milliseconds(settings_.poll_interval_ms + 2 * settings_.reply_timeout_ms);
          // With a poll interval of 1000 and a reply time-out of 200 ms the next break is due 1400
          // ms from now. Both times are set before SendFor, as the entry may be gone when it
          // returns.
          it->wake = it->next_break;
          log_->Debug("line " + settings_.name + ": " + BoardName(settings_.name, board.address) + ": mask " +
                      MaskText(frame_mask) + " first, for " + it->command.text + " (interlock)");
          // Passed with own false: this frame is not the command itself, so it gets no entry in
          // sent_ and confirms nothing. Plan sees its effect through the board's next mask.
          SendFor(&it->command, index,
                  relay::BuildCommandFrame(board.address, relay::CMD_SET_ALL, 0, 0, relay::MaskHigh(frame_mask),
                                           relay::MaskLow(frame_mask)),
                  static_cast<std::uint16_t>(Picture(board) & ~frame_mask), false);
          return true;
        }
        it->wake = it->next_break;
        break;
      case Step::Wait:
        it->wake = until;
        break;
    }
    ++it;
  }
  return false;
}

// Records who changes what, announces the command and then runs the exchange. own tells the
// command's own frame, which must be confirmed, from one that only clears its interlock group. The
// bytes read here are the code (2) and the channel mask (5 and 6).
void Line::SendFor(BoardCommand* c, std::size_t index, const relay::RelayFrame& frame, std::uint16_t changes, bool own) {
  Board& board = boards_[index];
  const std::uint16_t set = relay::MaskFromBytes(frame[5], frame[6]);
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (!relay::ChannelOn(changes, ch)) continue;
    // The state each channel is expected to take: from the mask for a set-all, otherwise on unless
    // the code is off, so a jog counts as on. Exchange credits a change to this command only if
    // the reply shows that same state.
    const bool on = frame[2] == relay::CMD_SET_ALL ? relay::ChannelOn(set, ch) : frame[2] != relay::CMD_CHANNEL_OFF;
    board.writer[static_cast<std::size_t>(ch - 1)] = {c->id, on};
  }
  // From here on End reports NotConfirmed in place of a refusal, because relays may have moved.
  c->sent = true;
  // Added up, since a command may first switch its group off and then send its own frame.
  c->changed |= changes;
  events_->OnCommandSent(settings_.name, *c, changes);
  if (own) {
    const auto sent_at = Clock::now();
    // Entered before the exchange, so that the reply to this very frame can already confirm it.
    sent_.push_back(Sent{*c, sent_at, sent_at + std::chrono::milliseconds(settings_.confirm_timeout_ms)});
  }
  // Must stay last: for a break c points into held_, and the exchange may erase that entry.
  Exchange(frame, index, true);
}

// Reports a command's result. Once any of its frames went out, a refusal becomes NotConfirmed: a
// held command whose group was switched off but which then missed its deadline has changed relays,
// and its caller must not read that as nothing done.
void Line::End(const BoardCommand& c, CommandStatus status, const std::string& why, std::chrono::microseconds latency) {
  if (status != CommandStatus::Confirmed && status != CommandStatus::TimedOut && c.sent) status = CommandStatus::NotConfirmed;
  if (Board* b = FindBoard(c.address)) {
    // A change seen after the result must not be credited to a command that is over.
    for (auto& w : b->writer) {
      if (w.id == c.id && c.id != 0) w = {};
    }
  }
  events_->OnCommandResult(settings_.name, c, status, why, latency);
}

Line::Board* Line::FindBoard(std::uint8_t address) {
  for (auto& b : boards_) {
    if (b.address == address) return &b;
  }
  return nullptr;
}

const Line::Board* Line::FindBoard(std::uint8_t address) const {
  for (const auto& b : boards_) {
    if (b.address == address) return &b;
  }
  return nullptr;
}

// Called from other threads. True means only that the command is queued; its result comes later
// through OnCommandResult. An empty *reason stands for success, so each refusal must set a text.
bool Line::Submit(BoardCommand command, std::string* reason) {
  {
    std::lock_guard lock(mutex_);
    const Board* b = FindBoard(command.address);
    if (b == nullptr) {
      *reason = "board " + std::to_string(command.address) + " is not configured on line " + settings_.name;
    } else if (stop_) {
      *reason = "dropped: " + stop_reason_;
    } else if (!up_) {
      *reason = "line " + settings_.name + " is down";
    } else if (b->availability == Availability::Unknown) {
      *reason = BoardName(settings_.name, command.address) + " has not answered yet";
    } else if (b->availability == Availability::Offline) {
      *reason = BoardName(settings_.name, command.address) + " is offline";
    } else if (queue_.size() >= kMaxQueued) {
      *reason = "line " + settings_.name + " is busy (" + std::to_string(kMaxQueued) + " commands waiting)";
    } else {
      // A caller may give an earlier time of receipt; lateness and latency are counted from it.
      if (command.received == Clock::time_point{}) command.received = Clock::now();
      queue_.push_back(std::move(command));
      reason->clear();
    }
  }
  if (!reason->empty()) return false;
  // Set after the lock is released, so the woken worker does not run straight into it.
  wake_.Set();
  return true;
}

// Warns once per kind of trouble in an outage and logs repeats at debug level, so a port that
// keeps failing does not fill the log. EndOutage makes the next trouble a warning again.
void Line::Report(const std::string& message, const std::string& kind) {
  outage_ = true;
  if (std::find(warned_.begin(), warned_.end(), kind) != warned_.end()) {
    log_->Debug(message);
    return;
  }
  warned_.push_back(kind);
  log_->Warning(message);
}

void Line::EndOutage() {
  outage_ = false;
  open_logged_ = false;
  warned_.clear();
}

// Called by the worker while the line is down. Whether it succeeds or not, Run may simply loop: a
// failure has set the time of the next attempt.
bool Line::OpenPort() {
  std::string error;
  if (port_->Open(&error)) {
    {
      std::lock_guard lock(mutex_);
      up_ = true;
    }
    opened_at_ = Clock::now();
    // Bytes from before the opening belong to no question of ours: half a frame is dropped here,
    // and purge_ clears the input before the first send.
    finder_.Reset();
    purge_ = true;
    const std::string what = "line " + settings_.name + ": " + settings_.port + " open";
    // Within one outage a port may open many times without a board answering; only the first
    // opening is logged as news.
    if (open_logged_) {
      log_->Debug(what);
    } else {
      log_->Info(what);
      open_logged_ = true;
    }
    events_->OnLineState(settings_.name, true, settings_.port + " open");
    return true;
  }
  const std::string why = "cannot open " + settings_.port + ": " + error;
  Report("line " + settings_.name + ": " + why + "; trying again every " + std::to_string(settings_.reopen_interval_ms) +
             " ms",
         "open");
  // GoDown sets its own time only for a line that was up, so this one stands here.
  next_open_ = Clock::now() + std::chrono::milliseconds(settings_.reopen_interval_ms);
  GoDown(why);
  return false;
}

// Closes the port, marks the boards offline and ends the commands in hand. The shared state is
// changed under the lock and the events are raised after it, so a callback may call Submit or IsUp
// without a deadlock. Each board's last mask is kept, so that the first reply after reopening
// shows what changed meanwhile.
void Line::GoDown(const std::string& why) {
  port_->Close();
  std::vector<std::uint8_t> went_offline;
  std::deque<BoardCommand> queued;
  bool was_up = false;
  {
    std::lock_guard lock(mutex_);
    was_up = up_;
    up_ = false;
    for (auto& b : boards_) {
      b.silent_polls = 0;
      if (b.availability != Availability::Offline) {
        b.availability = Availability::Offline;
        went_offline.push_back(b.address);
      }
    }
    queued.swap(queue_);
  }
  if (was_up) {
    // A line that fails soon after it opened (a server that turns us away, an adapter that
    // opens but cannot write) would otherwise be opened again at once, forever.
    const auto now = Clock::now();
    // Up long enough to count as working: the waits start from the configured interval again and
    // the next warning is shown.
    if (now - opened_at_ >= std::chrono::milliseconds(settings_.stable_after_ms)) {
      reopen_backoff_ms_ = settings_.reopen_interval_ms;
      EndOutage();
    }
    const int wait_ms = reopen_backoff_ms_;
    // The wait doubles with each short-lived opening (1000, 2000, 4000 ms and so on) up to
    // kReopenCapMs. The inner max keeps that cap from falling below a longer configured interval.
    reopen_backoff_ms_ = std::min(std::max(settings_.reopen_interval_ms, kReopenCapMs), reopen_backoff_ms_ * 2);
    next_open_ = now + std::chrono::milliseconds(wait_ms);
    Report("line " + settings_.name + " is down: " + why + "; opening it again in " + std::to_string(wait_ms) + " ms",
           "down");
    events_->OnLineState(settings_.name, false, why);
  }
  for (auto a : went_offline) events_->OnAvailability(settings_.name, a, false);
  // Held and blocked commands end together with the queued ones; End turns a held one whose group
  // was already switched off into NotConfirmed.
  for (const auto& h : held_) queued.push_front(h.command);
  held_.clear();
  for (auto it = blocked_.rbegin(); it != blocked_.rend(); ++it) queued.push_front(std::move(*it));
  blocked_.clear();
  for (const auto& c : queued) End(c, CommandStatus::Unavailable, "line " + settings_.name + " went down");
  // Moved to a local first, so that sent_ is already empty when the callbacks run; the clear() is
  // there because a moved-from vector has no specified content.
  const std::vector<Sent> sent = std::move(sent_);
  sent_.clear();
  for (const auto& s : sent) {
    End(s.command, CommandStatus::NotConfirmed, "line " + settings_.name + " went down before it was confirmed");
  }
}

// Ends commands whose confirmation time ran out. The board's last known mask goes into the
// message, so the reader can tell a relay that did not switch from a board that did not answer.
void Line::ExpireSent(Clock::time_point now) {
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    std::string shows;
    {
      std::lock_guard lock(mutex_);
      const Board* b = FindBoard(it->command.address);
      shows = b != nullptr && b->mask ? "the board shows " + MaskText(*b->mask) : "no status reply";
    }
    const BoardCommand c = std::move(it->command);
    it = sent_.erase(it);
    End(c, CommandStatus::TimedOut,
        "not confirmed within " + std::to_string(settings_.confirm_timeout_ms) + " ms (" + shows + ")");
  }
}

// Sends one frame and waits, at most the reply time-out, for the status reply of the board it
// addresses; commands and polls share this path. A reply updates the board's mask and availability
// and confirms waiting commands, silence counts towards offline, and a port error takes the whole
// line down. board_index must be the board whose address is in the frame.
void Line::Exchange(const relay::RelayFrame& frame, std::size_t board_index, bool for_command) {
  std::string error;
  PortResult r = port_->Send(frame, purge_, &error);
  if (r != PortResult::Ok) {
    GoDown(error);
    return;
  }
  exchanges_.fetch_add(1, std::memory_order_relaxed);
  const auto sent_at = Clock::now();
  const auto deadline = sent_at + std::chrono::milliseconds(settings_.reply_timeout_ms);
  const std::uint8_t address = frame[1];
  Board& asked = boards_[board_index];
  // Half a reply left from an earlier exchange must not be joined to the first bytes of this one.
  finder_.Reset();
  std::optional<std::uint16_t> mask;
  std::size_t got = 0, frames = 0;  // bytes and whole frames since the frame went out
  // The boards answer at 9600 baud, a byte every 1.04 ms. A poll looks first when this board's
  // reply has been whole, so that a reply trickling in wakes the line once, not per byte; every
  // so often it waits for the first byte instead and measures that time afresh. Each measurement
  // costs a wakeup: a board that answers as before is measured half as often each time, down to
  // one poll in kMeasureMost; looks that come too early twice running measure it again at once.
  constexpr auto kByte = std::chrono::microseconds(1042);
  constexpr std::size_t kFrame = std::tuple_size_v<relay::RelayFrame>;
  constexpr int kMeasureLeast = 64, kMeasureMost = 256;
  // A poll that may confirm a command is awaited like the command's own frame.
  for_command = for_command ||
                std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.command.address == address; });
  // Only plain polls count down, so with 64 the 64th poll from now is the one measured.
  if (!for_command && asked.until_measure > 0) --asked.until_measure;
  const bool measure = !for_command && asked.until_measure == 0;
  const bool wait_first = measure || for_command;
  Clock::time_point look = wait_first ? sent_at : std::min(deadline, sent_at + asked.reply_after);
  // The 1 is only a flag; the real wait is worked out from the deadline in each round.
  int wait_ms = wait_first ? 1 : 0;  // waits for the first byte when not 0
  bool first_look = !wait_first, early = false;
  while (!mask) {
    if (wait_ms > 0) {
      // Rounded up and at least 1, because a time-out of 0 would make Receive return without
      // waiting and this loop spin: 0.3 ms left becomes 1.
      wait_ms = static_cast<int>(
          std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    } else if (look > Clock::now()) {
      std::this_thread::sleep_until(look);
    }
    std::size_t n = 0;
    r = port_->Receive(received_.data(), received_.size(), &n, wait_ms, &error);
    // TimedOut is not a failure here: n is 0 and the deadline test below decides whether to go on.
    if (r == PortResult::HungUp || r == PortResult::Error) {
      GoDown(error);
      return;
    }
    got += n;
    finder_.Feed(received_.data(), n, [&](const relay::RelayFrame& f) {
      ++frames;
      // Only a status reply tells the relays' state; an address reply carries other bytes.
      // Of two, the later one is the board's answer to this frame.
      if (f[1] == address && relay::IsStatusReply(f)) {
        mask = relay::MaskFromBytes(f[5], f[6]);
        return;
      }
      log_->Debug("line " + settings_.name + ": " +
                  (f[1] == address ? "non-status reply" : "reply from address " + std::to_string(f[1])) +
                  " while waiting for the status of " + std::to_string(address) + " dropped");
    });
    // The timed look found no whole status reply, so the board took longer than was measured.
    if (first_look && !mask) early = true;
    first_look = false;
    const auto now = Clock::now();
    if (mask) {
      if (measure) {
        // The least of the last few, and half a byte time: a late answer on a busy machine does
        // not hold back every poll after it, and a look that comes too early only costs a wait
        // for the bytes missing.
        asked.measured[asked.measurements++ % asked.measured.size()] = now - sent_at;
        const std::size_t known = std::min(asked.measurements, asked.measured.size());
        const Clock::duration before = asked.reply_after;
        asked.reply_after = *std::min_element(asked.measured.begin(), asked.measured.begin() + known) + kByte / 2;
        // Sooner than before: the looks came late, so keep measuring often until it settles.
        const bool settled = known == asked.measured.size() && asked.reply_after + kByte >= before;
        asked.measure_every = settled ? std::min(asked.measure_every * 2, kMeasureMost) : kMeasureLeast;
        asked.until_measure = asked.measure_every;
      } else if (early) {
        // The board answers later than measured. Once may be this thread held up between the
        // frame and its clock; twice running, the old times no longer hold.
        if (++asked.early_looks >= 2) {
          asked.early_looks = 0;
          // Forgetting the count makes the next measurement stand alone; the old, shorter times
          // would otherwise keep winning the minimum.
          asked.measurements = 0;
          asked.measure_every = kMeasureLeast;
          // The next plain poll counts this down to 0 and measures.
          asked.until_measure = 1;
        }
      } else if (!wait_first) {
        // A look that came in time breaks the run, as only two early ones in a row count.
        asked.early_looks = 0;
      }
      break;
    }
    // Tested after reading, so a reply that was whole by the last look still counts.
    if (now >= deadline) break;
    const std::size_t held = finder_.Held();
    if (held > 0) {
      // Part of a frame: the rest cannot come sooner than its bytes take.
      port_->ExpectMore();
      // With four bytes missing this sleeps about 4.2 ms and then reads without waiting, so the
      // rest is picked up in one wakeup.
      look = std::min<Clock::time_point>(deadline, now + kByte * static_cast<long>(kFrame - held));
      wait_ms = 0;
    } else {
      wait_ms = 1;
    }
  }
  // Only an exchange that ended with its one reply and nothing else leaves the input clear.
  purge_ = !mask || frames != 1 || got != kFrame || finder_.Held() != 0;

  Board& board = boards_[board_index];
  if (!mask) {
    unanswered_.fetch_add(1, std::memory_order_relaxed);
    bool went_offline = false;
    int silent = 0;
    {
      std::lock_guard lock(mutex_);
      // Unanswered command frames count here as well as polls. With offline_after 3 the third in a
      // row takes the board offline, and the state test makes that happen once per outage.
      silent = ++board.silent_polls;
      if (board.silent_polls >= settings_.offline_after && board.availability != Availability::Offline) {
        board.availability = Availability::Offline;
        went_offline = true;
      }
    }
    if (went_offline) {
      log_->Warning(BoardName(settings_.name, address) + " is offline (" + std::to_string(silent) +
                    " polls unanswered); asking it every " +
                    std::to_string(std::max(settings_.offline_poll_interval_ms, settings_.poll_interval_ms)) + " ms");
      events_->OnAvailability(settings_.name, address, false);
      // Ends this board's sent and held commands. Those still queued or blocked are refused by Run
      // when their turn comes, because the board is no longer online.
      for (auto it = sent_.begin(); it != sent_.end();) {
        if (it->command.address != address) {
          ++it;
          continue;
        }
        const BoardCommand c = std::move(it->command);
        it = sent_.erase(it);
        End(c, CommandStatus::NotConfirmed, "the board went offline before confirming it");
      }
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->command.address != address) {
          ++it;
          continue;
        }
        const BoardCommand c = std::move(it->command);
        it = held_.erase(it);
        End(c, CommandStatus::Unavailable, "the board went offline before the command could be sent");
      }
    }
    return;
  }

  // The line works: whatever went wrong before is over.
  if (outage_) EndOutage();
  bool came_online = false, came_back = false, first = false;
  std::uint16_t changed = 0;
  {
    std::lock_guard lock(mutex_);
    board.silent_polls = 0;
    came_online = board.availability != Availability::Online;
    // Back means that it was offline and had shown a mask before; a board answering for the first
    // time only comes online.
    came_back = board.availability == Availability::Offline && board.mask.has_value();
    board.availability = Availability::Online;
    first = !board.mask.has_value();
    // Old 0x0005 and new 0x0006 give 0x0003. The first reply has nothing to compare with, so all
    // channels count as changed, which also sets off_since for those that are off.
    changed = first ? 0xFFFF : static_cast<std::uint16_t>(*board.mask ^ *mask);
    board.mask = *mask;
  }
  if (came_online) {
    log_->Info(BoardName(settings_.name, address) + " is online");
    events_->OnAvailability(settings_.name, address, true);
  }
  const auto now = Clock::now();
  // Dead times count from the reply that showed a channel off; at the first reply (a start, a
  // reload) nobody knows when they went off: from now.
  // Each change is the command whose frame made it, where a frame of relayd's did.
  std::array<std::uint64_t, relay::kChannelCount> by{};
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    const std::uint16_t bit = relay::ChannelBit(ch);
    const auto i = static_cast<std::size_t>(ch - 1);
    if ((*mask & bit) == 0 && (changed & bit) != 0) board.off_since[i] = now;
    // Credited only when the new state is the one the command's frame asked for; a change the
    // other way came from somewhere else. The first reply proves no change, so it credits nobody.
    if (!first && (changed & bit) != 0 && board.writer[i].id != 0 && board.writer[i].on == ((*mask & bit) != 0)) {
      by[i] = board.writer[i].id;
      board.writer[i] = {};
    }
  }
  if (changed != 0) events_->OnBoardMask(settings_.name, address, *mask, changed, first, by);
  if (came_back) events_->OnBoardBack(settings_.name, address, *mask);
  // Comes after the loop above because End clears the writer marks, and the mask event needed the
  // ids. A later poll confirms as well as the command's own reply: care 0x0003 and expect 0x0002
  // are met by mask 0x0006, since 0x0006 & 0x0003 is 0x0002.
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (it->command.address == address && (*mask & it->command.care) == it->command.expect) {
      const BoardCommand c = std::move(it->command);
      it = sent_.erase(it);
      // The latency runs from receipt, so time spent queued or held is part of it.
      End(c, CommandStatus::Confirmed, {}, std::chrono::duration_cast<std::chrono::microseconds>(now - c.received));
    } else {
      ++it;
    }
  }
}

// Waits until the given time or until Submit or Stop sets wake_. The caller must not hold mutex_,
// as both need it before they can wake the worker.
void Line::Sleep(Clock::time_point until) {
  // Rounded up: with 0.4 ms cut to 0 the caller would come back before its time and loop without
  // rest.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (ms <= 0) return;
  const relay::WaitHandle handle = wake_.Handle();
  // Woken: taken back before the caller looks at what woke it, so that a command or stop set
  // after that look wakes the next wait.
  if (relay::WaitForAny(&handle, 1, static_cast<int>(ms)) == 0) wake_.Reset();
}

// The worker's loop. Each turn does at most one exchange and then looks at everything afresh, in
// this order: port, expired commands, held commands, queued commands, polls. The line needs at
// least one board, as the interval is divided by their number.
void Line::Run() {
  const std::size_t count = boards_.size();
  const auto interval = std::chrono::milliseconds(settings_.poll_interval_ms);
  const auto offline_interval =
      std::chrono::milliseconds(std::max(settings_.offline_poll_interval_ms, settings_.poll_interval_ms));
  // The polls are spread evenly: 1000 ms and four boards give one every 250 ms, so that they do
  // not all come due together.
  const auto slot = std::chrono::microseconds(settings_.poll_interval_ms * 1000LL / static_cast<long long>(count));
  const auto confirm = std::chrono::milliseconds(settings_.confirm_timeout_ms);
  next_open_ = Clock::now();
  for (;;) {
    bool open = false;
    {
      std::unique_lock lock(mutex_);
      if (stop_) break;
      open = up_;
      if (!open && Clock::now() < next_open_) {
        lock.unlock();
        Sleep(next_open_);
        continue;
      }
    }
    if (!open) {
      if (!OpenPort()) continue;
      // The boards spread over the interval again, from now.
      const auto now = Clock::now();
      for (std::size_t i = 0; i < count; ++i) boards_[i].next_poll = now + slot * static_cast<long long>(i);
    }
    auto now = Clock::now();
    ExpireSent(now);
    // The board whose poll is due first; one late by two intervals (not asked for three) goes
    // before commands: polling keeps that share under any stream of commands.
    std::size_t due = 0;
    for (std::size_t i = 1; i < count; ++i) {
      if (boards_[i].next_poll < boards_[due].next_poll) due = i;
    }
    // With an interval of 1000 ms, a poll due at 5000 counts as late from 7000 on; this turn then
    // passes over held and queued commands.
    const bool poll_late = boards_[due].next_poll + 2 * interval <= now;
    std::optional<BoardCommand> command;
    std::vector<Failure> refused;
    // A command held for its interlock group goes on before newer ones.
    if (!poll_late && !held_.empty() && ServeHeld(now, &refused)) {
      for (const auto& f : refused) End(f.command, f.status, f.why);
      continue;
    }
    {
      std::unique_lock lock(mutex_);
      if (stop_) break;
      // Commands that waited behind a held one of their board take their turn again, in order.
      for (auto it = blocked_.rbegin(); it != blocked_.rend();) {
        const std::uint8_t a = it->address;
        if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.command.address == a; })) {
          ++it;
          continue;
        }
        queue_.push_front(std::move(*it));
        // erase needs a forward iterator, and std::next(it).base() is the one for the element it
        // refers to. The reverse iterator made from the result stands at the element before the
        // erased one, the next to visit.
        it = std::make_reverse_iterator(blocked_.erase(std::next(it).base()));
      }
      // Goes through the queue until one command can be sent; refused and blocked ones are set
      // aside on the way.
      while (!poll_late && !queue_.empty() && !command) {
        BoardCommand c = std::move(queue_.front());
        queue_.pop_front();
        const Board* b = FindBoard(c.address);
        if (b == nullptr || b->availability != Availability::Online) {
          refused.push_back({std::move(c), CommandStatus::Unavailable, "the board went offline before the command could be sent"});
        } else if (now - c.received > confirm + std::chrono::milliseconds(b->max_dead_time_ms)) {
          // Never send a command so late that whoever asked has given up on it.
          refused.push_back({std::move(c), CommandStatus::Unavailable,
                             "not sent within " + std::to_string(settings_.confirm_timeout_ms) + " ms"});
        } else if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.command.address == c.address; })) {
          // Kept behind the held command so that a board gets its commands in order; those for
          // other boards may pass.
          blocked_.push_back(std::move(c));
        } else {
          command = std::move(c);
        }
      }
      // Sleeps only with nothing to send, report or poll. The earliest of the next poll, the
      // confirmation deadlines and the held commands' times ends the sleep.
      if (!command && refused.empty() && now < boards_[due].next_poll) {
        auto until = boards_[due].next_poll;
        for (const auto& s : sent_) until = std::min(until, s.deadline);
        for (const auto& h : held_) until = std::min({until, h.wake, h.deadline});
        // Released before sleeping, or Submit could not queue the command that should wake us. One
        // that arrives in between leaves wake_ set, so the wait ends at once.
        lock.unlock();
        Sleep(until);
        continue;
      }
    }
    // Done outside the lock, so that a callback may call back into this line.
    for (const auto& f : refused) End(f.command, f.status, f.why);
    if (command) {
      const std::size_t index = IndexOf(command->address);
      std::uint16_t frame_mask = 0, changes = 0;
      Clock::time_point until{};
      std::string why;
      CommandStatus status = CommandStatus::Refused;
      if (!Prepare(&*command, boards_[index], &changes, &status, &why)) {
        End(*command, status, why);
        continue;
      }
      const Step step = Plan(*command, boards_[index], now, &frame_mask, &until, &status, &why);
      if (step == Step::Fail) {
        End(*command, status, why);
        continue;
      }
      if (step != Step::Send) {
        // Its group first: ServeHeld sends the others' off frame at once and the command after
        // the dead time, within the confirmation time-out plus the dead time.
        const auto deadline = command->received + confirm + std::chrono::milliseconds(boards_[index].max_dead_time_ms);
        held_.push_back(Held{std::move(*command), deadline, {}, now});
        continue;
      }
      log_->Debug("line " + settings_.name + ": " + BoardName(settings_.name, command->address) + ": " + command->text);
      SendFor(&*command, index, command->Frame(), changes, true);
    } else if (now >= boards_[due].next_poll) {
      Board& board = boards_[due];
      Exchange(relay::BuildCommandFrame(board.address, relay::CMD_QUERY_STATUS, 0, 0, 0, 0), due);
      bool offline = false;
      {
        std::lock_guard lock(mutex_);
        offline = board.availability == Availability::Offline;
      }
      // Counted from the time the poll was due and not from now, so that small delays do not shift
      // the boards' even spacing.
      board.next_poll += offline ? offline_interval : interval;
      // Far behind (a long exchange, a busy machine): start again from now, not in a burst.
      if (board.next_poll + interval < Clock::now()) board.next_poll = Clock::now();
    }
  }
  Finish();
}

// Runs on the worker after its loop, when stop_ already makes Submit refuse, so nothing can join
// the queue taken here. It settles the sent commands first, while the port is still open, and then
// the ones that were not sent.
void Line::Finish() {
  std::string reason;
  std::deque<BoardCommand> queued;
  bool open = false;
  {
    std::lock_guard lock(mutex_);
    reason = stop_reason_;
    queued.swap(queue_);
    open = up_;
  }
  // Frames already on the wire: one more status poll of their boards tells whether they took.
  if (open) {
    std::vector<std::uint8_t> asked;
    for (std::size_t n = 0; n < sent_.size();) {
      const std::uint8_t address = sent_[n].command.address;
      if (std::find(asked.begin(), asked.end(), address) != asked.end()) {
        ++n;
        continue;
      }
      asked.push_back(address);
      // The previous exchange may have taken the line down, which also emptied sent_.
      if (!IsUp()) break;
      std::size_t index = 0;
      while (boards_[index].address != address) ++index;
      Exchange(relay::BuildCommandFrame(address, relay::CMD_QUERY_STATUS, 0, 0, 0, 0), index);
      // The exchange may have erased any number of entries, so the search starts over. It still
      // ends, because addresses already in asked are skipped.
      n = 0;
    }
  }
  const std::vector<Sent> sent = std::move(sent_);
  sent_.clear();
  for (const auto& s : sent) End(s.command, CommandStatus::NotConfirmed, "not confirmed: " + reason + " (the frame was sent)");
  const std::vector<Held> held = std::move(held_);
  held_.clear();
  // End reports NotConfirmed here for a held command whose group was already switched off.
  for (const auto& h : held) End(h.command, CommandStatus::Unavailable, "dropped: " + reason);
  const std::deque<BoardCommand> blocked = std::move(blocked_);
  blocked_.clear();
  for (const auto& c : blocked) End(c, CommandStatus::Unavailable, "dropped: " + reason);
  for (const auto& c : queued) End(c, CommandStatus::Unavailable, "dropped: " + reason);
  port_->Close();
  std::lock_guard lock(mutex_);
  up_ = false;
}

}  // namespace relayd
