#include "config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "net_address.h"
#include "port_names.h"

namespace relayd {

std::string BoardSettings::DisplayName(const std::string& line) const {
  return name.empty() ? line + " board " + std::to_string(address) : name;
}

std::string BoardSettings::ChannelName(int channel) const {
  const std::string& n = channels.at(static_cast<std::size_t>(channel - 1));
  return n.empty() ? "Channel " + std::to_string(channel) : n;
}

const char* PowerOnName(PowerOn p) {
  switch (p) {
    case PowerOn::Keep:
      return "keep";
    case PowerOn::Off:
      return "off";
    case PowerOn::Restore:
      return "restore";
  }
  return "?";
}

std::uint16_t BoardSettings::Mask(bool ChannelRules::*flag) const {
  std::uint16_t out = 0;
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (Rules(ch).*flag) out |= relay::ChannelBit(ch);
  }
  return out;
}

const InterlockGroup* BoardSettings::GroupOf(int channel) const {
  for (const auto& g : interlocks) {
    if ((g.channels & relay::ChannelBit(channel)) != 0) return &g;
  }
  return nullptr;
}

bool HttpSettings::Loopback() const {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
  }
  return "viewer";
}

const LineSettings* Config::FindLine(std::string_view name) const {
  for (const auto& l : lines) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

bool IsTopicName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsTopicPrefix(std::string_view prefix) {
  if (prefix.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = prefix.find('/', start);
    if (!IsTopicName(prefix.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

int LineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string NetKey(const relay::NetAddress& a) { return Lower(a.host) + ":" + std::to_string(a.port); }

// What a port really is, however it is spelt: the device it opens (links followed) or the
// host and port of a network line (the protocol aside: one server port is one line). A COM
// name gives its number too, so that two spellings of one number clash even without a device.
std::vector<std::string> PortIdentities(const std::string& port) {
  std::vector<std::string> out;
  auto device = [&](const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    out.push_back(ec ? path : canonical.string());
  };
  if (relay::LooksLikeNetAddress(port)) {
    if (auto a = relay::ParseNetAddress(port)) out.push_back(NetKey(*a));
  } else if (const unsigned n = relay::ParsePortName(port); n != 0) {
    out.push_back("COM" + std::to_string(n));
    if (auto r = relay::ResolvePort(n)) {
      if (r->network) out.push_back(NetKey(*r->network));
      else device(r->target);
    }
  } else {
    device(port);
  }
  return out;
}

class Checker {
 public:
  Checker(std::vector<ConfigError>* errors, std::vector<ConfigError>* warnings, std::string base_dir, ConfigUse use)
      : errors_(errors), warnings_(warnings), base_dir_(std::move(base_dir)), use_(use) {}

  void Add(int line, std::string message) { errors_->push_back({line, std::move(message)}); }
  void Add(const toml::node& n, std::string message) { Add(LineOf(n), std::move(message)); }
  void Warn(const toml::node& n, std::string message) {
    if (warnings_ != nullptr) warnings_->push_back({LineOf(n), std::move(message)});
  }
  ConfigUse use() const { return use_; }

  // Keys that nobody reads are mistakes (a misspelt key would otherwise be ignored silently).
  void OnlyKeys(const toml::table& t, const std::string& where, std::initializer_list<std::string_view> known) {
    for (auto&& [key, value] : t) {
      bool found = false;
      for (auto k : known) found = found || key.str() == k;
      if (!found) Add(value, "unknown key \"" + std::string(key.str()) + "\" in " + where);
    }
  }

  const toml::node* Find(const toml::table& t, std::string_view key) { return t.get(key); }

  bool String(const toml::table& t, std::string_view key, const std::string& where, std::string* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return false;
    if (!n->is_string()) {
      Add(*n, std::string(key) + " in " + where + " must be a string");
      return false;
    }
    *out = n->as_string()->get();
    return true;
  }

  bool Int(const toml::table& t, std::string_view key, const std::string& where, std::int64_t lo, std::int64_t hi,
           int* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return false;
    if (!n->is_integer()) {
      Add(*n, std::string(key) + " in " + where + " must be a whole number");
      return false;
    }
    std::int64_t v = n->as_integer()->get();
    if (v < lo || v > hi) {
      Add(*n, std::string(key) + " in " + where + " must be between " + std::to_string(lo) + " and " +
                  std::to_string(hi) + ", not " + std::to_string(v));
      return false;
    }
    *out = static_cast<int>(v);
    return true;
  }

  bool Bool(const toml::table& t, std::string_view key, const std::string& where, bool* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return false;
    if (!n->is_boolean()) {
      Add(*n, std::string(key) + " in " + where + " must be true or false");
      return false;
    }
    *out = n->as_boolean()->get();
    return true;
  }

  const toml::table* Table(const toml::table& t, std::string_view key, const std::string& where) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    if (!n->is_table()) {
      Add(*n, std::string(key) + " in " + where + " must be a table");
      return nullptr;
    }
    return n->as_table();
  }

  std::string Resolve(const std::string& file) const {
    std::filesystem::path p(file);
    if (p.is_relative() && !base_dir_.empty()) p = std::filesystem::path(base_dir_) / p;
    return p.string();
  }

  // A file that must be readable now (the CA, a client certificate).
  void ReadableFile(const toml::node& n, const std::string& what, const std::string& path) {
    std::ifstream in(path);
    if (!in) Add(n, what + " \"" + path + "\" cannot be read");
  }

  // As ssh does for keys: a secret that others can read is not one for long.
  void PrivateFile(const toml::node& n, const std::string& what, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      Warn(n, what + " \"" + path + "\" is open to group or others (mode " + mode +
                  "): only its owner, the user relayd runs as, should read it (chmod 600)");
    }
  }

  // A key under a passphrase makes OpenSSL ask for it on a terminal, which a service has not:
  // it would fail at every start. PEM marks such keys in its armour (PKCS#8 or the older form).
  void UnencryptedKey(const toml::node& n, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
          line.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
        Add(n, "key_file \"" + path +
                   "\" is protected by a passphrase, which relayd cannot type in; store it without one "
                   "(openssl pkey -in KEY -out NEW), owned by relayd with mode 0600");
        return;
      }
    }
  }

 private:
  std::vector<ConfigError>* errors_;
  std::vector<ConfigError>* warnings_;
  std::string base_dir_;
  ConfigUse use_;
};

void ParseBroker(const toml::table& t, Checker& c, BrokerSettings* b) {
  const std::string where = "[broker]";
  c.OnlyKeys(t, where, {"host", "port", "client_id", "keepalive_s", "username", "password_file", "password_env",
                        "password", "tls"});
  if (const toml::node* pw = t.get("password")) {
    c.Add(*pw, "password in [broker] is not accepted in the file; use password_file or password_env");
  }
  c.String(t, "host", where, &b->host);
  if (b->host.empty()) c.Add(t, "host in [broker] must not be empty");
  bool port_given = c.Int(t, "port", where, 1, 65535, &b->port);
  if (c.String(t, "client_id", where, &b->client_id)) {
    if (b->client_id.empty() || b->client_id.size() > 23 * 4) c.Add(*t.get("client_id"), "client_id in [broker] must be 1 to 92 characters");
  }
  c.Int(t, "keepalive_s", where, 5, 3600, &b->keepalive_s);
  c.String(t, "username", where, &b->username);

  std::string file, env;
  bool has_file = c.String(t, "password_file", where, &file);
  bool has_env = c.String(t, "password_env", where, &env);
  if (has_file && has_env) {
    c.Add(*t.get("password_env"), "give either password_file or password_env in [broker], not both");
  } else if (has_file) {
    const toml::node& n = *t.get("password_file");
    std::string path = c.Resolve(file);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      c.Add(n, "password_file \"" + path + "\" cannot be read");
    } else {
      std::getline(in, b->password);  // the first line; a trailing newline is not part of it
      if (!b->password.empty() && b->password.back() == '\r') b->password.pop_back();
      if (b->password.empty()) c.Add(n, "password_file \"" + path + "\" is empty");
      b->password_origin = "file " + path;
      c.PrivateFile(n, "password_file", path);
    }
  } else if (has_env) {
    const toml::node& n = *t.get("password_env");
    const char* value = env.empty() ? nullptr : std::getenv(env.c_str());
    if (value != nullptr && *value != '\0') {
      b->password = value;
    } else if (c.use() == ConfigUse::Check && !env.empty()) {
      // The service gets it from its own environment (systemd's EnvironmentFile), not this shell's.
      c.Warn(n, "password_env: the environment variable \"" + env +
                    "\" is not set here; the service must have it (under systemd: /etc/relayd/environment)");
    } else {
      c.Add(n, "password_env: the environment variable \"" + env + "\" is not set");
    }
    b->password_origin = "environment " + env;
  }
  if ((has_file || has_env) && b->username.empty()) {
    c.Add(*t.get(has_file ? "password_file" : "password_env"), "a password needs a username in [broker]");
  }

  if (const toml::table* tls = c.Table(t, "tls", where)) {
    const std::string tw = "[broker.tls]";
    c.OnlyKeys(*tls, tw, {"enabled", "ca_file", "cert_file", "key_file"});
    b->tls = true;
    c.Bool(*tls, "enabled", tw, &b->tls);
    if (b->tls) {
      if (c.String(*tls, "ca_file", tw, &b->ca_file)) {
        b->ca_file = c.Resolve(b->ca_file);
        c.ReadableFile(*tls->get("ca_file"), "ca_file", b->ca_file);
      } else if (tls->get("ca_file") == nullptr) {
        c.Add(*tls, "ca_file in [broker.tls] is required: the broker's certificate is always verified");
      }
      bool cert = c.String(*tls, "cert_file", tw, &b->cert_file);
      bool key = c.String(*tls, "key_file", tw, &b->key_file);
      if (cert != key) c.Add(*tls, "cert_file and key_file in [broker.tls] go together");
      if (cert && key) {
        b->cert_file = c.Resolve(b->cert_file);
        b->key_file = c.Resolve(b->key_file);
        c.ReadableFile(*tls->get("cert_file"), "cert_file", b->cert_file);
        c.ReadableFile(*tls->get("key_file"), "key_file", b->key_file);
        c.UnencryptedKey(*tls->get("key_file"), b->key_file);
        c.PrivateFile(*tls->get("key_file"), "key_file", b->key_file);
      }
      if (!port_given) b->port = 8883;
    }
  }
}

