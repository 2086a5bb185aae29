/*
 * Turns the raw parts of an HTTP request into checked values: a path into a Route, query arguments
 * into a history query, a JSON body into a switching command, and the Host, Origin and
 * Authorization headers into a yes or no. Nothing here keeps state; each function works on its
 * arguments and reports through its return value and out parameters. A request target has to pass
 * DecodePath before ParseRoute, which expects a path without escapes or query. The Route found
 * then steers MethodAllowed and ParseSwitchBody, the latter relying on the address and channel
 * ranges ParseRoute has checked.
 */
#include "http_request.h"

#include <nlohmann/json.hpp>

namespace relayd {

namespace {

// Starts behind the leading '/', so "/a/b" gives "a" and "b", while "/a/" gives "a" and an empty
// part; a trailing slash therefore makes a different route. The parts are views into path and live
// no longer than its text.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
    // The longest route has nine parts, so a list cut off at 17 cannot match one, and a path full
    // of slashes costs little.
    if (out.size() > 16) break;
  }
  return out;
}

// Plain decimal, no sign, no leading zeros beyond "0", within lo..hi.
int Number(std::string_view s, int lo, int hi) {
  // No more digits than the largest value has: no overflow, whatever the text.
  std::size_t digits = 1;
  // For hi = 255 this counts 3 digits: "1000" is refused by its length, "999" only by the range
  // check at the end. Failure is -1, so lo must not be negative.
  for (int rest = hi; rest >= 10; rest /= 10) ++digits;
  if (s.empty() || s.size() > digits) return -1;
  if (s.size() > 1 && s[0] == '0') return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Decodes each escape once: "%2541" becomes "%41" and is not decoded again. On false, *path may
// hold the part decoded so far and must not be used.
bool DecodePath(std::string_view target, std::string* path, std::string* why) {
  path->clear();
  // Cut before decoding, so that an escaped "%3F" ends up as a '?' inside the path instead of
  // starting a query.
  const auto end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  if (target.empty() || target[0] != '/') {
    *why = "the path must start with '/'";
    return false;
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // Both hex digits must be there: in "/a%4" the '%' is at 2 and the size is 4, so 2 + 2 >= 4
      // refuses it before reading past the end.
      if (i + 2 >= target.size()) {
        *why = "a broken %-escape in the path";
        return false;
      }
      const int a = hex(target[i + 1]), b = hex(target[i + 2]);
      if (a < 0 || b < 0) {
        *why = "a broken %-escape in the path";
        return false;
      }
      c = static_cast<char>(a * 16 + b);
      // Once decoded, this slash would look like a separator to ParseRoute and shift the parts
      // behind it.
      if (c == '/') {
        *why = "an encoded '/' (%2F) in the path";
        return false;
      }
      i += 2;
    }
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and be
    // refused as control characters. They pass here, with no check that they form valid UTF-8.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      *why = "a NUL or control character in the path";
      return false;
    }
    path->push_back(c);
  }
  return true;
}

