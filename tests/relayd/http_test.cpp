// relayd's HTTP front against simulated boards on a pseudo-terminal (and a real mosquitto where
// MQTT meets it): every status of the API, what reaches the wire, the event stream, and
// clients that misbehave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "http_peers.h"
#include "http_request.h"
#include "mqtt_peers.h"
#include "sim_line.h"
#include "test_env.h"
#include "command_hex.h"

namespace relayd_test {
namespace {

constexpr unsigned kHttpCom = 5;
const std::string kHttpToken = "s3cret-token-for-tests-0123";

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir.path() / "token") << kHttpToken << "\n"; }

  // The broker section comes first when given; http_extra goes into [http].
  std::string ConfigText(const std::string& http_extra = "", const std::string& line_extra = "",
                         const std::string& broker = "") const {
    return broker + "[http]\ntoken_file = \"token\"\n" + http_extra +
           "\n[[lines]]\nname = \"bench\"\nport = \"COM5\"\npoll_interval_ms = 100\nreopen_interval_ms = 300\n" +
           line_extra + "\n[[lines.boards]]\naddress = 1\nname = \"Rack\"\njog = true\n"
           "channels = { 1 = \"Pump\", 16 = \"Lamp\" }\n\n[[lines.boards]]\naddress = 2\n";
  }

  void StartApp(const std::string& text, const std::function<void(relayd::Config&)>& adjust = {}) {
    relayd::Config config;
    std::vector<relayd::ConfigError> errors;
    ASSERT_TRUE(relayd::ParseConfig(text, dir.str(), &config, &errors)) << relayd::FormatErrors("test", errors);
    config.http.port = 0;  // the system picks a free one
    if (adjust) adjust(config);
    app = std::make_unique<relayd::App>(config, &logs.log);
    std::string error;
    ASSERT_TRUE(app->Start(&error)) << error;
    port = app->http()->Port();
  }

  // Both boards online with their first state known.
  void StartAll(const std::string& http_extra = "", const std::string& line_extra = "",
                std::vector<relaysim::BoardConfig> boards = {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)},
                relaysim::Options options = {}) {
    ASSERT_TRUE(sim.Start(kHttpCom, std::move(boards), options)) << sim.error();
    StartApp(ConfigText(http_extra, line_extra));
    ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); })) << logs.All();
  }

  bool BoardsOnline() {
    bool all = true;
    app->hub().View([&](const std::vector<relayd::LineView>& lines) {
      for (const auto& b : lines.at(0).boards) all = all && b.online.value_or(false) && b.mask.has_value();
    });
    return all;
  }

  std::vector<std::string> Auth() const { return {"Authorization: Bearer " + kHttpToken}; }
  std::vector<std::string> JsonHeaders() const {
    return {"Authorization: Bearer " + kHttpToken, "Content-Type: application/json", "X-Requested-With: test"};
  }
  HttpResponse Put(const std::string& path, const std::string& body) { return Request(port, "PUT", path, body, JsonHeaders()); }

  std::vector<std::string> CommandFrames() const {
    std::vector<std::string> out;
    for (const auto& r : sim.RecordsToBoard()) {
      if (r.bytes[2] != relay::CMD_QUERY_STATUS) out.push_back(relay::HexFrame(r.bytes));
    }
    return out;
  }
  std::size_t Queries() const {
    std::size_t n = 0;
    for (const auto& r : sim.RecordsToBoard()) n += r.bytes[2] == relay::CMD_QUERY_STATUS;
    return n;
  }

  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  LogCapture logs;
  std::unique_ptr<relayd::App> app;  // last: stops first
  int port = 0;
};

const std::string kHttpBoard1 = "/api/v1/lines/bench/boards/1";

struct ApiCase {
  const char* what;
  std::string method, path, body;
  std::vector<std::string> headers;  // empty: the token and the JSON headers
  int status;
  std::string frame;  // the frame on the wire for a switch; empty: nothing goes out
  std::string host = "";
};

TEST_F(HttpTest, EveryRequestGetsItsStatusAndOnlyGoodSwitchesReachTheWire) {
  StartAll("max_body_bytes = 256\n");
  const std::vector<std::string> json = JsonHeaders();
  const std::vector<ApiCase> cases = {
      {"read all", "GET", "/api/v1/lines", "", Auth(), 200, ""},
      {"read a board", "GET", kHttpBoard1, "", Auth(), 200, ""},
      {"switch on", "PUT", kHttpBoard1 + "/channels/2", R"({"on": true})", json, 200, Hex(1, 0x12, 0, 2)},
      {"switch off", "PUT", kHttpBoard1 + "/channels/1", R"({"on":false})", json, 200, Hex(1, 0x11, 0, 1)},
      {"whole board", "PUT", "/api/v1/lines/bench/boards/2", R"({"mask": 33025})", json, 200, Hex(2, 0x13, 0x81, 0x01)},
      {"jog", "POST", kHttpBoard1 + "/channels/5/jog", "{}", json, 200, Hex(1, 0x21, 0xFA, 5)},
      {"jog where jog is off", "POST", "/api/v1/lines/bench/boards/2/channels/1/jog", "{}", json, 409, ""},
      {"unknown line", "PUT", "/api/v1/lines/attic/boards/1/channels/2", R"({"on":true})", json, 404, ""},
      {"unknown board", "PUT", "/api/v1/lines/bench/boards/9/channels/2", R"({"on":true})", json, 404, ""},
      {"channel 17", "PUT", kHttpBoard1 + "/channels/17", R"({"on":true})", json, 404, ""},
      {"channel 0", "PUT", kHttpBoard1 + "/channels/0", R"({"on":true})", json, 404, ""},
      {"address 256", "GET", "/api/v1/lines/bench/boards/256", "", Auth(), 404, ""},
      {"malformed JSON", "PUT", kHttpBoard1 + "/channels/2", R"({"on": tru)", json, 400, ""},
      {"wrong type", "PUT", kHttpBoard1 + "/channels/2", R"({"on": "yes"})", json, 422, ""},
      {"extra key", "PUT", kHttpBoard1 + "/channels/2", R"({"on": true, "x": 1})", json, 422, ""},
      {"mask too big", "PUT", kHttpBoard1, R"({"mask": 65536})", json, 422, ""},
      {"not an object", "PUT", kHttpBoard1, "[1]", json, 422, ""},
      {"body over the limit", "PUT", kHttpBoard1 + "/channels/2", "{\"on\": true" + std::string(300, ' ') + "}", json, 413, ""},
      {"wrong token", "PUT", kHttpBoard1 + "/channels/2", R"({"on":true})",
       {"Authorization: Bearer wrong-token-0000000000", "Content-Type: application/json", "X-Requested-With: t"}, 401, ""},
      {"no token on a read", "GET", "/api/v1/lines", "", {}, 401, ""},
      {"no token on the page", "GET", "/", "", {}, 401, ""},
      {"cross-site form post", "PUT", kHttpBoard1 + "/channels/2", "on=true",
       {"Authorization: Bearer " + kHttpToken, "Content-Type: application/x-www-form-urlencoded",
        "Origin: http://evil.example"}, 403, ""},
      {"other origin with the header", "PUT", kHttpBoard1 + "/channels/2", R"({"on":true})",
       {"Authorization: Bearer " + kHttpToken, "Content-Type: application/json", "X-Requested-With: t",
        "Origin: http://evil.example"}, 403, ""},
      {"no custom header", "PUT", kHttpBoard1 + "/channels/2", R"({"on":true})",
       {"Authorization: Bearer " + kHttpToken, "Content-Type: application/json"}, 403, ""},
      {"plain text body", "PUT", kHttpBoard1 + "/channels/2", R"({"on":true})",
       {"Authorization: Bearer " + kHttpToken, "Content-Type: text/plain", "X-Requested-With: t"}, 415, ""},
      {"switch on a GET", "GET", kHttpBoard1 + "/channels/2/jog", "", Auth(), 405, ""},
      {"delete", "DELETE", kHttpBoard1 + "/channels/2", "", Auth(), 405, ""},
      {"a foreign host name", "GET", "/api/v1/lines", "", Auth(), 421, "", "rebind.example:80"},
      {"no such path", "GET", "/etc/passwd", "", Auth(), 404, ""},
  };
  std::vector<std::string> expected;
  sim->ClearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = Request(port, c.method, c.path, c.body, c.headers, c.host);
    EXPECT_EQ(r.status, c.status) << r.raw;
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (c.status != 200 && c.method != "GET") {
      EXPECT_TRUE(doc.is_object() && doc.contains("error")) << r.raw;
    }
    if (!c.frame.empty()) expected.push_back(c.frame);
    // The last state the board reported comes with the answer.
    if (c.status == 200 && c.what == std::string("switch on")) {
      EXPECT_EQ(doc["channels"][1], true) << r.body;
      EXPECT_EQ(doc["mask"], 0x0007) << r.body;
    }
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  }
  EXPECT_EQ(CommandFrames(), expected);
  EXPECT_EQ(sim->Mask(2), 0x8101);
  // Credentials never reach the log.
  EXPECT_EQ(logs.All().find(kHttpToken), std::string::npos);
  EXPECT_GE(logs.Count("debug: http: 400"), 1u);
}

