// relayd against real peers: a mosquitto broker on loopback and simulated boards on a
// pseudo-terminal. The service runs in-process; what counts is what reaches the broker and
// what reaches the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "config.h"
#include "fake_line_server.h"
#include "mqtt_client.h"
#include "mqtt_peers.h"
#include "port_device.h"
#include "mqtt_front.h"
#include "sim_line.h"
#include "test_env.h"
#include "command_hex.h"

namespace relayd_test {
namespace {

constexpr unsigned kMqttCom = 4;

class RelaydTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<relaysim::BoardConfig> boards = {{1, 0x0005, -1, false}, {2, 0x8000, -1, false}}) {
    ASSERT_TRUE(sim.Start(kMqttCom, std::move(boards))) << sim.error();
  }

  std::string ConfigText(const std::string& line_extra = "", const std::string& broker_extra = "",
                         const std::string& board1_extra = "") const {
    return "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker->port()) + "\nclient_id = \"test\"\n" +
           broker_extra +
           "\n[[lines]]\nname = \"bench\"\nport = \"COM4\"\npoll_interval_ms = 100\nreopen_interval_ms = 300\n" +
           line_extra +
           "\n[[lines.boards]]\naddress = 1\nname = \"Rack\"\nchannels = { 1 = \"Pump\", 16 = \"Lamp\" }\n" +
           board1_extra + "\n[[lines.boards]]\naddress = 2\n";
  }

  void StartService(const std::string& text, const std::function<void(relayd::Config&)>& adjust = {}) {
    relayd::Config config;
    std::vector<relayd::ConfigError> errors;
    ASSERT_TRUE(relayd::ParseConfig(text, dir.str(), &config, &errors)) << relayd::FormatErrors("test", errors);
    if (adjust) adjust(config);
    service = std::make_unique<relayd::MqttFront>(config, &logs.log);
    std::string error;
    ASSERT_TRUE(service->Start(&error)) << error;
  }

  // Both boards online and their state on the broker.
  void StartAll(const std::string& line_extra = "", const std::string& board1_extra = "",
                const std::function<void(relayd::Config&)>& adjust = {}) {
    ASSERT_TRUE(broker->Start());
    StartSim();
    watcher = std::make_unique<Client>(broker->port(), "#");
    ASSERT_TRUE(watcher->WaitSubscribed());
    StartService(ConfigText(line_extra, "", board1_extra), adjust);
    ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/availability", "online")) << logs.All();
    ASSERT_TRUE(watcher->WaitLast("relayboard/bench/2/availability", "online")) << logs.All();
    ASSERT_TRUE(watcher->WaitLast("relayboard/bench/2/16", "ON"));
  }

  // Frames to the boards other than status queries, oldest first.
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
  std::size_t FramesTo(std::uint8_t address) const {
    std::size_t n = 0;
    for (const auto& r : sim.RecordsToBoard()) n += r.bytes[1] == address;
    return n;
  }
  // Error messages on the boards' error topics, as "topic: error".
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& m : watcher->Messages()) {
      if (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/error") == 0) {
        auto doc = nlohmann::json::parse(m.payload, nullptr, false);
        out.push_back(m.topic + ": " + (doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : m.payload));
      }
    }
    return out;
  }

  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  std::unique_ptr<Broker> broker = std::make_unique<Broker>();
  LogCapture logs;
  std::unique_ptr<Client> watcher;
  std::unique_ptr<relayd::MqttFront> service;  // last: stops first
};

TEST_F(RelaydTest, StateIsRetainedAndOnlyChangedChannelsArePublished) {
  // Late replies on a busy machine must not take the board offline and back: that is a change
  // of its own, and this test counts what a state change alone publishes.
  StartAll("reply_timeout_ms = 1000\n");
  EXPECT_EQ(watcher->Last("relayboard/status"), "online");
  EXPECT_EQ(watcher->Last("relayboard/bench/1/1"), "ON");
  EXPECT_EQ(watcher->Last("relayboard/bench/1/2"), "OFF");
  EXPECT_EQ(watcher->Last("relayboard/bench/1/3"), "ON");

  ASSERT_TRUE(sim->SetChannel(1, 2, true));
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/2", "ON")) << logs.All();
  // Channel 3 did not change: it was published once, at the start.
  EXPECT_EQ(watcher->On("relayboard/bench/1/3").size(), 1u);

  // A client that comes later finds every state retained.
  Client late(broker->port(), "relayboard/bench/1/+");
  ASSERT_TRUE(late.WaitAny("relayboard/bench/1/16"));
  ASSERT_TRUE(late.WaitLast("relayboard/bench/1/2", "ON"));
  for (const auto& m : late.Messages()) EXPECT_TRUE(m.retained) << m.topic;
}

struct CommandCase {
  const char* topic;
  const char* payload;
  std::string frame;
  const char* state_topic;  // nullptr: the command changes nothing that stays
  const char* state;
};

