// The hub's operator-safety rules against simulated boards on a pseudo-terminal: who switched
// what, roles, locked and confirm-first channels, batches, interlock groups with their dead
// time, timed switching and power-loss restore, each checked on the wire (the simulator's
// frame log with its times).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "hub.h"
#include "mqtt_peers.h"
#include "sim_line.h"

namespace relayd_test {
namespace {

using relayd::CommandOutcome;
using relayd::CommandSource;
using relayd::CommandStatus;
using relayd::HubEvent;
using relayd::MaskText;
using relayd::Role;
using relayd::SwitchRequest;
using Kind = SwitchRequest::Kind;
using SysClock = std::chrono::system_clock;

constexpr unsigned kRulesCom = 6;

class EventLog : public relayd::HubListener {
 public:
  void OnHubEvent(const HubEvent& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<HubEvent> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<HubEvent> Of(HubEvent::Kind kind) const {
    std::vector<HubEvent> out;
    for (const auto& e : All()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The first event of that kind for which pred holds, waiting for it.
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
  std::condition_variable cv_;
  std::vector<HubEvent> events_;
};

const CommandSource kAnn{"http", "ann", Role::Operator};
const CommandSource kAdmin{"http", "root", Role::Admin};
const CommandSource kViewer{"http", "vic", Role::Viewer};

SwitchRequest Req(Kind kind, int channel = 0, std::uint16_t values = 0, std::uint16_t select = 0) {
  SwitchRequest r;
  r.line = "bench";
  r.address = 1;
  r.kind = kind;
  r.channel = channel;
  r.values = values;
  r.select = select;
  return r;
}

class HubRules : public ::testing::Test {
 protected:
  // The line polls quickly so that the tests are short, and gives late replies room on a busy
  // machine; the board's own rules come in board_extra.
  // delay_ms: the board answers that late, so that a second command is sent while the first
  // one's reply is on its way.
  void Start(const std::string& board_extra, std::uint16_t initial = 0, const std::string& line_extra = "",
             int delay_ms = -1) {
    ASSERT_TRUE(sim.Start(kRulesCom, {{1, initial, -1, false, delay_ms}})) << sim.error();
    const std::string text = "[[lines]]\nname = \"bench\"\nport = \"COM6\"\npoll_interval_ms = 50\n"
                             "reply_timeout_ms = 500\nconfirm_timeout_ms = 2000\noffline_after = " + std::to_string(offline_after) + "\n"
                             "offline_poll_interval_ms = 100\n" +
                             line_extra + "\n[[lines.boards]]\naddress = 1\n" + board_extra;
    std::vector<relayd::ConfigError> errors;
    ASSERT_TRUE(relayd::ParseConfig(text, "", &config, &errors)) << relayd::FormatErrors("test", errors);
    hub = std::make_unique<relayd::Hub>(config, &logs.log);
    hub->AddListener(&events);
    hub->Start();
    ASSERT_TRUE(WaitUntil([&] { return Mask().has_value(); })) << logs.All();
  }
  void TearDown() override {
    if (hub) {
      hub->Stop();
      hub->RemoveListener(&events);
    }
  }

  std::optional<std::uint16_t> Mask() {
    std::optional<std::uint16_t> m;
    hub->View([&](const std::vector<relayd::LineView>& v) { m = v[0].boards[0].mask; });
    return m;
  }
  relayd::BoardView Board() {
    relayd::BoardView b;
    hub->View([&](const std::vector<relayd::LineView>& v) { b = v[0].boards[0]; });
    return b;
  }

  // Switches and waits for the end: refused at once or confirmed/failed on the line.
  CommandOutcome Switch(const SwitchRequest& r, const CommandSource& source) { return Result(Begin(r, source)); }


  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandOutcome> outcome;
  };
  // Switches without waiting; Result() waits for the end.
  std::shared_ptr<Waiter> Begin(const SwitchRequest& r, const CommandSource& source) {
    auto w = std::make_shared<Waiter>();
    CommandOutcome refused;
    if (!hub->Switch(
            r, source,
            [w](const CommandOutcome& o) {
              std::lock_guard lock(w->m);
              w->outcome = o;
              w->cv.notify_all();
            },
            &refused)) {
      w->outcome = refused;
    }
    return w;
  }
  static CommandOutcome Result(const std::shared_ptr<Waiter>& w) {
    std::unique_lock lock(w->m);
    if (!w->cv.wait_for(lock, kWait, [&] { return w->outcome.has_value(); })) {
      CommandOutcome none;
      none.detail = "no result in the test's time";
      return none;
    }
    return *w->outcome;
  }
  // Waits until n command frames (not polls) went to the board since the log was cleared.
  bool WaitCommands(std::size_t n) const {
    return WaitUntil([&] { return Commands().size() >= n; });
  }
  // Every mask frame sent since the log was cleared.
  std::vector<std::uint16_t> MaskFrames() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : sim.RecordsToBoard()) {
      if (r.bytes[2] == relay::CMD_SET_ALL) out.push_back(relay::MaskFromBytes(r.bytes[5], r.bytes[6]));
    }
    return out;
  }
  void Reset(std::uint16_t mask) {
    sim->SetMask(1, mask);
    ASSERT_TRUE(WaitUntil([&] { return Mask() == mask; })) << logs.All();
  }