TEST_F(HttpTest, ARefusedOrUnconfirmedCommandSaysWhy) {
  // The board must stay "online" long enough for the unconfirmed command to go out.
  StartAll("", "offline_after = 100\nconfirm_timeout_ms = 600\n", {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)});
  sim->SetSilent(2, true);
  sim->ClearLog();
  HttpResponse r = Put("/api/v1/lines/bench/boards/2/channels/1", R"({"on":true})");
  EXPECT_EQ(r.status, 504) << r.raw;
  EXPECT_NE(r.body.find("not confirmed within 600 ms"), std::string::npos) << r.body;
  EXPECT_EQ(CommandFrames(), std::vector<std::string>{Hex(2, 0x12, 0, 1)});
}

TEST_F(HttpTest, OfflineBoardAndLineDownAre503AndNothingIsSent) {
  StartAll("", "offline_after = 2\n");
  sim->SetSilent(2, true);
  ASSERT_TRUE(WaitUntil([&] {
    bool offline = false;
    app->hub().View([&](const auto& lines) { offline = lines[0].boards[1].online == false; });
    return offline;
  }));
  sim->ClearLog();
  HttpResponse r = Put("/api/v1/lines/bench/boards/2/channels/1", R"({"on":true})");
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_NE(r.body.find("is offline"), std::string::npos) << r.body;

  sim->Unplug();
  ASSERT_TRUE(WaitUntil([&] {
    bool up = true;
    app->hub().View([&](const auto& lines) { up = lines[0].up; });
    return !up;
  })) << logs.All();
  r = Put(kHttpBoard1 + "/channels/3", R"({"on":true})");
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_NE(r.body.find("down"), std::string::npos) << r.body;
  EXPECT_EQ(Request(port, "GET", "/api/v1/health", "", Auth()).status, 503);
  EXPECT_TRUE(CommandFrames().empty());
}

TEST_F(HttpTest, TheEventStreamStartsWithTheStateAndCarriesEveryChange) {
  StartAll();
  EventStream events(port, Auth());
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  EXPECT_NE(events.Text().find("\"name\":\"Rack\""), std::string::npos);
  // A change made on the board itself (not by relayd).
  sim->SetMask(1, 0x0105);
  ASSERT_TRUE(events.WaitFor("\"mask\":261")) << events.Text();
  // A command from this front: the state and the result.
  ASSERT_EQ(Put(kHttpBoard1 + "/channels/2", R"({"on":true})").status, 200);
  ASSERT_TRUE(events.WaitFor("\"mask\":263")) << events.Text();
  ASSERT_TRUE(events.WaitFor("\"command\":\"channel 2 ON\"")) << events.Text();
  // A board that stops answering.
  sim->SetSilent(2, true);
  ASSERT_TRUE(events.WaitFor("\"online\":false")) << events.Text();
  sim->SetSilent(2, false);
  ASSERT_TRUE(events.WaitFor("\"online\":true")) << events.Text();
  // An event stream needs the credentials like everything else.
  EventStream stranger(port);
  ASSERT_TRUE(WaitUntil([&] { return stranger.Closed(); }));
  EXPECT_EQ(stranger.Text().rfind("HTTP/1.1 401", 0), 0u) << stranger.Text();
}

TEST_F(HttpTest, MqttAndHttpSeeEachOthersCommands) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)})) << sim.error();
  Client watcher(broker.port(), "#");
  ASSERT_TRUE(watcher.WaitSubscribed());
  StartApp(ConfigText("", "", "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                                  "\nclient_id = \"webtest\"\n\n"));
  ASSERT_TRUE(watcher.WaitLast("relayboard/bench/1/availability", "online")) << logs.All();
  EventStream events(port, Auth());
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  // MQTT -> the web's event stream.
  ASSERT_TRUE(watcher.Publish("relayboard/bench/1/4/set", "ON"));
  ASSERT_TRUE(events.WaitFor("\"command\":\"channel 4 ON\"")) << events.Text();
  EXPECT_NE(events.Text().find("\"front\":\"mqtt\""), std::string::npos);
  ASSERT_TRUE(events.WaitFor("\"mask\":13")) << events.Text();
  // HTTP -> the retained state on the broker.
  ASSERT_EQ(Put(kHttpBoard1 + "/channels/16", R"({"on":true})").status, 200);
  EXPECT_TRUE(watcher.WaitLast("relayboard/bench/1/16", "ON"));
  // A failed web command shows on the board's error topic too.
  sim->SetSilent(2, true);
  ASSERT_TRUE(watcher.WaitLast("relayboard/bench/2/availability", "offline")) << logs.All();
  EXPECT_EQ(Put("/api/v1/lines/bench/boards/2/channels/1", R"({"on":true})").status, 503);
}

TEST_F(HttpTest, MetricsAndHealthTellTheLinesStory) {
  StartAll();
  ASSERT_EQ(Put(kHttpBoard1 + "/channels/2", R"({"on":true})").status, 200);
  const HttpResponse m = Request(port, "GET", "/metrics", "", Auth());
  ASSERT_EQ(m.status, 200);
  for (const char* part : {"relayd_commands_total{result=\"confirmed\"} 1", "relayd_line_up{line=\"bench\"} 1",
                           "relayd_command_latency_seconds_count 1", "relayd_board_online{line=\"bench\",address=\"2\"} 1",
                           "relayd_event_streams 0", "relayd_exchanges_total{line=\"bench\"} "}) {
    EXPECT_NE(m.body.find(part), std::string::npos) << part << "\n" << m.body;
  }
  EXPECT_EQ(Request(port, "GET", "/api/v1/health", "", Auth()).status, 200);
  const HttpResponse api = Request(port, "GET", "/api/v1/openapi.json", "", Auth());
  ASSERT_EQ(api.status, 200);
  EXPECT_EQ(nlohmann::json::parse(api.body)["openapi"], "3.0.3");
}

TEST_F(HttpTest, ThePageIsServedWithItsGuards) {
  StartAll();
  for (const char* file : {"/", "/app.js", "/style.css"}) {
    SCOPED_TRACE(file);
    HttpResponse r = Request(port, "GET", file, "", Auth());
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_FALSE(r.body.empty());
  }
}

