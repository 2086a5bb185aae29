#include "app.h"

namespace relayd {

namespace {

std::unique_ptr<Store> OpenStore(const StateSettings& state, Logger* log, std::string* error) {
  if (state.path.empty()) return nullptr;
  StoreOptions options;
  options.path = state.path;
  options.log = log;
  options.keep_days = state.keep_days;
  options.max_bytes = static_cast<std::int64_t>(state.max_mb) * 1024 * 1024;
  options.retry_interval = std::chrono::milliseconds(state.retry_ms);
  auto store = Store::Open(std::move(options), error);
  if (store && state.path != "off") log->Info("state store: " + state.path);
  return store;
}

}  // namespace

App::App(const Config& config, Logger* log, Hub::PortFactory ports, std::optional<Inventory> previous)
    : config_(config),
      log_(log),
      store_(OpenStore(config_.state, log, &store_error_)),
      hub_(std::make_unique<Hub>(config_, log, std::move(ports), store_.get())) {
  if (config_.mqtt) mqtt_ = std::make_unique<MqttFront>(config_, log, hub_.get(), std::move(previous));
  if (config_.http_enabled) http_ = std::make_unique<HttpFront>(config_, hub_.get(), log);
}

App::~App() { Stop(false); }

bool App::Start(std::string* error) {
  if (!config_.state.path.empty() && !store_) {
    *error = "state store: " + store_error_;
    return false;
  }
  if (mqtt_) {
    if (!mqtt_->Start(error)) return false;
  } else {
    std::size_t boards = 0;
    for (const auto& l : config_.lines) boards += l.boards.size();
    log_->Info("relayd starting: " + std::to_string(config_.lines.size()) + " line(s), " + std::to_string(boards) +
               " board(s), no broker");
  }
  if (http_ && !http_->Start(error)) {
    if (mqtt_) mqtt_->Stop(false);
    return false;
  }
  hub_->Start();
  return true;
}

void App::Stop(bool announce, const std::string& reason) {
  if (stopped_) return;
  stopped_ = true;
  hub_->Stop(reason);
  if (mqtt_) mqtt_->Stop(announce, reason);
  if (http_) http_->Stop();
  if (!mqtt_) log_->Info("relayd stopped, ports released");
}

}  // namespace relayd