TEST_F(RelaydTest, EachCommandFormIsOneFrameAndIsConfirmed) {
  // Replies may come late on a busy machine; a board counted offline would refuse a command
  // for a reason this test is not about.
  StartAll("reply_timeout_ms = 1000\n", "jog = true\n");
  const std::vector<CommandCase> cases = {
      {"relayboard/bench/1/2/set", "ON", Hex(1, 0x12, 0, 2), "relayboard/bench/1/2", "ON"},
      {"relayboard/bench/1/1/set", "OFF", Hex(1, 0x11, 0, 1), "relayboard/bench/1/1", "OFF"},
      {"relayboard/bench/2/16/set", "OFF", Hex(2, 0x11, 0, 16), "relayboard/bench/2/16", "OFF"},
      {"relayboard/bench/1/set", "0x8001", Hex(1, 0x13, 0x80, 0x01), "relayboard/bench/1/16", "ON"},
      {"relayboard/bench/2/set", "65535", Hex(2, 0x13, 0xFF, 0xFF), "relayboard/bench/2/9", "ON"},
      {"relayboard/bench/1/set", "0", Hex(1, 0x13, 0x00, 0x00), "relayboard/bench/1/16", "OFF"},
      {"relayboard/bench/1/5/set", "JOG", Hex(1, 0x21, 0xFA, 5), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    sim->ClearLog();
    ASSERT_TRUE(watcher->Publish(c.topic, c.payload));
    ASSERT_TRUE(logs.Wait("confirmed", &c - cases.data() + 1)) << logs.All();
    EXPECT_EQ(CommandFrames(), std::vector<std::string>{c.frame});
    if (c.state_topic != nullptr) {
      EXPECT_TRUE(watcher->WaitLast(c.state_topic, c.state));
    }
  }
  EXPECT_EQ(logs.Count("error:"), 0u) << logs.All();
  EXPECT_EQ(sim->Mask(2), 0xFFFF);
  // The jog pulse ends by itself, and the end is published too.
  EXPECT_TRUE(WaitUntil([&] {
    auto m = watcher->On("relayboard/bench/1/5");
    return m.size() >= 3 && m[m.size() - 2].payload == "ON" && m.back().payload == "OFF";
  })) << logs.All();
  EXPECT_EQ(sim->Mask(1), 0x0000);
}

// The MQTT front goes through the hub's rules like every other front, as an operator whose
// commands count as confirmed, and every result is a JSON event with its source and time.
TEST_F(RelaydTest, MqttCommandsObeyTheRulesAndEachResultIsAnEvent) {
  StartAll("reply_timeout_ms = 1000\n", "[[lines.boards.interlock]]\nchannels = [9, 10]\ndead_time_ms = 200\n",
           [](relayd::Config& c) {
             c.lines[0].boards[0].rules[2].locked = true;   // channel 3
             c.lines[0].boards[0].rules[3].confirm = true;  // channel 4
           });
  auto events = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& m : watcher->On("relayboard/bench/1/event")) {
      EXPECT_FALSE(m.retained);
      out.push_back(nlohmann::json::parse(m.payload));
    }
    return out;
  };
  auto wait_event = [&](const std::function<bool(const nlohmann::json&)>& is) {
    std::optional<nlohmann::json> found;
    WaitUntil([&] {
      for (const auto& e : events()) {
        if (is(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  };
  struct Case {
    const char* topic;
    const char* payload;
    const char* event;    // what the event says of it
    const char* command;  // as the event names it
    bool on_the_wire;
  };
  const Case cases[] = {
      {"relayboard/bench/1/3/set", "OFF", "forbidden", "channel 3 OFF", false},          // locked: admins only
      {"relayboard/bench/1/4/set", "ON", "confirmed", "channel 4 ON", true},             // confirm: MQTT confirms
      {"relayboard/bench/1/set", "{\"6\":\"ON\",\"7\":true}", "confirmed", "channels 6 ON, 7 ON", true},
      {"relayboard/bench/1/set", "0x030D", "refused", "mask 0x030D", false},             // 9 and 10 together
      {"relayboard/bench/1/2/set", "ON 0.3", "confirmed", "channel 2 ON for 0.3 s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    sim->ClearLog();
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(watcher->Publish(c.topic, c.payload));
    auto e = wait_event([&](const nlohmann::json& j) { return j.value("command", "") == c.command; });
    ASSERT_TRUE(e) << logs.All();
    EXPECT_EQ((*e)["event"], c.event);
    EXPECT_EQ((*e)["source"]["front"], "mqtt");
    // Its id, and whether a frame went out for it.
    EXPECT_GT((*e).value("id", 0), 0) << e->dump();
    EXPECT_EQ((*e)["sent"], c.on_the_wire) << e->dump();
    // An ISO time in UTC, about now.
    const std::string time = (*e)["time"];
    ASSERT_EQ(time.size(), 24u) << time;
    EXPECT_GE(time, relayd::EventTime(before));
    EXPECT_EQ(CommandFrames().size(), c.on_the_wire ? 1u : 0u);
  }
  EXPECT_EQ(sim->Mask(1).value_or(0) & ~0x0002, 0x006D);  // channel 2 may be back off already
  // The timed ON ends by itself: relayd switches channel 2 off as "timer", and says so.
  auto back = wait_event([](const nlohmann::json& j) { return j["source"]["front"] == "timer" && j.contains("command"); });
  ASSERT_TRUE(back) << logs.All();
  EXPECT_EQ((*back)["command"], "channel 2 OFF");
  EXPECT_EQ((*back)["event"], "confirmed");
  EXPECT_EQ((*back)["source"]["who"], "mqtt");
  EXPECT_TRUE(watcher->WaitLast("relayboard/bench/1/2", "OFF"));
  EXPECT_TRUE(wait_event([](const nlohmann::json& j) { return j["event"] == "timer_set"; }));
  // Every change names who made it.
  EXPECT_TRUE(wait_event([](const nlohmann::json& j) { return j["event"] == "change" && j["changed"] == 0x0002 && j["source"]["front"] == "timer"; }));
  // A refusal is on the error topic too, for Home Assistant's error entity.
  EXPECT_TRUE(WaitUntil([&] { return Errors().size() == 2; }));
}

// Where a message stands among everything the watcher saw after `after`, or -1.
std::ptrdiff_t IndexOf(const std::vector<Message>& all, const std::string& topic,
                       const std::function<bool(const std::string&)>& is, std::ptrdiff_t after = -1) {
  for (std::ptrdiff_t i = after + 1; i < static_cast<std::ptrdiff_t>(all.size()); ++i) {
    if (all[static_cast<std::size_t>(i)].topic == topic && is(all[static_cast<std::size_t>(i)].payload)) return i;
  }
  return -1;
}

TEST_F(RelaydTest, DiscoveryDescribesEachBoardAndHandsOverEarlierEntities) {
  ASSERT_TRUE(broker->Start());
  StartSim();
  // What an earlier version left: one switch document per channel.
  const std::string old_kept = "homeassistant/switch/relayd_test/bench_1_1/config";
  const std::string old_kept2 = "homeassistant/switch/relayd_test/bench_1_2/config";
  const std::string old_kept3 = "homeassistant/switch/relayd_test/bench_2_16/config";
  const std::string old_gone = "homeassistant/switch/relayd_test/bench_9_1/config";
  const std::string retained_command = "relayboard/bench/1/2/set";
  const std::string other = "homeassistant/switch/relayd_other/hall_1_1/config";
  {
    Client before(broker->port(), "none");
    ASSERT_TRUE(before.Publish(old_kept, "{\"name\":\"Pump\",\"unique_id\":\"relayd_test_bench_1_1\",\"state_topic\":"
                                         "\"relayboard/bench/1/1\"}",
                               true));
    ASSERT_TRUE(before.Publish(old_kept2, "{\"name\":\"Channel 2\",\"unique_id\":\"relayd_test_bench_1_2\",\"state_topic\":"
                                          "\"relayboard/bench/1/2\"}",
                               true));
    ASSERT_TRUE(before.Publish(old_kept3, "{\"name\":\"Channel 16\",\"unique_id\":\"relayd_test_bench_2_16\","
                                          "\"state_topic\":\"relayboard/bench/2/16\"}",
                               true));
    ASSERT_TRUE(before.Publish(old_gone, "{\"name\":\"old\",\"state_topic\":\"relayboard/bench/9/1\"}", true));
    ASSERT_TRUE(before.Publish("relayboard/bench/9/1", "ON", true));
    ASSERT_TRUE(before.Publish("relayboard/bench/9/availability", "online", true));
    ASSERT_TRUE(before.Publish(other, "{\"name\":\"another machine\"}", true));
    // A retained command would fire at every start: it must be ignored.
    ASSERT_TRUE(before.Publish(retained_command, "ON", true));
  }
  watcher = std::make_unique<Client>(broker->port(), "#");
  ASSERT_TRUE(watcher->WaitSubscribed());
  StartService(ConfigText() + "\n[homeassistant]\nsupport_url = \"https://wiki.example/relays\"\n");

  const std::string doc_topic = "homeassistant/device/relayd_test_bench_1/config";
  ASSERT_TRUE(watcher->WaitAny(doc_topic));
  ASSERT_TRUE(watcher->WaitLast(old_kept, "")) << logs.All();
  ASSERT_TRUE(watcher->WaitLast(old_gone, "")) << logs.All();
  // The board no longer configured loses its retained state too.
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/9/1", ""));
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/9/availability", ""));

  ASSERT_TRUE(watcher->WaitLast(old_kept2, "")) << logs.All();
  ASSERT_TRUE(watcher->WaitLast(old_kept3, "")) << logs.All();

  // Home Assistant's hand-over for boards still there: every old entity lets go, then the
  // device documents take them over, then the old documents go. No device document before
  // the last old one let go: Home Assistant would see each unique id twice.
  const auto all = watcher->Messages();
  auto is = [](const char* text) { return [text](const std::string& p) { return p == text; }; };
  auto filled = [](const std::string& p) { return !p.empty(); };
  std::ptrdiff_t first_device = -1;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].topic.rfind("homeassistant/device/", 0) == 0 && !all[i].payload.empty()) {
      first_device = static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  ASSERT_GE(first_device, 0);
  const std::string doc2_topic = "homeassistant/device/relayd_test_bench_2/config";
  for (const auto& [old, doc] : std::vector<std::pair<std::string, std::string>>{
           {old_kept, doc_topic}, {old_kept2, doc_topic}, {old_kept3, doc2_topic}}) {
    SCOPED_TRACE(old);
    const auto migrate = IndexOf(all, old, is("{\"migrate_discovery\":true}"));
    ASSERT_GE(migrate, 0) << logs.All();
    EXPECT_LT(migrate, first_device);
    const auto device_after = IndexOf(all, doc, filled, migrate);
    ASSERT_GT(device_after, migrate);
    EXPECT_GT(IndexOf(all, old, is(""), device_after), device_after);
    // Never cleared before the device document took the entity over.
    EXPECT_EQ(IndexOf(all, old, is("")), IndexOf(all, old, is(""), device_after));
  }
  EXPECT_EQ(logs.Count("moved the Home Assistant entities of board 1 on line bench"), 1u) << logs.All();
  EXPECT_EQ(logs.Count("moved the Home Assistant entities of board 2 on line bench"), 1u) << logs.All();

  auto doc = nlohmann::json::parse(watcher->Last(doc_topic));
  EXPECT_EQ(doc["device"]["name"], "Rack");
  EXPECT_EQ(doc["device"]["identifiers"][0], "relayd_test_bench_1");
  EXPECT_FALSE(doc["device"].contains("suggested_area"));
  EXPECT_EQ(doc["origin"]["support_url"], "https://wiki.example/relays");
  const auto& pump = doc["components"]["ch1"];
  EXPECT_EQ(pump["name"], "Pump");
  EXPECT_EQ(pump["unique_id"], "relayd_test_bench_1_1");  // the old entity's, so it is handed over
  EXPECT_EQ(pump["default_entity_id"], "switch.test_bench_1_1");
  // The board's firmware is not relayd's: relayd's version is on the service's own device,
  // which the boards hang off, with a connection entity per line.
  EXPECT_FALSE(doc["device"].contains("sw_version"));
  EXPECT_EQ(doc["device"]["via_device"], "relayd_test");
  const std::string hub_topic = "homeassistant/device/relayd_test/config";
  ASSERT_TRUE(watcher->WaitAny(hub_topic));
  auto hub = nlohmann::json::parse(watcher->Last(hub_topic));
  EXPECT_EQ(hub["device"]["identifiers"][0], "relayd_test");
  EXPECT_EQ(hub["device"]["sw_version"], RELAYD_VERSION);
  const auto& line = hub["components"]["line_bench"];
  EXPECT_EQ(line["platform"], "binary_sensor");
  EXPECT_EQ(line["device_class"], "connectivity");
  EXPECT_EQ(line["default_entity_id"], "binary_sensor.test_bench_line");
  EXPECT_EQ(line["state_topic"], "relayboard/bench/availability");
  EXPECT_EQ(hub["availability"][0]["topic"], "relayboard/status");
  EXPECT_TRUE(watcher->WaitLast("relayboard/bench/availability", "online")) << logs.All();
  EXPECT_EQ(pump["state_topic"], "relayboard/bench/1/1");
  EXPECT_EQ(pump["command_topic"], "relayboard/bench/1/1/set");
  ASSERT_EQ(doc["availability"].size(), 2u);
  EXPECT_EQ(doc["availability"][0]["topic"], "relayboard/status");
  EXPECT_EQ(doc["availability"][1]["topic"], "relayboard/bench/1/availability");
  auto plain = nlohmann::json::parse(watcher->Last("homeassistant/device/relayd_test_bench_2/config"));
  EXPECT_EQ(plain["components"]["ch16"]["name"], "Channel 16");
  EXPECT_EQ(plain["device"]["name"], "bench board 2");

  // One document per board.
  std::set<std::string> docs;
  for (const auto& m : watcher->Messages()) {
    if (m.topic.rfind("homeassistant/device/", 0) == 0) docs.insert(m.topic);
  }
  EXPECT_EQ(docs, (std::set<std::string>{doc_topic, doc2_topic, hub_topic}));
  // Another machine's entities are not ours to remove.
  EXPECT_EQ(watcher->Last(other), "{\"name\":\"another machine\"}");

  ASSERT_TRUE(logs.Wait("ignored retained message \"ON\" on relayboard/bench/1/2/set")) << logs.All();
  ASSERT_TRUE(logs.Wait("board 2 on line bench is online"));
  EXPECT_TRUE(CommandFrames().empty());
  EXPECT_EQ(sim->Mask(1), 0x0005);
}

TEST_F(RelaydTest, DiscoveryTurnedOffRemovesOnlyTheDocumentsAndKeepsTheState) {
  StartAll();
  ASSERT_TRUE(watcher->WaitAny("homeassistant/device/relayd_test_bench_1/config"));
  ASSERT_TRUE(watcher->WaitAny("relayboard/inventory/relayd_test"));
  service->Stop(false);
  service.reset();
  // Started again while the line is unplugged, so that nothing new is published for the boards.
  sim.Stop();
  StartService(ConfigText() + "\n[homeassistant]\ndiscovery = false\n");
  ASSERT_TRUE(logs.Wait("removed the Home Assistant")) << logs.All();
  service->Stop(true);  // waits until the broker has all of it
  // The configured boards' retained states are still there for every new subscriber.
  Client late(broker->port(), "relayboard/bench/+/+");
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t n = 0;
    for (int b = 1; b <= 2; ++b) {
      for (int ch = 1; ch <= 16; ++ch) {
        n += !late.Last("relayboard/bench/" + std::to_string(b) + "/" + std::to_string(ch)).empty();
      }
    }
    return n == 32;
  })) << logs.All();
  EXPECT_EQ(late.Last("relayboard/bench/1/1"), "ON");
  EXPECT_EQ(late.Last("relayboard/bench/2/16"), "ON");
}

TEST_F(RelaydTest, AChangedClientIdOrDiscoveryPrefixRemovesTheOldDocuments) {
  struct Case {
    std::string id, ha, new_doc;
  };
  const std::vector<Case> cases = {
      {"rv2", "homeassistant", "homeassistant/device/relayd_rv2_bench_1/config"},
      {"rv", "ha2", "ha2/device/relayd_rv_bench_1/config"},
  };
  ASSERT_TRUE(broker->Start());
  StartSim();
  watcher = std::make_unique<Client>(broker->port(), "#");
  ASSERT_TRUE(watcher->WaitSubscribed());
  const std::string other = "homeassistant/device/relayd_other_hall_1/config";
  ASSERT_TRUE(watcher->Publish(other, "{\"name\":\"another machine\"}", true));
  auto with = [&](const std::string& id, const std::string& ha) {
    std::string text = ConfigText();
    text.replace(text.find("client_id = \"test\""), 18, "client_id = \"" + id + "\"");
    return text + "\n[homeassistant]\ndiscovery_prefix = \"" + ha + "\"\n";
  };
  const std::string old_doc = "homeassistant/device/relayd_rv_bench_1/config";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_doc);
    StartService(with("rv", "homeassistant"));
    ASSERT_TRUE(WaitUntil([&] { return !watcher->Last(old_doc).empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return !watcher->Last("homeassistant/device/relayd_rv/config").empty(); }));
    service->Stop(false);
    if (c.id != "rv") {
      // Another client id is another node: only a reload, which hands the inventory over,
      // knows that the old node's documents were this machine's.
      relayd::Config config;
      std::vector<relayd::ConfigError> errors;
      ASSERT_TRUE(relayd::ParseConfig(with(c.id, c.ha), dir.str(), &config, &errors));
      const relayd::Inventory previous = service->inventory();
      service = std::make_unique<relayd::MqttFront>(config, &logs.log, relayd::MqttFront::PortFactory{}, previous);
      std::string error;
      ASSERT_TRUE(service->Start(&error)) << error;
    } else {
      StartService(with(c.id, c.ha));
    }
    ASSERT_TRUE(WaitUntil([&] { return !watcher->Last(c.new_doc).empty(); })) << logs.All();
    // The old documents pointed at the same command topics: working duplicates. Gone.
    ASSERT_TRUE(watcher->WaitLast(old_doc, "")) << logs.All();
    ASSERT_TRUE(watcher->WaitLast("homeassistant/device/relayd_rv_bench_2/config", "")) << logs.All();
    ASSERT_TRUE(watcher->WaitLast("homeassistant/device/relayd_rv/config", "")) << logs.All();
    EXPECT_NE(watcher->Last(c.new_doc), "");
    EXPECT_EQ(watcher->Last(other), "{\"name\":\"another machine\"}");
    service->Stop(false);
    // Clean for the next case.
    ASSERT_TRUE(watcher->Publish(c.new_doc, "", true));
    ASSERT_TRUE(watcher->Publish(c.new_doc.substr(0, c.new_doc.size() - 8) + "2/config", "", true));
    ASSERT_TRUE(watcher->Publish(c.new_doc.substr(0, c.new_doc.size() - 15) + "/config", "", true));
  }
}