  // Frames to the board other than status polls, as hex, oldest first.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : sim.RecordsToBoard()) {
      if (r.bytes[2] != relay::CMD_QUERY_STATUS) out.push_back(relay::HexFrame(r.bytes));
    }
    return out;
  }
  static std::string Frame(std::uint8_t cmd, std::uint16_t d) {
    return relay::HexFrame(relay::BuildCommandFrame(1, cmd, 0, 0, relay::MaskHigh(d), relay::MaskLow(d)));
  }

  std::size_t Restores() const {
    std::size_t n = 0;
    for (const auto& e : events.Of(HubEvent::Kind::CommandResult)) n += e.source.front == "restore";
    return n;
  }

  int offline_after = 3;  // set before Start
  relayd::Config config;
  testsupport::SimulatedLine sim;
  LogCapture logs;
  EventLog events;
  std::unique_ptr<relayd::Hub> hub;
};

TEST_F(HubRules, EveryChangeAndRefusalIsAnEventWithItsSourceAndTime) {
  Start("jog = false\n");
  const auto before = SysClock::now();
  ASSERT_EQ(Switch(Req(Kind::On, 3), kAnn).status, CommandStatus::Confirmed) << logs.All();
  const auto after = SysClock::now();

  auto result = events.Wait(HubEvent::Kind::CommandResult, [](const HubEvent& e) { return e.command == "channel 3 ON"; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, CommandStatus::Confirmed);
  EXPECT_EQ(result->source.Text(), "http (ann)");
  EXPECT_GE(result->time, before);
  EXPECT_LE(result->time, after);
  // The change itself names who made it, and the board keeps it per channel for the page.
  auto change = events.Wait(HubEvent::Kind::BoardMask, [](const HubEvent& e) { return !e.first; });
  ASSERT_TRUE(change);
  EXPECT_EQ(change->changed, 0x0004);
  EXPECT_EQ(change->source.Text(), "http (ann)");
  relayd::BoardView b = Board();
  EXPECT_EQ(b.last_change[2].source.who, "ann");
  EXPECT_GE(b.last_change[2].time, before);
  EXPECT_EQ(b.last_change[3].time, SysClock::time_point{});  // never changed

  // A change nobody commanded (a button on the board) is the board's.
  sim->SetChannel(1, 5, true);
  auto own = events.Wait(HubEvent::Kind::BoardMask, [](const HubEvent& e) { return e.changed == 0x0010; });
  ASSERT_TRUE(own);
  EXPECT_EQ(own->source.front, "board");
  EXPECT_EQ(Board().last_change[4].source.front, "board");

  // A refusal is an event too, with the sender, and is logged with it.
  auto refused = Switch(Req(Kind::Jog, 2), kAnn);
  EXPECT_EQ(refused.status, CommandStatus::Refused);
  auto ev = events.Wait(HubEvent::Kind::CommandResult, [](const HubEvent& e) { return e.command == "channel 2 JOG"; });
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->flag);
  EXPECT_EQ(ev->status, CommandStatus::Refused);
  EXPECT_EQ(ev->source.who, "ann");
  EXPECT_EQ(logs.Count("refused channel 2 JOG for board 1 on line bench: jog is off"), 1u) << logs.All();
  EXPECT_EQ(logs.Count("confirmed channel 3 ON for board 1 on line bench from http (ann)"), 1u) << logs.All();
}

