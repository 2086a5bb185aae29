#include "mqtt_front.h"

#include <nlohmann/json.hpp>

#include "topics.h"

namespace relayd {

namespace {

// Longer than any command ("0xFFFF", "ON 604800.000", sixteen channels' batch): refused
// before it is copied.
constexpr std::size_t kMaxCommandPayload = 256;
// Inventories and earlier discovery documents.
constexpr std::size_t kMaxOtherPayload = 1 << 20;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

MqttFront::MqttFront(Config config, Logger* log, PortFactory ports, std::optional<Inventory> previous)
    : config_(std::move(config)), log_(log), previous_(std::move(previous)) {
  own_hub_ = std::make_unique<Hub>(config_, log_, std::move(ports));
  hub_ = own_hub_.get();
  Init();
}

MqttFront::MqttFront(Config config, Logger* log, Hub* hub, std::optional<Inventory> previous)
    : config_(std::move(config)), log_(log), hub_(hub), previous_(std::move(previous)) {
  Init();
}

void MqttFront::Init() {
  for (const auto& l : config_.lines) {
    for (const auto& b : l.boards) boards_.insert({l.name, b.address});
  }
  documents_ = DiscoveryDocuments(config_);
  inventory_ = CurrentInventory(config_);
  node_ = DiscoveryNodeId(config_);
  inventory_payload_ = InventoryPayload(inventory_);
  MqttClient::Handlers h;
  h.connected = [this] { OnConnected(); };
  h.message = [this](const MqttClient::Message& m) { OnMessage(m); };
  const std::string mine = config_.prefix + "/";
  h.payload_limit = [mine](const std::string& topic) {
    return topic.rfind(mine, 0) == 0 && EndsWith(topic, "/set") ? kMaxCommandPayload : kMaxOtherPayload;
  };
  mqtt_ = std::make_unique<MqttClient>(config_.broker, StatusTopic(config_.prefix), log_, std::move(h));
  hub_->AddListener(this);
}

MqttFront::~MqttFront() {
  Stop(false);
  hub_->RemoveListener(this);
}

bool MqttFront::Start(std::string* error) {
  std::size_t boards = 0;
  for (const auto& l : config_.lines) boards += l.boards.size();
  log_->Info("relayd starting: " + std::to_string(config_.lines.size()) + " line(s), " + std::to_string(boards) +
             " board(s), topic prefix " + config_.prefix);
  if (config_.prefix == config_.discovery_prefix) {
    // The file check says so too; this is for a configuration that did not come from a file.
    *error = "prefix \"" + config_.prefix + "\" is the discovery_prefix too; give relayd a prefix of its own";
    return false;
  }
  if (!mqtt_->Start(error)) return false;
  if (own_hub_) own_hub_->Start();
  return true;
}

void MqttFront::Stop(bool announce, const std::string& reason) {
  {
    std::lock_guard lock(publish_mutex_);
    if (stopping_ || stopped_) return;
    stopping_ = true;
  }
  // The lines report what they drop while the broker connection is still there.
  if (own_hub_) own_hub_->Stop(reason);
  {
    std::lock_guard lock(publish_mutex_);
    stopped_ = true;
  }
  if (!mqtt_->WaitAllAcknowledged(std::chrono::seconds(3))) {
    log_->Warning("the broker did not acknowledge every message before the stop");
  }
  bool announced = false;
  if (announce && mqtt_->Connected()) {
    int mid = 0;
    bool sent = false;
    {
      std::lock_guard lock(publish_mutex_);
      for (const auto& key : boards_) {
        mqtt_->Publish(AvailabilityTopic(config_.prefix, key.first, key.second), "offline", true);
      }
      hub_->View([this](const std::vector<LineView>& lines) {
        for (const auto& l : lines) {
          if (l.reported) mqtt_->Publish(LineAvailabilityTopic(config_.prefix, l.name), "offline", true);
        }
      });
      sent = mqtt_->Publish(StatusTopic(config_.prefix), "offline", true, &mid);
    }
    // Messages of one client arrive in order: once the last is acknowledged, all are there.
    announced = sent && mqtt_->WaitAcknowledged(mid, std::chrono::seconds(3));
    if (!announced) log_->Warning("the broker did not acknowledge \"offline\" in time");
  }
  mqtt_->Stop();
  log_->Info(std::string("relayd stopped, ports released") +
             (announced ? "; \"offline\" published" : announce ? "; the broker was not reached" : ""));
}

bool MqttFront::Configured(const std::string& line, int address) const {
  return address >= 0 && address <= 255 && boards_.count({line, static_cast<std::uint8_t>(address)}) != 0;
}

void MqttFront::PublishDocuments() {
  for (const auto& d : documents_) mqtt_->Publish(d.topic, d.payload, true);
  // The end of Home Assistant's hand-over: the old documents go once the new ones are there.
  for (const auto& topic : handed_over_) mqtt_->Publish(topic, "", true);
  handed_over_.clear();
}

void MqttFront::FinishConnection() {
  if (documents_sent_) return;
  if (previous_) {
    CleanUp(*previous_, "the configuration before the reload", true);
    previous_.reset();
  }
  documents_sent_ = true;
  PublishDocuments();
}

void MqttFront::PublishState() {
  mqtt_->Publish(StatusTopic(config_.prefix), "online", true);
  // The broker may have lost everything (restarted without persistence): publish it all again.
  hub_->View([this](const std::vector<LineView>& lines) {
    for (const auto& line : lines) {
      if (line.reported) {
        mqtt_->Publish(LineAvailabilityTopic(config_.prefix, line.name), line.up ? "online" : "offline", true);
      }
      for (const auto& board : line.boards) {
        if (board.online) {
          mqtt_->Publish(AvailabilityTopic(config_.prefix, line.name, board.address),
                         *board.online ? "online" : "offline", true);
        }
        if (board.mask) {
          for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
            const bool on = (*board.mask >> (ch - 1)) & 1;
            mqtt_->Publish(ChannelTopic(config_.prefix, line.name, board.address, ch), on ? "ON" : "OFF", true);
          }
        }
      }
    }
  });
}

void MqttFront::OnConnected() {
  mqtt_->Subscribe(ChannelCommandFilter(config_.prefix));
  mqtt_->Subscribe(BoardCommandFilter(config_.prefix));
  std::lock_guard lock(publish_mutex_);
  if (stopped_) return;
  documents_sent_ = false;
  handed_over_.clear();
  // What the run before published comes back (retained) from these subscriptions, and so do
  // one-switch-per-channel documents of earlier versions; all of it ahead of the echo of the
  // inventory published below, which lets the device documents go out.
  mqtt_->Subscribe(InventoryTopic(config_.prefix, node_));
  mqtt_->Subscribe(SharedInventoryTopic(config_.prefix));
  mqtt_->Subscribe(LegacyDiscoveryFilter(config_));
  // Never relayd's own messages: a birth message is Home Assistant's.
  if (config_.discovery) mqtt_->Subscribe(HomeAssistantStatusTopic(config_), true);
  PublishState();
  mqtt_->Publish(InventoryTopic(config_.prefix, node_), inventory_payload_, true);
}

void MqttFront::ClearBoard(const std::string& line, int address) {
  // Never the state of a board this configuration has: its entities' state would be gone.
  if (Configured(line, address)) return;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) mqtt_->Publish(ChannelTopic(config_.prefix, line, address, ch), "", true);
  mqtt_->Publish(AvailabilityTopic(config_.prefix, line, address), "", true);
}