// Matches whole paths, case included. Whatever fits no route comes back as the untouched r, its
// kind never set.
Route ParseRoute(std::string_view path) {
  Route r;
  if (path.empty() || path[0] != '/' || path.size() > 512) return r;
  if (path == "/" || path == "/index.html") {
    r.kind = Route::Kind::Page;
    r.file = "index.html";
    return r;
  }
  if (path == "/app.js" || path == "/style.css" || path == "/favicon.svg") {
    r.kind = Route::Kind::Page;
    // The path has just been compared with three fixed names, so text from a request cannot name
    // another file.
    r.file = std::string(path.substr(1));
    return r;
  }
  if (path == "/metrics") {
    r.kind = Route::Kind::Metrics;
    return r;
  }
  auto parts = Split(path);
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") return r;
  if (parts.size() == 3) {
    if (parts[2] == "lines") r.kind = Route::Kind::Lines;
    else if (parts[2] == "events") r.kind = Route::Kind::Events;
    else if (parts[2] == "openapi.json") r.kind = Route::Kind::OpenApi;
    else if (parts[2] == "health") r.kind = Route::Kind::Health;
    else if (parts[2] == "history") r.kind = Route::Kind::History;
    return r;
  }
  // The parts are api, v1, lines, NAME, boards, ADDRESS, then optionally channels, CHANNEL and
  // jog. The size is tested before parts[4] and parts[3] are read.
  if (parts[2] != "lines" || parts.size() < 6 || parts[4] != "boards" || !IsTopicName(parts[3])) return r;
  const int address = Number(parts[5], 0, 255);
  if (address < 0) return r;
  // Filled apart from r, so that a path failing further on returns no half-set line or address.
  Route found;
  found.line = std::string(parts[3]);
  found.address = address;
  if (parts.size() == 6) {
    found.kind = Route::Kind::Board;
    return found;
  }
  // Six parts have returned above, so parts[6] exists.
  if (parts[6] != "channels") return r;
  if (parts.size() == 7) {
    found.kind = Route::Kind::Channels;
    return found;
  }
  const int channel = Number(parts[7], 1, relay::kChannelCount);
  if (channel < 0) return r;
  found.channel = channel;
  if (parts.size() == 8) {
    found.kind = Route::Kind::Channel;
    return found;
  }
  if (parts.size() == 9 && parts[8] == "jog") {
    found.kind = Route::Kind::Jog;
    return found;
  }
  return r;
}

namespace {

// Fifteen digits at most always fit the 64-bit result, so stoll cannot throw. A longer run of
// digits goes to ParseIsoTime like any other text.
bool HistoryTime(const std::string& text, StoreTimeMs* out) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 15) {
    *out = std::stoll(text);
    return true;
  }
  return ParseIsoTime(text, out);
}

}  // namespace

// Stops at the first bad argument with its reason in *why, and *out is then only partly filled.
// When an argument is repeated, the last one counts.
bool ParseHistoryRequest(const std::vector<std::pair<std::string, std::string>>& args, std::string_view accept,
                         HistoryRequest* out, std::string* why) {
  *out = HistoryRequest{};
  // Stays empty until a format argument is seen, so an explicit "json" wins over an Accept header
  // that names text/csv.
  std::optional<bool> format;
  for (const auto& arg : args) {
    // Named references, not a structured binding: clang's lambdas cannot capture those.
    const std::string& key = arg.first;
    const std::string& value = arg.second;
    auto bad = [&](const std::string& what) {
      *why = key + " " + what;
      return false;
    };
    if (key == "line") {
      if (!IsTopicName(value)) return bad("must be a line name");
      out->query.line = value;
    } else if (key == "board") {
      const int a = Number(value, 0, 255);
      if (a < 0) return bad("must be a board address, 0 to 255");
      out->query.address = a;
    } else if (key == "channel") {
      const int c = Number(value, 1, relay::kChannelCount);
      if (c < 0) return bad("must be a channel, 1 to 16");
      out->query.channel = c;
    } else if (key == "since" || key == "until") {
      StoreTimeMs t = 0;
      if (!HistoryTime(value, &t)) return bad("must be an ISO-8601 time with its zone (2026-12-17T09:10:11Z) or Unix milliseconds");
      (key == "since" ? out->query.since : out->query.until) = t;
    } else if (key == "source") {
      if (value.empty() || value.size() > 256) return bad("must name a front or a sender");
      out->query.source = value;
    } else if (key == "kind") {
      if (value.empty() || value.size() > 32) return bad("must name a kind of event");
      out->query.kind = value;
    } else if (key == "limit") {
      const int n = Number(value, 1, kHistoryMaxLimit);
      if (n < 0) return bad("must be 1 to " + std::to_string(kHistoryMaxLimit));
      out->query.limit = n;
    } else if (key == "before") {
      StoreTimeMs t = 0;
      std::int64_t id = 0;
      // Parsed only as a check; the query keeps the cursor's text, not t and id.
      if (!ParseHistoryCursor(value, &t, &id)) return bad("must be the next cursor of an earlier page");
      out->query.before = value;
    } else if (key == "format") {
      if (value != "csv" && value != "json") return bad("must be csv or json");
      format = value == "csv";
    } else {
      *why = "unknown argument " + key;
      return false;
    }
  }
  // Checked after the loop because the two may come in either order. Equal times are allowed.
  if (out->query.since && out->query.until && *out->query.since > *out->query.until) {
    *why = "since is after until";
    return false;
  }
  out->csv = format ? *format : accept.find("text/csv") != std::string_view::npos;
  return true;
}

