// relayd: relay boards on serial lines, published on an MQTT broker and/or on a web page with
// an HTTP API.
//   relayd --config FILE [--log-level LEVEL]
//   relayd --check-config FILE
// SIGTERM and SIGINT publish "offline", release the ports and exit 0; SIGHUP reads the
// configuration again (a broken file is reported and the running configuration kept).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "config.h"
#include "app.h"
#include "log.h"

namespace {

constexpr int kExitConfig = 78;  // EX_CONFIG: systemd does not restart on it

int CheckConfig(const std::string& path) {
  relayd::Config config;
  std::vector<relayd::ConfigError> errors, warnings;
  const bool ok = relayd::LoadConfigFile(path, &config, &errors, &warnings, relayd::ConfigUse::Check);
  for (auto& w : warnings) w.message = "warning: " + w.message;
  std::cerr << relayd::FormatErrors(path, warnings);
  if (!ok) {
    std::cerr << relayd::FormatErrors(path, errors);
    std::cerr << path << ": " << errors.size() << (errors.size() == 1 ? " error\n" : " errors\n");
    return 1;
  }
  std::size_t boards = 0;
  for (const auto& l : config.lines) boards += l.boards.size();
  std::cout << path << ": OK, " << config.lines.size() << " line(s), " << boards << " board(s)";
  if (config.mqtt) {
    std::cout << ", broker " << config.broker.host << ":" << config.broker.port << (config.broker.tls ? " (TLS)" : "")
              << ", prefix " << config.prefix;
  }
  if (config.http_enabled) {
    const auto& h = config.http;
    const bool v6 = h.address.find(':') != std::string::npos;
    std::cout << ", web page " << (h.Tls() ? "https://" : "http://") << (v6 ? "[" + h.address + "]" : h.address) << ":"
              << h.port << "/" << (h.HasCredentials() ? "" : " (no credentials)");
  }
  std::cout << "\n" << relayd::ExplainRules(config);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"relayd: relay boards on serial lines, on an MQTT broker and/or a web page with an HTTP API"};
  std::string config_path, check_path, level_text = "info";
  auto* config_opt = app.add_option("-c,--config", config_path, "Configuration file (TOML)");
  auto* check_opt = app.add_option("--check-config", check_path, "Check a configuration file, explain every error, exit");
  app.add_option("--log-level", level_text, "error, warning, info or debug")->capture_default_str();
  app.set_version_flag("--version", "relayd " RELAYD_VERSION);
  config_opt->excludes(check_opt);
  CLI11_PARSE(app, argc, argv);

  if (!check_path.empty()) return CheckConfig(check_path);
  if (config_path.empty()) {
    std::cerr << "relayd: give --config FILE (or --check-config FILE); see --help\n";
    return 2;
  }
  relayd::LogLevel level;
  if (!relayd::ParseLogLevel(level_text, &level)) {
    std::cerr << "relayd: --log-level must be error, warning, info or debug\n";
    return 2;
  }
  relayd::Logger log(level);

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  relayd::Config config;
  std::vector<relayd::ConfigError> errors, warnings;
  const bool loaded = relayd::LoadConfigFile(config_path, &config, &errors, &warnings);
  for (const auto& w : warnings) log.Warning(relayd::FormatErrors(config_path, {w}));
  if (!loaded) {
    for (const auto& e : errors) log.Error(relayd::FormatErrors(config_path, {e}));
    return kExitConfig;
  }
  // The state's default place: the service's StateDirectory, else the user's state folder.
  auto place_state = [&log](relayd::Config* c) {
    if (!c->state.path.empty()) return;
    const std::string file = relayd::DefaultStorePath();
    if (file.empty()) {
      log.Warning("no place for relayd's state (neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is set): "
                  "nothing survives a restart; set path in [state]");
      c->state.path = "off";
    } else {
      c->state.path = file;
    }
  };
  place_state(&config);
  auto service = std::make_unique<relayd::App>(config, &log);
  std::string error;
  if (!service->Start(&error)) {
    log.Error(error);
    return 1;
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      log.Info("SIGHUP: reading " + config_path + " again");
      relayd::Config fresh;
      const bool reloaded = relayd::LoadConfigFile(config_path, &fresh, &errors, &warnings);
      for (const auto& w : warnings) log.Warning(relayd::FormatErrors(config_path, {w}));
      if (!reloaded) {
        for (const auto& e : errors) log.Error(relayd::FormatErrors(config_path, {e}));
        log.Error("configuration not reloaded; still running the previous one");
        continue;
      }
      // A new prefix leaves the old topics behind: tell their readers that nobody serves them.
      const bool prefix_changed = fresh.prefix != service->config().prefix;
      service->Stop(prefix_changed, "configuration reloaded");
      // Under another prefix or client id (another node) the new service cannot find the old
      // inventory: hand it over, so that the documents of the node it replaces are removed.
      const bool node_changed = fresh.broker.client_id != service->config().broker.client_id;
      std::optional<relayd::Inventory> previous;
      if (prefix_changed || node_changed) previous = service->inventory();
      place_state(&fresh);
      // The old App closes its state store (everything committed) before the new one reads it.
      service.reset();
      service = std::make_unique<relayd::App>(fresh, &log, relayd::Hub::PortFactory{}, previous);
      if (!service->Start(&error)) {
        log.Error(error);
        return 1;
      }
      continue;
    }
    log.Info(std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") + ": stopping");
    service->Stop(true, "service stopping");
    return 0;
  }
}