void MqttFront::CleanUp(const Inventory& earlier, const std::string& from, bool trusted) {
  std::set<std::string> current(inventory_.documents.begin(), inventory_.documents.end());
  for (const auto& topic : earlier.documents) {
    if (current.count(topic) != 0) continue;
    // Whoever may write the inventory topic must not get other devices removed through it.
    if (!trusted && !NodeDocument(topic, node_)) continue;
    mqtt_->Publish(topic, "", true);
    log_->Info("removed the Home Assistant device " + topic + " (published under " + from + ", not in this one)");
  }
  // The boards of another machine under the same prefix are its own (older inventories do
  // not say whose they are).
  if (!trusted && earlier.node != node_) return;
  bool dropped = false;
  for (const auto& [line, address] : earlier.boards) {
    if (config_.FindLine(line) == nullptr && dropped_lines_.insert(line).second) {
      dropped = true;
      mqtt_->Publish(LineAvailabilityTopic(config_.prefix, line), "", true);
    }
    if (Configured(line, address)) continue;
    ClearBoard(line, address);
    log_->Info("cleared the retained state of board " + std::to_string(address) + " on line " + line +
               " (no longer in the configuration)");
  }
  if (dropped && config_.discovery) {
    // The service's device loses the lines' entities.
    documents_ = DiscoveryDocuments(config_, dropped_lines_);
    if (documents_sent_) mqtt_->Publish(documents_.back().topic, documents_.back().payload, true);
  }
}

