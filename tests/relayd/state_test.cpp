// What survives a restart of relayd: the hub on a store, against a simulated board on a
// pseudo-terminal, restarted in the test (a new store and hub on the same file). Power-on
// restore, timers due while relayd was down and timers still running, the last change of each
// channel, a board the configuration lost, a store that cannot write, and the history API.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "http_peers.h"
#include "hub.h"
#include "mqtt_peers.h"
#include "sim_line.h"
#include "store.h"
#include "test_env.h"

namespace relayd_test {
namespace {

using relayd::CommandOutcome;
using relayd::CommandSource;
using relayd::CommandStatus;
using relayd::HubEvent;
using relayd::Role;
using relayd::SwitchRequest;
using Kind = SwitchRequest::Kind;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned kStateCom = 7;
const CommandSource kAnn{"http", "ann", Role::Operator};

class Events : public relayd::HubListener {
 public:
  void OnHubEvent(const HubEvent& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<HubEvent> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<HubEvent> Wait(HubEvent::Kind kind, const std::function<bool(const HubEvent&)>& pred) const {
    std::optional<HubEvent> found;
    WaitUntil([&] {
      for (const auto& e : All()) {
        if (e.kind == kind && pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HubEvent> events_;
};

SwitchRequest Req(Kind kind, int channel, std::uint16_t values = 0, std::uint8_t address = 1,
                  const std::string& line = "bench") {
  SwitchRequest r;
  r.line = line;
  r.address = address;
  r.kind = kind;
  r.channel = channel;
  r.values = values;
  return r;
}

// One relayd after the other on the same state file: Run() starts one (its store and hub),
// Down() stops it as SIGTERM would.
class StateTest : public ::testing::Test {
 protected:
  std::string LineText(const std::string& line_name, const std::string& boards) const {
    return "[[lines]]\nname = \"" + line_name +
           "\"\nport = \"COM7\"\npoll_interval_ms = 50\nreply_timeout_ms = 500\nconfirm_timeout_ms = 2000\n" + boards;
  }
  void Run(const std::string& text) {
    std::vector<relayd::ConfigError> errors;
    config = relayd::Config{};
    ASSERT_TRUE(relayd::ParseConfig(text, "", &config, &errors)) << relayd::FormatErrors("test", errors);
    relayd::StoreOptions options;
    options.path = db;
    options.log = &logs.log;
    std::string error;
    store = relayd::Store::Open(options, &error);
    ASSERT_NE(store, nullptr) << error;
    events = std::make_unique<Events>();
    hub = std::make_unique<relayd::Hub>(config, &logs.log, relayd::Hub::PortFactory{}, store.get());
    hub->AddListener(events.get());
    hub->Start();
  }
  void Down() {
    if (!hub) return;
    hub->Stop("service stopping");
    hub->RemoveListener(events.get());
    hub.reset();
    store.reset();
  }
  void TearDown() override { Down(); }

  relayd::BoardView Board(std::size_t index = 0) {
    relayd::BoardView b;
    hub->View([&](const std::vector<relayd::LineView>& v) { b = v.at(0).boards.at(index); });
    return b;
  }
  bool Known() { return Board().mask.has_value(); }

  CommandOutcome Switch(const SwitchRequest& r, const CommandSource& source) {
    struct W {
      std::mutex m;
      std::condition_variable cv;
      std::optional<CommandOutcome> outcome;
    };
    auto w = std::make_shared<W>();
    CommandOutcome refused;
    if (!hub->Switch(
            r, source,
            [w](const CommandOutcome& o) {
              std::lock_guard lock(w->m);
              w->outcome = o;
              w->cv.notify_all();
            },
            &refused)) {
      return refused;
    }
    std::unique_lock lock(w->m);
    if (!w->cv.wait_for(lock, kWait, [&] { return w->outcome.has_value(); })) return {};
    return *w->outcome;
  }

  std::vector<std::string> Commands(std::uint8_t address = 1) const {
    std::vector<std::string> out;
    for (const auto& r : sim.RecordsToBoard()) {
      if (r.bytes[2] != relay::CMD_QUERY_STATUS && r.bytes[1] == address) out.push_back(relay::HexFrame(r.bytes));
    }
    return out;
  }
  static std::string Frame(std::uint8_t cmd, std::uint16_t d) {
    return relay::HexFrame(relay::BuildCommandFrame(1, cmd, 0, 0, relay::MaskHigh(d), relay::MaskLow(d)));
  }

  testsupport::TempDir dir;
  std::string db = dir.str() + "/relayd.db";
  testsupport::SimulatedLine sim;
  LogCapture logs;
  relayd::Config config;
  std::unique_ptr<relayd::Store> store;
  std::unique_ptr<Events> events;
  std::unique_ptr<relayd::Hub> hub;
};

// Channel 2 keeps what the board shows, 3 is restored: after relayd stopped, and the board
// lost power meanwhile (or did not), the first report brings back what the board had
// confirmed before, in one mask frame of "restore"; the last change of each channel from
// before the restart is shown before and after that report.
TEST_F(StateTest, PowerOnRestoreBringsBackTheStateFromBeforeARestart) {
  const std::string text = LineText("bench", "[[lines.boards]]\naddress = 1\nchannels = { 3 = { power_on = \"restore\" } }\n");
  struct Case {
    const char* what;
    std::uint16_t board_after;  // the board's relays when relayd starts again
    std::vector<std::string> frames;
    std::uint16_t then;
  };
  const Case cases[] = {
      {"the board lost power too", 0x0000, {Frame(relay::CMD_SET_ALL, 0x0004)}, 0x0004},
      {"the board kept its state", 0x0006, {}, 0x0006},
      {"someone switched 3 off by hand meanwhile", 0x0002, {Frame(relay::CMD_SET_ALL, 0x0006)}, 0x0006},
  };
  ASSERT_TRUE(sim.Start(kStateCom, {testsupport::Board(1, 0)})) << sim.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db);
    sim->SetMask(1, 0);
    Run(text);
    ASSERT_TRUE(WaitUntil([&] { return Known(); })) << logs.All();
    ASSERT_EQ(Switch(Req(Kind::Mask, 0, 0x0006), kAnn).status, CommandStatus::Confirmed) << logs.All();
    const auto changed_at = Board().last_change[1].time;
    Down();

    sim->SetMask(1, c.board_after);
    sim->ClearLog();
    Run(text);
    // Before the board said anything: the page already shows who changed 2 and 3, and when.
    relayd::BoardView before = Board();
    EXPECT_EQ(before.last_change[1].source.who, "ann");
    EXPECT_EQ(before.last_change[1].time, std::chrono::time_point_cast<std::chrono::milliseconds>(changed_at));
    EXPECT_EQ(before.last_change[0].time, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(WaitUntil([&] { return Board().mask == c.then; })) << logs.All();
    if (!c.frames.empty()) {
      auto restored = events->Wait(HubEvent::Kind::CommandResult, [](const HubEvent& e) { return e.source.front == "restore"; });
      ASSERT_TRUE(restored) << logs.All();
      EXPECT_EQ(restored->status, CommandStatus::Confirmed);
      ASSERT_TRUE(WaitUntil([&] { return Board().last_change[2].source.front == "restore"; }));
    }
    // Let a few more polls go by: nothing else is sent.
    const std::size_t polls = sim.RecordsToBoard().size();
    ASSERT_TRUE(WaitUntil([&] { return sim.RecordsToBoard().size() >= polls + 4; }));
    EXPECT_EQ(Commands(), c.frames);
    // Channel 2 (keep) still shows ann's change.
    EXPECT_EQ(Board().last_change[1].source.who, "ann");
    Down();
  }
}

// A timer due while relayd was not running goes out as soon as the board answers, as "timer",
// with an event that says how late; the history has it too.
TEST_F(StateTest, ATimerDueWhileRelaydWasDownIsCarriedOutLateAtStart) {
  const std::string text = LineText("bench", "[[lines.boards]]\naddress = 1\n");
  ASSERT_TRUE(sim.Start(kStateCom, {testsupport::Board(1, 0)})) << sim.error();
  Run(text);
  ASSERT_TRUE(WaitUntil([&] { return Known(); })) << logs.All();
  SwitchRequest r = Req(Kind::On, 4);
  r.hold = std::chrono::milliseconds(300);
  const auto started = SteadyClock::now();
  ASSERT_EQ(Switch(r, kAnn).status, CommandStatus::Confirmed) << logs.All();
  Down();
  EXPECT_EQ(logs.Count("kept in the state store"), 1u) << logs.All();
  // relayd is down past the timer's time.
  ASSERT_TRUE(WaitUntil([&] { return SteadyClock::now() >= started + std::chrono::milliseconds(900); }));
  EXPECT_EQ(sim->Mask(1), 0x0008);

  sim->ClearLog();
  Run(text);
  auto late = events->Wait(HubEvent::Kind::Timer, [](const HubEvent& e) { return e.detail.rfind("late by ", 0) == 0; });
  ASSERT_TRUE(late) << logs.All();
  EXPECT_EQ(late->channel, 4);
  EXPECT_EQ(late->command, "channel 4 ON for 0.3 s");
  auto back = events->Wait(HubEvent::Kind::CommandResult, [](const HubEvent& e) { return e.source.front == "timer"; });
  ASSERT_TRUE(back) << logs.All();
  EXPECT_EQ(back->status, CommandStatus::Confirmed);
  EXPECT_EQ(back->command, "channel 4 OFF");
  EXPECT_EQ(back->source.who, "http (ann)");
  EXPECT_EQ(Commands(), std::vector<std::string>{Frame(relay::CMD_CHANNEL_OFF, 4)});
  EXPECT_TRUE(Board().timers.empty());
  // Said once, in the history too, and the timer is gone from the store.
  relayd::HistoryQuery q;
  q.kind = "timer";
  relayd::HistoryPage page;
  std::string error;
  ASSERT_TRUE(hub->History(q, &page, &error)) << error;
  std::size_t lates = 0;
  for (const auto& row : page.rows) lates += row.detail.find(": late by ") != std::string::npos;
  EXPECT_EQ(lates, 1u);
  ASSERT_TRUE(WaitUntil([&] { return store->Load().timers.empty(); }));
}

// A timer still running when relayd stops goes on after the start with the time it had left:
// its switch back goes out at its time, not earlier and not again from the start.
TEST_F(StateTest, ARunningTimerGoesOnAfterARestart) {
  const std::string text = LineText("bench", "[[lines.boards]]\naddress = 1\n");
  ASSERT_TRUE(sim.Start(kStateCom, {testsupport::Board(1, 0)})) << sim.error();
  Run(text);
  ASSERT_TRUE(WaitUntil([&] { return Known(); })) << logs.All();
  SwitchRequest r = Req(Kind::On, 5);
  // Time enough for a stop and a start on a busy machine.
  r.hold = std::chrono::milliseconds(4000);
  const auto started = SteadyClock::now();
  ASSERT_EQ(Switch(r, kAnn).status, CommandStatus::Confirmed) << logs.All();
  const auto due = Board().timers.at(0).due;
  Down();
  sim->ClearLog();
  Run(text);
  ASSERT_EQ(Board().timers.size(), 1u);
  EXPECT_EQ(Board().timers[0].due, std::chrono::time_point_cast<std::chrono::milliseconds>(due));
  EXPECT_FALSE(Board().timers[0].owed);
  auto back = events->Wait(HubEvent::Kind::CommandResult, [](const HubEvent& e) { return e.source.front == "timer"; });
  ASSERT_TRUE(back) << logs.All();
  EXPECT_EQ(back->status, CommandStatus::Confirmed);
  std::optional<SteadyClock::time_point> off_sent;
  for (const auto& rec : sim.RecordsToBoard()) {
    if (rec.bytes[2] == relay::CMD_CHANNEL_OFF) off_sent = rec.time;
  }
  ASSERT_TRUE(off_sent);
  // Wall-clock milliseconds in the store: a millisecond of rounding at most.
  EXPECT_GE(*off_sent, started + std::chrono::milliseconds(4000 - 2));
  EXPECT_EQ(Commands(), std::vector<std::string>{Frame(relay::CMD_CHANNEL_OFF, 5)});
  for (const auto& e : events->All()) EXPECT_EQ(e.detail.find("late by"), std::string::npos) << e.detail;
}

// A board the configuration lost (removed, or its line renamed) takes its state with it: one
// log line, nothing of it shown or restored on another board, nothing left in the file.
TEST_F(StateTest, TheStateOfABoardNoLongerConfiguredIsDroppedWithOneLogLine) {
  const std::string both = LineText("bench", "[[lines.boards]]\naddress = 1\n[[lines.boards]]\naddress = 2\n"
                                             "channels = { 1 = { power_on = \"restore\" } }\n");
  struct Case {
    const char* what;
    std::string then;     // the configuration after the change
    std::string line;     // its line's name
    std::string dropped;  // the log line's words
  };
  const Case cases[] = {
      {"board 2 removed", LineText("bench", "[[lines.boards]]\naddress = 1\n"), "bench",
       "state store: dropped 16 channel states and 0 timers of line bench board 2: "},
      {"the line renamed", LineText("rack", "[[lines.boards]]\naddress = 1\n[[lines.boards]]\naddress = 2\n"
                                            "channels = { 1 = { power_on = \"restore\" } }\n"), "rack",
       "state store: dropped 32 channel states and 0 timers of line bench board 1, line bench board 2: "},
  };
  ASSERT_TRUE(sim.Start(kStateCom, {testsupport::Board(1, 0), testsupport::Board(2, 0)})) << sim.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db);
    sim->SetMask(2, 0);
    Run(both);
    ASSERT_TRUE(WaitUntil([&] { return Board(1).mask.has_value(); })) << logs.All();
    ASSERT_EQ(Switch(Req(Kind::On, 1, 0, 2), kAnn).status, CommandStatus::Confirmed) << logs.All();
    Down();
    sim->SetMask(2, 0);  // board 2 lost power meanwhile
    const std::size_t dropped = logs.Count("state store: dropped");
    Run(c.then);
    EXPECT_EQ(logs.Count("state store: dropped"), dropped + 1) << logs.All();
    EXPECT_EQ(logs.Count(c.dropped), 1u) << logs.All();
    for (const auto& rec : store->Load().channels) EXPECT_NE(rec.key.address, 2) << rec.key.line;
    if (c.line == "rack") {
      // Board 2 of the renamed line starts from nothing: no change shown, nothing restored.
      EXPECT_EQ(Board(1).last_change[0].time, std::chrono::system_clock::time_point{});
      ASSERT_TRUE(WaitUntil([&] { return Board(1).mask.has_value(); })) << logs.All();
      sim->ClearLog();
      const std::size_t polls = sim.RecordsToBoard().size();
      ASSERT_TRUE(WaitUntil([&] { return sim.RecordsToBoard().size() >= polls + 6; }));
      EXPECT_TRUE(Commands(2).empty());
      EXPECT_EQ(sim->Mask(2), 0x0000);
    }
    Down();
    // Dropped for good: the next start says nothing more.
    Run(c.then);
    EXPECT_EQ(logs.Count("state store: dropped"), dropped + 1) << logs.All();
    Down();
  }
}

// GET /api/v1/history: every role reads it (a viewer too), filters combine, pages walk every
// row once, newest first, as JSON or CSV.
TEST(StateHistory, TheHistoryApiFiltersAndPagesAsJsonAndCsv) {
  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  LogCapture logs;
  ASSERT_TRUE(sim.Start(kStateCom, {testsupport::Board(1, 0), testsupport::Board(2, 0)})) << sim.error();
  const std::string op_token = "operator-token-0123456789", viewer_token = "viewer-token-0123456789";
  std::ofstream(dir.path() / "op") << op_token << "\n";
  std::ofstream(dir.path() / "viewer") << viewer_token << "\n";
  ::chmod((dir.path() / "op").c_str(), 0600);
  ::chmod((dir.path() / "viewer").c_str(), 0600);
  const std::string text =
      "[http]\n[[http.tokens]]\nname = \"olga\"\ntoken_file = \"op\"\nrole = \"operator\"\n"
      "[[http.tokens]]\nname = \"vic\"\ntoken_file = \"viewer\"\nrole = \"viewer\"\n"
      "[state]\npath = \"relayd.db\"\n"
      "[[lines]]\nname = \"bench\"\nport = \"COM7\"\npoll_interval_ms = 50\n"
      "[[lines.boards]]\naddress = 1\n[[lines.boards]]\naddress = 2\n";
  relayd::Config config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig(text, dir.str(), &config, &errors)) << relayd::FormatErrors("test", errors);
  EXPECT_EQ(config.state.path, dir.str() + "/relayd.db");
  config.http.port = 0;
  relayd::App app(config, &logs.log);
  std::string error;
  ASSERT_TRUE(app.Start(&error)) << error;
  const int port = app.http()->Port();
  auto known = [&] {
    bool all = true;
    app.hub().View([&](const std::vector<relayd::LineView>& v) {
      for (const auto& b : v[0].boards) all = all && b.mask.has_value();
    });
    return all;
  };
  ASSERT_TRUE(WaitUntil(known)) << logs.All();
  auto put = [&](const std::string& token, int board, int channel) {
    return Request(port, "PUT", "/api/v1/lines/bench/boards/" + std::to_string(board) + "/channels/" + std::to_string(channel),
                   "{\"on\": true}",
                   {"Authorization: Bearer " + token, "Content-Type: application/json", "X-Requested-With: test"})
        .status;
  };
  ASSERT_EQ(put(op_token, 1, 1), 200) << logs.All();
  ASSERT_EQ(put(op_token, 1, 2), 200) << logs.All();
  // A boundary between the first two commands and the rest, in the store's milliseconds.
  const auto ms = [] { return relayd::StoreNowMs(); };
  const relayd::StoreTimeMs t0 = ms();
  ASSERT_TRUE(WaitUntil([&] { return ms() > t0; }));
  const relayd::StoreTimeMs mid = ms();
  ASSERT_TRUE(WaitUntil([&] { return ms() > mid; }));
  ASSERT_EQ(put(op_token, 2, 3), 200) << logs.All();
  EXPECT_EQ(put(viewer_token, 1, 4), 403) << logs.All();
  sim->SetChannel(2, 5, true);  // a button on board 2
  ASSERT_TRUE(WaitUntil([&] {
    bool seen = false;
    app.hub().View([&](const std::vector<relayd::LineView>& v) { seen = v[0].boards[1].last_change[4].source.front == "board"; });
    return seen;
  }));

  auto get = [&](const std::string& query, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> headers = {"Authorization: Bearer " + viewer_token};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Request(port, "GET", "/api/v1/history" + query, "", headers);
  };
  // Each row as "kind: detail".
  auto rows = [](const nlohmann::json& doc) {
    std::vector<std::string> out;
    for (const auto& r : doc["rows"]) out.push_back(r["kind"].get<std::string>() + ": " + r["detail"].get<std::string>());
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> rows;  // newest first
  };
  const Case cases[] = {
      {"?board=1&kind=command", {"command: channel 2 ON", "command: channel 1 ON"}},
      {"?channel=3", {"command: channel 3 ON", "change: channel 3 ON (0x0004)"}},
      {"?line=bench&board=2&channel=5&source=board", {"change: channel 5 ON (0x0014)"}},
      {"?kind=refusal", {"refusal: channel 4 ON: http (vic) is a viewer: viewers watch, they do not switch"}},
      {"?source=olga&kind=change", {"change: channel 3 ON (0x0004)", "change: channel 2 ON (0x0003)", "change: channel 1 ON (0x0001)"}},
      {"?kind=command&since=" + std::to_string(mid), {"command: channel 3 ON"}},
      {"?kind=command&until=" + relayd::IsoTime(mid), {"command: channel 2 ON", "command: channel 1 ON"}},
      {"?kind=command&since=" + relayd::IsoTime(mid) + "&until=" + std::to_string(mid), {}},
      {"?board=7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = get(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.at("content-type").rfind("application/json", 0), 0u);
    const auto doc = nlohmann::json::parse(r.body);
    EXPECT_EQ(rows(doc), c.rows);
    EXPECT_TRUE(doc["next"].is_null());
  }
  // The refusal names who and why, with its result.
  const auto refusal = nlohmann::json::parse(get("?kind=refusal").body)["rows"][0];
  EXPECT_EQ(refusal["source"]["who"], "vic");
  EXPECT_EQ(refusal["result"], "forbidden");
  EXPECT_EQ(refusal["channels"], nlohmann::json::array({4}));
  EXPECT_EQ(refusal["board"], 1);

  // Paging: three rows a page over olga's six; each row once, newest first, ending with null.
  const auto all = nlohmann::json::parse(get("?source=olga").body)["rows"];
  ASSERT_EQ(all.size(), 6u);
  std::vector<std::int64_t> paged;
  std::string query = "?source=olga&limit=4";
  for (int pages = 0; pages < 5; ++pages) {
    const auto doc = nlohmann::json::parse(get(query).body);
    for (const auto& r : doc["rows"]) paged.push_back(r["id"].get<std::int64_t>());
    if (doc["next"].is_null()) break;
    query = "?source=olga&limit=4&before=" + doc["next"].get<std::string>();
  }
  std::vector<std::int64_t> ids;
  for (const auto& r : all) ids.push_back(r["id"].get<std::int64_t>());
  EXPECT_EQ(paged, ids);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));

  // CSV, chosen by the argument or by Accept: a header line and one line per row.
  for (const auto& [q, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"?board=1&kind=command&format=csv", {}}, {"?board=1&kind=command", {"Accept: text/csv"}}}) {
    SCOPED_TRACE(q);
    const HttpResponse r = get(q, extra);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.at("content-type").rfind("text/csv", 0), 0u);
    EXPECT_EQ(r.body.rfind("id,time,time_ms,line,board,channels,kind,front,who,detail,command_id,result\r\n", 0), 0u) << r.body;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 3);
    EXPECT_NE(r.body.find(",bench,1,2,command,http,olga,channel 2 ON,"), std::string::npos) << r.body;
  }
  // Every limit up to the largest is taken.
  for (const std::string good : {"?limit=1", "?limit=999", "?limit=1000"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(get(good).status, 200);
  }
  // Wrong arguments are refused with the reason.
  for (const std::string bad : {"?board=256", "?channel=17", "?limit=0", "?limit=1001", "?limit=01", "?before=x",
                                "?since=yesterday", "?format=xml", "?colour=red", "?since=2000&until=1000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(bad).status, 400);
  }
  // Without credentials: refused as everywhere else.
  EXPECT_EQ(Request(port, "GET", "/api/v1/history").status, 401);
}

// A damaged state file never stops relayd: it is moved aside (kept for a look), a new one is
// begun, the board is switched and its state written as ever.
TEST_F(StateTest, ADamagedStateFileIsMovedAsideAndSwitchingGoesOn) {
  std::ofstream(db, std::ios::binary) << std::string(8192, 'z');
  ASSERT_TRUE(sim.Start(kStateCom, {testsupport::Board(1, 0)})) << sim.error();
  Run(LineText("bench", "[[lines.boards]]\naddress = 1\n"));
  EXPECT_EQ(logs.Count("moved aside"), 1u) << logs.All();
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    aside += e.path().filename().string().rfind("relayd.db.corrupt-", 0) == 0;
  }
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(hub->StateHealth().state, relayd::StoreHealth::State::Ok) << hub->StateHealth().why;
  ASSERT_TRUE(WaitUntil([&] { return Known(); })) << logs.All();
  ASSERT_EQ(Switch(Req(Kind::On, 2), kAnn).status, CommandStatus::Confirmed) << logs.All();
  EXPECT_EQ(sim->Mask(1), 0x0002);
  Down();
  Run(LineText("bench", "[[lines.boards]]\naddress = 1\n"));
  EXPECT_EQ(Board().last_change[1].source.who, "ann");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// relayd's one time format, and the times the history API takes.
TEST(StateTime, OneIsoFormatWrittenAndRead) {
  EXPECT_EQ(relayd::IsoTime(std::int64_t{0}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(relayd::IsoTime(std::int64_t{1797498611123}), "2026-12-17T09:10:11.123Z");
  EXPECT_EQ(relayd::IsoTime(std::int64_t{-1}), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(relayd::IsoTimeCompact(1797498611123), "20261217T091011Z");
  EXPECT_EQ(relayd::IsoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797498611123))),
            "2026-12-17T09:10:11.123Z");
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"2026-12-17T09:10:11.123Z", 1797498611123},
      {"2026-12-17T09:10:11Z", 1797498611000},
      {"2026-12-17T10:10:11.5+01:00", 1797498611500},
      {"2026-12-17T04:10:11-05:00", 1797498611000},
      {"2026-12-17", 1797465600000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2026-12-17T09:10:11", std::nullopt},  // no zone: ambiguous
      {"2026-13-01", std::nullopt},
      {"2026-12-17T25:00:00Z", std::nullopt},
      {"2026-12-17T09:10:11Zjunk", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t ms = -7;
    const bool ok = relayd::ParseIsoTime(c.text, &ms);
    EXPECT_EQ(ok, c.ms.has_value());
    if (c.ms) {
      EXPECT_EQ(ms, *c.ms);
    }
  }
}

// A child process for what must not run as root (permission bits stop nothing for root): it
// gives up root before it touches anything and reports by its exit code.
int RunChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define CHILD_CHECK(cond, code)                                             \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "child: %s failed (%d)\n", #cond, code);         \
      return code;                                                          \
    }                                                                       \
  } while (0)