TEST_F(HubRules, RolesLockedAndConfirmChannelsAreCheckedForEveryCommand) {
  // Channel 2 locked, channel 3 confirm-first; the board starts with channel 2 on.
  Start("channels = { 2 = { name = \"Door\", locked = true }, 3 = { name = \"Saw\", confirm = true } }\n", 0x0002);
  struct Case {
    const char* what;
    SwitchRequest request;
    CommandSource source;
    bool confirmed;
    CommandStatus status;
  };
  const Case cases[] = {
      {"a viewer switches nothing", Req(Kind::On, 1), kViewer, true, CommandStatus::Forbidden},
      {"an operator, a locked channel", Req(Kind::Off, 2), kAnn, true, CommandStatus::Forbidden},
      {"MQTT is an operator", Req(Kind::Off, 2), CommandSource{"mqtt", {}}, true, CommandStatus::Forbidden},
      {"a mask that changes it", Req(Kind::Mask, 0, 0x0000), kAnn, true, CommandStatus::Forbidden},
      {"all off changes it", Req(Kind::AllOff), kAnn, true, CommandStatus::Forbidden},
      {"a batch that changes it", Req(Kind::Batch, 0, 0x0001, 0x0003), kAnn, true, CommandStatus::Forbidden},
      {"unconfirmed, a confirm channel", Req(Kind::On, 3), kAnn, false, CommandStatus::NeedsConfirmation},
      {"an admin unconfirmed", Req(Kind::On, 3), kAdmin, false, CommandStatus::NeedsConfirmation},
      {"a mask with it, unconfirmed", Req(Kind::Mask, 0, 0x0006), kAnn, false, CommandStatus::NeedsConfirmation},
      // What may go: the locked channel left as it is, the confirm channel confirmed, an admin.
      {"a mask that keeps it", Req(Kind::Mask, 0, 0x0003), kAnn, false, CommandStatus::Confirmed},
      {"confirmed", Req(Kind::On, 3), kAnn, true, CommandStatus::Confirmed},
      {"an admin, the locked channel", Req(Kind::Off, 2), kAdmin, false, CommandStatus::Confirmed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchRequest r = c.request;
    r.confirmed = c.confirmed;
    sim->ClearLog();
    const CommandOutcome o = Switch(r, c.source);
    EXPECT_EQ(o.status, c.status) << o.detail;
    if (c.status == CommandStatus::Confirmed) continue;
    EXPECT_TRUE(Commands().empty()) << "nothing on the wire";
    auto ev = events.Wait(HubEvent::Kind::CommandResult,
                          [&](const HubEvent& e) { return e.command == r.Text() && e.status == c.status && e.source.who == c.source.who; });
    EXPECT_TRUE(ev) << "a refusal event";
  }
  EXPECT_EQ(Mask(), 0x0005);
}

TEST_F(HubRules, ABatchIsOneMaskFrameAndAnswersWithEveryChannel) {
  Start("", 0x0005);
  sim->ClearLog();
  // Channel 2 on, 3 off; 1 stays on as it was.
  const CommandOutcome o = Switch(Req(Kind::Batch, 0, 0x0002, 0x0006), kAnn);
  ASSERT_EQ(o.status, CommandStatus::Confirmed) << o.detail;
  ASSERT_TRUE(o.mask);
  EXPECT_EQ(*o.mask, 0x0003);
  EXPECT_EQ(Commands(), std::vector<std::string>{Frame(relay::CMD_SET_ALL, 0x0003)});

  // An offline board: refused whole, nothing sent.
  sim->SetSilent(1, true);
  ASSERT_TRUE(WaitUntil([&] { return Board().online == false; }));
  sim->ClearLog();
  EXPECT_EQ(Switch(Req(Kind::Batch, 0, 0x0000, 0x0001), kAnn).status, CommandStatus::Unavailable);
  EXPECT_TRUE(Commands().empty());
}

// The frames to and from the board with their times, for the interlock checks.
struct WireState {
  std::chrono::steady_clock::time_point time;
  bool to_board;
  relay::RelayFrame bytes;
};

TEST_F(HubRules, AnInterlockGroupBreaksBeforeItMakesAndKeepsTheDeadTime) {
  constexpr int kDead = 400;
  Start("[[lines.boards.interlock]]\nchannels = [1, 2]\ndead_time_ms = " + std::to_string(kDead) + "\n", 0x0001);
  sim->ClearLog();
  // Channel 1 (one direction of a motor) is on; channel 2 (the other) is asked for.
  const CommandOutcome o = Switch(Req(Kind::On, 2), kAnn);
  ASSERT_EQ(o.status, CommandStatus::Confirmed) << o.detail << logs.All();
  EXPECT_EQ(Mask(), 0x0002);
  EXPECT_EQ(Commands(), (std::vector<std::string>{Frame(relay::CMD_SET_ALL, 0x0000), Frame(relay::CMD_CHANNEL_ON, 2)}));

  // On the wire: no reply ever shows both on; the ON frame goes out at least the dead time
  // after the reply that showed channel 1 off.
  std::optional<std::chrono::steady_clock::time_point> off_seen, on_sent;
  for (const auto& r : sim->Log()) {
    if (!r.valid) continue;
    if (r.direction == relaysim::Direction::FromBoard) {
      const std::uint16_t m = relay::MaskFromBytes(r.bytes[5], r.bytes[6]);
      EXPECT_NE(m & 0x0003, 0x0003) << "both on";
      if (!off_seen && (m & 0x0001) == 0) off_seen = r.time;
    } else if (r.bytes[2] == relay::CMD_CHANNEL_ON && !on_sent) {
      on_sent = r.time;
    }
  }
  ASSERT_TRUE(off_seen && on_sent);
  EXPECT_GE(*on_sent - *off_seen, std::chrono::milliseconds(kDead));

  // Back to channel 1 (waits as long again), then whole states that break the group.
  ASSERT_EQ(Switch(Req(Kind::On, 1), kAnn).status, CommandStatus::Confirmed);
  // Whole states that break the group, and a pulse beside a member that is on: refused whole.
  sim->ClearLog();
  EXPECT_EQ(Switch(Req(Kind::Mask, 0, 0x0003), kAnn).status, CommandStatus::Refused);
  EXPECT_EQ(Switch(Req(Kind::AllOn), kAnn).status, CommandStatus::Refused);
  EXPECT_EQ(Switch(Req(Kind::Batch, 0, 0x0002, 0x0002), kAnn).status, CommandStatus::Refused);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Mask(), 0x0001);
}