TEST_F(HttpTest, AClientThatNeverReadsItsStreamLosesItAndTheLineGoesOn) {
  relaysim::Options fast;
  fast.pace = false;
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)}, fast)) << sim.error();
  StartApp(ConfigText(), [](relayd::Config& c) {
    c.http.stream_queue_cap = 8;
    c.lines[0].poll_interval_ms = 20;
  });
  ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); }));
  // This one reads everything; the other asks for a tiny receive window and never reads.
  EventStream reader(port, Auth());
  ASSERT_TRUE(reader.WaitFor("event: snapshot"));
  const int stalled = ConnectLoopback(port, 1024);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(SendAll(stalled, "GET /api/v1/events HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kHttpToken + "\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return app->http()->EventStreams() == 2; }));
  // A change on every poll, until the stalled stream is given up.
  std::uint16_t mask = 0;
  const std::size_t queries = Queries();
  ASSERT_TRUE(WaitUntil([&] {
    sim->SetMask(1, ++mask);
    sim->SetMask(2, static_cast<std::uint16_t>(~mask));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return app->http()->EventStreams() == 1;
  })) << logs.All();
  // The line polled on meanwhile, and the reading client is still served.
  EXPECT_GT(Queries(), queries + 20);
  sim->SetMask(1, 0xABCD);
  EXPECT_TRUE(reader.WaitFor("\"mask\":43981"));
  EXPECT_FALSE(reader.Closed());
  ::close(stalled);
  const HttpResponse m = Request(port, "GET", "/metrics", "", Auth());
  EXPECT_NE(m.body.find("relayd_event_streams_dropped_total 1"), std::string::npos) << m.body;
}

TEST_F(HttpTest, SlowAndFloodingClientsAreBoundedAndTheLinePollsOn) {
  StartAll("max_connections = 16\nmax_connections_per_client = 8\nidle_timeout_s = 2\n");
  // Slowloris: connections that send half a request and then nothing.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) continue;
    SendAll(fd, "GET /api/v1/lines HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  EXPECT_LE(app->http()->OpenConnections(), 8);
  const std::size_t queries = Queries();
  ASSERT_TRUE(WaitUntil([&] { return Queries() >= queries + 10; }));
  // The idle time-out closes every one of them.
  for (int fd : slow) {
    std::string ignored;
    EXPECT_TRUE(ReadToClose(fd, &ignored));
    ::close(fd);
  }
  // And the server answers again.
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", Auth()).status, 200);
  // Headers over the connection's memory budget are refused, not kept.
  const HttpResponse big = Request(port, "GET", "/api/v1/lines", "", {"Authorization: Bearer " + kHttpToken, "X-Big: " + std::string(40000, 'a')});
  EXPECT_GE(big.status, 400);
  EXPECT_LT(big.status, 500);
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", Auth()).status, 200);
}

// HTTPS with the configured certificate, as curl (verifying it) meets it; plain HTTP on that
// port gets no API answer.
TEST_F(HttpTest, TlsServesTheApiWithTheConfiguredCertificate) {
  TlsFiles tls;
  ASSERT_TRUE(MakeTlsFiles(dir.str(), &tls));
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)})) << sim.error();
  StartApp(ConfigText("[http.tls]\ncert_file = \"" + tls.cert + "\"\nkey_file = \"" + tls.key + "\"\n"));
  EXPECT_EQ(app->http()->Url().rfind("https://127.0.0.1:", 0), 0u);
  const std::string out = dir.str() + "/curl.out";
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/lines";
  pid_t pid = Spawn({"/usr/bin/curl", "-sS", "--cacert", tls.ca, "-H", "Authorization: Bearer " + kHttpToken, "-o",
                     "/dev/null", "-w", "status=%{http_code}", url},
                    out);
  ASSERT_EQ(WaitExit(pid), 0);
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(seen.find("status=200"), std::string::npos) << seen;
  EXPECT_NE(Request(port, "GET", "/api/v1/lines", "", Auth()).status, 200);
  // TLS 1.0 and 1.1 are refused (the client allowed every cipher it has, so that only the
  // version decides).
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    const std::string old_out = dir.str() + "/curl-" + version + ".out";
    pid = Spawn({"/usr/bin/curl", "-sS", "--cacert", tls.ca, "--tlsv1.0", "--tls-max", version, "--ciphers",
                 "DEFAULT@SECLEVEL=0", "-H", "Authorization: Bearer " + kHttpToken, "-o", "/dev/null", "-w",
                 "status=%{http_code}", url},
                old_out);
    EXPECT_NE(WaitExit(pid), 0);
    std::ifstream old_in(old_out);
    const std::string old_seen((std::istreambuf_iterator<char>(old_in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old_seen.find("status=200"), std::string::npos) << old_seen;
  }
}

// Without credentials the page says so; it still needs no token.
TEST_F(HttpTest, WithoutCredentialsTheStateSaysSo) {
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005)})) << sim.error();
  StartApp("[http]\n[[lines]]\nname = \"bench\"\nport = \"COM5\"\n[[lines.boards]]\naddress = 1\n");
  const HttpResponse r = Request(port, "GET", "/api/v1/lines");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["server"]["credentials"], false);
  EXPECT_GE(logs.Count("no credentials"), 1u);
}

