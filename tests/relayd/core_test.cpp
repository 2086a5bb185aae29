// The broker-free core: command topics and payloads, the reply finder, and one line driven
// through a scripted port.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <mutex>

#include "discovery.h"
#include "line.h"
#include "mqtt_peers.h"
#include "relaysim.h"
#include "topics.h"

namespace relayd_test {
namespace {

using relayd::BoardCommand;
using relayd::CommandTopic;

// A command topic is the prefix, a line name, a board address from 0 to 255, an optional channel
// from 1 to 16, and "set". Without the channel level it is a mask command, which the parsed topic
// shows as channel 0. That is why an explicit "/0/set" must be refused: it would otherwise pass
// for a mask command. Numbers with leading zeros, such as "007", are refused too.
TEST(RelaydTopics, CommandTopicsUnderThePrefixOnly) {
  struct Case {
    const char* topic;
    bool ok;
    const char* line;
    int address, channel;
  };
  const Case cases[] = {
      {"site/a/bench/7/3/set", true, "bench", 7, 3},
      {"site/a/bench/0/set", true, "bench", 0, 0},
      {"site/a/bench/255/16/set", true, "bench", 255, 16},
      {"site/a/bench/256/1/set", false, "", 0, 0},
      {"site/a/bench/007/1/set", false, "", 0, 0},
      {"site/a/bench/7/17/set", false, "", 0, 0},
      {"site/a/bench/7/0/set", false, "", 0, 0},
      {"site/a/bench/7/3", false, "", 0, 0},
      {"site/a/bench/7/3/get", false, "", 0, 0},
      {"site/a/bench/7/3/set/x", false, "", 0, 0},
      {"site/a/bench//3/set", false, "", 0, 0},
      {"site/b/bench/7/3/set", false, "", 0, 0},
      {"site/abench/7/3/set", false, "", 0, 0},
      {"site/a/be nch/7/3/set", false, "", 0, 0},
      // Five levels or empty ones are never a mask command for board 2.
      {"site/a/bench/2///set", false, "", 0, 0},
      {"site/a/bench/2/3/4/set", false, "", 0, 0},
      {"site/a/bench/2/x/3/set", false, "", 0, 0},
      {"site/a/bench/2//set", false, "", 0, 0},
      {"site/a/bench/2/set/", false, "", 0, 0},
      {"site/a//bench/2/set", false, "", 0, 0},
      {"site/a/bench/set", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    CommandTopic t;
    std::string why;
    // ASSERT rather than EXPECT, because the fields compared below mean nothing when the parser's
    // verdict differs from the table.
    ASSERT_EQ(relayd::ParseCommandTopic("site/a", c.topic, &t, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(t.line, c.line);
    EXPECT_EQ(t.address, c.address);
    EXPECT_EQ(t.channel, c.channel);
  }
}

// The last byte of a frame is the low byte of the sum of the seven before it. For mask 0xFFFF that
// is 55+01+13+00+00+FF+FF = 0x267, so 67. A mask travels high byte first: 32769 is 0x8001 and
// gives 80 01.
TEST(RelaydTopics, PayloadsBecomeExactlyOneFrame) {
  struct Case {
    int channel;  // 0: mask
    const char* payload;
    const char* frame;  // "" for a refused payload
  };
  // Channel words are matched exactly, case included, and a trailing newline is not trimmed. Masks
  // may be decimal or hexadecimal with 0x or 0X, from 0 to 65535, with no sign, blank or fraction.
  const Case cases[] = {
      {1, "ON", "55 01 12 00 00 00 01 69"},
      {16, "OFF", "55 01 11 00 00 00 10 77"},
      {16, "JOG", "55 01 21 00 00 FA 10 81"},
      {0, "0xFFFF", "55 01 13 00 00 FF FF 67"},
      {0, "0", "55 01 13 00 00 00 00 69"},
      {0, "32769", "55 01 13 00 00 80 01 EA"},
      {0, "0X8001", "55 01 13 00 00 80 01 EA"},
      {1, "on", ""}, {1, "On", ""}, {1, "ON\n", ""}, {1, "", ""}, {1, "TOGGLE", ""},
      {0, "65536", ""}, {0, "0x10000", ""}, {0, "-1", ""}, {0, "+1", ""}, {0, " 1", ""}, {0, "0x", ""},
      {0, "0xG1", ""}, {0, "1.0", ""}, {0, "", ""}, {0, "000001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.payload) + " channel " + std::to_string(c.channel));
    BoardCommand cmd;
    std::string why;
    // Channel 0 in the table picks the mask parser, so one table covers both kinds of payload. The
    // board address is 1 throughout, hence the 01 in each expected frame.
    const bool ok = c.channel != 0 ? relayd::ParseChannelCommand(1, c.channel, c.payload, &cmd, &why)
                                   : relayd::ParseMaskCommand(1, c.payload, &cmd, &why);
    // The expected frame doubles as the expected verdict: an empty one means the parser must
    // return false.
    ASSERT_EQ(ok, std::string(c.frame) != "") << why;
    if (ok) {
      EXPECT_EQ(relaysim::Hex(cmd.Frame()), c.frame);
    }
  }
}

TEST(RelaydTopics, ShownPayloadsCannotForgeLogLines) {
  // The newline must come out as the four visible characters \x0A, so that a payload stays on one
  // log line.
  EXPECT_EQ(relayd::ShowPayload("ON\nerror: fake"), "ON\\x0Aerror: fake");
  // Long payloads are cut to 40 characters plus "...", so a shortened one can be told from a
  // complete one.
  EXPECT_EQ(relayd::ShowPayload(std::string(50, 'x')), std::string(40, 'x') + "...");
}

// The finder has to look for a start byte again just behind a failed one. The candidate at the
// first 0x22 spans eight bytes, 22 22 01 02 and the first four of the good frame. Dropping all
// eight when it proves invalid would lose the good frame as well.
TEST(RelaydReplyFinder, ResynchronisesInsideDroppedBytes) {
  relayd::ReplyFinder finder;
  std::vector<relay::RelayFrame> frames;
  const auto good = relay::BuildReplyFrame(3, 0x10, 0, 0, 0x80, 0x01);
  // A stray start byte and a broken frame in front of a good one, the good one in two parts.
  std::vector<std::uint8_t> bytes = {0x00, 0x22, 0x22, 0x01, 0x02, good[0], good[1], good[2]};
  // After this call the longest candidate has seven of its eight bytes, so nothing can be reported
  // yet. The finder must keep these bytes for the next call.
  finder.Feed(bytes, &frames);
  EXPECT_TRUE(frames.empty());
  finder.Feed(std::vector<std::uint8_t>(good.begin() + 3, good.end()), &frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], good);
}

// Builds one configuration with a plain board and a fully set one, then checks the discovery
// documents for both and for the service. The plain board keeps the defaults, so its address is 0
// and it has no area and no JOG.
TEST(RelaydDiscovery, OneDeviceDocumentPerBoardUnderTheNodeOfTheClientId) {
  relayd::Config c;
  // The blank and the slash each become an underscore in the node id. A slash left in place would
  // add a level to the discovery topics.
  c.broker.client_id = "Hall a/1";
  c.support_url = "https://wiki.example/relays";
  relayd::LineSettings l;
  l.name = "Bench";
  l.boards.resize(2);
  l.boards[1].address = 9;
  l.boards[1].area = "Workshop";
  l.boards[1].jog = true;
  // The array counts from 0 and the channels from 1, so this name belongs to component "ch1".
  l.boards[1].channels[0] = "Pump";
  c.lines.push_back(l);
  auto docs = relayd::DiscoveryDocuments(c);
  // Checked with ASSERT because the lines below index the documents. The order counts too: boards
  // as configured, then the service.
  ASSERT_EQ(docs.size(), 3u);  // the boards, then the service's own device
  EXPECT_EQ(relayd::DiscoveryNodeId(c), "relayd_Hall_a_1");
  EXPECT_EQ(docs[0].topic, "homeassistant/device/relayd_Hall_a_1_Bench_0/config");
  EXPECT_EQ(docs[1].topic, "homeassistant/device/relayd_Hall_a_1_Bench_9/config");
  // The plus sign is the MQTT wildcard for exactly one level, so the filter covers the switch
  // documents directly under this node and no other node's.
  EXPECT_EQ(relayd::LegacyDiscoveryFilter(c), "homeassistant/switch/relayd_Hall_a_1/+/config");

  auto plain = nlohmann::json::parse(docs[0].payload);
  // 16 switches, connectivity, error, and 16 JOG buttons with only their platform: Home
  // Assistant removes them where an earlier configuration had them.
  EXPECT_EQ(plain["components"].size(), 34u);
  // nlohmann reads a braced list of pairs that start with a string as an object, so this is
  // {"platform":"button"}. The comparison is of the whole object: one more key in the component
  // would fail it.
  EXPECT_EQ(plain["components"]["ch7_jog"], nlohmann::json({{"platform", "button"}}));
  EXPECT_FALSE(plain["device"].contains("suggested_area"));
  EXPECT_EQ(plain["origin"]["name"], "relayd");
  EXPECT_EQ(plain["origin"]["sw_version"], RELAYD_VERSION);
  EXPECT_EQ(plain["origin"]["support_url"], "https://wiki.example/relays");
  // relayd's version is not the board's firmware; it is on the service's device.
  EXPECT_FALSE(plain["device"].contains("sw_version"));
  // This value must equal the identifier in the service's own document, checked below, because
  // Home Assistant links the two devices by it.
  EXPECT_EQ(plain["device"]["via_device"], "relayd_Hall_a_1");
  EXPECT_EQ(docs[2].topic, "homeassistant/device/relayd_Hall_a_1/config");
  auto hub = nlohmann::json::parse(docs[2].payload);
  EXPECT_EQ(hub["device"]["identifiers"], nlohmann::json::array({"relayd_Hall_a_1"}));
  EXPECT_EQ(hub["device"]["sw_version"], RELAYD_VERSION);
  ASSERT_EQ(hub["components"].size(), 1u);
  // The line's entity reads the availability topic of the line, one level above those of its
  // boards.
  EXPECT_EQ(hub["components"]["line_Bench"]["state_topic"], "relayboard/Bench/availability");
  EXPECT_EQ(hub["components"]["line_Bench"]["unique_id"], "relayd_Hall_a_1_line_Bench");

  auto jog = nlohmann::json::parse(docs[1].payload);
  EXPECT_EQ(jog["components"].size(), 34u);  // and a JOG button per channel
  EXPECT_EQ(jog["device"]["suggested_area"], "Workshop");
  const auto& sw = jog["components"]["ch1"];
  EXPECT_EQ(sw["platform"], "switch");
  EXPECT_EQ(sw["name"], "Pump");
  // The unique id keeps the case of the configured names and the full node id, while the default
  // entity id below is in lower case and drops the leading "relayd_".
  EXPECT_EQ(sw["unique_id"], "relayd_Hall_a_1_Bench_9_1");
  EXPECT_EQ(sw["default_entity_id"], "switch.hall_a_1_bench_9_1");
  EXPECT_FALSE(sw.contains("object_id"));
  // The configuration sets no topic prefix, so "relayboard" is the default one.
  EXPECT_EQ(sw["command_topic"], "relayboard/Bench/9/1/set");
  const auto& button = jog["components"]["ch16_jog"];
  EXPECT_EQ(button["platform"], "button");
  // The button publishes to the same kind of topic as the channel's switch; only the payload tells
  // a JOG from ON or OFF.
  EXPECT_EQ(button["payload_press"], "JOG");
  EXPECT_EQ(button["command_topic"], "relayboard/Bench/9/16/set");
  const auto& link = jog["components"]["connectivity"];
  EXPECT_EQ(link["device_class"], "connectivity");
  EXPECT_EQ(link["state_topic"], "relayboard/Bench/9/availability");
  // It shows an offline board as disconnected, not as unavailable.
  ASSERT_EQ(link["availability"].size(), 1u);
  EXPECT_EQ(link["availability"][0]["topic"], "relayboard/status");
  const auto& error = jog["components"]["error"];
  EXPECT_EQ(error["platform"], "event");
  EXPECT_EQ(error["state_topic"], "relayboard/Bench/9/error");
  EXPECT_EQ(error["event_types"], nlohmann::json::array({"error"}));
  // Two topics with mode "all" mean that an entity is available only while both of them say so.
  // The connectivity entity above overrides this with a list of its own.
  EXPECT_EQ(jog["availability"].size(), 2u);
  EXPECT_EQ(jog["availability_mode"], "all");

  // With discovery off even the service's own document goes, so the list is empty rather than one
  // long.
  c.discovery = false;
  EXPECT_TRUE(relayd::DiscoveryDocuments(c).empty());
}

// A leading "relayd" in the client id is dropped only where the word ends there: "relayd-workshop"
// becomes "workshop" and "relayd" leaves nothing, but "relaydx" is another word and stays whole.
TEST(RelaydDiscovery, EntityIdsNameTheMachineOnce) {
  struct Case {
    const char* client_id;
    const char* entity;
  };
  // Home Assistant takes the default entity id as given; the node id already starts "relayd_".
  const Case cases[] = {
      {"relayd-workshop", "switch.workshop_bench_1_1"},
      {"workshop", "switch.workshop_bench_1_1"},
      {"relayd", "switch.bench_1_1"},
      {"Lab 2", "switch.lab_2_bench_1_1"},
      {"relaydx", "switch.relaydx_bench_1_1"},
  };
  for (const auto& k : cases) {
    relayd::Config c;
    c.broker.client_id = k.client_id;
    relayd::LineSettings l;
    l.name = "bench";
    l.boards.resize(1);
    l.boards[0].address = 1;
    c.lines.push_back(l);
    // Document 0 is the board's, since the service's document comes last. at() throws on an empty
    // list, which fails the test instead of reading past the end.
    auto doc = nlohmann::json::parse(relayd::DiscoveryDocuments(c).at(0).payload);
    EXPECT_EQ(doc["components"]["ch1"]["default_entity_id"], k.entity) << k.client_id;
  }
}

// An inventory has to survive the round trip unchanged, including documents under two different
// discovery prefixes.
TEST(RelaydDiscovery, TheInventoryReadsBackAndRefusesWhatIsNotOne) {
  relayd::Inventory inv;
  inv.documents = {"homeassistant/device/relayd_a_b_1/config", "ha/device/relayd_a_b_2/config"};
  inv.boards = {{"b", 1}, {"b", 2}};
  inv.node = "relayd_a";
  relayd::Inventory back;
  ASSERT_TRUE(relayd::ParseInventory(relayd::InventoryPayload(inv), &back));
  EXPECT_EQ(back.node, "relayd_a");
  EXPECT_EQ(back.documents, inv.documents);
  EXPECT_EQ(back.boards, inv.boards);
  // In order: no JSON, not an object, no "relayd_inventory" marker, a topic with a wildcard, a
  // topic that is no discovery document, a line name with a slash, an address above 255, and a
  // node that is not a string. One bad entry refuses the whole inventory.
  for (const char* bad : {"", "[]", "{\"documents\":[],\"boards\":[]}",
                          "{\"relayd_inventory\":1,\"documents\":[\"homeassistant/#\"],\"boards\":[]}",
                          "{\"relayd_inventory\":1,\"documents\":[\"relayboard/b/1/1\"],\"boards\":[]}",
                          "{\"relayd_inventory\":1,\"documents\":[],\"boards\":[{\"line\":\"a/b\",\"address\":1}]}",
                          "{\"relayd_inventory\":1,\"documents\":[],\"boards\":[{\"line\":\"a\",\"address\":256}]}",
                          "{\"relayd_inventory\":1,\"node\":3,\"documents\":[],\"boards\":[]}"}) {
    EXPECT_FALSE(relayd::ParseInventory(bad, &back)) << bad;
  }
}

// The level before "config" must be the node id itself or start with the node id and an
// underscore. Comparing the bare prefix would make "relayd_ab_bench_1" a document of "relayd_a".
// The discovery prefix in front may differ and have several levels.
TEST(RelaydDiscovery, ACleanUpTakesOnlyThisNodesDocuments) {
  struct Case {
    const char* topic;
    bool mine;
  };
  const Case cases[] = {
      {"homeassistant/device/relayd_a_bench_1/config", true},
      {"ha2/x/device/relayd_a_bench_1/config", true},
      {"homeassistant/device/relayd_a/config", true},
      {"homeassistant/device/relayd_ab_bench_1/config", false},
      {"homeassistant/device/relayd_b_bench_1/config", false},
      {"homeassistant/switch/relayd_a_bench_1/config", false},
      {"homeassistant/device/relayd_a_bench_1/x/config", false},
      {"homeassistant/light/kitchen/config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relayd::NodeDocument(c.topic, "relayd_a"), c.mine) << c.topic;
}

// Boards played by a function: frames in, an optional reply out at once.
class ScriptedPort : public relayd::LinePort {
 public:
  // Must be set before the line starts, since calling an empty std::function throws. It runs
  // inside Send with the port's mutex held, so it must not call Sent(), which would lock the same
  // mutex again.
  std::function<std::optional<relay::RelayFrame>(const relay::RelayFrame&)> board;

  bool Open(std::string*) override { return true; }
  void Close() override {}
  relayd::PortResult Send(const relay::RelayFrame& frame, bool, std::string*) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(relaysim::Hex(frame));
    // An empty result plays a silent board: Receive then finds nothing and runs into its time-out.
    // A reply nobody has fetched is replaced by the result for the newer frame.
    reply_ = board(frame);
    cv_.notify_all();
    return relayd::PortResult::Ok;
  }
  relayd::PortResult Receive(std::uint8_t* buf, std::size_t cap, std::size_t* got, int timeout_ms,
                             std::string*) override {
    std::unique_lock lock(mutex_);
    *got = 0;
    // The predicate is tested before waiting, so a reply that Send stored earlier is returned at
    // once and its notification cannot be missed.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return reply_.has_value(); })) {
      return relayd::PortResult::TimedOut;
    }
    *got = std::min(cap, reply_->size());
    std::copy_n(reply_->begin(), *got, buf);
    // Each reply is handed out once; without this the next Receive would return the old frame as
    // the answer to a new request.
    reply_.reset();
    return relayd::PortResult::Ok;
  }
  // Returns a copy made under the lock, so a test can search it while the line goes on sending.
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<relay::RelayFrame> reply_;
  std::vector<std::string> sent_;
};

// A hold time follows ON or OFF after one blank, in seconds with at most three decimals, from
// 0.001 to 604800 (seven days). "ON 1.25" gives the command "ON" and 1250 ms.
TEST(RelaydTopics, TimedAndBatchPayloads) {
  struct Timed {
    const char* payload;
    bool ok;
    const char* command;
    long long ms;  // -1: not timed
  };
  // "ON " and "JOG 5" are not errors here: they come back whole and untimed, and it is left to the
  // command parser to judge them.
  const Timed timed[] = {
      {"ON", true, "ON", -1},          {"OFF 5", true, "OFF", 5000},     {"ON 0.5", true, "ON", 500},
      {"ON 1.25", true, "ON", 1250},   {"ON 0.001", true, "ON", 1},      {"ON 604800", true, "ON", 604800000},
      {"ON ", true, "ON ", -1},        {"JOG 5", true, "JOG 5", -1},     {"ON 0", false, "", 0},
      {"ON 604801", false, "", 0},     {"ON 1.2345", false, "", 0},      {"ON -1", false, "", 0},
      {"ON 1.", false, "", 0},         {"ON .5", false, "", 0},          {"ON 5s", false, "", 0},
  };
  for (const auto& c : timed) {
    SCOPED_TRACE(c.payload);
    std::string_view command;
    std::optional<std::chrono::milliseconds> hold;
    std::string why;
    ASSERT_EQ(relayd::SplitTimedPayload(c.payload, &command, &hold, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_NE(why.find("is not a number of seconds"), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(command, c.command);
    // No hold time and a hold of zero are different things, so the missing one is mapped to -1,
    // which no accepted payload can give.
    EXPECT_EQ(hold ? hold->count() : -1, c.ms);
  }
  struct Batch {
    const char* payload;
    bool ok;
    // Bit n-1 stands for channel n. For {"1":"ON","3":"OFF"} select is 0x0001 | 0x0004 = 0x0005
    // and values is 0x0001: channel 3 is named but off, whereas channel 2 is in neither mask.
    std::uint16_t select, values;
  };
  // A channel named twice is refused, since the two values may contradict each other. An empty
  // object is refused as well: it would select nothing.
  const Batch batches[] = {
      {R"({"1":"ON","3":"OFF"})", true, 0x0005, 0x0001},
      {R"( { "16" : true , "2": false } )", true, 0x8002, 0x8000},
      {R"({"1":"ON","1":"OFF"})", false, 0, 0},
      {R"({})", false, 0, 0},
      {R"({"17":"ON"})", false, 0, 0},
      {R"({"0":"ON"})", false, 0, 0},
      {R"({"1":"on"})", false, 0, 0},
      {R"({"1":"ON",})", false, 0, 0},
      {R"({"1":"ON"} x)", false, 0, 0},
      {R"({"01":"ON"})", false, 0, 0},
  };
  for (const auto& c : batches) {
    SCOPED_TRACE(c.payload);
    std::uint16_t select = 0, values = 0;
    std::string why;
    ASSERT_EQ(relayd::ParseBatchPayload(c.payload, &select, &values, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(select, c.select);
    EXPECT_EQ(values, c.values);
  }
}

// Keeps what the line reports as short strings that a test can compare. The line calls in while
// the test reads, so both lists are guarded by the mutex.
class RecordingEvents : public relayd::LineEvents {
 public:
  void OnLineState(const std::string&, bool, const std::string&) override {}
  void OnBoardMask(const std::string&, std::uint8_t, std::uint16_t, std::uint16_t, bool,
                   const std::array<std::uint64_t, relay::kChannelCount>&) override {}
  void OnAvailability(const std::string&, std::uint8_t address, bool online) override {
    std::lock_guard lock(mutex);
    availability.push_back(std::to_string(address) + (online ? " online" : " offline"));
  }
  void OnCommandResult(const std::string&, const BoardCommand& c, relayd::CommandStatus status,
                       const std::string& detail, std::chrono::microseconds) override {
    const bool ok = status == relayd::CommandStatus::Confirmed;
    std::lock_guard lock(mutex);
    // A confirmed command is recorded as "ok"; any other status is recorded by its detail text,
    // which lets the tests check the wording.
    results.push_back(c.text + (ok ? ": ok" : ": " + detail));
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(mutex);
    return results;
  }
  // Public so that a test can hold it while reading availability directly. Results() takes it
  // itself and must not be called with it held.
  std::mutex mutex;
  std::vector<std::string> availability, results;
};

// Takes one line through four commands in turn: confirmed, refused because its board is offline,
// answered but not carried out, and too old to send. Each step relies on the relay state and the
// number of results left by the one before.
TEST(RelaydLine, CommandTakesTheNextSlotAndWaitsForAStatusThatShowsIt) {
  relayd::LineSettings s;
  s.name = "l";
  s.port = "scripted";
  s.poll_interval_ms = 40;
  s.boards.resize(2);
  s.boards[0].address = 1;
  s.boards[1].address = 2;
  auto port = std::make_unique<ScriptedPort>();
  // The port is moved into the line below; this pointer stays usable for as long as the line keeps
  // the port.
  ScriptedPort* p = port.get();
  // Guards the state that the board function shares with the test. It and the variables below are
  // declared before the line, so they outlive it; the function holds references to them.
  std::mutex board_mutex;
  std::uint16_t mask1 = 0;
  bool ignore_commands = false;
  p->board = [&](const relay::RelayFrame& f) -> std::optional<relay::RelayFrame> {
    std::lock_guard lock(board_mutex);
    if (f[1] == 2) return std::nullopt;  // board 2 never answers
    // Byte 2 of a frame is the command and byte 6 the channel. Channel 4 sets bit 3, so the mask
    // becomes 0x0008.
    if (f[2] == relay::CMD_CHANNEL_ON && !ignore_commands) mask1 |= static_cast<std::uint16_t>(1u << (f[6] - 1));
    // The reply repeats the command byte and carries the current mask, so a command that was
    // ignored still gets a well-formed answer with the old state.
    return relay::BuildReplyFrame(1, f[2], 0, 0, relay::MaskHigh(mask1), relay::MaskLow(mask1));
  };
  RecordingEvents events;
  LogCapture logs;
  relayd::Line line(s, std::move(port), &events, &logs.log);
  line.Start();
  // Board 2 has to be offline before the refusal further down can be tested, and by then board 1
  // must have answered its polls.
  ASSERT_TRUE(WaitUntil([&] { return line.BoardAvailability(2) == relayd::Availability::Offline; }));
  ASSERT_EQ(line.BoardAvailability(1), relayd::Availability::Online);

  BoardCommand on, refused;
  std::string why;
  ASSERT_TRUE(relayd::ParseChannelCommand(1, 4, "ON", &on, &why));
  // Submit only accepts the command; how it ended arrives later through OnCommandResult, so the
  // test waits for that.
  ASSERT_TRUE(line.Submit(on, &why)) << why;
  ASSERT_TRUE(WaitUntil([&] { return !events.Results().empty(); }));
  EXPECT_EQ(events.Results()[0], "channel 4 ON: ok");
  // The command went out once, and the polls before and after it alternate between the boards.
  auto sent = p->Sent();
  auto it = std::find(sent.begin(), sent.end(), "55 01 12 00 00 00 04 6C");
  ASSERT_NE(it, sent.end());
  // Exactly one frame: the line must not repeat a command while it waits for the confirmation.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), *it), 1);

  ASSERT_TRUE(relayd::ParseChannelCommand(2, 1, "ON", &refused, &why));
  // The refusal comes straight from Submit and adds no result, which is why the next command is
  // expected as the second one.
  EXPECT_FALSE(line.Submit(refused, &why));
  EXPECT_EQ(why, "board 2 on line l is offline");

  // A board that answers but does not switch: the command is reported after the time-out.
  {
    std::lock_guard lock(board_mutex);
    ignore_commands = true;
  }
  BoardCommand ignored;
  ASSERT_TRUE(relayd::ParseChannelCommand(1, 5, "ON", &ignored, &why));
  ASSERT_TRUE(line.Submit(ignored, &why)) << why;
  ASSERT_TRUE(WaitUntil([&] { return events.Results().size() == 2; }));
  // 0x0008 is channel 4, still on from the first command; channel 5 would have added 0x0010.
  EXPECT_EQ(events.Results()[1], "channel 5 ON: not confirmed within " + std::to_string(s.confirm_timeout_ms) +
                                     " ms (the board shows 0x0008)");

  // A command that waited longer than the confirmation time is dropped, never sent late.
  BoardCommand stale;
  ASSERT_TRUE(relayd::ParseChannelCommand(1, 6, "ON", &stale, &why));
  // Backdated by one millisecond more than the limit, so the command is already too old when it is
  // submitted. Submit still accepts it, and the drop is reported as a result.
  stale.received = Clock::now() - std::chrono::milliseconds(s.confirm_timeout_ms + 1);
  ASSERT_TRUE(line.Submit(stale, &why)) << why;
  ASSERT_TRUE(WaitUntil([&] { return events.Results().size() == 3; }));
  EXPECT_EQ(events.Results()[2], "channel 6 ON: not sent within " + std::to_string(s.confirm_timeout_ms) + " ms");
  // A fresh copy, taken after the result has arrived, so a frame sent by mistake would be in it.
  sent = p->Sent();
  EXPECT_EQ(std::find(sent.begin(), sent.end(), relaysim::Hex(stale.Frame())), sent.end());
  line.Stop();
}

// The replies are well formed and come from the right address, but they answer a different
// command. They must count as no answer, or 0x1234 would be taken for relay states.
TEST(RelaydLine, OnlyAStatusReplyTellsTheBoardsState) {
  relayd::LineSettings s;
  s.name = "l";
  s.port = "scripted";
  s.poll_interval_ms = 20;
  s.boards.resize(1);
  s.boards[0].address = 1;
  auto port = std::make_unique<ScriptedPort>();
  // A board that answers with the reply to an address read (command 0x40), whose data bytes
  // are not relay states.
  port->board = [](const relay::RelayFrame&) -> std::optional<relay::RelayFrame> {
    return relay::BuildReplyFrame(1, relay::CMD_READ_ADDRESS, 0, 0, 0x12, 0x34);
  };
  ScriptedPort* p = port.get();
  RecordingEvents events;
  LogCapture logs;
  relayd::Line line(s, std::move(port), &events, &logs.log);
  line.Start();
  ASSERT_TRUE(WaitUntil([&] { return p->Sent().size() >= static_cast<std::size_t>(s.offline_after); }));
  // Waits for any decision rather than for Offline, so a board wrongly taken for online fails at
  // the next check instead of at a time-out.
  ASSERT_TRUE(WaitUntil([&] { return line.BoardAvailability(1) != relayd::Availability::Unknown; }));
  EXPECT_EQ(line.BoardAvailability(1), relayd::Availability::Offline);
  line.Stop();
  std::lock_guard lock(events.mutex);
  // Comparing the whole list shows that the board was reported offline once and never online in
  // between. The line is stopped first so that no later event can change it.
  EXPECT_EQ(events.availability, std::vector<std::string>{"1 offline"});
}

}  // namespace
}  // namespace relayd_test
