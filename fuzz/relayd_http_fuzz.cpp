// What relayd's HTTP front reads from a client: the path, a switching request's body, the
// Host and Origin headers and the Authorization header. The input is a path, a body, a Host,
// an Origin and an Authorization value, separated by NUL.
// Promises:
// - a path names a board only as /api/v1/lines/LINE/boards/ADDRESS[/channels[/CHANNEL[/jog]]]
//   with LINE a topic name, ADDRESS 0..255 and CHANNEL 1..16 in plain decimal;
// - a body is taken only as {"on": BOOL} (with "for_s": 1..86400), {"mask": 0..65535},
//   {"channels": {"1".."16": BOOL, ...}} or (jog) {} / nothing, each with "confirm": BOOL or
//   not; the command built is the frame for that board with a matching checksum, whose
//   confirming state is the state asked for; anything else is refused with a reason;
// - a request target becomes a path to route on only when no escape in it decodes to '/', NUL
//   or another control character: the path's separators are the target's own;
// - the Host check takes only this server's names; credentials pass only when they are the
//   configured ones, with their own role;
// - the history's query (the body field read as "key=value&..."): taken only with every
//   filter in its range (board 0..255, channel 1..16, limit 1..1000, since not after until, a
//   cursor that reads as one), refused otherwise with a reason.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "fuzz_check.h"
#include "http_request.h"
#include "relay_frame.h"

namespace {

using namespace relayd;

void CheckRoute(std::string_view path, const Route& r) {
  if (r.kind != Route::Kind::Board && r.kind != Route::Kind::Channel && r.kind != Route::Kind::Jog &&
      r.kind != Route::Kind::Channels) {
    return;
  }
  std::string rebuilt = "/api/v1/lines/" + r.line + "/boards/" + std::to_string(r.address);
  if (r.kind == Route::Kind::Channels) rebuilt += "/channels";
  else if (r.kind != Route::Kind::Board) rebuilt += "/channels/" + std::to_string(r.channel);
  if (r.kind == Route::Kind::Jog) rebuilt += "/jog";
  FUZZ_CHECK(rebuilt == path, fuzz::Show(path) + " read as " + rebuilt);
  FUZZ_CHECK(IsTopicName(r.line) && r.address >= 0 && r.address <= 255, rebuilt);
  FUZZ_CHECK(r.kind == Route::Kind::Board || r.kind == Route::Kind::Channels || (r.channel >= 1 && r.channel <= 16),
             rebuilt);
}

void CheckBody(const Route& r, std::string_view body) {
  SwitchBody q;
  std::string why;
  const BodyError e = ParseSwitchBody(r, body, &q, &why);
  if (e != BodyError::None) {
    FUZZ_CHECK(!why.empty(), "refused " + fuzz::Show(body) + " without a reason");
    return;
  }
  const auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  FUZZ_CHECK(blank || (doc.is_object() && q.confirmed == (doc.contains("confirm") && doc["confirm"] == true)),
             fuzz::Show(body));
  // Keys besides "confirm".
  const std::size_t keys = blank ? 0 : doc.size() - (doc.contains("confirm") ? 1 : 0);
  if (r.kind == Route::Kind::Channels) {
    FUZZ_CHECK(q.batch && q.select != 0 && (q.values & ~q.select) == 0 && keys == 1, fuzz::Show(body));
    FUZZ_CHECK(doc["channels"].size() == static_cast<std::size_t>(__builtin_popcount(q.select)), fuzz::Show(body));
    return;
  }
  FUZZ_CHECK(!q.batch, fuzz::Show(body));
  const BoardCommand& c = q.command;
  const relay::RelayFrame f = c.Frame();
  FUZZ_CHECK(f[1] == r.address && relay::ChecksumMatches(f), relay::HexFrame(f));
  if (r.kind == Route::Kind::Jog) {
    FUZZ_CHECK(f[2] == 0x21 && f[6] == r.channel && c.care == 0 && keys == 0, relay::HexFrame(f));
  } else if (r.kind == Route::Kind::Channel) {
    FUZZ_CHECK(doc.contains("on") && doc["on"].is_boolean(), fuzz::Show(body));
    FUZZ_CHECK(q.for_s == 0 ? !doc.contains("for_s") && keys == 1
                            : q.for_s >= 1 && q.for_s <= kMaxHoldS && doc["for_s"] == q.for_s && keys == 2,
               fuzz::Show(body));
    const bool on = doc["on"].get<bool>();
    const std::uint16_t bit = static_cast<std::uint16_t>(1U << (r.channel - 1));
    FUZZ_CHECK(c.care == bit && c.expect == (on ? bit : 0), fuzz::Show(body));
  } else {
    FUZZ_CHECK(keys == 1 && doc.contains("mask") && doc["mask"].is_number_integer(), fuzz::Show(body));
    const auto mask = doc["mask"].get<std::int64_t>();
    FUZZ_CHECK(mask >= 0 && mask <= 0xFFFF && c.care == 0xFFFF && c.expect == mask, fuzz::Show(body));
  }
}

void CheckHistory(std::string_view query, std::string_view accept) {
  std::vector<std::pair<std::string, std::string>> args;
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view part = query.substr(at, end - at);
    const std::size_t eq = part.find('=');
    args.emplace_back(std::string(part.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1)));
    at = end + 1;
  }
  HistoryRequest h;
  std::string why;
  if (!ParseHistoryRequest(args, accept, &h, &why)) {
    FUZZ_CHECK(!why.empty(), "refused " + fuzz::Show(query) + " without a reason");
    return;
  }
  const HistoryQuery& q = h.query;
  FUZZ_CHECK(q.limit >= 1 && q.limit <= kHistoryMaxLimit, fuzz::Show(query));
  FUZZ_CHECK(!q.address || (*q.address >= 0 && *q.address <= 255), fuzz::Show(query));
  FUZZ_CHECK(!q.channel || (*q.channel >= 1 && *q.channel <= 16), fuzz::Show(query));
  FUZZ_CHECK(!q.since || !q.until || *q.since <= *q.until, fuzz::Show(query));
  FUZZ_CHECK(!q.line || IsTopicName(*q.line), fuzz::Show(query));
  StoreTimeMs t = 0;
  std::int64_t id = 0;
  FUZZ_CHECK(!q.before || ParseHistoryCursor(*q.before, &t, &id), fuzz::Show(query));
}

}  // namespace