TEST_F(HubRules, TheDeadTimeCountsFromTheConfirmedOffAcrossCommands) {
  constexpr int kDead = 600;
  Start("[[lines.boards.interlock]]\nchannels = [1, 2]\ndead_time_ms = " + std::to_string(kDead) + "\n", 0x0001);
  ASSERT_EQ(Switch(Req(Kind::Off, 1), kAnn).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(Req(Kind::On, 2), kAnn).status, CommandStatus::Confirmed);
  std::optional<std::chrono::steady_clock::time_point> off_seen, on_sent;
  for (const auto& r : sim->Log()) {
    if (!r.valid) continue;
    if (r.direction == relaysim::Direction::FromBoard && r.bytes[2] == relay::CMD_CHANNEL_OFF && !off_seen) off_seen = r.time;
    if (r.direction == relaysim::Direction::ToBoard && r.bytes[2] == relay::CMD_CHANNEL_ON) on_sent = r.time;
  }
  ASSERT_TRUE(off_seen && on_sent);
  EXPECT_GE(*on_sent - *off_seen, std::chrono::milliseconds(kDead));
}

TEST_F(HubRules, AReloadKeepsTheDeadTime) {
  constexpr int kDead = 500;
  Start("[[lines.boards.interlock]]\nchannels = [1, 2]\ndead_time_ms = " + std::to_string(kDead) + "\n", 0x0001);
  ASSERT_EQ(Switch(Req(Kind::Off, 1), kAnn).status, CommandStatus::Confirmed);
  // A new hub on the same line at once, as a reload makes, knows nothing of that off.
  hub->Stop("configuration reloaded");
  hub->RemoveListener(&events);
  hub = std::make_unique<relayd::Hub>(config, &logs.log);
  hub->AddListener(&events);
  hub->Start();
  ASSERT_TRUE(WaitUntil([&] { return Mask().has_value(); }));
  ASSERT_EQ(Switch(Req(Kind::On, 2), kAnn).status, CommandStatus::Confirmed);
  std::optional<std::chrono::steady_clock::time_point> off_seen, on_sent;
  for (const auto& r : sim->Log()) {
    if (!r.valid) continue;
    if (r.direction == relaysim::Direction::FromBoard && r.bytes[2] == relay::CMD_CHANNEL_OFF && !off_seen) off_seen = r.time;
    if (r.direction == relaysim::Direction::ToBoard && r.bytes[2] == relay::CMD_CHANNEL_ON) on_sent = r.time;
  }
  ASSERT_TRUE(off_seen && on_sent);
  EXPECT_GE(*on_sent - *off_seen, std::chrono::milliseconds(kDead));
}

