#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace relayd {

namespace {

std::once_flag g_lib_once;

std::string ErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

// One connection attempt, shared by the network thread and the helper that runs it. When the
// network thread gives up waiting (a stop), the helper destroys the client when it is done.
struct MqttClient::Attempt {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, stop = false, abandoned = false;
  int rc = MOSQ_ERR_SUCCESS;
};

MqttClient::MqttClient(const BrokerSettings& broker, std::string will_topic, Logger* log, Handlers handlers)
    : broker_(broker),
      will_topic_(std::move(will_topic)),
      log_(log),
      handlers_(std::move(handlers)),
      backoff_(broker.reconnect_min_ms) {}

MqttClient::~MqttClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string MqttClient::Where() const { return broker_.host + ":" + std::to_string(broker_.port); }

bool MqttClient::Start(std::string* error) {
  std::call_once(g_lib_once, [] { mosquitto_lib_init(); });
  mosq_ = mosquitto_new(broker_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_threaded_set(mosq_, true);
  // MQTT 5 tells why the broker closed a connection (another client took the session).
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A state change or a command is one small packet: send it now, not after the next ACK.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  int rc = mosquitto_will_set(mosq_, will_topic_.c_str(), 7, "offline", 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !broker_.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, broker_.username.c_str(),
                                   broker_.password.empty() ? nullptr : broker_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && broker_.tls) {
    rc = mosquitto_tls_set(mosq_, broker_.ca_file.c_str(), nullptr,
                           broker_.cert_file.empty() ? nullptr : broker_.cert_file.c_str(),
                           broker_.key_file.empty() ? nullptr : broker_.key_file.c_str(), nullptr);
    // Verify the broker's certificate and its name; never fall back to an unverified link.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot set up the MQTT client: " + ErrorText(rc);
    return false;
  }
  log_->Info("connecting to the broker at " + Where() + (broker_.tls ? " (TLS)" : "") +
             (broker_.username.empty() ? "" : " as " + broker_.username +
                                                   (broker_.password.empty() ? "" : ", password from " + broker_.password_origin)));
  thread_ = std::thread([this] { NetworkLoop(); });
  return true;
}

bool MqttClient::Connect(bool first, int* rc) {
  auto attempt = std::make_shared<Attempt>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    attempt_ = attempt;
  }
  mosquitto* mosq = mosq_;
  const BrokerSettings broker = broker_;
  std::function<void()> before = handlers_.before_connect;
  // The helper holds what it needs by value: it may outlive this client.
  std::thread([attempt, mosq, broker, before, first] {
    if (before) before();
    const int result = first ? mosquitto_connect_async(mosq, broker.host.c_str(), broker.port, broker.keepalive_s)
                             : mosquitto_reconnect_async(mosq);
    std::unique_lock lock(attempt->mutex);
    attempt->done = true;
    attempt->rc = result;
    if (attempt->abandoned) {
      lock.unlock();
      mosquitto_destroy(mosq);
      return;
    }
    attempt->cv.notify_all();
  }).detach();
  std::unique_lock lock(attempt->mutex);
  attempt->cv.wait(lock, [&] { return attempt->done || attempt->stop; });
  {
    std::lock_guard client_lock(mutex_);
    attempt_.reset();
  }
  if (!attempt->done) {
    attempt->abandoned = true;
    std::lock_guard client_lock(mutex_);
    mosq_ = nullptr;  // the helper's now
    return false;
  }
  *rc = attempt->rc;
  return true;
}

void MqttClient::NetworkLoop() {
  using Clock = std::chrono::steady_clock;
  int first = MOSQ_ERR_SUCCESS;
  if (!Connect(true, &first)) return;
  bool have_socket = first == MOSQ_ERR_SUCCESS;
  if (!have_socket) ReportDown(ErrorText(first));
  std::optional<Clock::time_point> stop_deadline;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if (stopping) {
      // Give the DISCONNECT a moment to leave, so the broker does not send the last will. (A
      // stop during a connection attempt left it to this thread to send.)
      if (!stop_deadline) {
        stop_deadline = Clock::now() + std::chrono::seconds(1);
        if (have_socket) mosquitto_disconnect(mosq_);
      }
      if (!have_socket || Clock::now() > *stop_deadline) break;
    }
    if (have_socket) {
      int rc = mosquitto_loop(mosq_, stopping ? 50 : 500, 1);
      if (rc == MOSQ_ERR_SUCCESS) continue;
      have_socket = false;
      LostConnection(ErrorText(rc));
      acked_cv_.notify_all();
      log_->Debug("broker connection ended: " + ErrorText(rc));
      continue;
    }
    std::chrono::milliseconds wait;
    {
      std::unique_lock lock(mutex_);
      wait = backoff_;
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(broker_.reconnect_max_ms));
      if (stop_cv_.wait_for(lock, wait, [&] { return stopping_; })) break;
    }
    log_->Debug("connecting to " + Where() + " again after " + std::to_string(wait.count()) + " ms");
    int rc = MOSQ_ERR_SUCCESS;
    if (!Connect(false, &rc)) return;
    if (rc == MOSQ_ERR_SUCCESS) {
      have_socket = true;
    } else {
      log_->Debug("reconnect to " + Where() + " failed: " + ErrorText(rc));
    }
  }
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
  mosquitto* mosq = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return false;
    mosq = mosq_;
  }
  int m = 0;
  int rc = mosquitto_publish(mosq, &m, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (mid != nullptr) *mid = m;
  if (rc != MOSQ_ERR_SUCCESS) {
    log_->Debug("publish " + topic + " failed: " + ErrorText(rc));
    return false;
  }
  std::lock_guard lock(mutex_);
  // The acknowledgement may have come in already, on the network thread.
  if (early_.erase(m) == 0) pending_.insert(m);
  return true;
}