FUZZ_TARGET(relayd_http) {
  fuzz::Input in(data, size);
  const std::string_view path = in.Field();
  const std::string_view body = in.Field();
  const std::string_view host = in.Field();
  const std::string_view origin = in.Field();
  const std::string_view authorization = in.Rest();

  const Route r = ParseRoute(path);
  CheckRoute(path, r);
  std::string decoded, why;
  if (DecodePath(path, &decoded, &why)) {
    const std::string_view target = path.substr(0, path.find_first_of("?#"));
    std::size_t slashes = 0;
    for (char ch : target) slashes += ch == '/';
    std::size_t decoded_slashes = 0;
    for (char ch : decoded) {
      decoded_slashes += ch == '/';
      FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F, "a control character from " + fuzz::Show(path));
    }
    FUZZ_CHECK(slashes == decoded_slashes && !decoded.empty() && decoded[0] == '/', fuzz::Show(path) + " read as " +
                                                                                        fuzz::Show(decoded));
  } else {
    FUZZ_CHECK(!why.empty(), "refused " + fuzz::Show(path) + " without a reason");
  }
  std::string allow;
  FUZZ_CHECK(!MethodAllowed(r, "GET", &allow) || (r.kind != Route::Kind::Jog), "a jog on a GET");
  // Every body against every kind of switch, the route's own and the others.
  for (const auto kind : {Route::Kind::Board, Route::Kind::Channel, Route::Kind::Jog, Route::Kind::Channels}) {
    Route s;
    s.kind = kind;
    s.line = "bench";
    s.address = r.address >= 0 ? r.address : 7;
    s.channel = r.channel >= 1 ? r.channel : 3;
    CheckBody(s, body);
  }

  HttpSettings http;
  http.port = 8080;
  http.hosts = {"relays.local"};
  if (HostAllowed(http, 8080, host)) {
    std::string h(host);
    for (char& ch : h) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    const bool known = h.empty() || h == "127.0.0.1" || h == "127.0.0.1:8080" || h == "localhost" ||
                       h == "localhost:8080" || h == "::1" || h == "[::1]" || h == "[::1]:8080" ||
                       h == "relays.local" || h == "relays.local:8080";
    FUZZ_CHECK(known, "took the host " + fuzz::Show(host));
  }
  (void)OriginAllowed(origin, host, false);
  http.username = "ann";
  http.password = "pw";
  http.token = "0123456789abcdef";
  http.users = {{"bo", "viewer-pw", Role::Viewer}};
  http.tokens = {{"ci", "ci-token-0123456789", Role::Operator}};
  std::string who;
  Role role = Role::Viewer;
  if (Authorized(http, authorization, &who, &role)) {
    FUZZ_CHECK((who == "ann" && role == Role::Admin) || (who == "token" && role == Role::Admin) ||
                   (who == "bo" && role == Role::Viewer) || (who == "ci" && role == Role::Operator),
               "authorized as " + fuzz::Show(who));
  }
  bool ok = false;
  (void)Base64Decode(authorization, &ok);
  CheckHistory(body, origin);
}