TEST_F(HttpTest, HttpConfigurationMistakesAreExplainedWithTheirLine) {
  std::ofstream(dir.path() / "short") << "abc\n";
  std::ofstream(dir.path() / "locked.key") << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::string lines = "\n[[lines]]\nname = \"bench\"\nport = \"COM5\"\n[[lines.boards]]\naddress = 1\n";
  struct Case {
    std::string http;
    int line;  // of the error; 0: none expected
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[http]\naddress = \"0.0.0.0\"\n", 2, "which other machines reach: name credentials"},
      {"[http]\naddress = \"::\"\n", 2, "which other machines reach"},
      {"[http]\npassword = \"x\"\n", 2, "password in [http] is not accepted in the file"},
      {"[http]\ntoken = \"0123456789abcdefgh\"\n", 2, "token in [http] is not accepted in the file"},
      {"[http]\nusername = \"ann\"\n", 2, "needs a password_file"},
      {"[http]\ntoken_file = \"short\"\n", 2, "too short"},
      {"[http]\ntoken_file = \"missing\"\n", 2, "cannot be read"},
      {"[http]\naddress = \"relays.local\"\n", 2, "must be an IP address"},
      {"[http]\nport = 70000\n", 2, "between 1 and 65535"},
      {"[http]\nlisten = 1\n", 2, "unknown key \"listen\" in [http]"},
      {"[http]\n[http.tls]\ncert_file = \"token\"\n", 2, "needs both cert_file and key_file"},
      {"[http]\n[[http.users]]\nname = \"ann\"\npassword_file = \"token\"\nrole = \"boss\"\n", 5,
       "role \"boss\" in [[http.users]] must be viewer, operator or admin"},
      {"[http]\n[[http.users]]\nname = \"ann\"\npassword_file = \"token\"\n", 2, "role is missing in [[http.users]]"},
      {"[http]\n[[http.tokens]]\nrole = \"viewer\"\ntoken_file = \"token\"\n", 2, "name is missing in [[http.tokens]]"},
      {"[http]\n[[http.users]]\nname = \"ann\"\nrole = \"viewer\"\n", 2, "password_file is missing"},
      {"[http]\n[[http.users]]\nname = \"ann\"\npassword_file = \"token\"\nrole = \"viewer\"\n"
       "[[http.tokens]]\nname = \"ann\"\ntoken_file = \"token\"\nrole = \"admin\"\n", 7, "\"ann\" in [[http.tokens]] is taken (line 3)"},
      {"[http]\nusername = \"ann\"\npassword_file = \"token\"\n[[http.users]]\nname = \"ann\"\npassword_file = \"token\"\n"
       "role = \"viewer\"\n", 5, "is taken (line 2)"},
      {"[http]\n[[http.tokens]]\nname = \"ci\"\ntoken_file = \"short\"\nrole = \"viewer\"\n", 4, "too short"},
      {"[http]\n[[http.users]]\nname = \"ann\"\npassword_file = \"missing\"\nrole = \"viewer\"\n", 4, "cannot be read"},
      {"[http]\ntoken_file = \"token\"\n[[http.tokens]]\nname = \"ci\"\ntoken_file = \"token\"\nrole = \"viewer\"\n", 5,
       "is the one of \"token\""},
      {"[http]\n[[http.users]]\nname = \"a:b\"\npassword_file = \"token\"\nrole = \"viewer\"\n", 3, "without ':'"},
      {"[http]\n[[http.users]]\nname = \"ann\"\npassword = \"x\"\n", 4, "unknown key \"password\" in [[http.users]]"},
      {"[http]\nusers = \"ann\"\n", 2, "users in [http] must be a list of tables"},
      {"[http]\nport = 8080\nhosts = [\"relays.example\"]\n", 3, "hosts in [http] need credentials"},
      {"[http]\ntoken_file = \"token\"\n[http.tls]\ncert_file = \"token\"\nkey_file = \"locked.key\"\n", 5,
       "is protected by a passphrase"},
      {"[http]\naddress = \"0.0.0.0\"\nusername = \"ann\"\npassword_file = \"short\"\n", 4, "too short"},
      {"[http]\naddress = \"0.0.0.0\"\ntoken_file = \"token\"\n", 0, ""},
      {"[http]\naddress = \"0.0.0.0\"\n[[http.tokens]]\nname = \"ci\"\ntoken_file = \"token\"\nrole = \"viewer\"\n", 0, ""},
      {"[http]\naddress = \"127.0.0.2\"\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http);
    relayd::Config config;
    std::vector<relayd::ConfigError> errors;
    const bool ok = relayd::ParseConfig(c.http + lines, dir.str(), &config, &errors);
    if (c.line == 0) {
      EXPECT_TRUE(ok) << relayd::FormatErrors("t", errors);
      EXPECT_TRUE(config.http_enabled);
      EXPECT_FALSE(config.mqtt);  // no [broker]: web only
      continue;
    }
    ASSERT_FALSE(ok);
    bool found = false;
    for (const auto& e : errors) found = found || (e.line == c.line && e.message.find(c.message) != std::string::npos);
    EXPECT_TRUE(found) << relayd::FormatErrors("t", errors);
  }
  // Warnings: the file is right, but something in it deserves a word.
  std::ofstream(dir.path() / "open.key") << "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  std::filesystem::permissions(dir.path() / "open.key", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  const std::vector<Case> warned = {
      {"[http]\ntoken_file = \"token\"\n[http.tls]\ncert_file = \"token\"\nkey_file = \"open.key\"\n", 5,
       "is open to group or others"},
      {"[http]\naddress = \"0.0.0.0\"\nusername = \"ann\"\npassword_file = \"token\"\n", 3,
       "HTTP Basic over plain HTTP"},
      {"[http]\nusername = \"ann\"\npassword_file = \"short\"\n", 3, "only 3 characters"},
  };
  for (const auto& c : warned) {
    SCOPED_TRACE(c.http);
    relayd::Config config;
    std::vector<relayd::ConfigError> errors, warnings;
    EXPECT_TRUE(relayd::ParseConfig(c.http + lines, dir.str(), &config, &errors, &warnings))
        << relayd::FormatErrors("t", errors);
    bool found = false;
    for (const auto& w : warnings) found = found || (w.line == c.line && w.message.find(c.message) != std::string::npos);
    EXPECT_TRUE(found) << relayd::FormatErrors("t", warnings);
  }
  // Without [http], as before: MQTT with the broker on this machine.
  relayd::Config config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig(lines, dir.str(), &config, &errors));
  EXPECT_TRUE(config.mqtt);
  EXPECT_FALSE(config.http_enabled);
}

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Users and tokens with a role each, besides the single token of [http] (an admin).
const std::string kRoleUsers =
    "[[http.users]]\nname = \"vera\"\npassword_file = \"vera.pw\"\nrole = \"viewer\"\n"
    "[[http.users]]\nname = \"otto\"\npassword_file = \"otto.pw\"\nrole = \"operator\"\n"
    "[[http.users]]\nname = \"ada\"\npassword_file = \"ada.pw\"\nrole = \"admin\"\n"
    "[[http.tokens]]\nname = \"monitor\"\ntoken_file = \"monitor.token\"\nrole = \"viewer\"\n"
    "[[http.tokens]]\nname = \"ci\"\ntoken_file = \"ci.token\"\nrole = \"operator\"\n";

struct Principal {
  std::string name;  // who the server names
  std::string role;
  std::string authorization;  // empty: none sent
};

void WriteRoleSecrets(const testsupport::TempDir& dir) {
  for (const char* u : {"vera", "otto", "ada"}) std::ofstream(dir.path() / (std::string(u) + ".pw")) << u << "-pw\n";
  std::ofstream(dir.path() / "monitor.token") << "monitor-token-0123456789\n";
  std::ofstream(dir.path() / "ci.token") << "ci-token-0123456789abcdef\n";
}

const std::vector<Principal>& RolePrincipals() {
  static const std::vector<Principal> all = {
      {"vera", "viewer", "Authorization: Basic " + Base64("vera:vera-pw")},
      {"monitor", "viewer", "Authorization: Bearer monitor-token-0123456789"},
      {"otto", "operator", "Authorization: Basic " + Base64("otto:otto-pw")},
      {"ci", "operator", "Authorization: Bearer ci-token-0123456789abcdef"},
      {"ada", "admin", "Authorization: Basic " + Base64("ada:ada-pw")},
      {"token", "admin", "Authorization: Bearer " + kHttpToken},
  };
  return all;
}

// Each role against each action, on the wire: what a role may not do sends nothing.
struct RoleAction {
  const char* what;
  std::string method, path, body;
  int viewer, operator_, admin;  // the status for each role
  std::string frame;             // on the wire when it is allowed
};