void MqttFront::CleanUpLegacy(const std::string& topic, const std::string& payload) {
  // A switch document of an earlier version: one channel of one board.
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  std::string line;
  int address = -1;
  if (doc.is_object() && doc.contains("state_topic") && doc["state_topic"].is_string()) {
    const std::string state = doc["state_topic"].get<std::string>();
    const std::string mine = config_.prefix + "/";
    if (state.rfind(mine, 0) == 0) {
      const std::string rest = state.substr(mine.size());
      const auto a = rest.find('/'), b = rest.find('/', a == std::string::npos ? a : a + 1);
      if (a != std::string::npos && b != std::string::npos) {
        line = rest.substr(0, a);
        const std::string number = rest.substr(a + 1, b - a - 1);
        if (!number.empty() && number.size() <= 3 && number.find_first_not_of("0123456789") == std::string::npos) {
          address = std::stoi(number);
        }
      }
    }
  }
  const bool keep_board = address >= 0 && Configured(line, address);
  if (keep_board && config_.discovery) {
    // Home Assistant's hand-over: every old entity lets go (keeping its registry entry, so its
    // entity id and settings), then the device documents take them, then the old topics go.
    mqtt_->Publish(topic, "{\"migrate_discovery\":true}", true);
    if (documents_sent_) {
      // Late (published while relayd ran): the same order for this one.
      for (const auto& d : documents_) {
        if (d.line == line && d.address == address) mqtt_->Publish(d.topic, d.payload, true);
      }
      mqtt_->Publish(topic, "", true);
    } else {
      handed_over_.push_back(topic);
    }
    if (migrated_.insert(line + "/" + std::to_string(address)).second) {
      log_->Info("moved the Home Assistant entities of board " + std::to_string(address) + " on line " + line +
                 " to one device document");
    }
    return;
  }
  mqtt_->Publish(topic, "", true);
  log_->Info("removed the Home Assistant entity " + topic + " (no longer in the configuration)");
  if (address >= 0) ClearBoard(line, address);
}

void MqttFront::OnMessage(const MqttClient::Message& m) {
  const std::string own_inventory = InventoryTopic(config_.prefix, node_);
  if (m.topic == own_inventory || m.topic == SharedInventoryTopic(config_.prefix)) {
    if (!m.retained) {
      // This connection's own inventory coming back: what was retained has all come before it.
      if (m.topic != own_inventory || m.payload != inventory_payload_) return;
      std::lock_guard lock(publish_mutex_);
      if (!stopped_) FinishConnection();
      return;
    }
    Inventory earlier;
    if (m.payload.empty()) return;
    std::lock_guard lock(publish_mutex_);
    if (stopped_) return;
    if (ParseInventory(m.payload, &earlier)) CleanUp(earlier, "an earlier configuration", false);
    else log_->Warning("ignored " + m.topic + ": not an inventory relayd wrote");
    return;
  }
  const std::string legacy_head = config_.discovery_prefix + "/switch/" + DiscoveryNodeId(config_) + "/";
  if (m.topic.rfind(legacy_head, 0) == 0) {
    if (!m.retained || m.payload.empty() || m.payload.find("migrate_discovery") != std::string::npos) return;
    std::lock_guard lock(publish_mutex_);
    if (stopped_) return;
    CleanUpLegacy(m.topic, m.payload);
    return;
  }
  if (config_.discovery && m.topic == HomeAssistantStatusTopic(config_)) {
    // Home Assistant (re)started: it may have missed the retained documents.
    if (m.retained || m.payload != "online") return;
    std::lock_guard lock(publish_mutex_);
    if (stopped_) return;
    log_->Info("Home Assistant is online: publishing discovery and state again");
    if (documents_sent_) PublishDocuments();
    PublishState();
    return;
  }
  HandleCommand(m);
}

void MqttFront::HandleCommand(const MqttClient::Message& m) {
  if (m.payload.size() < m.size) {
    log_->Warning("ignored message on " + ShowPayload(m.topic) + ": a payload of " + std::to_string(m.size) +
                  " bytes is longer than any command");
    return;
  }
  const std::string shown = "\"" + ShowPayload(m.payload) + "\" on " + ShowPayload(m.topic);
  if (m.retained) {
    // A retained command would fire again at every start: never act on one.
    log_->Warning("ignored retained message " + shown + ": commands are taken only from live messages");
    return;
  }
  CommandTopic t;
  std::string why;
  if (!ParseCommandTopic(config_.prefix, m.topic, &t, &why)) {
    log_->Warning("ignored message " + shown + ": " + why);
    return;
  }
  if (config_.FindLine(t.line) == nullptr) {
    log_->Warning("ignored message " + shown + ": no line named " + t.line);
    return;
  }
  if (!Configured(t.line, t.address)) {
    log_->Warning("ignored message " + shown + ": board " + std::to_string(t.address) + " is not configured on line " + t.line);
    return;
  }
  // MQTT commands come from automations, which cannot answer a prompt: confirm = true channels
  // are switched as confirmed; locked ones stay the admins' (an MQTT sender is an operator).
  SwitchRequest request;
  request.line = t.line;
  request.address = t.address;
  request.confirmed = true;
  if (t.channel != 0) {
    std::string_view word;
    if (!SplitTimedPayload(m.payload, &word, &request.hold, &why)) {
      log_->Warning("ignored message " + shown + ": " + why);
      return;
    }
    BoardCommand parsed;
    if (!ParseChannelCommand(t.address, t.channel, word, &parsed, &why)) {
      log_->Warning("ignored message " + shown + ": " + why);
      return;
    }
    request.channel = t.channel;
    request.kind = parsed.code == relay::CMD_CHANNEL_ON    ? SwitchRequest::Kind::On
                   : parsed.code == relay::CMD_CHANNEL_OFF ? SwitchRequest::Kind::Off
                                                           : SwitchRequest::Kind::Jog;
    if (request.hold && request.kind == SwitchRequest::Kind::Jog) {
      log_->Warning("ignored message " + shown + ": a jog cannot be timed (the board times it)");
      return;
    }
  } else if (!m.payload.empty() && m.payload.front() == '{') {
    request.kind = SwitchRequest::Kind::Batch;
    if (!ParseBatchPayload(m.payload, &request.select, &request.values, &why)) {
      log_->Warning("ignored message " + shown + ": " + why);
      return;
    }
  } else {
    BoardCommand parsed;
    if (!ParseMaskCommand(t.address, m.payload, &parsed, &why)) {
      log_->Warning("ignored message " + shown + ": " + why);
      return;
    }
    request.kind = SwitchRequest::Kind::Mask;
    request.values = parsed.expect;
  }
  CommandOutcome refused;
  // The result, and a refusal too, comes back as a hub event, like every other front's.
  hub_->Switch(request, CommandSource{"mqtt", {}, Role::Operator}, {}, &refused);
}