TEST_F(RelaydTest, TwoMachinesOnOnePrefixLeaveEachOthersDevicesAlone) {
  ASSERT_TRUE(broker->Start());
  StartSim();
  watcher = std::make_unique<Client>(broker->port(), "#");
  ASSERT_TRUE(watcher->WaitSubscribed());
  // The other machine: its own client id and line (COM9 leads nowhere), the same prefix.
  relayd::Config hall_config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig("[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker->port()) +
                                      "\nclient_id = \"hall\"\n[[lines]]\nname = \"hall\"\nport = \"COM9\"\n"
                                      "[[lines.boards]]\naddress = 1\n",
                                  "", &hall_config, &errors))
      << relayd::FormatErrors("hall", errors);
  LogCapture hall_logs;
  relayd::MqttFront hall(hall_config, &hall_logs.log);
  std::string error;
  ASSERT_TRUE(hall.Start(&error)) << error;
  const std::string hall_doc = "homeassistant/device/relayd_hall_hall_1/config";
  const std::string hall_hub = "homeassistant/device/relayd_hall/config";
  ASSERT_TRUE(WaitUntil([&] { return !watcher->Last(hall_doc).empty(); })) << hall_logs.All();
  ASSERT_TRUE(watcher->WaitLast("relayboard/hall/1/availability", "offline")) << hall_logs.All();

  // This machine starts after it, then again with one board fewer.
  const std::string two = "\n[[lines.boards]]\naddress = 2\n";
  std::string one_board = ConfigText();
  one_board.erase(one_board.find(two), two.size());
  const std::string bench2_doc = "homeassistant/device/relayd_test_bench_2/config";
  int round = 0;
  for (const std::string& text : {ConfigText(), one_board}) {
    SCOPED_TRACE(round);
    if (service) service->Stop(false);
    StartService(text);
    ASSERT_TRUE(WaitUntil([&] { return !watcher->Last("homeassistant/device/relayd_test_bench_1/config").empty(); }));
    if (round == 1) {
      // Its own board no longer configured goes, document and state.
      ASSERT_TRUE(watcher->WaitLast(bench2_doc, "")) << logs.All();
      ASSERT_TRUE(watcher->WaitLast("relayboard/bench/2/availability", "")) << logs.All();
    }
    // A command taken after the start: whatever the start did with the retained inventories
    // that came before it is done.
    ASSERT_TRUE(logs.Wait("board 1 on line bench is online", static_cast<std::size_t>(round) + 1)) << logs.All();
    const char* state = round == 0 ? "ON" : "OFF";
    ASSERT_TRUE(watcher->Publish("relayboard/bench/1/4/set", state));
    ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/4", state)) << logs.All();
    EXPECT_NE(watcher->Last(hall_doc), "") << logs.All();
    EXPECT_NE(watcher->Last(hall_hub), "");
    EXPECT_EQ(watcher->Last("relayboard/hall/1/availability"), "offline") << logs.All();
    ++round;
  }
  EXPECT_EQ(logs.Count("hall"), 0u) << logs.All();
}