TEST_F(HubRules, ATimedSwitchEndsByItselfIsCancelledByALaterCommandAndReportedAtAStop) {
  Start("");
  SwitchRequest r = Req(Kind::On, 4);
  r.hold = std::chrono::milliseconds(300);
  sim->ClearLog();
  ASSERT_EQ(Switch(r, kAnn).status, CommandStatus::Confirmed);
  auto set = events.Wait(HubEvent::Kind::Timer, [](const HubEvent& e) { return e.flag && e.channel == 4; });
  ASSERT_TRUE(set);
  EXPECT_EQ(Board().timers.size(), 1u);
  // relayd itself switches it back, confirmed like any command, as "timer" for ann.
  auto back = events.Wait(HubEvent::Kind::CommandResult, [](const HubEvent& e) { return e.source.front == "timer"; });
  ASSERT_TRUE(back) << logs.All();
  EXPECT_EQ(back->command, "channel 4 OFF");
  EXPECT_EQ(back->status, CommandStatus::Confirmed);
  EXPECT_EQ(back->source.who, "http (ann)");
  EXPECT_EQ(Commands(), (std::vector<std::string>{Frame(relay::CMD_CHANNEL_ON, 4), Frame(relay::CMD_CHANNEL_OFF, 4)}));
  std::vector<std::chrono::steady_clock::time_point> sent;
  for (const auto& rec : sim.RecordsToBoard()) {
    if (rec.bytes[2] != relay::CMD_QUERY_STATUS) sent.push_back(rec.time);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1] - sent[0], std::chrono::milliseconds(300));
  EXPECT_TRUE(Board().timers.empty());

  // Off for a while, then a later command for the channel: the timer is cancelled, said so.
  SwitchRequest off = Req(Kind::Off, 5);
  off.hold = std::chrono::milliseconds(400);
  ASSERT_EQ(Switch(Req(Kind::On, 5), kAnn).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(off, kAnn).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(Req(Kind::Off, 5), kAdmin).status, CommandStatus::Confirmed);
  auto cancelled = events.Wait(HubEvent::Kind::Timer, [](const HubEvent& e) { return !e.flag && e.channel == 5; });
  ASSERT_TRUE(cancelled);
  EXPECT_NE(cancelled->detail.find("cancelled by channel 5 OFF from http (root)"), std::string::npos) << cancelled->detail;
  EXPECT_TRUE(Board().timers.empty());
  sim->ClearLog();
  // Nothing switches it on again: wait past its time (and a poll), then look.
  const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= past; }));
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Mask(), 0x0000);

  // A stop before the end: reported, the channel left as it is.
  SwitchRequest longer = Req(Kind::On, 6);
  longer.hold = std::chrono::seconds(60);
  ASSERT_EQ(Switch(longer, kAnn).status, CommandStatus::Confirmed);
  hub->Stop("configuration reloaded");
  auto left = events.Wait(HubEvent::Kind::Timer, [](const HubEvent& e) { return !e.flag && e.channel == 6; });
  ASSERT_TRUE(left);
  EXPECT_NE(left->detail.find("not ended: configuration reloaded; channel 6 stays ON"), std::string::npos) << left->detail;
  EXPECT_EQ(logs.Count("timed channel 6 ON for 60 s for board 1 on line bench from http (ann): not ended"), 1u) << logs.All();
}