// Board 1 starts at 0x0005 (channels 1 and 3 on); channel 3 asks first, channel 4 is locked.
// Each role runs the whole list, so every action leaves the board as the next one expects it.
std::vector<RoleAction> RoleActions() {
  const std::string batch = kHttpBoard1 + "/channels";
  return {
      {"read", "GET", "/api/v1/lines", "", 200, 200, 200, ""},
      {"read a board", "GET", kHttpBoard1, "", 200, 200, 200, ""},
      {"metrics", "GET", "/metrics", "", 200, 200, 200, ""},
      {"switch", "PUT", kHttpBoard1 + "/channels/2", R"({"on": true})", 403, 200, 200, Hex(1, 0x12, 0, 2)},
      {"switch off", "PUT", kHttpBoard1 + "/channels/2", R"({"on": false})", 403, 200, 200, Hex(1, 0x11, 0, 2)},
      {"whole board", "PUT", kHttpBoard1, R"({"mask": 5})", 403, 200, 200, Hex(1, 0x13, 0, 5)},
      {"jog", "POST", kHttpBoard1 + "/channels/5/jog", "{}", 403, 200, 200, Hex(1, 0x21, 0xFA, 5)},
      {"switch locked", "PUT", kHttpBoard1 + "/channels/4", R"({"on": true})", 403, 403, 200, Hex(1, 0x12, 0, 4)},
      {"switch locked off", "PUT", kHttpBoard1 + "/channels/4", R"({"on": false})", 403, 403, 200, Hex(1, 0x11, 0, 4)},
      {"confirm channel unconfirmed", "PUT", kHttpBoard1 + "/channels/3", R"({"on": false})", 403, 428, 428, ""},
      {"confirm channel confirmed", "PUT", kHttpBoard1 + "/channels/3", R"({"on": false, "confirm": true})", 403, 200, 200,
       Hex(1, 0x11, 0, 3)},
      {"confirm channel back on", "PUT", kHttpBoard1 + "/channels/3", R"({"confirm": true, "on": true})", 403, 200, 200,
       Hex(1, 0x12, 0, 3)},
      {"whole board over a confirm channel", "PUT", kHttpBoard1, R"({"mask": 1})", 403, 428, 428, ""},
      {"batch", "PUT", batch, R"({"channels": {"2": true, "5": true}})", 403, 200, 200, Hex(1, 0x13, 0, 0x17)},
      {"batch back", "PUT", batch, R"({"channels": {"2": false, "5": false}})", 403, 200, 200, Hex(1, 0x13, 0, 0x05)},
      {"batch over a confirm channel", "PUT", batch, R"({"channels": {"2": true, "3": false}})", 403, 428, 428, ""},
      {"batch over a locked channel", "PUT", batch, R"({"channels": {"2": true, "4": true}})", 403, 403, 200,
       Hex(1, 0x13, 0, 0x0F)},
      {"batch back from it", "PUT", batch, R"({"channels": {"2": false, "4": false}})", 403, 200, 200,
       Hex(1, 0x13, 0, 0x05)},
      {"batch breaking an interlock", "PUT", batch, R"({"channels": {"9": true, "10": true}})", 403, 409, 409, ""},
      {"batch of no channel", "PUT", batch, R"({"channels": {}})", 422, 422, 422, ""},
      {"batch of channel 17", "PUT", batch, R"({"channels": {"17": true}})", 422, 422, 422, ""},
      {"timed", "PUT", kHttpBoard1 + "/channels/6", R"({"on": true, "for_s": 3600})", 403, 200, 200, Hex(1, 0x12, 0, 6)},
      {"timed too long", "PUT", kHttpBoard1 + "/channels/6", R"({"on": true, "for_s": 86401})", 422, 422, 422, ""},
      {"timed for no time", "PUT", kHttpBoard1 + "/channels/6", R"({"on": true, "for_s": 0})", 422, 422, 422, ""},
      {"timed, ended early", "PUT", kHttpBoard1 + "/channels/6", R"({"on": false})", 403, 200, 200, Hex(1, 0x11, 0, 6)},
      {"timed off", "PUT", kHttpBoard1 + "/channels/6", R"({"on": false, "for_s": 3600})", 403, 200, 200, Hex(1, 0x11, 0, 6)},
      {"timed off, ended early", "PUT", kHttpBoard1 + "/channels/6", R"({"on": false})", 403, 200, 200, Hex(1, 0x11, 0, 6)},
      {"timed locked", "PUT", kHttpBoard1 + "/channels/4", R"({"on": true, "for_s": 5})", 403, 403, 200,
       Hex(1, 0x12, 0, 4)},
      {"timed locked ended", "PUT", kHttpBoard1 + "/channels/4", R"({"on": false})", 403, 403, 200, Hex(1, 0x11, 0, 4)},
  };
}

// Board 1 with a confirm-first channel 3, a locked channel 4 and channels 9 and 10 never on
// together.
std::string GuardedLine() {
  return "\n[[lines]]\nname = \"bench\"\nport = \"COM5\"\npoll_interval_ms = 100\nreopen_interval_ms = 300\n"
         "\n[[lines.boards]]\naddress = 1\nname = \"Rack\"\njog = true\n"
         "channels = { 1 = \"Pump\", 3 = { name = \"Heater\", confirm = true }, 4 = { name = \"Press\", locked = true } }\n"
         "[[lines.boards.interlock]]\nchannels = [9, 10]\ndead_time_ms = 0\n"
         "\n[[lines.boards]]\naddress = 2\n";
}

TEST_F(HttpTest, EachRoleMayDoWhatItsRoleSaysAndNothingMore) {
  WriteRoleSecrets(dir);
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)})) << sim.error();
  StartApp("[http]\ntoken_file = \"token\"\n" + kRoleUsers + GuardedLine());
  ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); })) << logs.All();
  auto run = [&](const Principal& p) {
    for (const auto& a : RoleActions()) {
      SCOPED_TRACE(p.name + " (" + p.role + "): " + a.what);
      const int expected = p.role == "viewer" ? a.viewer : p.role == "operator" ? a.operator_ : a.admin;
      std::vector<std::string> headers = {"Content-Type: application/json", "X-Requested-With: test"};
      if (!p.authorization.empty()) headers.push_back(p.authorization);
      sim->ClearLog();
      const HttpResponse r = Request(port, a.method, a.path, a.body, headers);
      EXPECT_EQ(r.status, expected) << r.raw;
      const std::vector<std::string> frames =
          expected == 200 && !a.frame.empty() ? std::vector<std::string>{a.frame} : std::vector<std::string>{};
      EXPECT_EQ(CommandFrames(), frames);
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      // Each refusal says why, in words the page shows.
      const std::string error = doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : "";
      if (expected == 403) {
        EXPECT_NE(error.find(p.role == "viewer" ? "viewer" : "locked"), std::string::npos) << r.body;
      }
      if (expected == 428) {
        EXPECT_NE(error.find("must be confirmed"), std::string::npos) << r.body;
      }
      if (a.what == std::string("read")) {
        EXPECT_EQ(doc["server"]["user"], p.name) << r.body;
        EXPECT_EQ(doc["server"]["role"], p.role) << r.body;
        auto& board = doc["lines"][0]["boards"][0];
        EXPECT_EQ(board["guards"][2], "confirm") << r.body;
        EXPECT_EQ(board["guards"][3], "locked") << r.body;
        EXPECT_EQ(board["guards"][4], "") << r.body;
      }
      if (expected == 200 && a.what == std::string("batch")) {
        // The confirmed state of every channel asked for, and of the whole board.
        EXPECT_EQ(doc["switched"], nlohmann::json({{"2", true}, {"5", true}})) << r.body;
        EXPECT_EQ(doc["mask"], 0x17) << r.body;
      }
      if (expected == 200 && a.what == std::string("timed")) {
        EXPECT_EQ(doc["for_s"], 3600) << r.body;
        auto board = nlohmann::json::parse(Request(port, "GET", kHttpBoard1, "", headers).body, nullptr, false);
        ASSERT_EQ(board["timers"].size(), 1u) << board.dump();
        EXPECT_EQ(board["timers"][0]["channel"], 6);
        EXPECT_EQ(board["timers"][0]["on"], false);
      }
      // Who made the last change of a channel, with its time.
      if (expected == 200 && a.what == std::string("switch")) {
        auto board = nlohmann::json::parse(Request(port, "GET", kHttpBoard1, "", headers).body, nullptr, false);
        auto& last = board["last_change"][1];
        EXPECT_EQ(last["source"], p.name.empty() ? "http" : "http (" + p.name + ")") << board.dump();
        EXPECT_EQ(last["time"].dump().size(), std::string("\"2026-12-17T09:10:11.123Z\"").size()) << board.dump();
      }
    }
    EXPECT_EQ(sim->Mask(1), 0x0005);
  };
  for (const auto& p : RolePrincipals()) run(p);
  // A viewer watches the event stream like everyone.
  EventStream events(port, {RolePrincipals()[0].authorization});
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  EXPECT_TRUE(events.WaitFor("\"role\":\"viewer\"")) << events.Text();
  // A wrong password for a known user is no role at all.
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", {"Authorization: Basic " + Base64("ada:otto-pw")}).status, 401);

  // Only named users, no single username: a browser must still be asked for a user and password.
  app.reset();
  StartApp("[http]\n" + kRoleUsers + GuardedLine());
  HttpResponse login = Request(port, "GET", "/");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.headers["www-authenticate"].rfind("Basic ", 0), 0u) << login.raw;

  // Without any credentials (loopback only) everyone switches as before roles, but nobody is an
  // admin: a locked channel is not switched from an open page.
  app.reset();
  StartApp("[http]\n" + GuardedLine());
  ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); })) << logs.All();
  run(Principal{"", "operator", ""});
}

