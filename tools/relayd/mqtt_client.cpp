#include "mqtt_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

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
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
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
  rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, broker_.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mutex_);
    reported_down_ = true;
    log_->Warning("broker at " + where + " not reachable: " + ErrorText(rc) + "; trying again with backoff");
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot start the MQTT network thread: " + ErrorText(rc);
    return false;
  }
  loop_running_ = true;
  return true;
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

void MqttClient::Stop() {
  if (mosq_ == nullptr || !loop_running_) return;
  mosquitto_disconnect(mosq_);
  // force: the thread may sit in a reconnect back-off.
  mosquitto_loop_stop(mosq_, true);
  loop_running_ = false;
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
    c->ever_connected_ = true;
    c->acked_.clear();
  }
  c->log_->Info("connected to the broker at " + where);
  if (c->handlers_.connected) c->handlers_.connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  bool report = false;
  {
    std::lock_guard lock(c->mutex_);
    c->connected_ = false;
    report = rc != 0 && !c->reported_down_;
    if (rc != 0) c->reported_down_ = true;
  }
  c->acked_cv_.notify_all();
  if (report) {
    c->log_->Warning("lost the broker at " + c->broker_.host + ":" + std::to_string(c->broker_.port) + " (" +
                     ErrorText(rc) + "); reconnecting with backoff, the lines keep polling");
  }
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
