// The broker connection through libmosquitto (MQTT 5, or 3.1.1 with a broker that has no 5),
// driven by a network thread of our own: it connects, and after a failed or lost connection
// tries again after 1 s, doubling up to 30 s. The wait starts over only after a connection
// that lasted a minute: two services with one client id knock each other off, and that must
// not turn into a flap every second. Other threads publish at any time.
//
// Each connection attempt (which looks the broker's name up, for as long as the resolver
// takes) runs on a helper thread of its own, so that a stop never waits for a lookup.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config.h"
#include "log.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace relayd {

class MqttClient {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    std::size_t size = 0;  // of the payload as sent; payload is empty when it was refused
    bool retained = false;
  };
  struct Handlers {
    std::function<void()> connected;                 // on the network thread, after every (re)connection
    std::function<void(const Message&)> message;     // on the network thread
    // The largest payload taken on a topic; a longer one reaches message() with an empty
    // payload and its size, never copied. Without it every payload is taken.
    std::function<std::size_t(const std::string& topic)> payload_limit;
    // Called on the helper thread just before each connection attempt (tests stand a slow
    // name lookup in here).
    std::function<void()> before_connect;
  };

  // will_topic gets a retained "offline" from the broker when the connection is lost unannounced.
  MqttClient(const BrokerSettings& broker, std::string will_topic, Logger* log, Handlers handlers);
  ~MqttClient();  // Stop()
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the network thread and the first connection; a broker that is down is tried again.
  // False only when the client cannot be set up at all.
  bool Start(std::string* error);
  // QoS 1. False when not connected (the caller publishes the state again on connection).
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
  // no_local: the broker does not send this client its own messages back (MQTT 5 only).
  void Subscribe(const std::string& filter, bool no_local = false);
  bool Connected() const;
  // Waits until the broker acknowledged the message, or the time-out passes.
  bool WaitAcknowledged(int mid, std::chrono::milliseconds timeout);
  // The same for every message published on this connection (true when none is waiting or
  // not connected).
  bool WaitAllAcknowledged(std::chrono::milliseconds timeout);
  // Disconnects cleanly (no last will) and ends the network thread; a connection attempt
  // still looking the broker up is left to finish on its own and cleans up after itself.
  void Stop();

 private:
  struct Attempt;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  void NetworkLoop();
  // Runs one connection attempt on a helper thread; false when the stop came first (the
  // client then belongs to the helper), else *rc is the attempt's result.
  bool Connect(bool first, int* rc);
  // Says why the connection ended and whether the next wait starts over.
  void LostConnection(const std::string& why);
  // Logs a warning once per outage.
  void ReportDown(const std::string& why);
  std::string Where() const;

  BrokerSettings broker_;
  std::string will_topic_;
  Logger* log_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;  // written only while no other thread uses it
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable acked_cv_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::shared_ptr<Attempt> attempt_;  // the connection attempt under way
  std::chrono::milliseconds backoff_;
  std::optional<std::chrono::steady_clock::time_point> connected_at_;  // of the connection now up
  // By what is waited for, not by number: libmosquitto's ids wrap from 65535 to 1 and go on
  // across connections, so "the largest ids" says nothing about which are recent.
  std::set<int> pending_;  // published on this connection, not yet acknowledged
  std::set<int> early_;    // acknowledged before Publish could note them as pending
  bool connected_ = false;
  bool reported_down_ = false;
  bool taken_over_ = false;      // the broker said another client took the session
  int quick_drops_ = 0;          // connections in a row that ended before stable_after_ms
  bool warned_takeover_ = false;  // said so once until a connection lasts
  bool v311_ = false;             // the broker does not speak MQTT 5
};

}  // namespace relayd