// The first line of a secret file; a warning when others may read it.
bool ReadSecretFile(const toml::node& n, Checker& c, const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    c.Add(n, "\"" + path + "\" cannot be read");
    return false;
  }
  std::getline(in, *out);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  if (out->empty()) {
    c.Add(n, "\"" + path + "\" is empty");
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    c.Warn(n, "\"" + path + "\" is open to group or others (mode " + mode +
                  "): only its owner, the user relayd runs as, should read it (chmod 600)");
  }
  return true;
}

// [[http.users]] and [[http.tokens]]: each a name, a secret file and a role. The names are
// who switched in the events, so they must tell the credentials apart (the single username of
// [http] and its token, named "token", included); two tokens must differ too.
void ParseHttpCredentials(const toml::table& t, Checker& c, HttpSettings* h) {
  std::map<std::string, int> names;  // name -> line
  if (!h->username.empty()) names[h->username] = t.get("username") != nullptr ? LineOf(*t.get("username")) : 0;
  if (!h->token.empty()) names["token"] = t.get("token_file") != nullptr ? LineOf(*t.get("token_file")) : 0;
  std::map<std::string, std::string> token_names;  // token -> name
  if (!h->token.empty()) token_names[h->token] = "token";
  for (const bool token : {false, true}) {
    const char* key = token ? "tokens" : "users";
    const std::string where = token ? "[[http.tokens]]" : "[[http.users]]";
    const char* file_key = token ? "token_file" : "password_file";
    const toml::node* list = t.get(key);
    if (list == nullptr) continue;
    if (!list->is_array_of_tables()) {
      c.Add(*list, std::string(key) + " in [http] must be a list of tables (" + where + ")");
      continue;
    }
    for (const toml::node& node : *list->as_array()) {
      const toml::table& e = *node.as_table();
      c.OnlyKeys(e, where, {"name", "role", file_key});
      HttpCredential cred;
      if (!c.String(e, "name", where, &cred.name)) {
        if (e.get("name") == nullptr) c.Add(e, "name is missing in " + where);
        continue;
      }
      const toml::node& name_node = *e.get("name");
      bool name_ok = !cred.name.empty() && cred.name.size() <= 64 && cred.name.find(':') == std::string::npos;
      for (const char ch : cred.name) name_ok = name_ok && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F;
      if (!name_ok) {
        c.Add(name_node, "name \"" + cred.name + "\" in " + where +
                             " must be 1 to 64 characters without ':' or control characters");
      } else if (const auto seen = names.find(cred.name); seen != names.end()) {
        c.Add(name_node, "name \"" + cred.name + "\" in " + where + " is taken" +
                             (seen->second > 0 ? " (line " + std::to_string(seen->second) + ")" : std::string()) +
                             ": each user and token needs a name of its own");
      } else {
        names[cred.name] = LineOf(name_node);
      }
      std::string role;
      if (c.String(e, "role", where, &role)) {
        if (role == "viewer") cred.role = Role::Viewer;
        else if (role == "operator") cred.role = Role::Operator;
        else if (role == "admin") cred.role = Role::Admin;
        else c.Add(*e.get("role"), "role \"" + role + "\" in " + where + " must be viewer, operator or admin");
      } else if (e.get("role") == nullptr) {
        c.Add(e, "role is missing in " + where + " \"" + cred.name + "\" (viewer, operator or admin)");
      }
      std::string file;
      if (!c.String(e, file_key, where, &file)) {
        if (e.get(file_key) == nullptr) c.Add(e, std::string(file_key) + " is missing in " + where + " \"" + cred.name + "\"");
        continue;
      }
      const toml::node& fn = *e.get(file_key);
      if (!ReadSecretFile(fn, c, c.Resolve(file), &cred.secret)) continue;
      if (token) {
        if (cred.secret.size() < 16) {
          c.Add(fn, "the token in \"" + c.Resolve(file) + "\" is too short: use at least 16 characters");
          continue;
        }
        if (const auto same = token_names.find(cred.secret); same != token_names.end()) {
          c.Add(fn, "the token in \"" + c.Resolve(file) + "\" is the one of \"" + same->second +
                        "\": each token must be its own");
          continue;
        }
        token_names[cred.secret] = cred.name;
        h->tokens.push_back(std::move(cred));
      } else {
        h->users.push_back(std::move(cred));
      }
    }
  }
}

