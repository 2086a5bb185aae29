// The MQTT front: the hub's boards on one broker connection. Hub events become retained state
// and availability messages; command topics become commands for the hub.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "discovery.h"
#include "hub.h"
#include "line.h"
#include "log.h"
#include "mqtt_client.h"

namespace relayd {

class MqttFront : public HubListener {
 public:
  using PortFactory = Hub::PortFactory;

  // An MQTT-only relayd: the service has a hub of its own. Without a factory the lines use the
  // port layer. previous: what the service that ran before (a reload) published, for the
  // clean-up when its prefix is not this one's.
  MqttFront(Config config, Logger* log, PortFactory ports = {}, std::optional<Inventory> previous = std::nullopt);
  // The MQTT front of a hub that others share; the hub outlives the service and is started
  // and stopped by its owner.
  MqttFront(Config config, Logger* log, Hub* hub, std::optional<Inventory> previous = std::nullopt);
  ~MqttFront() override;  // Stop(false)

  // Starts the broker connection (and the lines of its own hub). False only when the MQTT
  // client cannot be set up; a broker that is down is tried again while the lines poll.
  bool Start(std::string* error);
  // Stops the lines of its own hub (ports released) and leaves the broker. Commands not yet
  // confirmed are reported on their error topics first ("dropped: REASON"). announce: publish
  // "offline" for every board and for the service, and wait briefly for the broker to take it.
  void Stop(bool announce, const std::string& reason = "service stopping");

  const Config& config() const { return config_; }
  const Inventory& inventory() const { return inventory_; }

  // HubListener
  void OnHubEvent(const HubEvent& event) override;

 private:
  using Key = std::pair<std::string, std::uint8_t>;

  void Init();
  void OnConnected();
  void OnMessage(const MqttClient::Message& message);
  void HandleCommand(const MqttClient::Message& message);
  // Status, lines' and boards' availability and state, retained again. Holds publish_mutex_;
  // takes the hub's event lock, so that no newer state can go out before it.
  void PublishState();
  // The discovery documents, then the end of the hand-over of earlier documents. Holds publish_mutex_.
  void PublishDocuments();
  // The earlier documents and this node's inventory have come in: the documents may go out.
  void FinishConnection();
  // Removes what an earlier run published and this one does not. Only a trusted inventory (the
  // one a reload hands over) speaks for documents of another node and for boards.
  void CleanUp(const Inventory& earlier, const std::string& from, bool trusted);
  void CleanUpLegacy(const std::string& topic, const std::string& payload);
  // Clears the retained state and availability of a board that is not configured.
  void ClearBoard(const std::string& line, int address);
  bool Configured(const std::string& line, int address) const;
  void PublishError(const std::string& line, std::uint8_t address, const std::string& command, const std::string& why);
  // A command's failure or refusal, with its id and whether a frame went out for it.
  void PublishError(const HubEvent& e, const std::string& command, const std::string& why);
  // PREFIX/LINE/ADDRESS/event: a change with who made it, a command's result, a timed switch.
  void PublishEvent(const HubEvent& event);

  Config config_;
  Logger* log_;
  std::unique_ptr<Hub> own_hub_;  // MQTT-only: the service's own
  Hub* hub_;
  std::unique_ptr<MqttClient> mqtt_;
  std::vector<DiscoveryDocument> documents_;
  Inventory inventory_;
  std::optional<Inventory> previous_;  // cleaned up at the first connection
  std::set<std::string> migrated_;     // boards whose per-channel documents were handed over
  std::string node_;                   // DiscoveryNodeId
  std::string inventory_payload_;      // as published; its echo ends the start of a connection
  // Until the echo of this connection's inventory comes back, the retained inventory and
  // earlier documents are still arriving: no device document goes out before they are handed
  // over (Home Assistant would see each unique id twice).
  bool documents_sent_ = false;
  std::vector<std::string> handed_over_;  // old topics told to let go, cleared after the documents
  std::set<std::string> dropped_lines_;   // lines of an earlier configuration of this node

  // Held while everything is published again on a new connection and during clean-ups. Taken
  // before the hub's event lock, never after it: events come with that lock held, and their
  // order on the broker is the hub's order.
  std::mutex publish_mutex_;
  std::set<Key> boards_;   // configured boards
  bool stopping_ = false;  // lines stopping: their last reports still go out
  bool stopped_ = false;
};

}  // namespace relayd
