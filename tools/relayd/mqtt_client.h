// The broker connection through libmosquitto, driven by a network thread of our own: it
// connects, and after a failed or lost connection tries again after 1 s, doubling up to 30 s
// (back to 1 s after a successful connection). Other threads publish at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <string>

#include "config.h"
#include "log.h"

struct mosquitto;
struct mosquitto_message;

namespace relayd {

class MqttClient {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
  };
  struct Handlers {
    std::function<void()> connected;                 // on the network thread, after every (re)connection
    std::function<void(const Message&)> message;     // on the network thread
  };

  // will_topic gets a retained "offline" from the broker when the connection is lost unannounced.
  MqttClient(const BrokerSettings& broker, std::string will_topic, Logger* log, Handlers handlers);
  ~MqttClient();  // Stop()
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the network thread and the first connection; a broker that is down is tried again
  // (1 s, doubling up to 30 s). False only when the client cannot be set up at all.
  bool Start(std::string* error);
  // QoS 1. False when not connected (the caller publishes the state again on connection).
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
  void Subscribe(const std::string& filter);
  bool Connected() const;
  // Waits until the broker acknowledged the message, or the time-out passes.
  bool WaitAcknowledged(int mid, std::chrono::milliseconds timeout);
  // The same for the last message published (true when none is waiting or not connected).
  bool WaitAllAcknowledged(std::chrono::milliseconds timeout);
  // Disconnects cleanly (no last will) and ends the network thread.
  void Stop();

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  void NetworkLoop();
  // Logs a warning once per outage.
  void ReportDown(const std::string& why);

  BrokerSettings broker_;
  std::string will_topic_;
  Logger* log_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable acked_cv_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::chrono::seconds backoff_{1};
  std::set<int> acked_;
  int last_mid_ = 0;  // 0: none since the connection was made
  bool connected_ = false;
  bool reported_down_ = false;
};

}  // namespace relayd