void ParseHttp(const toml::table& t, Checker& c, HttpSettings* h) {
  const std::string where = "[http]";
  c.OnlyKeys(t, where, {"address", "port", "hosts", "username", "password_file", "token_file", "password", "token",
                        "users", "tokens",
                        "tls", "max_connections", "max_connections_per_client", "max_event_streams",
                        "idle_timeout_s", "max_body_bytes"});
  for (const char* secret : {"password", "token"}) {
    if (const toml::node* n = t.get(secret)) {
      c.Add(*n, std::string(secret) + " in [http] is not accepted in the file; use " + secret + "_file");
    }
  }
  if (c.String(t, "address", where, &h->address)) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, h->address.c_str(), buf) != 1 && ::inet_pton(AF_INET6, h->address.c_str(), buf) != 1) {
      c.Add(*t.get("address"), "address \"" + h->address + "\" in [http] must be an IP address (127.0.0.1, ::1, 0.0.0.0, ...)");
    }
  }
  c.Int(t, "port", where, 1, 65535, &h->port);
  if (const toml::node* hosts = t.get("hosts")) {
    if (!hosts->is_array()) {
      c.Add(*hosts, "hosts in [http] must be a list of host names");
    } else {
      for (const toml::node& n : *hosts->as_array()) {
        if (!n.is_string() || n.as_string()->get().empty() ||
            n.as_string()->get().find_first_of(" /\\@") != std::string::npos) {
          c.Add(n, "each entry of hosts in [http] must be a host name (\"relays.local\", \"192.168.1.5\")");
          continue;
        }
        h->hosts.push_back(Lower(n.as_string()->get()));
      }
    }
  }
  const bool has_user = c.String(t, "username", where, &h->username);
  if (has_user && (h->username.empty() || h->username.find(':') != std::string::npos)) {
    c.Add(*t.get("username"), "username in [http] must not be empty nor hold ':'");
  }
  std::string file;
  if (c.String(t, "password_file", where, &file)) {
    const toml::node& n = *t.get("password_file");
    ReadSecretFile(n, c, c.Resolve(file), &h->password);
    if (!has_user) c.Add(n, "password_file in [http] needs a username");
  } else if (has_user) {
    c.Add(*t.get("username"), "username in [http] needs a password_file");
  }
  if (c.String(t, "token_file", where, &file)) {
    const toml::node& n = *t.get("token_file");
    if (ReadSecretFile(n, c, c.Resolve(file), &h->token) && h->token.size() < 16) {
      c.Add(n, "the token in \"" + c.Resolve(file) + "\" is too short: use at least 16 characters");
    }
  }
  ParseHttpCredentials(t, c, h);
  if (const toml::table* tls = c.Table(t, "tls", where)) {
    const std::string tw = "[http.tls]";
    c.OnlyKeys(*tls, tw, {"cert_file", "key_file"});
    const bool cert = c.String(*tls, "cert_file", tw, &h->cert_file);
    const bool key = c.String(*tls, "key_file", tw, &h->key_file);
    if (!cert || !key) {
      c.Add(*tls, "[http.tls] needs both cert_file and key_file");
      h->cert_file.clear();
      h->key_file.clear();
    } else {
      h->cert_file = c.Resolve(h->cert_file);
      h->key_file = c.Resolve(h->key_file);
      c.ReadableFile(*tls->get("cert_file"), "cert_file", h->cert_file);
      c.ReadableFile(*tls->get("key_file"), "key_file", h->key_file);
      // The same care as the broker's key: relayd cannot type a passphrase, and a key others
      // can read is everybody's.
      c.UnencryptedKey(*tls->get("key_file"), h->key_file);
      c.PrivateFile(*tls->get("key_file"), "key_file", h->key_file);
    }
  }
  c.Int(t, "max_connections", where, 4, 10000, &h->max_connections);
  c.Int(t, "max_connections_per_client", where, 1, 10000, &h->max_connections_per_client);
  c.Int(t, "max_event_streams", where, 1, 10000, &h->max_event_streams);
  c.Int(t, "idle_timeout_s", where, 1, 3600, &h->idle_timeout_s);
  int body = static_cast<int>(h->max_body);
  if (c.Int(t, "max_body_bytes", where, 64, 1 << 20, &body)) h->max_body = static_cast<std::size_t>(body);
  const bool address_ok = t.get("address") == nullptr || t.get("address")->is_string();
  if (address_ok && !h->Loopback() && !h->HasCredentials()) {
    c.Add(t.get("address") != nullptr ? LineOf(*t.get("address")) : LineOf(t),
          "[http] listens on " + h->address + ", which other machines reach: name credentials (token_file, "
          "username with password_file, [[http.users]] or [[http.tokens]]), or listen on 127.0.0.1");
  }
  // Another name for this server means a reverse proxy or a network name: either way clients
  // that are not programs on this machine, which the credential-less loopback mode trusts.
  if (const toml::node* hosts = t.get("hosts"); hosts != nullptr && !h->hosts.empty() && !h->HasCredentials()) {
    c.Add(*hosts, "hosts in [http] need credentials: a name other than the address is reached through a proxy or "
                  "the network, whose clients are not programs on this machine; name credentials (token_file, "
                  "username with password_file, [[http.users]] or [[http.tokens]])");
  }
  // A password is guessed in the time it takes to try it: off loopback a short one is refused.
  auto password = [&](const toml::node* n, const std::string& secret) {
    if (n == nullptr || secret.empty() || secret.size() >= kMinPasswordLength) return;
    const std::string what = "the password in \"" + c.Resolve(n->as_string() != nullptr ? n->as_string()->get() : "") +
                             "\" has only " + std::to_string(secret.size()) + " characters";
    if (address_ok && !h->Loopback()) {
      c.Add(*n, what + ": too short for an address other machines reach; use at least " +
                    std::to_string(kMinPasswordLength));
    } else {
      c.Warn(*n, what + "; use at least " + std::to_string(kMinPasswordLength));
    }
  };
  password(t.get("password_file"), h->password);
  if (const toml::node* users = t.get("users"); users != nullptr && users->is_array_of_tables()) {
    for (const toml::node& node : *users->as_array()) {
      const toml::table& e = *node.as_table();
      const toml::node* name = e.get("name");
      for (const auto& u : h->users) {
        if (name != nullptr && name->is_string() && name->as_string()->get() == u.name) password(e.get("password_file"), u.secret);
      }
    }
  }
  // HTTP Basic sends the password itself with every request: readable on the way without TLS.
  const bool basic = !h->username.empty() || !h->users.empty();
  if (address_ok && !h->Loopback() && basic && !h->Tls()) {
    const toml::node* n = t.get("username") != nullptr ? t.get("username") : t.get("users");
    c.Warn(n != nullptr ? *n : static_cast<const toml::node&>(t),
           "HTTP Basic over plain HTTP on " + h->address + ": every request carries the password readable on the "
           "network; add [http.tls] (or a reverse proxy with HTTPS on this machine)");
  }
}