// Sets *allow whatever the result, so a refusal can list the methods that do work. The default
// case also takes a Route that matched nothing, so a yes does not mean the route exists.
bool MethodAllowed(const Route& route, std::string_view method, std::string* allow) {
  switch (route.kind) {
    case Route::Kind::Board:
      *allow = "GET, PUT";
      return method == "GET" || method == "HEAD" || method == "PUT";
    case Route::Kind::Channel:
    case Route::Kind::Channels:
      *allow = "GET, PUT";
      return method == "GET" || method == "HEAD" || method == "PUT";
    case Route::Kind::Jog:
      *allow = "POST";
      return method == "POST";
    default:
      *allow = "GET";
      return method == "GET" || method == "HEAD";
  }
}

// Malformed means the text is not JSON, Invalid that it is JSON of the wrong shape or values. A
// jog, single channel or mask fills out->command; a set of channels fills select and values and
// sets batch. Use *out only after BodyError::None.
BodyError ParseSwitchBody(const Route& route, std::string_view body, SwitchBody* out, std::string* why) {
  const auto address = static_cast<std::uint8_t>(route.address);
  *out = SwitchBody{};
  auto invalid = [&](std::string text) {
    *why = std::move(text);
    return BodyError::Invalid;
  };
  // Has to come before the parser, to which a blank body is not JSON: a jog may be posted with no
  // body at all.
  if (route.kind == Route::Kind::Jog && body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return ParseChannelCommand(address, route.channel, "JOG", &out->command, why) ? BodyError::None : BodyError::Invalid;
  }
  // The last argument turns exceptions off; a syntax error gives a discarded value instead.
  const auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) {
    *why = "the body is not JSON";
    return BodyError::Malformed;
  }
  if (!doc.is_object()) return invalid("the body must be a JSON object");
  // The keys each kind takes besides "confirm"; any other key is a mistake, not ignored.
  std::size_t keys = doc.size();
  // Each optional key recognised is taken off the count, and what remains must be exactly the
  // required ones. {"on": true, "for_s": 5, "confirm": true} goes from 3 to 2 to 1, which is "on";
  // a stray extra key would leave 2 and be refused.
  if (doc.contains("confirm")) {
    if (!doc["confirm"].is_boolean()) return invalid("\"confirm\" must be true or false");
    out->confirmed = doc["confirm"].get<bool>();
    --keys;
  }
  switch (route.kind) {
    case Route::Kind::Jog:
      if (keys != 0) return invalid("a jog takes an empty object {} (or {\"confirm\": true})");
      return ParseChannelCommand(address, route.channel, "JOG", &out->command, why) ? BodyError::None
                                                                                    : BodyError::Invalid;
    case Route::Kind::Channel: {
      if (doc.contains("for_s")) {
        const auto& f = doc["for_s"];
        // The type is tested first because get would throw on a string, and the range is tested in
        // 64 bits before the narrowing to int. 5.0 is refused too, as JSON it is a floating-point
        // number.
        if (!f.is_number_integer() || f.get<std::int64_t>() < 1 || f.get<std::int64_t>() > kMaxHoldS) {
          return invalid("\"for_s\" must be a whole number of seconds from 1 to " + std::to_string(kMaxHoldS));
        }
        out->for_s = static_cast<int>(f.get<std::int64_t>());
        --keys;
      }
      if (keys != 1 || !doc.contains("on") || !doc["on"].is_boolean()) {
        return invalid("the body must be {\"on\": true} or {\"on\": false} (with \"for_s\": N and \"confirm\": true "
                       "where needed)");
      }
      const bool on = doc["on"].get<bool>();
      return ParseChannelCommand(address, route.channel, on ? "ON" : "OFF", &out->command, why) ? BodyError::None
                                                                                               : BodyError::Invalid;
    }
    case Route::Kind::Board: {
      if (keys != 1 || !doc.contains("mask") || !doc["mask"].is_number_integer() ||
          doc["mask"].get<std::int64_t>() < 0 || doc["mask"].get<std::int64_t>() > 0xFFFF) {
        return invalid("the body must be {\"mask\": N} with N from 0 to 65535 (bit 0 is channel 1)");
      }
      return ParseMaskCommand(address, std::to_string(doc["mask"].get<std::int64_t>()), &out->command, why)
                 ? BodyError::None
                 : BodyError::Invalid;
    }
    case Route::Kind::Channels: {
      const char* shape = "the body must be {\"channels\": {\"1\": true, \"3\": false}}: channels 1 to 16, each once";
      if (keys != 1 || !doc.contains("channels") || !doc["channels"].is_object() || doc["channels"].empty()) {
        return invalid(shape);
      }
      // Builds two masks: select says which channels are named, values which of those go on. {"1":
      // true, "3": false} gives select 5 (bits 0 and 2) and values 1, so channel 3 is switched off
      // while channel 2 is not selected at all.
      for (const auto& [key, value] : doc["channels"].items()) {
        int ch = 0;
        // No leading zero, so "01" cannot name channel 1 a second time, and two digits at most
        // keep ch small.
        bool number = !key.empty() && key.size() <= 2 && key[0] != '0';
        for (char c : key) {
          number = number && c >= '0' && c <= '9';
          if (number) ch = ch * 10 + (c - '0');
        }
        if (!number || ch < 1 || ch > relay::kChannelCount || !value.is_boolean()) return invalid(shape);
        const auto bit = static_cast<std::uint16_t>(1U << (ch - 1));
        out->select = static_cast<std::uint16_t>(out->select | bit);
        if (value.get<bool>()) out->values = static_cast<std::uint16_t>(out->values | bit);
      }
      out->batch = true;
      // Only the address is set in the command of a batch; its channels are in select and values.
      out->command.address = address;
      return BodyError::None;
    }
    default:
      return invalid("nothing to switch here");
  }
}

