#include "discovery.h"

#include <nlohmann/json.hpp>

#include "topics.h"

namespace relayd {

std::string DiscoveryNodeId(const Config& config) {
  std::string id = "relayd_";
  for (char c : config.broker.client_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    id += ok ? c : '_';
  }
  return id;
}

std::string DiscoveryFilter(const Config& config) {
  return config.discovery_prefix + "/switch/" + DiscoveryNodeId(config) + "/+/config";
}

std::vector<DiscoveryDocument> DiscoveryDocuments(const Config& config) {
  std::vector<DiscoveryDocument> out;
  const std::string node = DiscoveryNodeId(config);
  for (const auto& line : config.lines) {
    for (const auto& board : line.boards) {
      const std::string board_id = node + "_" + line.name + "_" + std::to_string(board.address);
      nlohmann::json device = {
          {"identifiers", nlohmann::json::array({board_id})},
          {"name", board.DisplayName(line.name)},
          {"manufacturer", "relayboard"},
          {"model", "16-channel relay board"},
          {"suggested_area", line.name},
      };
      nlohmann::json availability = nlohmann::json::array({
          {{"topic", StatusTopic(config.prefix)}, {"payload_available", "online"}, {"payload_not_available", "offline"}},
          {{"topic", AvailabilityTopic(config.prefix, line.name, board.address)},
           {"payload_available", "online"},
           {"payload_not_available", "offline"}},
      });
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        const std::string object = line.name + "_" + std::to_string(board.address) + "_" + std::to_string(ch);
        const std::string state = ChannelTopic(config.prefix, line.name, board.address, ch);
        nlohmann::json doc = {
            {"name", board.ChannelName(ch)},
            {"unique_id", node + "_" + object},
            {"object_id", node + "_" + object},
            {"state_topic", state},
            {"command_topic", state + "/set"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"state_on", "ON"},
            {"state_off", "OFF"},
            {"optimistic", false},
            {"retain", false},
            {"qos", 1},
            {"availability", availability},
            {"availability_mode", "all"},
            {"device", device},
        };
        out.push_back({config.discovery_prefix + "/switch/" + node + "/" + object + "/config", doc.dump()});
      }
    }
  }
  return out;
}

}  // namespace relayd