TEST_F(HubRules, ABoardBackFromAPowerLossGetsItsPowerOnSetting) {
  // Channel 1 keep (the default), 2 off, 3 restore.
  Start("channels = { 2 = { power_on = \"off\" }, 3 = { power_on = \"restore\" } }\n");
  ASSERT_EQ(Switch(Req(Kind::Mask, 0, 0x0007), kAnn).status, CommandStatus::Confirmed);
  struct Case {
    const char* what;
    bool offline;              // the board goes silent first (a power loss long enough to be seen)
    std::uint16_t comes_back;  // its relays after
    std::uint16_t then;        // what relayd makes of it
  };
  const Case cases[] = {
      {"offline, back with all off", true, 0x0000, 0x0004},
      {"offline, back with 1 and 2 on", true, 0x0003, 0x0005},
      {"a state nobody commanded", false, 0x0000, 0x0004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Switch(Req(Kind::Mask, 0, 0x0007), kAdmin).status, CommandStatus::Confirmed);
    const std::size_t restores = Restores();
    if (c.offline) {
      sim->SetSilent(1, true);
      ASSERT_TRUE(WaitUntil([&] { return Board().online == false; }));
    }
    sim->ClearLog();
    sim->SetMask(1, c.comes_back);
    if (c.offline) sim->SetSilent(1, false);
    ASSERT_TRUE(WaitUntil([&] { return Mask() == c.then; })) << logs.All();
    // One mask frame, as a command of "restore", confirmed.
    EXPECT_EQ(Commands(), std::vector<std::string>{Frame(relay::CMD_SET_ALL, c.then)});
    ASSERT_TRUE(WaitUntil([&] { return Restores() == restores + 1; }));
    const auto results = events.Of(HubEvent::Kind::CommandResult);
    EXPECT_EQ(results.back().source.front, "restore");
    EXPECT_EQ(results.back().status, CommandStatus::Confirmed);
    // The page shows who put channel 3 back.
    EXPECT_EQ(Board().last_change[2].source.front, "restore");
  }
}

SwitchRequest Confirmed(SwitchRequest r) {
  r.confirmed = true;
  return r;
}