void MqttClient::Subscribe(const std::string& filter, bool no_local) {
  // A 3.1.1 broker would take the option bit for a malformed packet.
  const int options = no_local && !v311_ ? MQTT_SUB_OPT_NO_LOCAL : 0;
  int rc = mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, options, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) log_->Warning("subscribe " + filter + " failed: " + ErrorText(rc));
}

bool MqttClient::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool MqttClient::WaitAcknowledged(int mid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return acked_cv_.wait_for(lock, timeout, [&] { return pending_.count(mid) == 0 || !connected_; }) &&
         pending_.count(mid) == 0;
}

bool MqttClient::WaitAllAcknowledged(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return acked_cv_.wait_for(lock, timeout, [&] { return pending_.empty() || !connected_; });
}

void MqttClient::Stop() {
  if (!thread_.joinable()) return;
  std::shared_ptr<Attempt> attempt;
  mosquitto* mosq = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;  // from here on no attempt starts
    attempt = attempt_;
    mosq = mosq_;
  }
  // While an attempt is under way the client is the helper's; there is nothing to disconnect.
  if (!attempt && mosq != nullptr) mosquitto_disconnect(mosq);
  if (attempt) {
    std::lock_guard lock(attempt->mutex);
    attempt->stop = true;
    attempt->cv.notify_all();
  }
  stop_cv_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  connected_ = false;
}

void MqttClient::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    if (!c->v311_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
      // A broker without MQTT 5: the next attempt speaks 3.1.1.
      c->v311_ = true;
      mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      c->log_->Info("the broker at " + c->Where() + " does not speak MQTT 5; using 3.1.1");
      return;
    }
    c->log_->Error("the broker at " + c->Where() + " refused the connection: " +
                   (c->v311_ ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc)));
    return;
  }
  {
    std::lock_guard lock(c->mutex_);
    c->connected_ = true;
    c->connected_at_ = std::chrono::steady_clock::now();
    c->reported_down_ = false;
    c->taken_over_ = false;
    // What the last connection left unacknowledged was reported to its waiters when it ended.
    c->pending_.clear();
    c->early_.clear();
  }
  c->log_->Info("connected to the broker at " + c->Where());
  if (c->handlers_.connected) c->handlers_.connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
  auto* c = static_cast<MqttClient*>(self);
  // The network loop reports it when mosquitto_loop returns; here only the broker's reason.
  std::lock_guard lock(c->mutex_);
  if (rc == MQTT_RC_SESSION_TAKEN_OVER) c->taken_over_ = true;
  c->acked_cv_.notify_all();
}

void MqttClient::LostConnection(const std::string& why) {
  using Clock = std::chrono::steady_clock;
  bool was_connected = false, takeover = false, first_takeover = false;
  std::chrono::milliseconds lasted{0};
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      connected_ = false;
      return;
    }
    was_connected = connected_at_.has_value();
    if (was_connected) {
      lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *connected_at_);
      if (lasted >= std::chrono::milliseconds(broker_.stable_after_ms)) {
        // Only a connection that lasted lets the wait start over.
        backoff_ = std::chrono::milliseconds(broker_.reconnect_min_ms);
        quick_drops_ = 0;
        warned_takeover_ = false;
      } else {
        ++quick_drops_;
      }
    }
    connected_at_.reset();
    // The broker says so (MQTT 5), or it keeps closing connections it has just accepted: that
    // is what a second client with the same id does to the first.
    takeover = taken_over_ || (was_connected && quick_drops_ >= 2);
    taken_over_ = false;
    if (takeover) {
      first_takeover = !warned_takeover_;
      warned_takeover_ = true;
      reported_down_ = true;
    }
  }
  if (takeover) {
    const std::string text =
        "the broker at " + Where() + " closed the connection after " + std::to_string(lasted.count()) +
        " ms: another client with the same client_id \"" + broker_.client_id +
        "\" took the session (each machine needs its own client_id); trying again with a growing wait";
    if (first_takeover) log_->Warning(text);
    else log_->Debug(text);
  } else {
    ReportDown(why);
  }
  std::lock_guard lock(mutex_);
  connected_ = false;
}

void MqttClient::ReportDown(const std::string& why) {
  bool was_connected = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || reported_down_) return;
    reported_down_ = true;
    was_connected = connected_;
  }
  log_->Warning((was_connected ? "lost the broker at " + Where() : "cannot reach the broker at " + Where()) + " (" + why +
                "); trying again with backoff (" + std::to_string(broker_.reconnect_min_ms / 1000.0).substr(0, 3) +
                " s doubling to " + std::to_string(broker_.reconnect_max_ms / 1000) + " s), the lines keep polling");
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(c->mutex_);
    if (c->pending_.erase(mid) == 0) {
      c->early_.insert(mid);
      // Each is matched a moment later; an id nobody published must not pile up.
      if (c->early_.size() > 1024) c->early_.clear();
    }
  }
  c->acked_cv_.notify_all();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->handlers_.message) return;
  Message msg;
  msg.topic = m->topic != nullptr ? m->topic : "";
  msg.size = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
  const std::size_t limit = c->handlers_.payload_limit ? c->handlers_.payload_limit(msg.topic) : msg.size;
  if (m->payload != nullptr && msg.size > 0 && msg.size <= limit) {
    msg.payload.assign(static_cast<const char*>(m->payload), msg.size);
  }
  msg.retained = m->retain;
  c->handlers_.message(msg);
}

}  // namespace relayd