// Channel rules: confirm, locked, power_on. Board-level keys are defaults for its channels,
// a channel's own table overrides them.
bool ParsePowerOn(const toml::table& t, const std::string& where, Checker& c, PowerOn* out) {
  std::string text;
  if (!c.String(t, "power_on", where, &text)) return false;
  if (text == "keep") *out = PowerOn::Keep;
  else if (text == "off") *out = PowerOn::Off;
  else if (text == "restore") *out = PowerOn::Restore;
  else {
    c.Add(*t.get("power_on"), "power_on in " + where + " must be \"keep\", \"off\" or \"restore\", not \"" + text + "\"");
    return false;
  }
  return true;
}

void ParseRules(const toml::table& t, const std::string& where, Checker& c, ChannelRules* r) {
  c.Bool(t, "confirm", where, &r->confirm);
  c.Bool(t, "locked", where, &r->locked);
  ParsePowerOn(t, where, c, &r->power_on);
}

void ParseInterlocks(const toml::node& node, const std::string& where, Checker& c, BoardSettings* b) {
  if (!node.is_array_of_tables()) {
    c.Add(node, "interlock in " + where + " must be a list of tables ([[lines.boards.interlock]])");
    return;
  }
  std::uint16_t taken = 0;
  for (const toml::node& gn : *node.as_array()) {
    const toml::table& g = *gn.as_table();
    const std::string gw = "an interlock group of " + where;
    c.OnlyKeys(g, gw, {"channels", "dead_time_ms"});
    InterlockGroup group;
    group.line_number = LineOf(g);
    const toml::node* chs = g.get("channels");
    bool ok = true;
    if (chs == nullptr || !chs->is_array()) {
      c.Add(chs != nullptr ? *chs : static_cast<const toml::node&>(g), "channels in " + gw + " must be a list of channel numbers, e.g. channels = [1, 2]");
      ok = false;
    } else {
      for (const toml::node& n : *chs->as_array()) {
        if (!n.is_integer() || n.as_integer()->get() < 1 || n.as_integer()->get() > relay::kChannelCount) {
          c.Add(n, "each of channels in " + gw + " must be a channel number 1 to 16");
          ok = false;
          continue;
        }
        const int ch = static_cast<int>(n.as_integer()->get());
        const std::uint16_t bit = relay::ChannelBit(ch);
        if ((group.channels & bit) != 0) {
          c.Add(n, "channel " + std::to_string(ch) + " appears twice in " + gw);
          ok = false;
        } else if ((taken & bit) != 0) {
          c.Add(n, "channel " + std::to_string(ch) + " of " + where + " is in two interlock groups; merge them into one");
          ok = false;
        }
        group.channels |= bit;
      }
      if (ok && std::popcount(static_cast<unsigned>(group.channels)) < 2) {
        c.Add(*chs, "an interlock group needs at least two channels (" + gw + ")");
        ok = false;
      }
    }
    if (g.get("dead_time_ms") == nullptr) {
      c.Add(g, "dead_time_ms is missing in " + gw + " (0 for none): the time between one channel's off and another's on");
      ok = false;
    } else if (!c.Int(g, "dead_time_ms", gw, 0, kMaxDeadTimeMs, &group.dead_time_ms)) {
      ok = false;
    }
    taken |= group.channels;
    if (ok) b->interlocks.push_back(group);
  }
}