TEST_F(RelaydTest, JogTurnedOffRemovesTheButtonsAndRefusesJog) {
  StartAll("", "jog = true\n");
  const std::string doc = "homeassistant/device/relayd_test_bench_1/config";
  auto has_jog = [&] {
    auto d = nlohmann::json::parse(watcher->Last(doc), nullptr, false);
    return d.is_object() && d["components"].contains("ch16_jog") && d["components"]["ch16_jog"].contains("command_topic");
  };
  ASSERT_TRUE(WaitUntil(has_jog));
  service->Stop(false);
  const std::size_t before = watcher->On(doc).size();
  StartService(ConfigText());
  ASSERT_TRUE(WaitUntil([&] { return watcher->On(doc).size() > before; })) << logs.All();
  // Home Assistant keeps a component left out of the document: an entry with only the
  // platform removes it.
  auto d = nlohmann::json::parse(watcher->Last(doc));
  for (int ch = 1; ch <= 16; ++ch) {
    const std::string key = "ch" + std::to_string(ch) + "_jog";
    EXPECT_EQ(d["components"][key], nlohmann::json({{"platform", "button"}})) << key;
  }
  EXPECT_TRUE(d["components"]["ch16"].contains("command_topic"));

  // JOG where the board has no jog buttons: an error event, nothing on the wire.
  ASSERT_TRUE(logs.Wait("board 1 on line bench is online", 2)) << logs.All();
  sim->ClearLog();
  ASSERT_TRUE(watcher->Publish("relayboard/bench/1/5/set", "JOG"));
  ASSERT_TRUE(watcher->WaitAny("relayboard/bench/1/error")) << logs.All();
  auto error = nlohmann::json::parse(watcher->Last("relayboard/bench/1/error"));
  EXPECT_EQ(error["command"], "channel 5 JOG");
  EXPECT_EQ(error["error"], "jog is off for board 1 on line bench");
  ASSERT_TRUE(watcher->Publish("relayboard/bench/1/4/set", "ON"));
  ASSERT_TRUE(logs.Wait("confirmed channel 4 ON")) << logs.All();
  EXPECT_EQ(CommandFrames(), std::vector<std::string>{Hex(1, 0x12, 0, 4)});
}

