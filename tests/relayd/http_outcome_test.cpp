// What an HTTP switching answer says against what happened on the wire (the simulator's frame
// log): every answer says whether a frame went out, a command the line may still carry out is
// waited for, and one that went out unconfirmed is 504, not "not sent".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "http_peers.h"
#include "mqtt_peers.h"
#include "sim_line.h"
#include "test_env.h"
#include "command_hex.h"

namespace relayd_test {
namespace {

constexpr unsigned kOutcomeCom = 7;
const std::string kOutcomeToken = "outcome-token-for-tests-0123";
const std::string kOutcomeBoard1 = "/api/v1/lines/bench/boards/1";

class HttpOutcome : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir.path() / "token") << kOutcomeToken << "\n"; }

  // Board 1: channel 6 confirm-first, channels 7 and 8 an interlock group with dead_ms.
  void StartAll(int dead_ms, std::vector<relaysim::BoardConfig> boards, const std::string& line_extra = "") {
    ASSERT_TRUE(sim.Start(kOutcomeCom, std::move(boards))) << sim.error();
    const std::string text =
        "[http]\ntoken_file = \"token\"\n\n[[lines]]\nname = \"bench\"\nport = \"COM7\"\npoll_interval_ms = 100\n"
        "reopen_interval_ms = 300\n" + line_extra +
        "\n[[lines.boards]]\naddress = 1\njog = false\nchannels = { 6 = { confirm = true } }\n"
        "[[lines.boards.interlock]]\nchannels = [7, 8]\ndead_time_ms = " + std::to_string(dead_ms) +
        "\n\n[[lines.boards]]\naddress = 2\n";
    relayd::Config config;
    std::vector<relayd::ConfigError> errors;
    ASSERT_TRUE(relayd::ParseConfig(text, dir.str(), &config, &errors)) << relayd::FormatErrors("test", errors);
    config.http.port = 0;
    app = std::make_unique<relayd::App>(config, &logs.log);
    std::string error;
    ASSERT_TRUE(app->Start(&error)) << error;
    port = app->http()->Port();
    ASSERT_TRUE(WaitUntil([&] { return Online(1) && Online(2); })) << logs.All();
  }

  bool Online(std::uint8_t address) {
    bool on = false;
    app->hub().View([&](const std::vector<relayd::LineView>& lines) {
      for (const auto& b : lines.at(0).boards) {
        if (b.address == address) on = b.online.value_or(false) && b.mask.has_value();
      }
    });
    return on;
  }

  HttpResponse Send(const std::string& method, const std::string& path, const std::string& body) {
    return Request(port, method, path, body,
                   {"Authorization: Bearer " + kOutcomeToken, "Content-Type: application/json", "X-Requested-With: test"});
  }

  std::vector<std::string> CommandFrames() const {
    std::vector<std::string> out;
    for (const auto& r : sim.RecordsToBoard()) {
      if (r.bytes[2] != relay::CMD_QUERY_STATUS) out.push_back(relay::HexFrame(r.bytes));
    }
    return out;
  }

  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  LogCapture logs;
  std::unique_ptr<relayd::App> app;  // last: stops first
  int port = 0;
};

// The dead time of a group is longer than the confirmation time-out and the old wait together:
// the answer waits for the line, which sends the ON after the dead time and has it confirmed.
TEST_F(HttpOutcome, TheAnswerWaitsAsLongAsTheLineMayStillSend) {
  StartAll(4500, {testsupport::Board(1, 0x0040), testsupport::Board(2)}, "confirm_timeout_ms = 1000\n");
  EventStream events(port, {"Authorization: Bearer " + kOutcomeToken});
  ASSERT_TRUE(events.WaitFor("event: snapshot"));
  sim->ClearLog();
  const HttpResponse r = Send("PUT", kOutcomeBoard1 + "/channels/8", R"({"on":true})");
  EXPECT_EQ(r.status, 200) << r.raw << logs.All();
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc.value("sent", false), true) << r.body;
  EXPECT_GT(doc.value("id", 0), 0) << r.body;
  EXPECT_GT(doc.value("seq", 0), 0) << r.body;
  EXPECT_EQ(doc["mask"], 0x0080) << r.body;
  EXPECT_EQ(CommandFrames(), (std::vector<std::string>{Hex(1, relay::CMD_SET_ALL, 0, 0), Hex(1, relay::CMD_CHANNEL_ON, 0, 8)}));
  // The command event on the stream is the same command, with the same sequence number.
  const std::string id = "\"id\":" + std::to_string(doc.value("id", 0));
  ASSERT_TRUE(events.WaitFor(id)) << events.Text();
  const std::string text = events.Text();
  const auto at = text.rfind("event: command\nid: " + std::to_string(doc.value("seq", 0)) + "\n");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find("\n\n", at) - at);
  EXPECT_NE(line.find(id), std::string::npos) << line;
  EXPECT_NE(line.find("\"sent\":true"), std::string::npos) << line;
}

