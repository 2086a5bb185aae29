// Home Assistant MQTT discovery: one device document per board (its sixteen switches, a JOG
// button per channel where the board has jog = true, a connectivity sensor and an error event),
// tied to the board's availability and to the service's status; and the inventory, a retained
// record under the service's own prefix of what it published, so that a later run (with
// another client id or discovery prefix) can remove what it no longer publishes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace relayd {

struct DiscoveryDocument {
  std::string topic;    // DISCOVERY_PREFIX/device/NODE_LINE_ADDRESS/config
  std::string payload;  // JSON
  std::string line;
  std::uint8_t address = 0;
};

// The service's node id: "relayd_" and the client id with every character that may not stand
// in an id replaced by '_'. Distinct client ids keep machines apart.
std::string DiscoveryNodeId(const Config& config);
// A Home Assistant entity id's object part: lower-case letters, digits and '_'.
std::string EntitySlug(const std::string& text);
// All documents of the configuration, in line and board order (none with discovery off).
std::vector<DiscoveryDocument> DiscoveryDocuments(const Config& config);
// Where the one-switch-per-channel documents of earlier versions stood, under this node.
std::string LegacyDiscoveryFilter(const Config& config);
// Home Assistant's birth and last-will topic.
std::string HomeAssistantStatusTopic(const Config& config);

struct Inventory {
  std::vector<std::string> documents;                     // discovery topics published
  std::vector<std::pair<std::string, int>> boards;        // (line, address) with retained state
};
std::string InventoryTopic(const std::string& prefix);    // PREFIX/inventory
Inventory CurrentInventory(const Config& config);
std::string InventoryPayload(const Inventory& inventory);
// False for anything that is not an inventory this service wrote.
bool ParseInventory(const std::string& payload, Inventory* out);

}  // namespace relayd
