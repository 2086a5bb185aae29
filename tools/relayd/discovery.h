// Home Assistant MQTT discovery: one switch per channel, one device per board, both tied to
// the board's availability and to the service's status.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace relayd {

struct DiscoveryDocument {
  std::string topic;    // DISCOVERY_PREFIX/switch/NODE/LINE_ADDRESS_CHANNEL/config
  std::string payload;  // JSON
};

// The service's node id in discovery topics: "relayd_" and the client id with every character
// that may not stand in an id replaced by '_'. Distinct client ids keep machines apart.
std::string DiscoveryNodeId(const Config& config);
// All documents of the configuration, in line, board and channel order.
std::vector<DiscoveryDocument> DiscoveryDocuments(const Config& config);
// Matches every document this service may have published (now or under an earlier configuration).
std::string DiscoveryFilter(const Config& config);

}  // namespace relayd
