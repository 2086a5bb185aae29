// relayd as configured: one hub and the fronts the configuration names (MQTT, HTTP or both).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "http_front.h"
#include "hub.h"
#include "log.h"
#include "mqtt_front.h"
#include "store.h"

namespace relayd {

// The state store opens with the App (config.state.path; empty: none) and closes with it, so
// that a reload's new App reads what the old one wrote.
class App {
 public:
  App(const Config& config, Logger* log, Hub::PortFactory ports = {}, std::optional<Inventory> previous = std::nullopt);
  ~App();  // Stop(false)

  // False with *error when the state store's file is refused (a link, another program's
  // database, a newer schema) or a front cannot start.
  bool Start(std::string* error);
  // Lines first (every pending command ends and is reported on each front), then the fronts.
  void Stop(bool announce, const std::string& reason = "service stopping");

  const Config& config() const { return config_; }
  // What the MQTT front published (empty without it).
  Inventory inventory() const { return mqtt_ ? mqtt_->inventory() : Inventory{}; }
  Hub& hub() { return *hub_; }
  HttpFront* http() { return http_.get(); }

 private:
  Config config_;
  Logger* log_;
  std::string store_error_;
  std::unique_ptr<Store> store_;  // before the hub: it outlives it
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<MqttFront> mqtt_;
  std::unique_ptr<HttpFront> http_;
  bool stopped_ = false;
};

}  // namespace relayd
