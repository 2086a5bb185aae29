// relayd's configuration: a TOML file read with toml++ and checked as a whole, so that
// --check-config can list every mistake with its line number at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay_frame.h"

namespace relayd {

inline constexpr int kDefaultPollIntervalMs = 200;
inline constexpr int kDefaultReplyTimeoutMs = 100;
inline constexpr int kDefaultOfflineAfter = 3;
inline constexpr int kDefaultConfirmTimeoutMs = 1000;
inline constexpr int kDefaultReopenIntervalMs = 3000;
inline constexpr int kDefaultOfflinePollIntervalMs = 2000;
// A line that opens and fails again before it has run this long waits twice as long before the
// next try, up to kReopenCapMs; one that ran this long starts again from reopen_interval_ms.
inline constexpr int kDefaultStableAfterMs = 60000;
inline constexpr int kReopenCapMs = 60000;

// What relayd does with a channel when its board comes back (from offline, or showing a state
// relayd did not command, as after a power loss): take the board's state, switch it off, or
// send the last commanded state again.
enum class PowerOn { Keep, Off, Restore };
const char* PowerOnName(PowerOn p);  // "keep", "off", "restore"

// The operator-safety rules of one channel.
struct ChannelRules {
  bool confirm = false;  // switching it needs an explicit confirmation (the page asks first)
  bool locked = false;   // only an admin may switch it, from any front
  PowerOn power_on = PowerOn::Keep;
};

// Channels of one board that are never on together; switching one on switches the others off
// first and waits dead_time_ms from their confirmed off (break before make).
struct InterlockGroup {
  std::uint16_t channels = 0;  // bit 0 = channel 1; two or more
  int dead_time_ms = 0;
  int line_number = 0;
};

inline constexpr int kMaxDeadTimeMs = 60000;

struct BoardSettings {
  std::uint8_t address = 0;
  std::string name;                                      // empty: "LINE board ADDRESS"
  std::array<std::string, relay::kChannelCount> channels;  // empty: "Channel N"
  std::string area;                                      // Home Assistant area; empty: none
  bool jog = false;                                      // a JOG button per channel in Home Assistant
  int line_number = 0;                                   // where it stands in the file
  std::array<ChannelRules, relay::kChannelCount> rules{};  // index: channel - 1
  std::vector<InterlockGroup> interlocks;

