// What the HTTP front reads from a client, without any server in it: the route a path names,
// the JSON bodies of switching requests, the Host and Origin checks and the credentials check.
// Every function takes any bytes and never throws; the fuzz target holds it to that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "store.h"
#include "topics.h"

namespace relayd {

struct Route {
  enum class Kind {
    NotFound,
    Page,       // "/", a static file of the page
    Lines,      // /api/v1/lines
    Board,      // /api/v1/lines/L/boards/A
    Channels,   // /api/v1/lines/L/boards/A/channels (several at once)
    Channel,    // /api/v1/lines/L/boards/A/channels/C
    Jog,        // /api/v1/lines/L/boards/A/channels/C/jog
    Events,     // /api/v1/events
    OpenApi,    // /api/v1/openapi.json
    Health,     // /api/v1/health
    History,    // /api/v1/history
    Metrics,    // /metrics
  };
  Kind kind = Kind::NotFound;
  std::string file;  // Page: the file's name ("index.html")
  std::string line;
  int address = -1;  // 0..255
  int channel = 0;   // 1..16
};

// The path without query; the names are not checked against the configuration here.
Route ParseRoute(std::string_view path);

// The request target as the client sent it, made into a path to route on: the query cut off,
// each %XX decoded. False with *why for a broken escape, or one that decodes to '/', NUL or
// another control character: those would make one path pass for another ("%2F" a separator
// it is not, "/metrics%00.js" a file name cut short).
bool DecodePath(std::string_view target, std::string* path, std::string* why);

// GET /api/v1/history: its query arguments (line, board, channel, since, until, source, kind,
// limit, before, format) and the Accept header. since and until: ISO-8601 (with its zone) or
// Unix milliseconds; format "csv" or "json", else Accept: text/csv chooses CSV. False with
// *why for an argument that is wrong or unknown.
struct HistoryRequest {
  HistoryQuery query;
  bool csv = false;
};
bool ParseHistoryRequest(const std::vector<std::pair<std::string, std::string>>& args, std::string_view accept,
                         HistoryRequest* out, std::string* why);

// Methods a route takes ("GET", or "PUT" / "POST" for switching). Never a switch on a GET.
bool MethodAllowed(const Route& route, std::string_view method, std::string* allow);

enum class BodyError { None, Malformed, Invalid };

inline constexpr int kMaxHoldS = 86400;

// What a switching request asks for, before the hub's rules meet it.
struct SwitchBody {
  BoardCommand command;        // a channel, a jog or the whole board; unset for several channels
  bool batch = false;          // several channels: select/values, one frame
  std::uint16_t select = 0;    // bit 0 = channel 1
  std::uint16_t values = 0;
  bool confirmed = false;      // "confirm": true, for a channel that asks before it switches
  int for_s = 0;               // "for_s": N, switch back after N seconds (1..kMaxHoldS); 0: it stays
};

// {"on": true|false} for a channel, with "for_s": N to switch back after N seconds; {} (or no
// body) for a jog; {"mask": 0..65535} for a board; {"channels": {"1": true, "3": false}} for
// several channels of one board. Each may add "confirm": true. Malformed: not JSON; Invalid:
// JSON of the wrong shape. *why says what.
BodyError ParseSwitchBody(const Route& route, std::string_view body, SwitchBody* out, std::string* why);

// The Host header names this server: the listen address, a configured name, or on loopback
// "localhost"; with or without the port (the one bound). An empty header (HTTP/1.0) passes.
bool HostAllowed(const HttpSettings& http, int port, std::string_view host);
// An Origin header on a state-changing request must be this server itself (http(s)://Host).
bool OriginAllowed(std::string_view origin, std::string_view host, bool tls);

// Compares in time that depends on the lengths only, never on where they differ.
bool SecretEqual(std::string_view a, std::string_view b);

// "Bearer TOKEN" or "Basic BASE64(user:password)" against every configured credential, each
// compared whatever came (the time says nothing about which matched). *who: the user's or the
// token's name ("token" for the single token_file); *role: what it may do. True also when
// nothing is configured: then *who is empty and the role admin (on loopback only, as it
// always was; the page warns).
bool Authorized(const HttpSettings& http, std::string_view authorization, std::string* who,
                Role* role = nullptr);

// For the page and the event stream: JSON-escaped by nlohmann; names stay user text.
std::string Base64Decode(std::string_view in, bool* ok);

}  // namespace relayd