TEST_F(RelaydTest, RelaydsPrefixAsTheDiscoveryPrefixIsRefused) {
  ASSERT_TRUE(broker->Start());
  watcher = std::make_unique<Client>(broker->port(), "#");
  ASSERT_TRUE(watcher->WaitSubscribed());
  relayd::Config config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig(ConfigText(), dir.str(), &config, &errors));
  for (bool discovery : {true, false}) {
    config.prefix = config.discovery_prefix;
    config.discovery = discovery;
    relayd::MqttFront same(config, &logs.log);
    std::string error;
    EXPECT_FALSE(same.Start(&error));
    EXPECT_NE(error.find("discovery_prefix"), std::string::npos) << error;
  }
  EXPECT_LE(logs.Count("Home Assistant is online"), 0u) << logs.All();
}

TEST_F(RelaydTest, HomeAssistantComingOnlineGetsDiscoveryAndStateAgain) {
  StartAll();
  const std::string doc = "homeassistant/device/relayd_test_bench_1/config";
  ASSERT_TRUE(watcher->WaitAny(doc));
  const std::size_t docs = watcher->On(doc).size(), states = watcher->On("relayboard/bench/1/1").size();
  ASSERT_TRUE(watcher->Publish("homeassistant/status", "online"));
  ASSERT_TRUE(WaitUntil([&] { return watcher->On(doc).size() > docs; })) << logs.All();
  ASSERT_TRUE(WaitUntil([&] { return watcher->On("relayboard/bench/1/1").size() > states; }));
  EXPECT_EQ(watcher->Last("relayboard/bench/1/1"), "ON");
  EXPECT_EQ(logs.Count("Home Assistant is online"), 1u);
  // Its last will asks for nothing.
  ASSERT_TRUE(watcher->Publish("homeassistant/status", "offline"));
  ASSERT_TRUE(watcher->Publish("homeassistant/status", "online"));
  ASSERT_TRUE(logs.Wait("Home Assistant is online", 2));
}

TEST_F(RelaydTest, SilentBoardGoesOfflineRefusesCommandsAndComesBack) {
  StartAll();
  sim->SetSilent(1, true);
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/availability", "offline")) << logs.All();
  EXPECT_EQ(watcher->Last("relayboard/bench/2/availability"), "online");

  sim->ClearLog();
  ASSERT_TRUE(watcher->Publish("relayboard/bench/1/3/set", "OFF"));
  ASSERT_TRUE(watcher->WaitAny("relayboard/bench/1/error")) << logs.All();
  auto error = nlohmann::json::parse(watcher->Last("relayboard/bench/1/error"));
  EXPECT_EQ(error["command"], "channel 3 OFF");
  EXPECT_EQ(error["error"], "board 1 on line bench is offline");
  EXPECT_EQ(error["event_type"], "error");  // an event for Home Assistant's error entity
  EXPECT_EQ(error["sent"], false) << error.dump();
  EXPECT_EQ(logs.Count("refused channel 3 OFF"), 1u);
  // Polls went on meanwhile, and the command never reached the wire, not even later.
  const std::size_t queries = Queries();
  ASSERT_TRUE(WaitUntil([&] { return Queries() >= queries + 6; }));
  EXPECT_TRUE(CommandFrames().empty());

  sim->SetSilent(1, false);
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/availability", "online")) << logs.All();
  EXPECT_TRUE(CommandFrames().empty());
  EXPECT_EQ(sim->Mask(1), 0x0005);
}

TEST_F(RelaydTest, CommandNotConfirmedInTimeIsReported) {
  // Only the confirmation time may end the command: the silent board never counts as offline
  // here (past any count the configuration allows), so a command that reaches the line late
  // is still sent. The time leaves room for a busy machine to send it ("not sent within").
  StartAll("confirm_timeout_ms = 2000\n", "", [](relayd::Config& c) {
    c.lines.at(0).offline_after = std::numeric_limits<int>::max();
  });
  sim->SetSilent(2, true);
  sim->ClearLog();
  ASSERT_TRUE(watcher->Publish("relayboard/bench/2/1/set", "ON"));
  ASSERT_TRUE(watcher->WaitAny("relayboard/bench/2/error")) << logs.All();
  auto error = nlohmann::json::parse(watcher->Last("relayboard/bench/2/error"));
  EXPECT_EQ(error["command"], "channel 1 ON");
  EXPECT_EQ(error["error"], "not confirmed within 2000 ms (the board shows 0x8000)");
  EXPECT_EQ(CommandFrames(), std::vector<std::string>{Hex(2, 0x12, 0, 1)});
  EXPECT_EQ(logs.Count("error: channel 1 ON for board 2 on line bench: not confirmed"), 1u) << logs.All();
}

const std::string kLongPayload(1000, '1');