// Who switched what: every result and refusal on the event stream with its source and time; a
// timed switch ends on the wire by itself, under its own source.
TEST_F(HttpTest, TheEventStreamCarriesTheAuditTrailAndATimedSwitchEnds) {
  WriteRoleSecrets(dir);
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)})) << sim.error();
  StartApp("[http]\ntoken_file = \"token\"\n" + kRoleUsers + GuardedLine());
  ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); })) << logs.All();
  EventStream events(port, {RolePrincipals()[0].authorization});  // a viewer watches
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  const std::vector<std::string> otto = {RolePrincipals()[2].authorization, "Content-Type: application/json",
                                         "X-Requested-With: test"};
  sim->ClearLog();
  // A refusal: an event with the reason, nothing on the wire.
  EXPECT_EQ(Request(port, "PUT", kHttpBoard1 + "/channels/4", R"({"on": true})", otto).status, 403);
  ASSERT_TRUE(events.WaitFor("\"result\":\"forbidden\"")) << events.Text();
  // A timed switch: on now, off by itself a second later.
  const HttpResponse r = Request(port, "PUT", kHttpBoard1 + "/channels/2", R"({"on": true, "for_s": 1})", otto);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(WaitUntil([&] { return CommandFrames().size() >= 2; })) << logs.All();
  EXPECT_EQ(CommandFrames(), (std::vector<std::string>{Hex(1, 0x12, 0, 2), Hex(1, 0x11, 0, 2)}));
  ASSERT_TRUE(events.WaitFor("event: timer")) << events.Text();
  ASSERT_TRUE(events.WaitFor("\"text\":\"timer (http (otto))\"")) << events.Text();
  // The timer's result may follow the state it made: wait for all three results.
  ASSERT_TRUE(events.WaitFor("event: command\n", 3)) << events.Text();
  // Each command event: its time, its result, its source.
  std::vector<nlohmann::json> commands;
  const std::string text = events.Text();
  for (auto pos = text.find("event: command\n"); pos != std::string::npos; pos = text.find("event: command\n", pos + 1)) {
    const auto data = text.find("data: ", pos);
    commands.push_back(nlohmann::json::parse(text.substr(data + 6, text.find('\n', data) - data - 6), nullptr, false));
  }
  ASSERT_EQ(commands.size(), 3u) << text;
  EXPECT_EQ(commands[0]["result"], "forbidden");
  EXPECT_NE(commands[0]["error"].get<std::string>().find("locked"), std::string::npos) << commands[0].dump();
  EXPECT_EQ(commands[0]["source"]["who"], "otto");
  EXPECT_EQ(commands[1]["result"], "confirmed");
  EXPECT_EQ(commands[1]["command"], "channel 2 ON for 1 s");
  EXPECT_EQ(commands[2]["source"]["front"], "timer");
  EXPECT_EQ(commands[2]["command"], "channel 2 OFF");
  for (const auto& c : commands) EXPECT_EQ(c["time"].get<std::string>().back(), 'Z') << c.dump();
  // The channel's last change is the timer's, and the board says so.
  ASSERT_TRUE(WaitUntil([&] {
    const auto board = nlohmann::json::parse(Request(port, "GET", kHttpBoard1, "", otto).body, nullptr, false);
    return board.is_object() && board["last_change"][1].is_object() &&
           board["last_change"][1]["source"] == "timer (http (otto))" && board["timers"].empty();
  }));
}

// A proxy in front makes everyone who reaches it a client on loopback: without credentials
// relayd refuses what a proxy marks as forwarded, and with them it takes it.
TEST_F(HttpTest, ForwardedRequestsNeedCredentials) {
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005)})) << sim.error();
  StartApp("[http]\n[[lines]]\nname = \"bench\"\nport = \"COM5\"\n[[lines.boards]]\naddress = 1\n");
  for (const char* header : {"X-Forwarded-For: 203.0.113.7", "Forwarded: for=203.0.113.7", "X-Forwarded-Host: relays.example",
                             "x-forwarded-proto: https", "X-Real-IP: 203.0.113.7"}) {
    SCOPED_TRACE(header);
    const HttpResponse r = Request(port, "GET", "/api/v1/lines", "", {header});
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_NE(r.body.find("proxy"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines").status, 200);
  app.reset();
  StartApp(ConfigText());
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", {"Authorization: Bearer " + kHttpToken, "X-Forwarded-For: 203.0.113.7"}).status,
            200);
}

// Host and path are read as the client sent them: one Host, and no encoded separator or NUL
// that would make one path look like another.
TEST_F(HttpTest, HostAndPathAreReadAsSent) {
  StartAll();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + kHttpToken + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no Host", "GET /api/v1/lines HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n", 400},
      {"two Hosts, the right one first", "GET /api/v1/lines HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + auth +
                                             "Connection: close\r\n\r\n", 400},
      {"two equal Hosts", "GET /api/v1/lines HTTP/1.1\r\n" + host + host + auth + "Connection: close\r\n\r\n", 400},
      {"a NUL in the path", "GET /metrics%00.js HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 400},
      {"an encoded slash", "GET /api/v1/lines/bench/boards/1%2Fchannels/2 HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n",
       400},
      {"an encoded slash at the top", "GET /api%2Fv1/lines HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 400},
      {"a broken escape", "GET /api/v1/lines%2 HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 400},
      {"an encoded percent", "GET /metrics%2500 HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 404},
      {"an encoded letter", "GET /api/v1/%6Cines HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 200},
      {"a query", "GET /api/v1/lines?x=%2F HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 200},
      {"the plain path", "GET /metrics HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = RawExchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
  }
}

// Everything the headers decide is answered before any of the body is read: no "100
// Continue", and the body that never comes is not waited for.
TEST_F(HttpTest, RequestsAreJudgedByTheirHeadersBeforeTheBody) {
  StartAll();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string json = "Content-Type: application/json\r\nX-Requested-With: t\r\n";
  const std::string auth = "Authorization: Bearer " + kHttpToken + "\r\n";
  struct Case {
    const char* what;
    std::string head;  // after the request line and Host
    int status;
    std::string path = kHttpBoard1 + "/channels/2";
    std::string host_name = "";
  };
  const std::vector<Case> cases = {
      {"wrong token", "Authorization: Bearer wrong-token-0000000000\r\n" + json + "Content-Length: 100\r\n", 401},
      {"no token", json + "Content-Length: 100\r\n", 401},
      {"foreign host", auth + json + "Content-Length: 100\r\n", 421, kHttpBoard1 + "/channels/2", "evil.example"},
      {"no such path", auth + json + "Content-Length: 100\r\n", 404, "/api/v1/nothing"},
      {"not a switching route", auth + json + "Content-Length: 100\r\n", 405, "/api/v1/lines"},
      {"too long", auth + json + "Content-Length: 100000\r\n", 413},
      {"too long, chunked", auth + json + "Transfer-Encoding: chunked\r\n", 0},
      {"no custom header", auth + "Content-Type: application/json\r\nContent-Length: 100\r\n", 403},
      {"not JSON", auth + "Content-Type: text/plain\r\nX-Requested-With: t\r\nContent-Length: 100\r\n", 415},
  };
  for (const auto& c : cases) {
    if (c.status == 0) continue;  // chunked: its length is only known as it comes
    SCOPED_TRACE(c.what);
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "PUT " + c.path + " HTTP/1.1\r\nHost: " + (c.host_name.empty() ? host : c.host_name) + "\r\n" +
                                c.head + "Expect: 100-continue\r\n\r\n"));
    std::string raw;
    ReadToClose(fd, &raw);
    ::close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  }
}

// Clients that trickle a body, from one address, take neither every connection nor their
// connection for ever; a client at another address is answered meanwhile.
TEST_F(HttpTest, AFloodFromOneAddressLeavesRoomForOthersAndTrickledBodiesEnd) {
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)})) << sim.error();
  StartApp(ConfigText("max_connections = 16\nidle_timeout_s = 5\n"),
           [](relayd::Config& c) { c.http.request_deadline_ms = 1500; });
  ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); }));
  std::vector<int> flood;
  for (int i = 0; i < 16; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) continue;
    SendAll(fd, "PUT " + kHttpBoard1 + "/channels/2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kHttpToken +
                    "\r\nContent-Type: application/json\r\nX-Requested-With: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    flood.push_back(fd);
  }
  // A chunk of one byte now and then keeps each of them busy.
  std::atomic<bool> stop{false};
  std::atomic<int> open{static_cast<int>(flood.size())};
  std::thread trickle([&] {
    std::vector<bool> alive(flood.size(), true);
    while (!stop && open > 0) {
      for (std::size_t i = 0; i < flood.size(); ++i) {
        if (alive[i] && !SendAll(flood[i], "1\r\n \r\n")) {
          alive[i] = false;
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return app->http()->OpenConnections() >= 8; }));
  // Another address is answered while the flood holds what it may.
  const HttpResponse other = Request(port, "GET", "/api/v1/lines", "", Auth(), "", "127.0.0.2");
  EXPECT_EQ(other.status, 200) << other.raw;
  // Each trickled request is cut at its deadline, whatever it still sends.
  for (int fd : flood) {
    std::string ignored;
    EXPECT_TRUE(ReadToClose(fd, &ignored));
  }
  stop = true;
  trickle.join();
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(CommandFrames().empty());  // no cut request switched anything
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", Auth()).status, 200);
}

// A quiet stream hears from the server well within the idle time-out; one credential cannot
// take every stream.
TEST_F(HttpTest, EventStreamsBeatTheIdleTimeOutAndAreSharedOut) {
  WriteRoleSecrets(dir);
  ASSERT_TRUE(sim.Start(kHttpCom, {testsupport::Board(1, 0x0005), testsupport::Board(2, 0x8000)})) << sim.error();
  StartApp("[http]\ntoken_file = \"token\"\nidle_timeout_s = 2\nmax_event_streams = 8\n" + kRoleUsers + GuardedLine());
  ASSERT_TRUE(WaitUntil([&] { return BoardsOnline(); }));
  {
    EventStream quiet(port, Auth());
    ASSERT_TRUE(quiet.WaitFor("event: snapshot"));
    ASSERT_TRUE(WaitUntil([&] { return quiet.Count("event: ping\n") >= 2 || quiet.Closed(); })) << quiet.Text();
    EXPECT_FALSE(quiet.Closed()) << quiet.Text();
  }
  ASSERT_TRUE(WaitUntil([&] { return app->http()->EventStreams() == 0; }));
  const std::string monitor = RolePrincipals()[1].authorization;
  std::vector<std::unique_ptr<EventStream>> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(std::make_unique<EventStream>(port, std::vector<std::string>{monitor}));
  ASSERT_TRUE(WaitUntil([&] {
    int ended = 0;
    for (const auto& s : taken) ended += s->Count("event: snapshot") == 1 || s->Closed();
    return ended == 8;
  }));
  int got = 0;
  for (const auto& s : taken) got += s->Count("event: snapshot") == 1;
  EXPECT_EQ(got, 2);
  EventStream admin(port, Auth());
  EXPECT_TRUE(admin.WaitFor("event: snapshot")) << admin.Text();
}

// What came on a raw stream socket so far, read until it holds text or the deadline passes.
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  return WaitUntil([&] {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got->append(buf, static_cast<std::size_t>(n));
    }
    return got->find(text) != std::string::npos;
  });
}