// A request without Host passes. Otherwise the name must be the configured address, a loopback
// name when http.Loopback() holds, or an entry of http.hosts. The port may be left out, but one
// that is given must equal port.
bool HostAllowed(const HttpSettings& http, int port, std::string_view host_header) {
  if (host_header.empty()) return true;
  std::string host = Lower(host_header);
  // Strip the port: "[::1]:8080", "name:8080", "1.2.3.4".
  if (!host.empty() && host[0] == '[') {
    // For "[::1]:8080", close is 4, rest is ":8080" and host becomes "::1", so addresses are
    // compared without brackets.
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest != ":" + std::to_string(port)) return false;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    // An IPv6 address without brackets ends here: "::1" splits at its first colon, and ":1" is not
    // the port.
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    host = host.substr(0, colon);
  }
  if (host == Lower(http.address)) return true;
  if (http.Loopback() && (host == "localhost" || host == "127.0.0.1" || host == "::1")) return true;
  for (const auto& h : http.hosts) {
    // Entries are compared as they stand with the lowercased name without its port, so they need
    // to be lowercase and carry no port.
    if (host == h) return true;
  }
  return false;
}

bool OriginAllowed(std::string_view origin, std::string_view host, bool) {
  if (origin.empty()) return true;  // not sent by a browser for same-origin GET, nor by curl
  // Either scheme: behind a reverse proxy that ends TLS the page is https, relayd plain http.
  const std::string o = Lower(origin), h = Lower(host);
  return !h.empty() && (o == "http://" + h || o == "https://" + h);
}