TEST_F(RelaydTest, BadTopicsAndPayloadsAreIgnoredWithALogLine) {
  StartAll("reply_timeout_ms = 1000\n");  // late replies on a busy machine are not this test's subject
  struct Bad {
    const char* topic;
    const char* payload;
    const char* why;
  };
  const std::vector<Bad> cases = {
      {"relayboard/bench/1/3/set", "on", "is not ON, OFF or JOG"},
      {"relayboard/bench/1/3/set", "ON ", "is not ON, OFF or JOG"},
      {"relayboard/bench/1/3/set", "", "is not ON, OFF or JOG"},
      {"relayboard/bench/1/3/set", "1", "is not ON, OFF or JOG"},
      {"relayboard/bench/1/set", "0x10000", "is not a 16-bit mask"},
      {"relayboard/bench/1/set", "65536", "is not a 16-bit mask"},
      {"relayboard/bench/1/set", "-1", "is not a 16-bit mask"},
      {"relayboard/bench/1/set", "ON", "is not a 16-bit mask"},
      {"relayboard/bench/1/set", "0x", "is not a 16-bit mask"},
      {"relayboard/bench/1/17/set", "ON", "channel \"17\" is not 1 to 16"},
      {"relayboard/bench/1/0/set", "ON", "channel \"0\" is not 1 to 16"},
      {"relayboard/bench/256/1/set", "ON", "board address \"256\" is not 0 to 255"},
      {"relayboard/bench/01/1/set", "ON", "board address \"01\" is not 0 to 255"},
      {"relayboard/bench/x/set", "1", "board address \"x\" is not 0 to 255"},
      {"relayboard/hall/1/1/set", "ON", "no line named hall"},
      {"relayboard/bench/3/1/set", "ON", "board 3 is not configured on line bench"},
      {"relayboard/bench/1/3/set", kLongPayload.c_str(), "a payload of 1000 bytes is longer than any command"},
      {"relayboard/bench/1/set", kLongPayload.c_str(), "a payload of 1000 bytes is longer than any command"},
  };
  sim->ClearLog();
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " \"" + c.payload + "\"");
    ASSERT_TRUE(watcher->Publish(c.topic, c.payload));
    ++n;
    ASSERT_TRUE(logs.Wait("ignored message", n)) << logs.All();
    std::string last;
    for (const auto& l : logs.Lines()) {
      if (l.find("ignored message") != std::string::npos) last = l;
    }
    EXPECT_NE(last.find(std::string(" on ") + c.topic + ": "), std::string::npos) << last;
    EXPECT_NE(last.find(c.why), std::string::npos) << last;
  }

  // A good command after them is the only frame other than the polls.
  ASSERT_TRUE(watcher->Publish("relayboard/bench/1/4/set", "ON"));
  ASSERT_TRUE(logs.Wait("confirmed channel 4 ON")) << logs.All();
  EXPECT_EQ(CommandFrames(), std::vector<std::string>{Hex(1, 0x12, 0, 4)});
  EXPECT_TRUE(watcher->On("relayboard/bench/1/error").empty());
  EXPECT_TRUE(watcher->On("relayboard/bench/3/error").empty());
}

TEST_F(RelaydTest, BrokerRestartedMidRunGetsTheCurrentStateAgain) {
  // The boards answer; a busy machine must not make them miss the default 100 ms and count as
  // offline, which would refuse the command at the end for a reason this test is not about.
  StartAll("reply_timeout_ms = 1000\n");
  watcher.reset();
  broker->Stop();
  ASSERT_TRUE(logs.Wait("warning: lost the broker")) << logs.All();
  // The lines keep polling while the broker is away, and see a change.
  const std::size_t queries = Queries();
  ASSERT_TRUE(sim->SetChannel(1, 8, true));
  ASSERT_TRUE(logs.Wait("board 1 on line bench: 0x0085")) << logs.All();
  EXPECT_GT(Queries(), queries);

  ASSERT_TRUE(broker->Start());
  ASSERT_TRUE(logs.Wait("connected to the broker", 2)) << logs.All();
  Client after(broker->port(), "relayboard/#");
  ASSERT_TRUE(after.WaitLast("relayboard/status", "online"));
  ASSERT_TRUE(after.WaitLast("relayboard/bench/1/8", "ON"));
  ASSERT_TRUE(after.WaitLast("relayboard/bench/1/availability", "online"));
  ASSERT_TRUE(after.WaitLast("relayboard/bench/2/16", "ON"));
  // Commands work again.
  ASSERT_TRUE(after.Publish("relayboard/bench/2/16/set", "OFF"));
  ASSERT_TRUE(after.WaitLast("relayboard/bench/2/16", "OFF")) << logs.All();
}

TEST_F(RelaydTest, BrokerDownAtStartLinesPollAndStateArrivesLater) {
  StartSim();
  StartService(ConfigText());
  ASSERT_TRUE(logs.Wait("warning: cannot reach the broker at 127.0.0.1")) << logs.All();
  ASSERT_TRUE(logs.Wait("board 2 on line bench is online")) << logs.All();
  EXPECT_GT(Queries(), 0u);
  ASSERT_TRUE(broker->Start());
  Client late(broker->port(), "relayboard/#");
  ASSERT_TRUE(late.WaitLast("relayboard/status", "online")) << logs.All();
  ASSERT_TRUE(late.WaitLast("relayboard/bench/1/availability", "online"));
  ASSERT_TRUE(late.WaitLast("relayboard/bench/1/3", "ON"));
  ASSERT_TRUE(late.WaitLast("relayboard/bench/2/16", "ON"));
}

TEST_F(RelaydTest, UnpluggedLineGoesOfflineIsReopenedAndComesBack) {
  StartAll();
  sim->Unplug();
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/availability", "offline")) << logs.All();
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/2/availability", "offline"));
  ASSERT_TRUE(logs.Wait("line bench is down")) << logs.All();

  ASSERT_TRUE(watcher->Publish("relayboard/bench/1/1/set", "OFF"));
  ASSERT_TRUE(watcher->WaitAny("relayboard/bench/1/error"));
  EXPECT_EQ(nlohmann::json::parse(watcher->Last("relayboard/bench/1/error"))["error"], "line bench is down");

  // The adapter comes back under the same name (a new pseudo-terminal behind COM4).
  sim.Stop();
  const std::size_t warnings = logs.Count("cannot open COM4");
  ASSERT_TRUE(logs.Wait("cannot open COM4", 3)) << logs.All();  // tried again, a few seconds apart
  StartSim({{1, 0x0100, -1, false}, {2, 0x8000, -1, false}});
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/availability", "online")) << logs.All();
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/9", "ON"));
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/1", "OFF"));
  // One warning for the first failed open; the repeats go to the debug level only.
  EXPECT_LE(logs.Count("warning: line bench: cannot open COM4"), 1u + warnings) << logs.All();
  // Nothing spun while the line was down: tries came a reopen interval apart.
  EXPECT_LE(logs.Count("cannot open COM4"), 100u) << logs.All();
  ASSERT_TRUE(watcher->Publish("relayboard/bench/1/1/set", "ON"));
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/1/1", "ON")) << logs.All();
}