void ParseBoard(const toml::node& node, const std::string& line_where, Checker& c, PowerOn line_power_on,
                BoardSettings* b) {
  if (!node.is_table()) {
    c.Add(node, "each entry of boards in " + line_where + " must be a table");
    return;
  }
  const toml::table& t = *node.as_table();
  b->line_number = LineOf(t);
  const std::string where = "a board of " + line_where;
  c.OnlyKeys(t, where, {"address", "name", "channels", "area", "jog", "confirm", "locked", "power_on", "interlock"});
  int address = -1;
  if (c.Int(t, "address", where, 0, 255, &address)) {
    b->address = static_cast<std::uint8_t>(address);
  } else if (t.get("address") == nullptr) {
    c.Add(t, "address is missing in " + where);
  }
  c.String(t, "name", where, &b->name);
  c.String(t, "area", where, &b->area);
  c.Bool(t, "jog", where, &b->jog);
  ChannelRules defaults;
  defaults.power_on = line_power_on;
  ParseRules(t, where, c, &defaults);
  b->rules.fill(defaults);
  if (const toml::table* ch = c.Table(t, "channels", where)) {
    for (auto&& [key, value] : *ch) {
      int n = 0;
      std::string k(key.str());
      bool digits = !k.empty() && k.size() <= 2 && k.find_first_not_of("0123456789") == std::string::npos;
      if (digits) n = std::stoi(k);
      if (n < 1 || n > 16) {
        c.Add(value, "channel \"" + k + "\" in " + where + " must be a channel number 1 to 16");
        continue;
      }
      if (value.is_table()) {
        // channels.3 = { name = "Pump", confirm = true, locked = false, power_on = "restore" }
        const toml::table& ct = *value.as_table();
        const std::string cw = "channel " + k + " of " + where;
        c.OnlyKeys(ct, cw, {"name", "confirm", "locked", "power_on"});
        c.String(ct, "name", cw, &b->channels.at(static_cast<std::size_t>(n - 1)));
        ParseRules(ct, cw, c, &b->rules.at(static_cast<std::size_t>(n - 1)));
        continue;
      }
      if (!value.is_string()) {
        c.Add(value, "channel " + k + " in " + where + " must be a name (\"Pump\") or a table ({ name = \"Pump\", confirm = true })");
        continue;
      }
      b->channels.at(static_cast<std::size_t>(n - 1)) = value.as_string()->get();
    }
  }
  if (const toml::node* il = t.get("interlock")) ParseInterlocks(*il, where, c, b);
}