TEST_F(HttpOutcome, EveryAnswerSaysWhetherAFrameWentOut) {
  // Board 1 answers 400 ms late, so that the test acts between a frame and its reply.
  relaysim::BoardConfig late = testsupport::Board(1, 0x0040);
  late.delay_ms = 400;
  StartAll(300, {late, testsupport::Board(2)}, "reply_timeout_ms = 600\nconfirm_timeout_ms = 1500\noffline_after = 2\n");
  struct Case {
    const char* what;
    std::function<void()> before;       // before the request
    std::string method, path, body;
    std::function<void()> after_frame;  // once the first frame is on the wire
    int status;
    bool sent;
    std::vector<std::string> frames;
    std::function<void()> after;        // puts things back
    bool prefix = false;                // frames: only the first ones (later ones may follow)
  };
  const std::vector<Case> cases = {
      {"confirmed", {}, "PUT", kOutcomeBoard1 + "/channels/2", R"({"on":true})", {}, 200, true,
       {Hex(1, relay::CMD_CHANNEL_ON, 0, 2)}, {}},
      {"a rule refuses it", {}, "POST", kOutcomeBoard1 + "/channels/5/jog", "{}", {}, 409, false, {}, {}},
      {"a body of the wrong shape", {}, "PUT", kOutcomeBoard1 + "/channels/2", R"({"on":"yes"})", {}, 422, false, {}, {}},
      {"no such board", {}, "PUT", "/api/v1/lines/bench/boards/9/channels/2", R"({"on":true})", {}, 404, false, {}, {}},
      {"not confirmed by the sender", {}, "PUT", kOutcomeBoard1 + "/channels/6", R"({"on":true})", {}, 428, false, {}, {}},
      {"an offline board",
       [&] {
         sim->SetSilent(2, true);
         ASSERT_TRUE(WaitUntil([&] { return !Online(2); }));
       },
       "PUT", "/api/v1/lines/bench/boards/2/channels/1", R"({"on":true})", {}, 503, false, {},
       [&] { sim->SetSilent(2, false); }},
      // The break frame of the group went out, then the board fell silent: the command was
      // not carried out, but something was sent for it.
      {"silent after the break frame", {}, "PUT", kOutcomeBoard1 + "/channels/8", R"({"on":true})",
       [&] { sim->SetSilent(1, true); }, 504, true, {Hex(1, relay::CMD_SET_ALL, 0, 0x02)},
       [&] {
         sim->SetSilent(1, false);
         ASSERT_TRUE(WaitUntil([&] { return Online(1); }));
       },
       true},
      {"the line goes down before the reply", {}, "PUT", kOutcomeBoard1 + "/channels/3", R"({"on":true})",
       [&] { sim->Unplug(); }, 504, true, {Hex(1, relay::CMD_CHANNEL_ON, 0, 3)},
       [&] {
         std::string error;
         ASSERT_TRUE(sim->Plug(&error)) << error;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    sim->ClearLog();
    auto answer = std::async(std::launch::async, [&] { return Send(c.method, c.path, c.body); });
    if (c.after_frame) {
      ASSERT_TRUE(WaitUntil([&] { return !CommandFrames().empty(); }));
      c.after_frame();
    }
    const HttpResponse r = answer.get();
    EXPECT_EQ(r.status, c.status) << r.raw;
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.body;
    EXPECT_EQ(doc.value("sent", !c.sent), c.sent) << r.body;
    std::vector<std::string> frames = CommandFrames();
    if (c.prefix && frames.size() > c.frames.size()) frames.resize(c.frames.size());
    EXPECT_EQ(frames, c.frames);
    if (c.status != 200) {
      EXPECT_TRUE(doc.contains("error")) << r.body;
    }
    if (c.after) c.after();
  }
}

// A command the line holds longer than an answer may wait (a dead time past the 30 s cap) is
// answered 202 with its id at the cap, not before; meanwhile everyone else is answered.
TEST_F(HttpOutcome, ACommandHeldPastTheCapIs202AndOthersAreServedMeanwhile) {
  StartAll(32000, {testsupport::Board(1, 0x0040), testsupport::Board(2)});
  sim->ClearLog();
  const std::string body = R"({"on":true})";
  const std::string request = "PUT " + kOutcomeBoard1 + "/channels/8 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Bearer " + kOutcomeToken + "\r\nContent-Type: application/json\r\n"
                              "X-Requested-With: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  auto put = std::async(std::launch::async, [&] {
    const int fd = ConnectLoopback(port);
    std::string raw;
    if (fd >= 0 && SendAll(fd, request)) ReadToClose(fd, &raw, std::chrono::seconds(60));
    if (fd >= 0) ::close(fd);
    return ParseResponse(raw);
  });
  // The break (channel 7 off) went out; the ON waits for the dead time.
  ASSERT_TRUE(WaitUntil([&] { return !CommandFrames().empty(); })) << logs.All();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Request(port, "GET", "/api/v1/lines", "", {"Authorization: Bearer " + kOutcomeToken}).status, 200);
  }
  const HttpResponse r = put.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 202) << r.raw;
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc.value("pending", false), true) << r.body;
  EXPECT_EQ(doc.value("sent", false), true) << r.body;
  EXPECT_GT(doc.value("id", 0), 0) << r.body;
}

}  // namespace
}  // namespace relayd_test