void MqttFront::PublishError(const std::string& line, std::uint8_t address, const std::string& command,
                           const std::string& why) {
  // event_type makes it an event for Home Assistant's error entity of the board.
  nlohmann::json doc = {{"event_type", "error"}, {"command", command}, {"error", why}};
  mqtt_->Publish(ErrorTopic(config_.prefix, line, address), doc.dump(), false);
}

void MqttFront::PublishError(const HubEvent& e, const std::string& command, const std::string& why) {
  nlohmann::json doc = {{"event_type", "error"}, {"command", command}, {"error", why}, {"id", e.id}, {"sent", e.sent}};
  mqtt_->Publish(ErrorTopic(config_.prefix, e.line, e.address), doc.dump(), false);
}

void MqttFront::PublishEvent(const HubEvent& e) {
  nlohmann::json source = {{"front", e.source.front}, {"who", e.source.who}};
  nlohmann::json doc = {{"time", EventTime(e.time)}, {"source", source}};
  switch (e.kind) {
    case HubEvent::Kind::BoardMask:
      doc["event"] = "change";
      doc["mask"] = e.mask;
      doc["changed"] = e.changed;
      break;
    case HubEvent::Kind::CommandResult:
      doc["event"] = StatusName(e.status);
      doc["command"] = e.command;
      doc["mask"] = e.mask;
      doc["id"] = e.id;
      doc["sent"] = e.sent;
      if (!e.flag) doc["error"] = e.detail;
      break;
    case HubEvent::Kind::Timer:
      doc["event"] = e.flag ? "timer_set" : e.owed ? "timer_owed" : "timer_ended";
      doc["command"] = e.command;
      doc["channel"] = e.channel;
      doc["on"] = e.on;
      doc["owed"] = e.owed;
      doc["due"] = EventTime(e.due);
      doc["detail"] = e.detail;
      break;
    default:
      return;
  }
  mqtt_->Publish(EventTopic(config_.prefix, e.line, e.address), doc.dump(), false);
}

void MqttFront::OnHubEvent(const HubEvent& e) {
  switch (e.kind) {
    case HubEvent::Kind::LineState:
      // The line logs it; the service's device in Home Assistant shows it.
      mqtt_->Publish(LineAvailabilityTopic(config_.prefix, e.line), e.flag ? "online" : "offline", true);
      break;
    case HubEvent::Kind::BoardMask:
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        if (((e.changed >> (ch - 1)) & 1) == 0) continue;
        const bool on = (e.mask >> (ch - 1)) & 1;
        mqtt_->Publish(ChannelTopic(config_.prefix, e.line, e.address, ch), on ? "ON" : "OFF", true);
      }
      if (!e.first) PublishEvent(e);
      break;
    case HubEvent::Kind::Availability:
      mqtt_->Publish(AvailabilityTopic(config_.prefix, e.line, e.address), e.flag ? "online" : "offline", true);
      break;
    case HubEvent::Kind::CommandResult:
      PublishEvent(e);
      // Whichever front sent it: the board's error entity shows every failed or refused command.
      if (!e.flag) PublishError(e, e.command, e.detail);
      break;
    case HubEvent::Kind::Timer:
      PublishEvent(e);
      break;
  }
}

}  // namespace relayd