void ParseLine(const toml::node& node, Checker& c, LineSettings* l) {
  if (!node.is_table()) {
    c.Add(node, "each entry of lines must be a table ([[lines]])");
    return;
  }
  const toml::table& t = *node.as_table();
  std::string where = "[[lines]]";
  c.OnlyKeys(t, where, {"name", "port", "poll_interval_ms", "reply_timeout_ms", "offline_after", "confirm_timeout_ms",
                        "reopen_interval_ms", "offline_poll_interval_ms", "boards", "power_on"});
  if (c.String(t, "name", where, &l->name)) {
    if (!IsTopicName(l->name)) {
      c.Add(*t.get("name"), "line name \"" + l->name + "\" may only hold letters, digits, '_' and '-' (it is a topic level)");
    }
    where = "line \"" + l->name + "\"";
  } else if (t.get("name") == nullptr) {
    c.Add(t, "name is missing in [[lines]]");
  }
  if (c.String(t, "port", where, &l->port)) {
    const toml::node& pn = *t.get("port");
    if (relay::LooksLikeNetAddress(l->port)) {
      // A network line, as a port map entry would name it; opened like any other port.
      std::string why;
      if (!relay::ParseNetAddress(l->port, &why)) c.Add(pn, "port \"" + l->port + "\": " + why);
    } else if (relay::ParsePortName(l->port) == 0 && l->port.rfind('/', 0) != 0) {
      c.Add(pn, "port \"" + l->port + "\" is neither a COM name (COM1 to COM255) nor a device path (/dev/...)");
    }
  } else if (t.get("port") == nullptr) {
    c.Add(t, "port is missing in " + where);
  }
  c.Int(t, "poll_interval_ms", where, 20, 60000, &l->poll_interval_ms);
  c.Int(t, "reply_timeout_ms", where, 10, 5000, &l->reply_timeout_ms);
  c.Int(t, "offline_after", where, 1, 100, &l->offline_after);
  c.Int(t, "reopen_interval_ms", where, 100, 600000, &l->reopen_interval_ms);
  c.Int(t, "offline_poll_interval_ms", where, 100, 600000, &l->offline_poll_interval_ms);
  bool confirm_given = c.Int(t, "confirm_timeout_ms", where, 50, 600000, &l->confirm_timeout_ms);
  // A lost reply to the command itself must leave room for the board's next poll to confirm it.
  int least = l->poll_interval_ms + 2 * l->reply_timeout_ms;
  if (l->confirm_timeout_ms < least) {
    if (confirm_given) {
      c.Add(*t.get("confirm_timeout_ms"), "confirm_timeout_ms in " + where + " must be at least poll_interval_ms + 2 x reply_timeout_ms (" + std::to_string(least) + ")");
    } else {
      l->confirm_timeout_ms = least;
    }
  }
  const toml::node* boards = t.get("boards");
  if (boards == nullptr) {
    c.Add(t, where + " has no boards ([[lines.boards]] with an address)");
    return;
  }
  if (!boards->is_array()) {
    c.Add(*boards, "boards in " + where + " must be a list of tables ([[lines.boards]])");
    return;
  }
  PowerOn power_on = PowerOn::Keep;  // the default of the line's boards
  ParsePowerOn(t, where, c, &power_on);
  std::set<int> seen;
  for (const toml::node& bn : *boards->as_array()) {
    BoardSettings b;
    ParseBoard(bn, where, c, power_on, &b);
    if (bn.is_table() && bn.as_table()->get("address") != nullptr && bn.as_table()->get("address")->is_integer()) {
      if (!seen.insert(b.address).second) c.Add(bn, "board address " + std::to_string(b.address) + " appears twice in " + where);
    }
    l->boards.push_back(std::move(b));
  }
  if (l->boards.empty()) c.Add(*boards, where + " has no boards");
}

}  // namespace