// Runs over the longer length without leaving at the first difference, so the time does not tell
// how many leading bytes were right.
bool SecretEqual(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // The shorter text is read as if padded with zero bytes, so without this start value "ab" would
  // equal "ab" followed by a NUL.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// Strict decoding: standard alphabet, full groups of four, no white space. Empty input is valid
// and gives an empty text, so callers must look at *ok to tell it from a failure.
std::string Base64Decode(std::string_view in, bool* ok) {
  std::string out;
  *ok = false;
  if (in.size() % 4 != 0 || in.size() > 4096) return out;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the last group; an '=' elsewhere falls
      // through to value() and fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Nothing may follow padding inside the group, as in "YT=p".
      if (pad != 0) return {};
      v[k] = value(c);
      if (v[k] < 0) return {};
    }
    // Four 6-bit values make three bytes: "YTpi" is 24, 19, 41, 34, together 0x613A62, which is
    // "a:b". Each '=' drops one byte from the end, so "YTo=" gives "a:".
    const unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                            (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  *ok = true;
  return out;
}

// Sets *who and *role only when it returns true; role may be null for a caller that needs just the
// name.
bool Authorized(const HttpSettings& http, std::string_view authorization, std::string* who, Role* role) {
  Role unused;
  if (role == nullptr) role = &unused;
  if (!http.HasCredentials()) {
    // Loopback without credentials: anyone may switch, as before roles, but nobody is an
    // admin, so that a locked channel stays locked until an admin credential is configured.
    who->clear();
    *role = Role::Operator;
    return true;
  }
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string scheme = Lower(authorization.substr(0, space));
  std::string_view value = authorization.substr(space + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // Every credential of the kind that came is compared, matched or not, so that the time says
  // nothing about which one (if any) it is.
  bool found = false;
  // The first match gives the name and role. Later calls still do their comparison, since the
  // arguments are evaluated before take runs.
  auto take = [&](bool match, const std::string& name, Role r) {
    if (match && !found) {
      found = true;
      *who = name;
      *role = r;
    }
  };
  if (scheme == "bearer") {
    // Without the empty check, an unset token would equal an empty value and grant the admin role.
    take(!http.token.empty() && SecretEqual(value, http.token), "token", Role::Admin);
    for (const auto& t : http.tokens) take(SecretEqual(value, t.secret), t.name, t.role);
  } else if (scheme == "basic") {
    bool decoded = false;
    const std::string pair = Base64Decode(value, &decoded);
    // Splits at the first colon, so a password may contain colons and a user name may not: "a:b:c"
    // is user "a" with password "b:c".
    const auto colon = pair.find(':');
    if (decoded && colon != std::string::npos) {
      const std::string_view name = std::string_view(pair).substr(0, colon);
      const std::string_view password = std::string_view(pair).substr(colon + 1);
      auto check = [&](const std::string& n, const std::string& p, Role r) {
        // Both results are computed before they are combined; calling SecretEqual inside the &&
        // would skip the password for a wrong name and show in the time.
        const bool name_ok = SecretEqual(name, n);
        const bool password_ok = SecretEqual(password, p);
        take(name_ok && password_ok, n, r);
      };
      if (!http.username.empty()) check(http.username, http.password, Role::Admin);
      for (const auto& u : http.users) check(u.name, u.secret, u.role);
    }
  }
  // Still false for an unknown scheme, undecodable Base64 or a pair without a colon.
  return found;
}

}  // namespace relayd