TEST_F(RelaydTest, ALineThatOpensAndFailsAtOnceWaitsLongerEachTimeAndWarnsOnce) {
  // A network serial server that accepts and at once turns the client away, as ser2net does
  // when its one connection is taken: the open succeeds, the first exchange fails.
  TurnAwayServer server;
  ASSERT_TRUE(broker->Start());
  StartService("[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker->port()) +
               "\nclient_id = \"test\"\n[[lines]]\nname = \"net\"\nport = \"" + server.Address() +
               "\"\nreopen_interval_ms = 100\n[[lines.boards]]\naddress = 1\n");
  ASSERT_TRUE(WaitUntil([&] { return server.Clients() >= 5; })) << logs.All();
  // Each reopen waited at least the interval, doubling while it kept failing: 100, 200, 400,
  // 800 ms, 1.5 s in all (less may show, as the server notes a client only when it gets to it;
  // without the waits it is a few milliseconds).
  const auto at = server.Arrivals();
  EXPECT_GE(at[4] - at[0], 1000ms) << logs.All();
  EXPECT_GE(at[4] - at[3], 400ms) << logs.All();
  // One warning for the outage; the repeats of the same cause are debug lines.
  EXPECT_EQ(logs.Count("warning: line net is down"), 1u) << logs.All();
  EXPECT_EQ(logs.Count("info: line net: " + server.Address() + " open"), 1u) << logs.All();
}

TEST_F(RelaydTest, AnOfflineBoardIsAskedRarelyAndStillComesBack) {
  ASSERT_TRUE(broker->Start());
  StartSim({testsupport::Board(1, 0x0001), testsupport::Board(2, 0x8000), testsupport::Board(3, 0, true)});
  watcher = std::make_unique<Client>(broker->port(), "#");
  ASSERT_TRUE(watcher->WaitSubscribed());
  StartService(ConfigText("offline_poll_interval_ms = 1000\n") + "\n[[lines.boards]]\naddress = 3\n");
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/3/availability", "offline")) << logs.All();
  sim->ClearLog();
  // While board 1 is asked thirty times (about 3 s at 100 ms), the silent board 3, whose every
  // poll costs a whole reply time-out, is asked about three times, not thirty.
  ASSERT_TRUE(WaitUntil([&] { return FramesTo(1) >= 30; }));
  EXPECT_LE(FramesTo(3), 12u) << FramesTo(1) << " polls of board 1";
  EXPECT_GE(FramesTo(2), 25u);
  sim->SetSilent(3, false);
  ASSERT_TRUE(watcher->WaitLast("relayboard/bench/3/availability", "online")) << logs.All();
}

TEST_F(RelaydTest, PollingGoesOnUnderAStreamOfCommands) {
  StartAll();
  // More commands than the line can carry (one exchange is about 20 ms): the queue never
  // empties while the stream lasts.
  std::atomic<bool> done{false};
  std::thread stream([&] {
    Client sender(broker->port(), "none");
    for (int i = 0; !done && i < 3000; ++i) {
      sender.Publish("relayboard/bench/1/1/set", i % 2 == 0 ? "OFF" : "ON");
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(logs.Wait("line bench is busy")) << logs.All();
  // A change on the other board is still seen: it is polled in between.
  ASSERT_TRUE(sim->SetChannel(2, 5, true));
  const bool seen = watcher->WaitLast("relayboard/bench/2/5", "ON");
  done = true;
  stream.join();
  EXPECT_TRUE(seen) << logs.Count("confirmed") << " confirmed";
}

TEST_F(RelaydTest, EveryAcceptedCommandEndsConfirmedOrReportedWhenTheServiceStops) {
  // Only the stop ends a command that is not confirmed: the confirmation time is out of reach
  // (a command dropped for it would be a third outcome, racing with the stop). Slow boards:
  // the twenty commands take the line several seconds, so the stop comes with most of them
  // still waiting however busy the machine is.
  StartAll("reply_timeout_ms = 1000\nconfirm_timeout_ms = 600000\n");
  sim->SetAnswerDelay(200);
  sim->ClearLog();
  for (int i = 0; i < 20; ++i) {
    const int board = 1 + i % 2, channel = 2 + i / 2;
    ASSERT_TRUE(watcher->Publish("relayboard/bench/" + std::to_string(board) + "/" + std::to_string(channel) + "/set", "ON"));
  }
  ASSERT_TRUE(logs.Wait("debug: accepted", 20)) << logs.All();
  service->Stop(true, "service stopping");
  // Every command has its outcome: confirmed in the log, or an error on its board's topic.
  std::size_t confirmed = 0;
  std::vector<std::string> errors;
  const bool all = WaitUntil([&] {
    confirmed = logs.Count("info: confirmed ");
    errors = Errors();
    return confirmed + errors.size() >= 20;
  });
  EXPECT_TRUE(all) << confirmed << " confirmed, errors:\n" << testing::PrintToString(errors) << "\n" << logs.All();
  EXPECT_EQ(confirmed + errors.size(), 20u);
  std::size_t sent_unconfirmed = 0;
  for (const auto& e : errors) {
    const bool dropped = e.find(": dropped: service stopping") != std::string::npos;
    const bool sent = e.find(": not confirmed: service stopping (the frame was sent)") != std::string::npos;
    EXPECT_TRUE(dropped || sent) << e;
    sent_unconfirmed += sent;
  }
  // What reached the wire was confirmed or said so; what was dropped never went out.
  EXPECT_EQ(CommandFrames().size(), confirmed + sent_unconfirmed);
  EXPECT_GT(errors.size(), 0u) << "the stop came too late to drop anything";
  EXPECT_EQ(logs.Count("error: ") , errors.size()) << logs.All();
}

TEST_F(RelaydTest, StopPublishesOfflineAndReleasesThePort) {
  StartAll();
  service->Stop(true);
  EXPECT_TRUE(watcher->WaitLast("relayboard/status", "offline"));
  EXPECT_TRUE(watcher->WaitLast("relayboard/bench/1/availability", "offline"));
  EXPECT_TRUE(watcher->WaitLast("relayboard/bench/2/availability", "offline"));
  relay::PortDevice dev;
  EXPECT_TRUE(dev.Open(kMqttCom)) << dev.LastError().Describe();
}

TEST(RelaydMqtt, TwoServicesWithOneClientIdBackOffAndSaySo) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  testsupport::PortMap map;  // COM9 leads nowhere: the lines do not matter here
  relayd::Config config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig("[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                                      "\nclient_id = \"twin\"\n[[lines]]\nname = \"l\"\nport = \"COM9\"\n"
                                      "[[lines.boards]]\naddress = 1\n",
                                  "", &config, &errors))
      << relayd::FormatErrors("twin", errors);
  config.broker.reconnect_min_ms = 200;
  LogCapture logs_a, logs_b;
  relayd::MqttFront a(config, &logs_a.log), b(config, &logs_b.log);
  std::string error;
  ASSERT_TRUE(a.Start(&error)) << error;
  ASSERT_TRUE(logs_a.Wait("connected to the broker"));
  ASSERT_TRUE(b.Start(&error)) << error;
  // They take the session from each other; each says why, plainly, once.
  ASSERT_TRUE(WaitUntil([&] { return logs_a.Count("connected to the broker") >= 5; })) << logs_a.All();
  // The first loss looks like any other; from the second quick one on it is named for what it
  // is, once as a warning.
  const std::string said = "another client with the same client_id \"twin\" took the session";
  std::size_t warned = 0;
  for (const auto& l : logs_a.Lines()) warned += l.rfind("warning: ", 0) == 0 && l.find(said) != std::string::npos;
  EXPECT_EQ(warned, 1u) << logs_a.All();
  EXPECT_EQ(logs_a.Count("lost the broker"), 1u) << logs_a.All();
  // The wait before each reconnection grows instead of starting over at every connection.
  auto kicked = logs_a.Times("lost the broker");
  for (auto t : logs_a.Times(said)) kicked.push_back(t);
  std::sort(kicked.begin(), kicked.end());
  const auto connected = logs_a.Times("connected to the broker");
  ASSERT_GE(kicked.size(), 4u);
  // 200, 400, 800, 1600 ms: without the growth all four are the same.
  const auto first_wait = connected[1] - kicked[0], fourth_wait = connected[4] - kicked[3];
  EXPECT_GE(fourth_wait, 2 * first_wait) << logs_a.All();
  EXPECT_GE(fourth_wait, 1200ms) << logs_a.All();
}

TEST(RelaydMqtt, AcknowledgementsAreSeenAfterTheMessageIdsWrap) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  relayd::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  settings.client_id = "wrap";
  LogCapture logs;
  relayd::MqttClient client(settings, "wrap/status", &logs.log, {});
  std::string error;
  ASSERT_TRUE(client.Start(&error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); })) << logs.All();
  // libmosquitto numbers messages 1..65535 and then starts at 1 again, whatever the connection.
  int previous = 0, after_wrap = 0, published = 0;
  while (after_wrap < 3) {
    int mid = 0;
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(client.Publish("wrap/x", "1", false, &mid)) << published;
      ++published;
    }
    ASSERT_TRUE(client.WaitAcknowledged(mid, 20s)) << "message id " << mid << " after " << published;
    ASSERT_TRUE(client.WaitAllAcknowledged(20s)) << "message id " << mid << " after " << published;
    if (after_wrap > 0 || mid < previous) ++after_wrap;
    previous = mid;
  }
  EXPECT_GT(published, 65535);
}

