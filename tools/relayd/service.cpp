#include "service.h"

#include <nlohmann/json.hpp>

#include "discovery.h"
#include "topics.h"

namespace relayd {

Service::Service(Config config, Logger* log, PortFactory ports) : config_(std::move(config)), log_(log) {
  if (!ports) ports = [](const LineSettings& l) { return MakeDevicePort(l.port); };
  for (const auto& l : config_.lines) {
    lines_.push_back(std::make_unique<Line>(l, ports(l), this, log_));
    for (const auto& b : l.boards) states_[{l.name, b.address}] = BoardState{};
  }
  // With discovery off the set stays empty, so entities published by an earlier run go too.
  if (config_.discovery) {
    for (auto& d : DiscoveryDocuments(config_)) discovery_topics_.insert(d.topic);
  }
  discovery_topic_head_ = config_.discovery_prefix + "/switch/" + DiscoveryNodeId(config_) + "/";
  MqttClient::Handlers h;
  h.connected = [this] { OnConnected(); };
  h.message = [this](const MqttClient::Message& m) { OnMessage(m); };
  mqtt_ = std::make_unique<MqttClient>(config_.broker, StatusTopic(config_.prefix), log_, std::move(h));
}

Service::~Service() { Stop(false); }

bool Service::Start(std::string* error) {
  std::size_t boards = 0;
  for (const auto& l : config_.lines) boards += l.boards.size();
  log_->Info("relayd starting: " + std::to_string(config_.lines.size()) + " line(s), " + std::to_string(boards) +
             " board(s), topic prefix " + config_.prefix);
  if (!mqtt_->Start(error)) return false;
  for (auto& l : lines_) l->Start();
  return true;
}

void Service::Stop(bool announce, const std::string& reason) {
  {
    std::lock_guard lock(publish_mutex_);
    if (stopping_ || stopped_) return;
    stopping_ = true;
  }
  // The lines report what they drop while the broker connection is still there.
  for (auto& l : lines_) l->Stop(reason);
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
      for (const auto& [key, state] : states_) {
        mqtt_->Publish(AvailabilityTopic(config_.prefix, key.first, key.second), "offline", true);
      }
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

Line* Service::FindLine(const std::string& name) {
  for (auto& l : lines_) {
    if (l->Settings().name == name) return l.get();
  }
  return nullptr;
}

void Service::OnConnected() {
  mqtt_->Subscribe(ChannelCommandFilter(config_.prefix));
  mqtt_->Subscribe(BoardCommandFilter(config_.prefix));
  std::lock_guard lock(publish_mutex_);
  if (stopped_) return;
  mqtt_->Publish(StatusTopic(config_.prefix), "online", true);
  if (config_.discovery) {
    for (const auto& d : DiscoveryDocuments(config_)) mqtt_->Publish(d.topic, d.payload, true);
  }
  // Retained documents under our node id that the configuration no longer has come back from
  // this subscription and are removed.
  mqtt_->Subscribe(DiscoveryFilter(config_));
  // The broker may have lost everything (restarted without persistence): publish it all again.
  for (const auto& [key, state] : states_) {
    if (state.online) {
      mqtt_->Publish(AvailabilityTopic(config_.prefix, key.first, key.second), *state.online ? "online" : "offline", true);
    }
    if (state.mask) {
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        const bool on = (*state.mask >> (ch - 1)) & 1;
        mqtt_->Publish(ChannelTopic(config_.prefix, key.first, key.second, ch), on ? "ON" : "OFF", true);
      }
    }
  }
}

void Service::OnMessage(const MqttClient::Message& m) {
  if (!discovery_topic_head_.empty() && m.topic.rfind(discovery_topic_head_, 0) == 0) {
    if (m.retained && !m.payload.empty() && discovery_topics_.count(m.topic) == 0) {
      std::lock_guard lock(publish_mutex_);
      if (stopped_) return;
      mqtt_->Publish(m.topic, "", true);
      log_->Info("removed the Home Assistant entity " + m.topic + " (no longer in the configuration)");
      // Its retained state and availability would linger for every new subscriber: clear them
      // too, when they lie under our prefix.
      const auto doc = nlohmann::json::parse(m.payload, nullptr, false);
      if (doc.is_object()) {
        std::vector<std::string> topics;
        if (doc.contains("state_topic") && doc["state_topic"].is_string()) topics.push_back(doc["state_topic"].get<std::string>());
        if (doc.contains("availability") && doc["availability"].is_array()) {
          for (const auto& a : doc["availability"]) {
            if (a.is_object() && a.contains("topic") && a["topic"].is_string()) topics.push_back(a["topic"].get<std::string>());
          }
        }
        const std::string mine = config_.prefix + "/";
        for (const auto& t : topics) {
          if (t.rfind(mine, 0) == 0 && t != StatusTopic(config_.prefix)) mqtt_->Publish(t, "", true);
        }
      }
    }
    return;
  }
  HandleCommand(m);
}

void Service::HandleCommand(const MqttClient::Message& m) {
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
  Line* line = FindLine(t.line);
  if (line == nullptr) {
    log_->Warning("ignored message " + shown + ": no line named " + t.line);
    return;
  }
  bool known = false;
  for (const auto& b : line->Settings().boards) known = known || b.address == t.address;
  if (!known) {
    log_->Warning("ignored message " + shown + ": board " + std::to_string(t.address) + " is not configured on line " + t.line);
    return;
  }
  BoardCommand command;
  const bool parsed = t.channel != 0 ? ParseChannelCommand(t.address, t.channel, m.payload, &command, &why)
                                     : ParseMaskCommand(t.address, m.payload, &command, &why);
  if (!parsed) {
    log_->Warning("ignored message " + shown + ": " + why);
    return;
  }
  command.received = std::chrono::steady_clock::now();
  const std::string text = command.text;
  if (!line->Submit(std::move(command), &why)) {
    log_->Error("refused " + text + " for board " + std::to_string(t.address) + " on line " + t.line + ": " + why);
    PublishError(t.line, t.address, text, why);
    return;
  }
  log_->Debug("accepted " + text + " for board " + std::to_string(t.address) + " on line " + t.line);
}

void Service::PublishError(const std::string& line, std::uint8_t address, const std::string& command,
                           const std::string& why) {
  nlohmann::json doc = {{"command", command}, {"error", why}};
  std::lock_guard lock(publish_mutex_);
  mqtt_->Publish(ErrorTopic(config_.prefix, line, address), doc.dump(), false);
}

void Service::OnLineState(const std::string&, bool, const std::string&) {
  // The line logs it; its boards' availability carries it to the broker.
}

void Service::OnBoardMask(const std::string& line, std::uint8_t address, std::uint16_t mask, std::uint16_t changed,
                          bool first) {
  std::lock_guard lock(publish_mutex_);
  auto& state = states_[{line, address}];
  state.mask = mask;
  if (!first) {
    log_->Info("board " + std::to_string(address) + " on line " + line + ": " + MaskText(mask) + " (changed " +
               MaskText(changed) + ")");
  }
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (((changed >> (ch - 1)) & 1) == 0) continue;
    const bool on = (mask >> (ch - 1)) & 1;
    mqtt_->Publish(ChannelTopic(config_.prefix, line, address, ch), on ? "ON" : "OFF", true);
  }
}

void Service::OnAvailability(const std::string& line, std::uint8_t address, bool online) {
  std::lock_guard lock(publish_mutex_);
  states_[{line, address}].online = online;
  mqtt_->Publish(AvailabilityTopic(config_.prefix, line, address), online ? "online" : "offline", true);
}

void Service::OnCommandResult(const std::string& line, const BoardCommand& command, bool ok, const std::string& detail,
                              std::chrono::microseconds latency) {
  const std::string what = command.text + " for board " + std::to_string(command.address) + " on line " + line;
  if (ok) {
    log_->Debug("confirmed " + what + " after " + std::to_string(latency.count() / 1000) + " ms");
    return;
  }
  log_->Error(what + ": " + detail);
  PublishError(line, command.address, command.text, detail);
}

}  // namespace relayd
