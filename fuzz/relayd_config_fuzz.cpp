// relayd's configuration file, any text. Promises:
// - it is accepted exactly when no mistake is reported; each mistake has a message and a line
//   of the file (or none), listed in line order; the same text gives the same answer again;
// - an accepted file holds only what relayd can run: topic names and prefixes, a port per
//   line that is a COM name, a device path or a network address, no port and no line name
//   twice (a port named twice in another spelling, as COM3 and com3 or tcp://h:1 and
//   socket://h:1/, is the same port), boards with distinct addresses, settings in their
//   ranges.
// Files the configuration names are taken from a folder of this process's own: a text that
// names one elsewhere (a path with "/") is left out, so that no run reads the machine's files.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config.h"
#include "fuzz_check.h"
#include "net_address.h"
#include "port_names.h"

namespace {

using namespace relayd;

constexpr std::string_view kFileKeys[] = {"password_file", "ca_file", "cert_file", "key_file"};

// Whether any key that names a file names one outside the folder.
bool NamesOtherFiles(const toml::node& node) {
  if (const toml::table* t = node.as_table()) {
    for (auto&& [key, value] : *t) {
      for (std::string_view k : kFileKeys) {
        if (key.str() == k && value.is_string() && value.as_string()->get().find('/') != std::string::npos) return true;
      }
      if (NamesOtherFiles(value)) return true;
    }
  } else if (const toml::array* a = node.as_array()) {
    for (const toml::node& n : *a) {
      if (NamesOtherFiles(n)) return true;
    }
  }
  return false;
}

// The port a line opens, the same for every spelling of it: "COM3", "net host:port" or the path.
std::string Resolved(const std::string& port) {
  if (const unsigned n = relay::ParsePortName(port); n != 0) return "COM" + std::to_string(n);
  if (relay::LooksLikeNetAddress(port)) {
    if (const auto a = relay::ParseNetAddress(port)) return "net " + a->host + ":" + std::to_string(a->port);
  }
  return port;
}

const std::string& Folder() {
  static const std::string folder = [] {
    const std::string dir = fuzz::ScratchDir() + "/config";
    std::filesystem::create_directory(dir);
    fuzz::PutFile(dir + "/pw", "s3cret\n");
    fuzz::PutFile(dir + "/ca.crt", "not checked\n");
    return dir;
  }();
  return folder;
}

}  // namespace

FUZZ_TARGET(relayd_config) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    if (NamesOtherFiles(toml::parse(text))) return;
  } catch (const toml::parse_error&) {
    // relayd reports it: checked below.
  }
  Config config;
  std::vector<ConfigError> errors;
  const bool ok = ParseConfig(text, Folder(), &config, &errors);
  FUZZ_CHECK(ok == errors.empty(), ok ? "accepted with mistakes" : "refused without a mistake");
  long lines = 1;
  for (char c : text) lines += c == '\n';
  for (std::size_t i = 0; i < errors.size(); ++i) {
    FUZZ_CHECK(!errors[i].message.empty(), "a mistake without a message");
    FUZZ_CHECK(errors[i].line >= 0 && errors[i].line <= lines, "line " + std::to_string(errors[i].line) + " of " +
                                                                   std::to_string(lines) + ": " + errors[i].message);
    FUZZ_CHECK(i == 0 || errors[i - 1].line <= errors[i].line, "mistakes out of line order");
  }
  {
    Config again;
    std::vector<ConfigError> errors_again;
    FUZZ_CHECK(ParseConfig(text, Folder(), &again, &errors_again) == ok && errors_again.size() == errors.size(),
               "the same text read twice gives another answer");
  }
  if (!ok) return;

  const BrokerSettings& b = config.broker;
  FUZZ_CHECK(!b.host.empty() && b.port >= 1 && b.port <= 65535, "broker " + fuzz::Show(b.host));
  FUZZ_CHECK(!b.client_id.empty() && b.keepalive_s >= 5 && b.keepalive_s <= 3600, "broker session");
  FUZZ_CHECK(b.password.empty() || !b.username.empty(), "a password without a username");
  FUZZ_CHECK(!b.tls || !b.ca_file.empty(), "TLS without a CA");
  FUZZ_CHECK(IsTopicPrefix(config.prefix) && IsTopicPrefix(config.discovery_prefix), "prefixes");
  FUZZ_CHECK(!config.lines.empty(), "no lines");
  std::set<std::string> names;
  std::set<std::string> ports;
  for (const LineSettings& l : config.lines) {
    FUZZ_CHECK(IsTopicName(l.name) && names.insert(l.name).second, "line name " + fuzz::Show(l.name));
    const bool com = relay::ParsePortName(l.port) != 0;
    const bool network = relay::LooksLikeNetAddress(l.port) && relay::ParseNetAddress(l.port);
    FUZZ_CHECK(com || network || l.port.starts_with("/"), "port " + fuzz::Show(l.port));
    FUZZ_CHECK(ports.insert(Resolved(l.port)).second,
               "port " + fuzz::Show(l.port) + " of line " + l.name + " is " + Resolved(l.port) +
                   ", which another line opens too");
    FUZZ_CHECK(l.poll_interval_ms >= 20 && l.poll_interval_ms <= 60000, "poll_interval_ms");
    FUZZ_CHECK(l.reply_timeout_ms >= 10 && l.reply_timeout_ms <= 5000, "reply_timeout_ms");
    FUZZ_CHECK(l.offline_after >= 1 && l.offline_after <= 100, "offline_after");
    FUZZ_CHECK(l.reopen_interval_ms >= 100 && l.reopen_interval_ms <= 600000, "reopen_interval_ms");
    FUZZ_CHECK(l.confirm_timeout_ms >= l.poll_interval_ms + 2 * l.reply_timeout_ms && l.confirm_timeout_ms <= 600000,
               "confirm_timeout_ms");
    FUZZ_CHECK(!l.boards.empty(), "line " + l.name + " without boards");
    std::set<int> addresses;
    for (const BoardSettings& board : l.boards) {
      FUZZ_CHECK(addresses.insert(board.address).second, "board " + std::to_string(board.address) + " twice");
    }
  }
}
