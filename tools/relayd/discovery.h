// Home Assistant MQTT discovery: one device document per board (its sixteen switches, a JOG
// button per channel where the board has jog = true, a connectivity sensor and an error event),
// tied to the board's availability and to the service's status, hanging off a device for the
// service itself (its version, a connectivity sensor per line); and the inventory, a retained
// record of what this node published, under the service's own prefix and node, so that a
// later run (with another discovery prefix) can remove what it no longer publishes and leave
// other machines' devices alone.
#pragma once

#include <cstdint>
#include <set>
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
// Whether a discovery topic is one of this node's documents (DISCOVERY_PREFIX/device/NODE/config
// or .../device/NODE_..../config): the only ones a clean-up may remove.
bool NodeDocument(const std::string& topic, const std::string& node);
// A Home Assistant entity id's object part: lower-case letters, digits and '_'.
std::string EntitySlug(const std::string& text);
// All documents of the configuration, in line and board order, then the service's own device
// (none with discovery off). dropped_lines: lines an earlier configuration of this node had,
// whose entities the service's device removes.
std::vector<DiscoveryDocument> DiscoveryDocuments(const Config& config,
                                                  const std::set<std::string>& dropped_lines = {});
// Where the one-switch-per-channel documents of earlier versions stood, under this node.
std::string LegacyDiscoveryFilter(const Config& config);
// Home Assistant's birth and last-will topic.
std::string HomeAssistantStatusTopic(const Config& config);

struct Inventory {
  std::string node;                                       // who wrote it; empty in older ones
  std::vector<std::string> documents;                     // discovery topics published
  std::vector<std::pair<std::string, int>> boards;        // (line, address) with retained state
};
std::string InventoryTopic(const std::string& prefix, const std::string& node);  // PREFIX/inventory/NODE
// Where earlier versions kept it, one for every node under the prefix.
std::string SharedInventoryTopic(const std::string& prefix);  // PREFIX/inventory
Inventory CurrentInventory(const Config& config);
std::string InventoryPayload(const Inventory& inventory);
// False for anything that is not an inventory this service wrote.
bool ParseInventory(const std::string& payload, Inventory* out);

}  // namespace relayd
