#include "hub.h"

#include <algorithm>

namespace relayd {

Hub::Hub(const Config& config, Logger* log, PortFactory ports) : config_(config), log_(log) {
  if (!ports) ports = [](const LineSettings& l) { return MakeDevicePort(l.port); };
  for (const auto& l : config_.lines) {
    lines_.push_back(std::make_unique<Line>(l, ports(l), this, log_));
    LineView view;
    view.name = l.name;
    for (const auto& b : l.boards) view.boards.push_back(BoardView{b.address, {}, {}});
    state_.push_back(std::move(view));
  }
}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  {
    std::lock_guard lock(pending_mutex_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  for (auto& l : lines_) l->Start();
}

void Hub::Stop(const std::string& reason) {
  {
    std::lock_guard lock(pending_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Each line reports what it drops: every pending command ends here.
  for (auto& l : lines_) l->Stop(reason);
}

void Hub::AddListener(HubListener* listener, const std::function<void(const std::vector<LineView>&)>& view) {
  std::lock_guard lock(events_mutex_);
  if (view) view(state_);
  listeners_.push_back(listener);
}

void Hub::RemoveListener(HubListener* listener) {
  std::lock_guard lock(events_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Hub::View(const std::function<void(const std::vector<LineView>&)>& f) {
  std::lock_guard lock(events_mutex_);
  f(state_);
}

HubCounters Hub::Counters() const {
  std::lock_guard lock(events_mutex_);
  return counters_;
}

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

BoardView* Hub::FindBoard(const std::string& line, std::uint8_t address) {
  LineView* l = FindView(line);
  if (l == nullptr) return nullptr;
  for (auto& b : l->boards) {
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

bool Hub::Submit(const std::string& line_name, BoardCommand command, const CommandSource& source, Done done,
                 CommandOutcome* refused) {
  Line* line = FindLine(line_name);
  bool known = false;
  if (line != nullptr) {
    for (const auto& b : line->Settings().boards) known = known || b.address == command.address;
  }
  if (!known) {
    refused->status = CommandStatus::NotFound;
    refused->detail = line == nullptr ? "no line named " + line_name
                                      : "board " + std::to_string(command.address) + " is not configured on line " +
                                            line_name;
    return false;
  }
  // The rules that hold for every front go here, before the line sees the command.
  if (command.code == relay::CMD_CHANNEL_JOG) {
    bool jog = false;
    for (const auto& b : line->Settings().boards) jog = jog || (b.address == command.address && b.jog);
    if (!jog) {
      // A front shows no jog button there; nobody else gets a pulse either.
      refused->status = CommandStatus::Refused;
      refused->detail = "jog is off for board " + std::to_string(command.address) + " on line " + line_name;
      return false;
    }
  }
  std::uint64_t id = 0;
  {
    // A stopped line refuses it ("dropped: ...").
    std::lock_guard lock(pending_mutex_);
    id = next_id_++;
    pending_[id] = Pending{std::move(done), source};
  }
  command.id = id;
  if (command.received == std::chrono::steady_clock::time_point{}) command.received = std::chrono::steady_clock::now();
  const std::string text = command.text;
  const std::uint8_t address = command.address;
  std::string why;
  if (!line->Submit(std::move(command), &why)) {
    {
      std::lock_guard lock(pending_mutex_);
      pending_.erase(id);
    }
    refused->status = CommandStatus::Unavailable;
    refused->detail = why;
    std::lock_guard lock(events_mutex_);
    if (const BoardView* b = FindBoard(line_name, address)) refused->mask = b->mask;
    return false;
  }
  log_->Debug("accepted " + text + " for board " + std::to_string(address) + " on line " + line_name +
              " from " + source.Text());
  return true;
}

void Hub::Dispatch(HubEvent event) {
  event.seq = ++seq_;
  for (HubListener* l : listeners_) l->OnHubEvent(event);
}

void Hub::OnLineState(const std::string& line, bool up, const std::string& detail) {
  std::lock_guard lock(events_mutex_);
  if (LineView* l = FindView(line)) {
    l->up = up;
    l->reported = true;
  }
  HubEvent e;
  e.kind = HubEvent::Kind::LineState;
  e.line = line;
  e.flag = up;
  e.detail = detail;
  Dispatch(std::move(e));
}

void Hub::OnBoardMask(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t changed,
                      bool first) {
  if (!first) {
    log_->Info("board " + std::to_string(address) + " on line " + line + ": " + MaskText(mask) + " (changed " +
               MaskText(changed) + ")");
  }
  std::lock_guard lock(events_mutex_);
  if (BoardView* b = FindBoard(line, address)) b->mask = mask;
  HubEvent e;
  e.kind = HubEvent::Kind::BoardMask;
  e.line = line;
  e.address = address;
  e.mask = mask;
  e.changed = changed;
  e.first = first;
  Dispatch(std::move(e));
}

void Hub::OnAvailability(const std::string& line, std::uint8_t address, bool online) {
  std::lock_guard lock(events_mutex_);
  if (BoardView* b = FindBoard(line, address)) b->online = online;
  HubEvent e;
  e.kind = HubEvent::Kind::Availability;
  e.line = line;
  e.address = address;
  e.flag = online;
  Dispatch(std::move(e));
}

void Hub::OnCommandResult(const std::string& line, const BoardCommand& command, bool ok, const std::string& detail,
                          std::chrono::microseconds latency) {
  Pending pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(command.id);
    if (it != pending_.end()) {
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  const std::string what = command.text + " for board " + std::to_string(command.address) + " on line " + line;
  if (ok) log_->Debug("confirmed " + what + " after " + std::to_string(latency.count() / 1000) + " ms");
  else log_->Error(what + ": " + detail);

  CommandOutcome outcome;
  outcome.latency = latency;
  outcome.detail = detail;
  // The line words a confirmation time-out this way and no other failure.
  outcome.status = ok ? CommandStatus::Confirmed
                      : detail.rfind("not confirmed within", 0) == 0 ? CommandStatus::TimedOut
                                                                     : CommandStatus::Unavailable;
  {
    std::lock_guard lock(events_mutex_);
    if (const BoardView* b = FindBoard(line, command.address)) outcome.mask = b->mask;
    if (ok) {
      ++counters_.confirmed;
      const double s = static_cast<double>(latency.count()) / 1e6;
      counters_.latency_sum_s += s;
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
    e.source = pending.source;
    Dispatch(std::move(e));
  }
  if (pending.done) pending.done(outcome);
}

}  // namespace relayd