  std::string DisplayName(const std::string& line) const;
  std::string ChannelName(int channel) const;  // channel 1..16
  const ChannelRules& Rules(int channel) const { return rules.at(static_cast<std::size_t>(channel - 1)); }
  std::uint16_t Mask(bool ChannelRules::*flag) const;  // channels whose flag is set
  // The group holding channel 1..16, or nullptr.
  const InterlockGroup* GroupOf(int channel) const;
};

struct LineSettings {
  std::string name;
  std::string port;  // "COM3" (through the port map, which may name a network line) or a device path
  int poll_interval_ms = kDefaultPollIntervalMs;    // each board is asked once per interval
  int reply_timeout_ms = kDefaultReplyTimeoutMs;    // how long one frame waits for its answer
  int offline_after = kDefaultOfflineAfter;         // silent polls in a row before a board is offline
  int confirm_timeout_ms = kDefaultConfirmTimeoutMs;  // a command not confirmed by then is an error
  int reopen_interval_ms = kDefaultReopenIntervalMs;  // a line that is down is opened again this often
  int offline_poll_interval_ms = kDefaultOfflinePollIntervalMs;  // an offline board is asked this often
  int stable_after_ms = kDefaultStableAfterMs;  // not in the file (tests shorten it)
  std::vector<BoardSettings> boards;
};

struct BrokerSettings {
  std::string host = "localhost";
  int port = 1883;  // 8883 when TLS is on and no port is given
  std::string client_id = "relayd";
  int keepalive_s = 30;
  std::string username;
  std::string password;         // read from password_file or password_env, never from the file itself
  std::string password_origin;  // "file /etc/relayd/pw" or "environment RELAYD_PASSWORD", for the log
  bool tls = false;
  std::string ca_file, cert_file, key_file;
  // Not in the file (tests shorten them): the reconnect wait starts at reconnect_min_ms and
  // doubles up to reconnect_max_ms; it starts over only after a connection that lasted
  // stable_after_ms, so that two clients taking turns with one id do not flap every second.
  int reconnect_min_ms = 1000;
  int reconnect_max_ms = 30000;
  int stable_after_ms = 60000;
};

// Shorter passwords are refused off loopback and warned about on it.
inline constexpr std::size_t kMinPasswordLength = 8;

// What a sender may do (an HTTP credential; MQTT senders are operators): a viewer reads and
// watches, an operator also switches, an admin also switches locked channels.
enum class Role { Viewer, Operator, Admin };
const char* RoleName(Role role);  // "viewer", "operator", "admin"

// One named credential of the HTTP side: a user (HTTP Basic) or a token (Bearer).
struct HttpCredential {
  std::string name;    // the user name, or the token's name: who switched, in the events and the log
  std::string secret;  // the password or the token, read from its file
  Role role = Role::Viewer;
};

// The web page and the HTTP API.
struct HttpSettings {
  std::string address = "127.0.0.1";  // an IP address; anything but loopback needs credentials
  int port = 8080;
  // Names the Host header may carry besides the address itself (and, on loopback, "localhost"):
  // a page reached under any other name is refused (DNS rebinding).
  std::vector<std::string> hosts;
  // Credentials, read from files that the configuration names (never in the file itself).
  // The single ones of [http] are admins (as they always could do everything); [[http.users]]
  // and [[http.tokens]] name a role each.
  std::string username;
  std::string password;  // from password_file
  std::string token;     // from token_file: "Authorization: Bearer TOKEN"; its name is "token"
  std::vector<HttpCredential> users, tokens;
  std::string cert_file, key_file;  // TLS when both are given
  int max_connections = 64;
  int max_connections_per_client = 8;  // an IPv6 /64 counts as one client
  int max_event_streams = 32;
  int idle_timeout_s = 30;        // a connection silent this long is closed
  std::size_t max_body = 4096;    // request bodies longer than this are refused
  std::size_t stream_queue_cap = 256;  // not in the file (tests shorten it): events a stream may owe
  // Not in the file (tests shorten it): a request must arrive whole within this, however it
  // trickles, or its connection is closed.
  int request_deadline_ms = 10000;
  bool Loopback() const;
  bool HasCredentials() const { return !token.empty() || !username.empty() || !users.empty() || !tokens.empty(); }
  bool Tls() const { return !cert_file.empty(); }
};

// Where relayd keeps what must outlive it (channel states, running timers, the history).
struct StateSettings {
  // The database file, or "off" for none. Empty: the default place, chosen when relayd starts
  // (DefaultStorePath); a configuration made in code without a file keeps nothing.
  std::string path;
  int keep_days = 90;  // history rows older than this go
  int max_mb = 100;    // and the oldest go while the history is bigger
  int retry_ms = 30000;  // not in the file (tests shorten it): a store that cannot write tries again this often
};

struct Config {
  bool mqtt = true;  // false: a configuration with [http] and no [broker]
  BrokerSettings broker;
  std::string prefix = "relayboard";
  bool discovery = true;
  std::string discovery_prefix = "homeassistant";
  std::string support_url;  // in the discovery documents' origin; empty: none
  std::vector<LineSettings> lines;
  bool http_enabled = false;
  HttpSettings http;
  StateSettings state;

  const LineSettings* FindLine(std::string_view name) const;
};

struct ConfigError {
  int line = 0;  // 0: not tied to a line of the file
  std::string message;
};

// What the file is read for: to run the service, or for --check-config, which may run where
// the service's environment (password_env under systemd) is not.
enum class ConfigUse { Run, Check };

// Parses and checks the text. Relative file names (CA, password file) are taken from base_dir.
// Returns false with every error found when anything is wrong. Warnings (a password file
// others can read, ...) go to *warnings when given; they do not make the file wrong.
bool ParseConfig(std::string_view text, const std::string& base_dir, Config* out, std::vector<ConfigError>* errors,
                 std::vector<ConfigError>* warnings = nullptr, ConfigUse use = ConfigUse::Run);
bool LoadConfigFile(const std::string& path, Config* out, std::vector<ConfigError>* errors,
                    std::vector<ConfigError>* warnings = nullptr, ConfigUse use = ConfigUse::Run);
// The channel rules of a configuration in words, for --check-config: one line per board with
// any (empty when there are none).
std::string ExplainRules(const Config& config);

// "relayd.toml:12: poll_interval_ms must be between 20 and 60000", one per line.
std::string FormatErrors(const std::string& path, const std::vector<ConfigError>& errors);

// A name that can stand as one topic level and in a Home Assistant id: letters, digits, '_', '-'.
bool IsTopicName(std::string_view name);
// A topic prefix: one or more such levels separated by '/'.
bool IsTopicPrefix(std::string_view prefix);

}  // namespace relayd
