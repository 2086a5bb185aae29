#include "mqtt_client.h"

#include <mosquitto.h>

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

MqttClient::MqttClient(const BrokerSettings& broker, std::string will_topic, Logger* log, Handlers handlers)
    : broker_(broker), will_topic_(std::move(will_topic)), log_(log), handlers_(std::move(handlers)) {}

MqttClient::~MqttClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttClient::Start(std::string* error) {
  std::call_once(g_lib_once, [] { mosquitto_lib_init(); });
  mosq_ = mosquitto_new(broker_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_threaded_set(mosq_, true);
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
  const std::string where = broker_.host + ":" + std::to_string(broker_.port);
  log_->Info("connecting to the broker at " + where + (broker_.tls ? " (TLS)" : "") +
             (broker_.username.empty() ? "" : " as " + broker_.username +
                                                   (broker_.password.empty() ? "" : ", password from " + broker_.password_origin)));
  thread_ = std::thread([this] { NetworkLoop(); });
  return true;
}

void MqttClient::NetworkLoop() {
  using Clock = std::chrono::steady_clock;
  // The first connect resolves the broker's name, which may take the resolver's whole time-out:
  // done here, it keeps neither the start of the lines nor the caller waiting.
  const int first = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, broker_.keepalive_s);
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
      // Give the DISCONNECT a moment to leave, so the broker does not send the last will.
      if (!stop_deadline) stop_deadline = Clock::now() + std::chrono::seconds(1);
      if (!have_socket || Clock::now() > *stop_deadline) break;
    }
    if (have_socket) {
      int rc = mosquitto_loop(mosq_, stopping ? 50 : 500, 1);
      if (rc == MOSQ_ERR_SUCCESS) continue;
      have_socket = false;
      ReportDown(ErrorText(rc));
      {
        std::lock_guard lock(mutex_);
        connected_ = false;
      }
      acked_cv_.notify_all();
      log_->Debug("broker connection ended: " + ErrorText(rc));
      continue;
    }
    std::chrono::seconds wait;
    {
      std::unique_lock lock(mutex_);
      wait = backoff_;
      backoff_ = std::min(backoff_ * 2, std::chrono::seconds(30));
      if (stop_cv_.wait_for(lock, wait, [&] { return stopping_; })) break;
    }
    int rc = mosquitto_reconnect_async(mosq_);
    if (rc == MOSQ_ERR_SUCCESS) {
      have_socket = true;
    } else {
      log_->Debug("reconnect to " + broker_.host + ":" + std::to_string(broker_.port) + " failed: " + ErrorText(rc) +
                  "; next try in " + std::to_string(std::min(wait * 2, std::chrono::seconds(30)).count()) + " s");
    }
  }
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
  if (mosq_ == nullptr || !Connected()) return false;
  int m = 0;
  int rc = mosquitto_publish(mosq_, &m, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (mid != nullptr) *mid = m;
  if (rc != MOSQ_ERR_SUCCESS) {
    log_->Debug("publish " + topic + " failed: " + ErrorText(rc));
    return false;
  }
  std::lock_guard lock(mutex_);
  last_mid_ = m;
  return true;
}

void MqttClient::Subscribe(const std::string& filter) {
  int rc = mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) log_->Warning("subscribe " + filter + " failed: " + ErrorText(rc));
}

bool MqttClient::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool MqttClient::WaitAcknowledged(int mid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return acked_cv_.wait_for(lock, timeout, [&] { return acked_.count(mid) != 0 || !connected_; }) && acked_.count(mid) != 0;
}

bool MqttClient::WaitAllAcknowledged(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return acked_cv_.wait_for(lock, timeout, [&] { return last_mid_ == 0 || acked_.count(last_mid_) != 0 || !connected_; });
}

void MqttClient::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  mosquitto_disconnect(mosq_);
  stop_cv_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  connected_ = false;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  const std::string where = c->broker_.host + ":" + std::to_string(c->broker_.port);
  if (rc != 0) {
    c->log_->Error("the broker at " + where + " refused the connection: " + mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard lock(c->mutex_);
    c->connected_ = true;
    c->reported_down_ = false;
    c->backoff_ = std::chrono::seconds(1);
    c->acked_.clear();
    c->last_mid_ = 0;
  }
  c->log_->Info("connected to the broker at " + where);
  if (c->handlers_.connected) c->handlers_.connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) c->ReportDown(ErrorText(rc));
  std::lock_guard lock(c->mutex_);
  c->connected_ = false;
  c->acked_cv_.notify_all();
}

void MqttClient::ReportDown(const std::string& why) {
  bool was_connected = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || reported_down_) return;
    reported_down_ = true;
    was_connected = connected_;
  }
  const std::string where = broker_.host + ":" + std::to_string(broker_.port);
  log_->Warning((was_connected ? "lost the broker at " + where : "cannot reach the broker at " + where) + " (" + why +
                "); trying again with backoff (1 s doubling to 30 s), the lines keep polling");
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(c->mutex_);
    c->acked_.insert(mid);
    // Only the last few matter (shutdown waits for one); keep the set small.
    while (c->acked_.size() > 256) c->acked_.erase(c->acked_.begin());
  }
  c->acked_cv_.notify_all();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->handlers_.message) return;
  Message msg;
  msg.topic = m->topic != nullptr ? m->topic : "";
  if (m->payload != nullptr && m->payloadlen > 0) {
    msg.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  }
  msg.retained = m->retain;
  c->handlers_.message(msg);
}

}  // namespace relayd