bool ParseConfig(std::string_view text, const std::string& base_dir, Config* out, std::vector<ConfigError>* errors,
                 std::vector<ConfigError>* warnings, ConfigUse use) {
  errors->clear();
  if (warnings != nullptr) warnings->clear();
  Checker c(errors, warnings, base_dir, use);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    c.Add(static_cast<int>(e.source().begin.line), std::string(e.description()));
    return false;
  }
  Config cfg;
  c.OnlyKeys(root, "the file", {"broker", "topics", "homeassistant", "http", "state", "lines"});
  if (const toml::table* t = c.Table(root, "state", "the file")) {
    c.OnlyKeys(*t, "[state]", {"path", "keep_days", "max_mb"});
    if (c.String(*t, "path", "[state]", &cfg.state.path)) {
      if (cfg.state.path.empty()) {
        c.Add(*t->get("path"), "path in [state] must name a file, or be \"off\" to keep nothing");
      } else if (cfg.state.path != "off") {
        cfg.state.path = c.Resolve(cfg.state.path);
      }
    }
    c.Int(*t, "keep_days", "[state]", 1, 36500, &cfg.state.keep_days);
    c.Int(*t, "max_mb", "[state]", 1, 1000000, &cfg.state.max_mb);
  }
  if (const toml::table* b = c.Table(root, "broker", "the file")) ParseBroker(*b, c, &cfg.broker);
  if (const toml::table* h = c.Table(root, "http", "the file")) {
    ParseHttp(*h, c, &cfg.http);
    cfg.http_enabled = true;
    // Without [http] a missing [broker] means the broker on this machine, as it always did.
    cfg.mqtt = root.get("broker") != nullptr;
  }
  if (const toml::table* t = c.Table(root, "topics", "the file")) {
    c.OnlyKeys(*t, "[topics]", {"prefix"});
    if (c.String(*t, "prefix", "[topics]", &cfg.prefix) && !IsTopicPrefix(cfg.prefix)) {
      c.Add(*t->get("prefix"), "prefix \"" + cfg.prefix + "\" must be topic levels of letters, digits, '_' and '-' separated by '/' (no wildcards, no empty level)");
    }
  }
  if (const toml::table* t = c.Table(root, "homeassistant", "the file")) {
    c.OnlyKeys(*t, "[homeassistant]", {"discovery", "discovery_prefix", "support_url"});
    c.Bool(*t, "discovery", "[homeassistant]", &cfg.discovery);
    if (c.String(*t, "support_url", "[homeassistant]", &cfg.support_url) && cfg.support_url.rfind("http://", 0) != 0 &&
        cfg.support_url.rfind("https://", 0) != 0) {
      c.Add(*t->get("support_url"), "support_url in [homeassistant] must start with http:// or https://");
    }
    if (c.String(*t, "discovery_prefix", "[homeassistant]", &cfg.discovery_prefix) && !IsTopicPrefix(cfg.discovery_prefix)) {
      c.Add(*t->get("discovery_prefix"), "discovery_prefix \"" + cfg.discovery_prefix + "\" is not a valid topic prefix");
    }
  }
  // relayd's PREFIX/status would be Home Assistant's birth topic: its "online" would read as
  // Home Assistant starting (a publish loop), its "offline" as Home Assistant going away.
  if (cfg.prefix == cfg.discovery_prefix) {
    const toml::node* at = root.at_path("topics.prefix").node();
    if (at == nullptr) at = root.at_path("homeassistant.discovery_prefix").node();
    const std::string why = "prefix \"" + cfg.prefix + "\" is the discovery_prefix too; give relayd a prefix of its own";
    if (at != nullptr) c.Add(*at, why);
    else c.Add(0, why);
  }
  const toml::node* lines = root.get("lines");
  if (lines == nullptr) {
    c.Add(0, "no lines: add at least one [[lines]] with a name, a port and boards");
  } else if (!lines->is_array()) {
    c.Add(*lines, "lines must be a list of tables ([[lines]])");
  } else {
    struct PortUse {
      std::string line, port;
      int at = 0;
    };
    std::set<std::string> names;
    std::map<std::string, PortUse> ports;  // by identity
    for (const toml::node& ln : *lines->as_array()) {
      LineSettings l;
      ParseLine(ln, c, &l);
      if (!l.name.empty() && !names.insert(l.name).second) c.Add(ln, "line name \"" + l.name + "\" appears twice");
      if (!l.port.empty()) {
        const toml::node* pn = ln.is_table() ? ln.as_table()->get("port") : nullptr;
        const int at = pn != nullptr ? LineOf(*pn) : LineOf(ln);
        for (const auto& id : PortIdentities(l.port)) {
          auto [it, fresh] = ports.emplace(id, PortUse{l.name, l.port, at});
          if (fresh) continue;
          c.Add(at, "port \"" + l.port + "\" of line \"" + l.name + "\" is the port \"" + it->second.port + "\" of line \"" +
                        it->second.line + "\" at line " + std::to_string(it->second.at) + " (both are " + id +
                        "): a port belongs to one line");
          break;
        }
      }
      cfg.lines.push_back(std::move(l));
    }
  }
  if (!errors->empty()) {
    std::stable_sort(errors->begin(), errors->end(), [](const ConfigError& a, const ConfigError& b) { return a.line < b.line; });
    return false;
  }
  *out = std::move(cfg);
  return true;
}