// Two commands in flight together: the board answers 80 ms late, and the second command is
// sent while the first one's reply is on its way. The second frame is made from the state the
// first leaves, never from the one known when the second arrived.
TEST_F(HubRules, ACommandSentWhileAnotherIsInFlightNeverUndoesIt) {
  // Channel 8 locked, 3 confirm-first; the board starts with 3 and 8 on.
  Start("channels = { 8 = { locked = true }, 3 = { confirm = true } }\n", 0x0084, "", 80);
  const CommandSource mqtt{"mqtt", {}, Role::Operator};
  struct Case {
    const char* what;
    SwitchRequest first;
    CommandSource first_by;
    int channel;  // the first command's channel
    bool on;      // and its state
    SwitchRequest second;
    CommandSource second_by;
    CommandStatus second_status;
    std::uint16_t after;
  };
  const Case cases[] = {
      {"an admin's OFF of locked 8, then an operator's batch", Req(Kind::Off, 8), kAdmin, 8, false,
       Req(Kind::Batch, 0, 0x0010, 0x0010), kAnn, CommandStatus::Confirmed, 0x0014},
      {"a confirmed OFF of 3, then an unconfirmed batch", Confirmed(Req(Kind::Off, 3)), kAnn, 3, false,
       Req(Kind::Batch, 0, 0x0010, 0x0010), kAnn, CommandStatus::Confirmed, 0x0090},
      {"MQTT's ON of 6, then a batch", Confirmed(Req(Kind::On, 6)), mqtt, 6, true, Req(Kind::Batch, 0, 0x0010, 0x0010),
       kAnn, CommandStatus::Confirmed, 0x00B4},
      {"an admin's OFF of 8, then a whole mask that still shows 8 on", Req(Kind::Off, 8), kAdmin, 8, false,
       Confirmed(Req(Kind::Mask, 0, 0x0094)), kAnn, CommandStatus::Forbidden, 0x0004},
      {"a confirmed OFF of 3, then an unconfirmed mask with 3 on", Confirmed(Req(Kind::Off, 3)), kAnn, 3, false,
       Req(Kind::Mask, 0, 0x0094), kAnn, CommandStatus::NeedsConfirmation, 0x0080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset(0x0084);
    sim->ClearLog();
    auto first = Begin(c.first, c.first_by);
    ASSERT_TRUE(WaitCommands(1));
    auto second = Begin(c.second, c.second_by);
    const CommandOutcome a = Result(first), b = Result(second);
    EXPECT_EQ(a.status, CommandStatus::Confirmed) << a.detail << logs.All();
    EXPECT_EQ(b.status, c.second_status) << b.detail;
    EXPECT_EQ(Mask(), c.after);
    // On the wire: no frame after the first puts its channel back.
    for (const std::uint16_t m : MaskFrames()) EXPECT_EQ(relay::ChannelOn(m, c.channel), c.on) << MaskText(m);
    if (c.second_status != CommandStatus::Confirmed) {
      EXPECT_EQ(Commands().size(), 1u) << "only the first frame";
    }
  }
}

// Switching a member of an interlock group on switches the others off: that needs what
// switching them off needs, checked again when the break frame goes out.
TEST_F(HubRules, TheBreakOfAnInterlockGroupNeedsWhatSwitchingThePartnerOffNeeds) {
  Start("channels = { 8 = { locked = true }, 6 = { confirm = true } }\n"
        "[[lines.boards.interlock]]\nchannels = [7, 8]\ndead_time_ms = 100\n"
        "[[lines.boards.interlock]]\nchannels = [5, 6]\ndead_time_ms = 100\n",
        0x00A0, "", 80);
  struct Case {
    const char* what;
    SwitchRequest request;
    CommandSource source;
    CommandStatus status;
    std::uint16_t after;
  };
  const Case cases[] = {
      {"an operator, 7 beside locked 8", Req(Kind::On, 7), kAnn, CommandStatus::Forbidden, 0x00A0},
      {"unconfirmed, 5 beside confirm 6", Req(Kind::On, 5), kAnn, CommandStatus::NeedsConfirmation, 0x00A0},
      {"confirmed, 5 beside confirm 6", Confirmed(Req(Kind::On, 5)), kAnn, CommandStatus::Confirmed, 0x0090},
      {"an admin, 7 beside locked 8", Req(Kind::On, 7), kAdmin, CommandStatus::Confirmed, 0x0050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->ClearLog();
    const CommandOutcome o = Switch(c.request, c.source);
    EXPECT_EQ(o.status, c.status) << o.detail;
    EXPECT_EQ(Mask(), c.after);
    if (c.status != CommandStatus::Confirmed) {
      EXPECT_TRUE(Commands().empty()) << "nothing on the wire";
      continue;
    }
    // The partner's change is the command's, with its sender.
    const int partner = c.request.channel == 7 ? 8 : 6;
    EXPECT_EQ(Board().last_change[static_cast<std::size_t>(partner - 1)].source.who, c.source.who);
  }

  // The line checks it again when the break is planned: 8 goes on (an admin) while an
  // operator's ON of 7 is on its way, which the hub let pass with 8 still off.
  Reset(0x0000);
  sim->ClearLog();
  auto admin = Begin(Req(Kind::On, 8), kAdmin);
  ASSERT_TRUE(WaitCommands(1));
  auto ann = Begin(Req(Kind::On, 7), kAnn);
  EXPECT_EQ(Result(admin).status, CommandStatus::Confirmed);
  const CommandOutcome o = Result(ann);
  EXPECT_EQ(o.status, CommandStatus::Forbidden) << o.detail;
  EXPECT_EQ(Mask(), 0x0080);
  EXPECT_EQ(Commands(), std::vector<std::string>{Frame(relay::CMD_CHANNEL_ON, 8)});
}

// A batch or "all on" that leaves a timed channel as it is does not end its timed switch; one
// that changes it does.
TEST_F(HubRules, ACommandEndsOnlyTimedSwitchesOfChannelsItChanges) {
  Start("channels = { 8 = { locked = true } }\n");
  SwitchRequest hold8 = Req(Kind::On, 8), hold5 = Req(Kind::On, 5);
  hold8.hold = hold5.hold = std::chrono::seconds(600);
  ASSERT_EQ(Switch(hold8, kAdmin).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(hold5, kAnn).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(Req(Kind::Batch, 0, 0x0080, 0x0080), kAnn).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(Req(Kind::AllOn), kAnn).status, CommandStatus::Confirmed);
  ASSERT_EQ(Switch(Req(Kind::Batch, 0, 0x0000, 0x0010), kAnn).status, CommandStatus::Confirmed);
  ASSERT_TRUE(events.Wait(HubEvent::Kind::Timer, [](const HubEvent& e) { return !e.flag && e.channel == 5; }));
  for (const auto& e : events.Of(HubEvent::Kind::Timer)) {
    EXPECT_FALSE(!e.flag && e.channel == 8) << "the admin's timed switch ended: " << e.detail;
  }
  const auto timers = Board().timers;
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].channel, 8);
}

