/*
 * Turns the configuration into the MQTT discovery messages that make boards, channels and lines
 * appear in Home Assistant, and writes and reads the record of what was published.
 * DiscoveryDocuments does the main work: node ids key topics and unique ids, while slugs feed the
 * suggested entity ids. CurrentInventory takes its topics from that same function,
 * InventoryPayload turns the result into JSON, and ParseInventory reads such JSON back after
 * checking it. Nothing here publishes or keeps state between calls; the caller sends the documents
 * and compares inventories.
 */
#include "discovery.h"

#include <nlohmann/json.hpp>

#include "topics.h"

namespace relayd {

std::string DiscoveryNodeId(const Config& config) {
  std::string id = "relayd_";
  for (char c : config.broker.client_id) {
    // Tested byte by byte, with case kept: client id "Work shop" gives "relayd_Work_shop", and a
    // two-byte UTF-8 letter becomes two underscores.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    id += ok ? c : '_';
  }
  return id;
}

// Cuts the id out from between "/device/" and a closing "/config", then compares it with the node.
// For node "relayd_a", the topic "ha/device/relayd_a_hall_3/config" yields "relayd_a_hall_3" and
// matches.
bool NodeDocument(const std::string& topic, const std::string& node) {
  const std::string tail = "/config";
  const auto at = topic.find("/device/" + node);
  if (at == std::string::npos || topic.size() < tail.size() ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  // 8 is the length of "/device/", so the id starts where the node name was found.
  const std::size_t id_start = at + 8, id_end = topic.size() - tail.size();
  // Without this check the unsigned subtraction below could wrap when the match runs into the
  // tail.
  if (id_end < id_start + node.size()) return false;
  const std::string id = topic.substr(id_start, id_end - id_start);
  // The id must be one topic level, and either the node itself (the service's device) or the node
  // followed by '_'. The underscore matters: "relayd_ab" does not match node "relayd_a".
  return id.find('/') == std::string::npos && (id == node || id.rfind(node + "_", 0) == 0);
}

// Each run of other characters becomes one underscore, and none stays at either end: "Hall #2!"
// gives "hall_2". Text without an ASCII letter or digit gives an empty string, and different texts
// can share a slug, so identity rests on unique_id instead.
std::string EntitySlug(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string LegacyDiscoveryFilter(const Config& config) {
  // "+" is MQTT's single-level wildcard, so this string is for subscribing; it cannot be published
  // to.
  return config.discovery_prefix + "/switch/" + DiscoveryNodeId(config) + "/+/config";
}

std::string HomeAssistantStatusTopic(const Config& config) { return config.discovery_prefix + "/status"; }

std::string InventoryTopic(const std::string& prefix, const std::string& node) {
  return prefix + "/inventory/" + node;
}
std::string SharedInventoryTopic(const std::string& prefix) { return prefix + "/inventory"; }

namespace {

// The machine in an entity id: the client id without a leading "relayd", which the default
// client id and names like "relayd-workshop" carry and which would make "switch.relayd_relayd_...".
std::string MachineSlug(const Config& config) {
  std::string slug = EntitySlug(config.broker.client_id);
  // The bare name has no underscore after it, so the prefix test below would miss it.
  // "relayd-workshop" becomes "relayd_workshop" and loses seven characters, leaving "workshop".
  if (slug == "relayd") return "";
  if (slug.rfind("relayd_", 0) == 0) slug.erase(0, 7);
  return slug;
}

// Slugs the joined text, so capitals or punctuation in a line name are handled too: "workshop" and
// "Hall_3" give "workshop_hall_3".
std::string ObjectId(const std::string& machine, const std::string& rest) {
  return EntitySlug(machine.empty() ? rest : machine + "_" + rest);
}

}  // namespace

std::vector<DiscoveryDocument> DiscoveryDocuments(const Config& config, const std::set<std::string>& dropped_lines) {
  std::vector<DiscoveryDocument> out;
  // With discovery off not even the service's own document is made, so the inventory then lists
  // boards but no documents.
  if (!config.discovery) return out;
  const std::string node = DiscoveryNodeId(config);
  const std::string machine = MachineSlug(config);
  nlohmann::json origin = {{"name", "relayd"}, {"sw_version", RELAYD_VERSION}};
  if (!config.support_url.empty()) origin["support_url"] = config.support_url;
  const nlohmann::json service_status = {
      {"topic", StatusTopic(config.prefix)}, {"payload_available", "online"}, {"payload_not_available", "offline"}};
  for (const auto& line : config.lines) {
    for (const auto& board : line.boards) {
      // Built from the raw line name, unlike the slug below. It goes into the topic, the device
      // identifier and every unique_id of the board, so changing its form would make Home
      // Assistant see new devices and entities.
      const std::string board_id = node + "_" + line.name + "_" + std::to_string(board.address);
      const std::string slug = ObjectId(machine, line.name + "_" + std::to_string(board.address));
      nlohmann::json device = {
          {"identifiers", nlohmann::json::array({board_id})},
          {"name", board.DisplayName(line.name)},
          {"manufacturer", "relayboard"},
          {"model", "16-channel relay board"},
          {"via_device", node},
      };
      // Lines are wiring, not rooms: an area only where the configuration names one.
      if (!board.area.empty()) device["suggested_area"] = board.area;
      // Used twice: as a condition for the switches being available, and as the state of the
      // connectivity sensor.
      const std::string availability_topic = AvailabilityTopic(config.prefix, line.name, board.address);
      nlohmann::json components = nlohmann::json::object();
      for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
        const std::string state = ChannelTopic(config.prefix, line.name, board.address, ch);
        const std::string n = std::to_string(ch);
        // With optimistic false the switch shows what the state topic reports, not what was asked
        // for. With retain false the broker does not store a command and deliver it again to a
        // later subscriber.
        components["ch" + n] = {
            {"platform", "switch"},
            {"name", board.ChannelName(ch)},
            {"unique_id", board_id + "_" + n},
            {"default_entity_id", "switch." + slug + "_" + n},
            {"state_topic", state},
            {"command_topic", state + "/set"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"state_on", "ON"},
            {"state_off", "OFF"},
            {"optimistic", false},
            {"retain", false},
        };
        if (board.jog) {
          // A button has no state topic; it sends JOG to the same command topic as the channel's
          // switch.
          components["ch" + n + "_jog"] = {
              {"platform", "button"},
              {"name", board.ChannelName(ch) + " jog"},
              {"unique_id", board_id + "_" + n + "_jog"},
              {"default_entity_id", "button." + slug + "_" + n + "_jog"},
              {"command_topic", state + "/set"},
              {"payload_press", "JOG"},
              {"retain", false},
          };
        } else {
          // Home Assistant keeps a component that is left out; only its platform removes it.
          components["ch" + n + "_jog"] = {{"platform", "button"}};
        }
      }
      // These two speak about the board when it is offline too: only the service's status
      // makes them unavailable.
      components["connectivity"] = {
          {"platform", "binary_sensor"},
          {"device_class", "connectivity"},
          {"entity_category", "diagnostic"},
          {"name", "Connection"},
          {"unique_id", board_id + "_connectivity"},
          {"default_entity_id", "binary_sensor." + slug + "_connectivity"},
          {"state_topic", availability_topic},
          {"payload_on", "online"},
          {"payload_off", "offline"},
          {"availability", nlohmann::json::array({service_status})},
      };
      // Home Assistant accepts an event only if its event_type is listed in event_types.
      components["error"] = {
          {"platform", "event"},
          {"name", "Command error"},
          {"unique_id", board_id + "_error"},
          {"default_entity_id", "event." + slug + "_error"},
          {"state_topic", ErrorTopic(config.prefix, line.name, board.address)},
          {"event_types", nlohmann::json::array({"error"})},
          {"availability", nlohmann::json::array({service_status})},
      };
      // Mode "all" needs both topics to say online: if the service is offline while the board's
      // topic still reads online, the switches are unavailable. Components with their own
      // availability list, set above, do not follow this one.
      nlohmann::json doc = {
          {"device", device},
          {"origin", origin},
          {"availability",
           nlohmann::json::array({service_status,
                                   {{"topic", availability_topic},
                                    {"payload_available", "online"},
                                    {"payload_not_available", "offline"}}})},
          {"availability_mode", "all"},
          {"qos", 1},
          {"components", components},
      };
      out.push_back({config.discovery_prefix + "/device/" + board_id + "/config", doc.dump(), line.name, board.address});
    }
  }
  // The service itself: its version, and each line's connection (a line that goes down
  // otherwise shows only as every board on it going offline).
  nlohmann::json lines = nlohmann::json::object();
  for (const auto& line : config.lines) {
    lines["line_" + line.name] = {
        {"platform", "binary_sensor"},
        {"device_class", "connectivity"},
        {"entity_category", "diagnostic"},
        {"name", "Line " + line.name},
        {"unique_id", node + "_line_" + line.name},
        {"default_entity_id", "binary_sensor." + ObjectId(machine, line.name + "_line")},
        {"state_topic", LineAvailabilityTopic(config.prefix, line.name)},
        {"payload_on", "online"},
        {"payload_off", "offline"},
    };
  }
  for (const auto& name : dropped_lines) {
    // A bare platform tells Home Assistant to remove the entity. A name that is configured again
    // keeps the full entry made above.
    if (!lines.contains("line_" + name)) lines["line_" + name] = {{"platform", "binary_sensor"}};
  }
  // Its identifier is the node id that each board names in via_device; the two must stay equal for
  // the boards to hang off this device.
  nlohmann::json hub = {
      {"device",
       {{"identifiers", nlohmann::json::array({node})},
        {"name", "relayd " + config.broker.client_id},
        {"manufacturer", "relayboard"},
        {"model", "relayd"},
        {"sw_version", RELAYD_VERSION}}},
      {"origin", origin},
      {"availability", nlohmann::json::array({service_status})},
      {"qos", 1},
      {"components", lines},
  };
  // The empty line name marks the service's document; address 0 alone would not, since a board may
  // have it.
  out.push_back({config.discovery_prefix + "/device/" + node + "/config", hub.dump(), "", 0});
  return out;
}

Inventory CurrentInventory(const Config& config) {
  Inventory inv;
  inv.node = DiscoveryNodeId(config);
  // Dropped lines need not be passed: they change the service document's payload, not the list of
  // topics.
  for (const auto& d : DiscoveryDocuments(config)) inv.documents.push_back(d.topic);
  for (const auto& l : config.lines) {
    for (const auto& b : l.boards) inv.boards.emplace_back(l.name, b.address);
  }
  return inv;
}

std::string InventoryPayload(const Inventory& inventory) {
  // Starts as an array so that no boards gives [] and not null, which ParseInventory would refuse.
  nlohmann::json boards = nlohmann::json::array();
  for (const auto& [line, address] : inventory.boards) boards.push_back({{"line", line}, {"address", address}});
  return nlohmann::json(
             {{"relayd_inventory", 1}, {"node", inventory.node}, {"documents", inventory.documents}, {"boards", boards}})
      .dump();
}

bool ParseInventory(const std::string& payload, Inventory* out) {
  // The false turns exceptions off: malformed text gives a discarded value, which fails the
  // is_object test below.
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  // Each contains test must come before its [] lookup, because reading a missing key of a const
  // object is undefined. The marker key must be present, but its value is not compared.
  if (!doc.is_object() || !doc.contains("relayd_inventory") || !doc.contains("documents") || !doc.contains("boards") ||
      !doc["documents"].is_array() || !doc["boards"].is_array()) {
    return false;
  }
  // Filled locally and moved out at the end, so a refused payload leaves *out untouched.
  Inventory inv;
  if (doc.contains("node")) {
    if (!doc["node"].is_string()) return false;
    inv.node = doc["node"].get<std::string>();
  }
  // One bad entry refuses the whole inventory. The minimum size of 8 leaves at least one character
  // before "/config". Whether a topic belongs to a given node is not tested here; NodeDocument
  // does that.
  for (const auto& t : doc["documents"]) {
    if (!t.is_string()) return false;
    const std::string topic = t.get<std::string>();
    // Only discovery documents: never a wildcard, never anything but a .../config topic.
    if (topic.find_first_of("+#") != std::string::npos || topic.size() < 8 ||
        topic.compare(topic.size() - 7, 7, "/config") != 0) {
      return false;
    }
    inv.documents.push_back(topic);
  }
  for (const auto& b : doc["boards"]) {
    if (!b.is_object() || !b.contains("line") || !b["line"].is_string() || !b.contains("address") ||
        !b["address"].is_number_integer()) {
      return false;
    }
    const std::string line = b["line"].get<std::string>();
    const int address = b["address"].get<int>();
    // Both ends of the range are accepted: 0 and 255 pass, -1 and 256 refuse the inventory.
    if (!IsTopicName(line) || address < 0 || address > 255) return false;
    inv.boards.emplace_back(line, address);
  }
  *out = std::move(inv);
  return true;
}

}  // namespace relayd