int OpenRawStream(int port, const std::string& token) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) SendAll(fd, "GET /api/v1/events HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  return fd;
}

int ThreadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The snapshot's data, parsed (null while it is not all there).
nlohmann::json Snapshot(const std::string& text) {
  const auto at = text.find("event: snapshot\ndata: ");
  if (at == std::string::npos) return nullptr;
  const auto from = at + std::string("event: snapshot\ndata: ").size();
  const auto end = text.find('\n', from);
  if (end == std::string::npos) return nullptr;
  return nlohmann::json::parse(text.substr(from, end - from), nullptr, false);
}

// Open event streams and a switch waiting for its board hold no thread each (the front serves
// them all from one loop), and every stream still gets every event.
TEST_F(HttpTest, StreamsAndAWaitingSwitchHoldNoThreadEach) {
  relaysim::BoardConfig late = testsupport::Board(1, 0x0005);
  late.delay_ms = 400;  // a switch waits that long for its confirmation
  StartAll("max_connections = 100\nmax_connections_per_client = 100\nmax_event_streams = 160\n",
           "reply_timeout_ms = 800\nconfirm_timeout_ms = 2000\n", {late, testsupport::Board(2, 0x8000)});
  const int before = ThreadsOfThisProcess();
  constexpr int kStreams = 40;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    fds.push_back(OpenRawStream(port, kHttpToken));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return app->http()->EventStreams() == kStreams; })) << logs.All();
  sim->ClearLog();
  auto put = std::async(std::launch::async, [&] { return Put(kHttpBoard1 + "/channels/2", R"({"on": true})"); });
  ASSERT_TRUE(WaitUntil([&] { return !CommandFrames().empty(); })) << logs.All();
  // The client's own thread for the switch; nothing more on the server's side.
  EXPECT_LE(ThreadsOfThisProcess(), before + 1);
  const HttpResponse r = put.get();
  EXPECT_EQ(r.status, 200) << r.raw;
  sim->SetMask(2, 0x1234);
  for (int fd : fds) {
    std::string got;
    EXPECT_TRUE(ReadUntil(fd, "\"mask\":4660", &got)) << got;
    EXPECT_NE(got.find("event: snapshot"), std::string::npos) << got;
  }
  for (int fd : fds) ::close(fd);
}

// A stream with nothing to send is still looked after: its next pings find a client gone.
TEST_F(HttpTest, AStreamWhoseClientLeftEndsAtItsNextPings) {
  StartAll("idle_timeout_s = 2\n");
  const int fd = OpenRawStream(port, kHttpToken);
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, "event: snapshot", &got)) << got;
  ASSERT_EQ(app->http()->EventStreams(), 1);
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return app->http()->EventStreams() == 0; })) << logs.All();
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", Auth()).status, 200);
}

// Streams opened while nothing changes may share one snapshot, but not every change of the
// state is an event: a timer that went out to switch back is no longer shown, event or not.
TEST_F(HttpTest, AStreamOpenedLaterIsShownTheStateAsItIsThen) {
  relaysim::BoardConfig late = testsupport::Board(1, 0x0005);
  late.delay_ms = 400;  // the switch back waits this long for its confirmation
  StartAll("", "reply_timeout_ms = 800\nconfirm_timeout_ms = 2000\n", {late, testsupport::Board(2, 0x8000)});
  const HttpResponse r = Put(kHttpBoard1 + "/channels/2", R"({"on": true, "for_s": 1})");
  ASSERT_EQ(r.status, 200) << r.raw;
  sim->ClearLog();
  {
    EventStream first(port, Auth());
    ASSERT_TRUE(WaitUntil([&] { return Snapshot(first.Text()).is_object(); })) << first.Text();
    const auto timers = Snapshot(first.Text())["lines"][0]["boards"][0]["timers"];
    ASSERT_EQ(timers.size(), 1u) << timers.dump();
    EXPECT_EQ(timers[0]["channel"], 2);
  }
  ASSERT_TRUE(WaitUntil([&] { return !CommandFrames().empty(); })) << logs.All();
  ASSERT_EQ(CommandFrames().front(), Hex(1, relay::CMD_CHANNEL_OFF, 0, 2));
  EventStream second(port, Auth());
  ASSERT_TRUE(WaitUntil([&] { return Snapshot(second.Text()).is_object(); })) << second.Text();
  EXPECT_TRUE(Snapshot(second.Text())["lines"][0]["boards"][0]["timers"].empty()) << second.Text();
}