bool LoadConfigFile(const std::string& path, Config* out, std::vector<ConfigError>* errors,
                    std::vector<ConfigError>* warnings, ConfigUse use) {
  errors->clear();
  if (warnings != nullptr) warnings->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors->push_back({0, "cannot read the file"});
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string dir = std::filesystem::path(path).parent_path().string();
  return ParseConfig(text.str(), dir, out, errors, warnings, use);
}

std::string ExplainRules(const Config& config) {
  auto list = [](std::uint16_t mask) {
    std::string s;
    int n = 0;
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      if ((mask & relay::ChannelBit(ch)) == 0) continue;
      s += (s.empty() ? "" : ", ") + std::to_string(ch);
      ++n;
    }
    return (n == 1 ? "channel " : "channels ") + s;
  };
  std::string out;
  for (const auto& l : config.lines) {
    for (const auto& b : l.boards) {
      std::vector<std::string> parts;
      if (const std::uint16_t m = b.Mask(&ChannelRules::locked)) parts.push_back("locked, admins only: " + list(m));
      if (const std::uint16_t m = b.Mask(&ChannelRules::confirm)) {
        parts.push_back("switched only when confirmed (MQTT counts as confirmed): " + list(m));
      }
      for (const PowerOn p : {PowerOn::Off, PowerOn::Restore}) {
        std::uint16_t m = 0;
        for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
          if (b.Rules(ch).power_on == p) m |= relay::ChannelBit(ch);
        }
        if (m != 0) {
          parts.push_back(std::string(p == PowerOn::Off ? "switched off" : "set to the last commanded state") +
                          " when the board comes back: " + list(m));
        }
      }
      for (const auto& g : b.interlocks) {
        parts.push_back("never on together: " + list(g.channels) + " (" + std::to_string(g.dead_time_ms) +
                        " ms from one's confirmed off to another's on)");
      }
      if (parts.empty()) continue;
      out += "line " + l.name + ", board " + std::to_string(b.address) + ":\n";
      for (const auto& p : parts) out += "  " + p + "\n";
    }
  }
  return out;
}

std::string FormatErrors(const std::string& path, const std::vector<ConfigError>& errors) {
  std::string out;
  for (const auto& e : errors) {
    out += path;
    if (e.line > 0) out += ":" + std::to_string(e.line);
    out += ": " + e.message + "\n";
  }
  return out;
}

}  // namespace relayd