// A state file relayd may not write: relayd switches on from memory, says so once in the log
// and in /api/v1/health, and writes what it kept when the file is writable again.
TEST(StateFaults, AReadOnlyStateFileKeepsSwitchingAndHealthSaysDegraded) {
  const int code = RunChild([] {
    if (::getuid() == 0) {
      CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0, 30);
    }
    testsupport::TempDir dir;
    const std::string db = dir.str() + "/relayd.db";
    testsupport::SimulatedLine sim;
    CHILD_CHECK(sim.Start(kStateCom, {testsupport::Board(1, 0)}), 31);
    const std::string text = "[http]\n[state]\npath = \"" + db + "\"\n[[lines]]\nname = \"bench\"\nport = \"COM7\"\n"
                             "poll_interval_ms = 50\n[[lines.boards]]\naddress = 1\n";
    relayd::Config config;
    std::vector<relayd::ConfigError> errors;
    CHILD_CHECK(relayd::ParseConfig(text, "", &config, &errors), 32);
    config.http.port = 0;
    config.state.retry_ms = 200;
    relayd::Logger log(relayd::LogLevel::Info);
    std::mutex m;
    std::vector<std::string> lines;
    log.SetSink([&](relayd::LogLevel, const std::string& t) {
      std::lock_guard lock(m);
      lines.push_back(t);
    });
    auto count = [&](const std::string& part) {
      std::lock_guard lock(m);
      std::size_t n = 0;
      for (const auto& l : lines) n += l.find(part) != std::string::npos;
      return n;
    };
    auto health = [](int port) {
      const HttpResponse r = Request(port, "GET", "/api/v1/health");
      return r.status == 0 ? nlohmann::json() : nlohmann::json::parse(r.body, nullptr, false);
    };
    auto switch_on = [](relayd::App& app, int channel) {
      std::mutex wm;
      std::condition_variable cv;
      std::optional<CommandOutcome> out;
      CommandOutcome refused;
      if (!app.hub().Switch(Req(Kind::On, channel), kAnn,
                            [&](const CommandOutcome& o) {
                              std::lock_guard lock(wm);
                              out = o;
                              cv.notify_all();
                            },
                            &refused)) {
        return refused.status;
      }
      std::unique_lock lock(wm);
      cv.wait_for(lock, kWait, [&] { return out.has_value(); });
      return out ? out->status : CommandStatus::Unavailable;
    };
    auto online = [](relayd::App& app) {
      bool known = false;
      app.hub().View([&](const std::vector<relayd::LineView>& v) { known = v[0].boards[0].mask.has_value(); });
      return known;
    };
    {
      relayd::App app(config, &log);
      std::string error;
      CHILD_CHECK(app.Start(&error), 33);
      CHILD_CHECK(WaitUntil([&] { return online(app); }), 34);
      CHILD_CHECK(switch_on(app, 1) == CommandStatus::Confirmed, 35);
      CHILD_CHECK(health(app.http()->Port())["state"]["status"] == "ok", 36);
    }
    CHILD_CHECK(::chmod(db.c_str(), 0400) == 0, 37);
    {
      relayd::App app(config, &log);
      std::string error;
      CHILD_CHECK(app.Start(&error), 38);
      const int port = app.http()->Port();
      const auto h = health(port);
      CHILD_CHECK(h["status"] == "degraded" && h["state"]["status"] == "degraded", 39);
      CHILD_CHECK(h["state"]["reason"].get<std::string>().find("read-only") != std::string::npos, 40);
      // Switching goes on, on the wire.
      CHILD_CHECK(WaitUntil([&] { return online(app); }), 41);
      CHILD_CHECK(switch_on(app, 2) == CommandStatus::Confirmed, 42);
      CHILD_CHECK(sim->Mask(1) == 0x0003, 43);
      CHILD_CHECK(switch_on(app, 3) == CommandStatus::Confirmed, 44);
      CHILD_CHECK(count("state store degraded") == 1, 45);
      CHILD_CHECK(::chmod(db.c_str(), 0600) == 0, 46);
      CHILD_CHECK(WaitUntil([&] { return health(port)["state"]["status"] == "ok"; }), 47);
      CHILD_CHECK(health(port)["status"] == "ok", 48);
    }
    // What was switched while the file was read-only is in it now.
    relayd::StoreOptions options;
    options.path = db;
    std::string error;
    auto store = relayd::Store::Open(options, &error);
    CHILD_CHECK(store != nullptr, 49);
    std::size_t on = 0;
    for (const auto& c : store->Load().channels) on += c.confirmed == true && c.changed_by.who == "ann";
    CHILD_CHECK(on == 3, 50);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace relayd_test