// Guessing is slow: failed logins are logged (once in a while per address) and an address
// that keeps failing waits, even with the right credential, while others go on.
TEST_F(HttpTest, FailedLoginsAreLoggedAndSlowedDown) {
  StartAll();
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i) {
    statuses.push_back(
        Request(port, "GET", "/api/v1/lines", "", {"Authorization: Bearer wrong-token-0000000000"}, "", "127.0.0.3").status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429}));
  const HttpResponse waiting = Request(port, "GET", "/api/v1/lines", "", Auth(), "", "127.0.0.3");
  EXPECT_EQ(waiting.status, 429) << waiting.raw;
  EXPECT_EQ(waiting.headers.count("retry-after"), 1u) << waiting.raw;
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", Auth(), "", "127.0.0.4").status, 200);
  // A browser's first request without credentials is no failed login.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Request(port, "GET", "/", "", {}, "", "127.0.0.5").status, 401);
  EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", Auth(), "", "127.0.0.5").status, 200);
  const std::size_t warnings = logs.Count("warning: http: failed login from 127.0.0.3");
  EXPECT_GE(warnings, 1u) << logs.All();
  EXPECT_LE(warnings, 2u) << logs.All();
  EXPECT_EQ(logs.All().find("wrong-token"), std::string::npos);
  // Behind a proxy on this machine each client the proxy names counts for itself.
  const auto proxied = [&](const std::string& client, const std::string& authorization) {
    return Request(port, "GET", "/api/v1/lines", "", {authorization, "X-Forwarded-For: " + client}, "", "127.0.0.6").status;
  };
  for (int i = 0; i < 5; ++i) proxied("198.51.100.1", "Authorization: Bearer wrong-token-0000000000");
  EXPECT_EQ(proxied("198.51.100.1", Auth()[0]), 429);
  EXPECT_EQ(proxied("198.51.100.2", Auth()[0]), 200);
  EXPECT_GE(logs.Count("warning: http: failed login from 198.51.100.1 (through 127.0.0.6)"), 1u) << logs.All();
}

// Prometheus' text format: each family in one piece, HELP and TYPE first; sums as exact as
// the number they print.
TEST_F(HttpTest, MetricsKeepEachFamilyTogetherAndSumsExact) {
  StartAll();
  ASSERT_EQ(Put(kHttpBoard1 + "/channels/2", R"({"on":true})").status, 200);
  ASSERT_EQ(Put(kHttpBoard1 + "/channels/2", R"({"on":false})").status, 200);
  const HttpResponse m = Request(port, "GET", "/metrics", "", Auth());
  ASSERT_EQ(m.status, 200);
  std::istringstream in(m.body);
  std::string line, current;
  std::set<std::string> done;
  double sum = -1;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string family;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
    } else {
      family = line.substr(0, line.find_first_of("{ "));
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
            (current == family.substr(0, family.size() - s.size()))) {
          family = current;
        }
      }
      if (line.rfind("relayd_command_latency_seconds_sum ", 0) == 0) sum = std::strtod(line.c_str() + 35, nullptr);
    }
    if (family != current) {
      EXPECT_EQ(done.count(family), 0u) << family << " comes back after " << current << ":\n" << m.body;
      EXPECT_EQ(line.rfind("# HELP ", 0), 0u) << family << " starts without its HELP:\n" << m.body;
      if (!current.empty()) done.insert(current);
      current = family;
    }
  }
  EXPECT_EQ(sum, app->hub().Counters().latency_sum_s) << m.body;
}

// The request parsing on its own.
TEST(HttpRequest, RoutesHostsAndCredentials) {
  struct RouteCase {
    const char* path;
    relayd::Route::Kind kind;
  };
  using K = relayd::Route::Kind;
  for (const auto& c : std::vector<RouteCase>{{"/", K::Page}, {"/api/v1/lines", K::Lines},
                                              {"/api/v1/lines/a/boards/0", K::Board},
                                              {"/api/v1/lines/a/boards/255/channels/16", K::Channel},
                                              {"/api/v1/lines/a/boards/1/channels/1/jog", K::Jog},
                                              {"/api/v1/lines/a/boards/01", K::NotFound},
                                              {"/api/v1/lines/a/boards/-1", K::NotFound},
                                              {"/api/v1/lines/a b/boards/1", K::NotFound},
                                              {"/api/v1/lines/a/boards/1/channels/17", K::NotFound},
                                              {"/api/v1/lines/a/boards/1/channels/1/jog/x", K::NotFound},
                                              {"/api/v2/lines", K::NotFound}, {"", K::NotFound}}) {
    EXPECT_EQ(relayd::ParseRoute(c.path).kind, c.kind) << c.path;
  }
  relayd::HttpSettings http;
  http.port = 8080;
  http.hosts = {"relays.local"};
  for (const char* ok : {"127.0.0.1:8080", "localhost:8080", "LOCALHOST", "[::1]:8080", "relays.local:8080", ""}) {
    EXPECT_TRUE(relayd::HostAllowed(http, 8080, ok)) << ok;
  }
  for (const char* bad : {"evil.example", "127.0.0.1:9090", "relays.local.evil:8080", "[::1", "localhost:"}) {
    EXPECT_FALSE(relayd::HostAllowed(http, 8080, bad)) << bad;
  }
  std::string who;
  EXPECT_TRUE(relayd::Authorized(http, "", &who));  // nothing configured
  http.username = "ann";
  http.password = "pw:with:colons";
  http.token = "0123456789abcdef";
  EXPECT_TRUE(relayd::Authorized(http, "Basic YW5uOnB3OndpdGg6Y29sb25z", &who));  // ann:pw:with:colons
  EXPECT_EQ(who, "ann");
  EXPECT_TRUE(relayd::Authorized(http, "Bearer 0123456789abcdef", &who));
  EXPECT_EQ(who, "token");
  for (const char* bad : {"", "Bearer 0123456789abcde", "Bearer 0123456789abcdefX", "Basic YW5uOnB3",
                          "Basic !!!!", "Digest x", "Bearer"}) {
    EXPECT_FALSE(relayd::Authorized(http, bad, &who)) << bad;
  }
  // Named credentials with their roles, besides the single ones (admins).
  http.users = {{"bo", "bo-pw", relayd::Role::Viewer}, {"cy", "cy-pw", relayd::Role::Operator}};
  http.tokens = {{"ci", "ci-token-0123456789", relayd::Role::Operator}};
  struct Who {
    std::string authorization, who;
    relayd::Role role;
  };
  for (const auto& c : std::vector<Who>{{"Basic " + Base64("bo:bo-pw"), "bo", relayd::Role::Viewer},
                                        {"Basic " + Base64("cy:cy-pw"), "cy", relayd::Role::Operator},
                                        {"Bearer ci-token-0123456789", "ci", relayd::Role::Operator},
                                        {"Bearer 0123456789abcdef", "token", relayd::Role::Admin},
                                        {"Basic YW5uOnB3OndpdGg6Y29sb25z", "ann", relayd::Role::Admin}}) {
    relayd::Role role = relayd::Role::Viewer;
    who.clear();
    EXPECT_TRUE(relayd::Authorized(http, c.authorization, &who, &role)) << c.authorization;
    EXPECT_EQ(who, c.who);
    EXPECT_EQ(role, c.role) << c.who;
  }
  // One user's password is not another's.
  for (const std::string& bad : std::vector<std::string>{"Basic " + Base64("bo:cy-pw"), "Basic " + Base64("cy:bo-pw"), "Bearer ci-token-012345678",
                                 "Basic " + Base64("ci:ci-token-0123456789")}) {
    EXPECT_FALSE(relayd::Authorized(http, bad, &who)) << bad;
  }
  EXPECT_TRUE(relayd::OriginAllowed("http://127.0.0.1:8080", "127.0.0.1:8080", false));
  EXPECT_TRUE(relayd::OriginAllowed("https://relays.local", "relays.local", false));  // TLS ended by a proxy
  EXPECT_FALSE(relayd::OriginAllowed("http://127.0.0.1:8081", "127.0.0.1:8080", false));
  EXPECT_FALSE(relayd::OriginAllowed("http://127.0.0.1:8080.evil", "127.0.0.1:8080", false));
  EXPECT_FALSE(relayd::OriginAllowed("null", "127.0.0.1:8080", false));
}

}  // namespace
}  // namespace relayd_test