TEST(RelaydMqtt, ANoLocalSubscriptionDoesNotHearItsOwnMessages) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  relayd::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  settings.client_id = "own";
  std::mutex mutex;
  std::vector<std::string> heard;
  relayd::MqttClient::Handlers handlers;
  handlers.message = [&](const relayd::MqttClient::Message& m) {
    std::lock_guard lock(mutex);
    heard.push_back(m.topic + " " + m.payload);
  };
  LogCapture logs;
  relayd::MqttClient client(settings, "own/status", &logs.log, handlers);
  std::string error;
  ASSERT_TRUE(client.Start(&error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); })) << logs.All();
  client.Subscribe("birth", true);
  client.Subscribe("echo");
  Client other(broker.port(), "none");
  // Each subscription is in place once a message through it comes back.
  ASSERT_TRUE(WaitUntil([&] {
    other.Publish("echo", "ready");
    std::lock_guard lock(mutex);
    return std::find(heard.begin(), heard.end(), "echo ready") != heard.end();
  }));
  int mid = 0;
  ASSERT_TRUE(client.Publish("birth", "mine", false, &mid));
  ASSERT_TRUE(client.WaitAcknowledged(mid, 20s));
  ASSERT_TRUE(other.Publish("birth", "theirs"));
  ASSERT_TRUE(client.Publish("echo", "last", false, &mid));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return std::find(heard.begin(), heard.end(), "echo last") != heard.end();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "birth theirs"), 1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "birth mine"), 0);
}

TEST(RelaydMqtt, AStopDoesNotWaitForTheBrokersNameLookup) {
  struct Lookup {
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto lookup = std::make_shared<Lookup>();
  relayd::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = FreeLoopbackPort();
  relayd::MqttClient::Handlers handlers;
  // A lookup that takes as long as the test says, as one with an unreachable name server does.
  handlers.before_connect = [lookup] {
    lookup->entered = true;
    lookup->released.wait();
  };
  LogCapture logs;
  auto client = std::make_unique<relayd::MqttClient>(settings, "t/status", &logs.log, handlers);
  std::string error;
  ASSERT_TRUE(client->Start(&error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return lookup->entered.load(); }));
  auto stopped = std::async(std::launch::async, [&] { client.reset(); });
  const bool quick = stopped.wait_for(5s) == std::future_status::ready;
  lookup->release.set_value();
  stopped.wait();
  EXPECT_TRUE(quick) << "the stop waited for the lookup";
}

TEST(RelaydTls, ConnectsOnlyWithTheBrokersCertificateVerified) {
  testsupport::TempDir dir;
  TlsFiles tls;
  ASSERT_TRUE(MakeTlsFiles(dir.str(), &tls));
  Broker broker(&tls);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testsupport::SimulatedLine sim;
  ASSERT_TRUE(sim.Start(kMqttCom, {testsupport::Board(7, 0x0F00)})) << sim.error();
  Client watcher(broker.port(), "relayboard/#", &tls);
  ASSERT_TRUE(watcher.WaitSubscribed());

  const std::string text = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                           "\nclient_id = \"tls\"\n[broker.tls]\nca_file = \"" + tls.ca +
                           "\"\n[[lines]]\nname = \"t\"\nport = \"COM4\"\nreply_timeout_ms = 1000\n[[lines.boards]]\naddress = 7\n";
  relayd::Config config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig(text, dir.str(), &config, &errors)) << relayd::FormatErrors("tls", errors);
  EXPECT_TRUE(config.broker.tls);
  LogCapture logs;
  relayd::MqttFront service(config, &logs.log);
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  ASSERT_TRUE(watcher.WaitLast("relayboard/status", "online")) << logs.All();
  ASSERT_TRUE(watcher.WaitLast("relayboard/t/7/9", "ON"));
  ASSERT_TRUE(watcher.Publish("relayboard/t/7/9/set", "OFF"));
  ASSERT_TRUE(watcher.WaitLast("relayboard/t/7/9", "OFF")) << logs.All();

  // A CA that did not sign the broker's certificate: no connection, and the lines still run.
  testsupport::TempDir other_dir;
  TlsFiles other;
  ASSERT_TRUE(MakeTlsFiles(other_dir.str(), &other));
  relayd::Config wrong = config;
  wrong.broker.ca_file = other.ca;
  wrong.broker.client_id = "tls-wrong";
  wrong.prefix = "wrong";
  wrong.lines.clear();
  LogCapture wrong_logs;
  relayd::MqttFront refused(wrong, &wrong_logs.log);
  ASSERT_TRUE(refused.Start(&error)) << error;
  // The attempt fails and is reported; nothing is published under the other prefix.
  ASSERT_TRUE(WaitUntil([&] { return wrong_logs.Count("warning: cannot reach the broker") > 0; }))
      << wrong_logs.All();
  EXPECT_TRUE(watcher.On("wrong/status").empty());
  EXPECT_EQ(wrong_logs.Count("connected to the broker"), 0u) << wrong_logs.All();
}

}  // namespace
}  // namespace relayd_test