// A switch-back that cannot go out (the board is offline when it is due) is owed: it goes out
// when the board is back, and the events say so.
TEST_F(HubRules, ASwitchBackOwedToAnOfflineBoardGoesOutWhenItIsBack) {
  Start("");
  struct Case {
    const char* what;
    int channel;
    std::function<void()> away, back;
  };
  const Case cases[] = {
      {"the board falls silent", 4, [&] { sim->SetSilent(1, true); }, [&] { sim->SetSilent(1, false); }},
      {"the line is unplugged", 5, [&] { sim->Unplug(); },
       [&] {
         std::string error;
         ASSERT_TRUE(sim->Plug(&error)) << error;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int ch = c.channel;
    const std::uint16_t bit = relay::ChannelBit(ch);
    SwitchRequest r = Req(Kind::On, ch);
    r.hold = std::chrono::milliseconds(300);
    ASSERT_EQ(Switch(r, kAnn).status, CommandStatus::Confirmed);
    c.away();
    auto owed = events.Wait(HubEvent::Kind::Timer, [&](const HubEvent& e) {
      return !e.flag && e.channel == ch && e.owed && e.detail.find("owed") != std::string::npos;
    });
    ASSERT_TRUE(owed) << logs.All();
    EXPECT_FALSE(owed->on);
    ASSERT_TRUE(WaitUntil([&] { return Board().online == false; }));
    EXPECT_EQ(Mask(), bit);
    ASSERT_EQ(Board().timers.size(), 1u) << "still owed";
    EXPECT_TRUE(Board().timers[0].owed);
    sim->ClearLog();
    c.back();
    auto back = events.Wait(HubEvent::Kind::CommandResult, [&](const HubEvent& e) {
      return e.source.front == "timer" && e.status == CommandStatus::Confirmed && e.seq > owed->seq;
    });
    ASSERT_TRUE(back) << logs.All();
    EXPECT_EQ(back->command, "channel " + std::to_string(ch) + " OFF");
    EXPECT_EQ(Commands(), std::vector<std::string>{Frame(relay::CMD_CHANNEL_OFF, static_cast<std::uint16_t>(ch))});
    EXPECT_EQ(Mask(), 0x0000);
    auto done = events.Wait(HubEvent::Kind::Timer, [&](const HubEvent& e) { return e.channel == ch && e.seq > back->seq; });
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->owed);
    EXPECT_EQ(done->detail.find("owed"), std::string::npos) << done->detail;
    EXPECT_TRUE(Board().timers.empty());
  }
}

// A change is the command whose frame made it, also while another command of the board is
// still waiting for its confirmation.
TEST_F(HubRules, AChangeIsPutDownToTheCommandWhoseFrameMadeIt) {
  offline_after = 10;  // the lost replies below do not make it offline
  Start("");
  // Ann's ON of 3 reaches the board, which loses its reply and then its relay (a hand on the
  // board): her command stays unconfirmed while Bob's goes.
  ASSERT_TRUE(sim->SetBoardDrop(1, 1.0));
  sim->ClearLog();
  auto ann = Begin(Req(Kind::On, 3), kAnn);
  ASSERT_TRUE(WaitUntil([&] { return sim->Mask(1) == 0x0004; }));
  sim->SetChannel(1, 3, false);
  // A frame after hers went out (so her reply was lost for sure), then the board answers again.
  ASSERT_TRUE(WaitUntil([&] {
    const auto records = sim.RecordsToBoard();
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      if (records[i].bytes[2] == relay::CMD_CHANNEL_ON) return true;
    }
    return false;
  }));
  ASSERT_TRUE(sim->SetBoardDrop(1, 0.0));
  const CommandSource bob{"http", "bob", Role::Operator};
  ASSERT_EQ(Switch(Req(Kind::On, 4), bob).status, CommandStatus::Confirmed) << logs.All();
  EXPECT_EQ(Board().last_change[3].source.who, "bob");
  auto change = events.Wait(HubEvent::Kind::BoardMask, [](const HubEvent& e) { return e.changed == 0x0008; });
  ASSERT_TRUE(change);
  EXPECT_EQ(change->source.who, "bob");
  // Ann's never showed: not confirmed, said so.
  EXPECT_EQ(Result(ann).status, CommandStatus::TimedOut);
  // A hand on the board is the board's, even with a command for that channel on its way.
  sim->SetChannel(1, 3, true);
  ASSERT_TRUE(WaitUntil([&] { return Mask() == 0x000C; }));
  EXPECT_EQ(Board().last_change[2].source.front, "board");
}

}  // namespace
}  // namespace relayd_test
