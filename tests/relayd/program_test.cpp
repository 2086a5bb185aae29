// The relayd program itself: --check-config, SIGHUP and SIGTERM.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mqtt_peers.h"
#include "port_device.h"
#include "sim_line.h"

namespace relayd_test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RelaydProgram, CheckConfigExplainsEveryErrorWithItsLine) {
  testsupport::TempDir dir;
  const std::string bad = dir.str() + "/bad.toml", good = dir.str() + "/good.toml", out = dir.str() + "/out";
  std::ofstream(bad) << "[broker]\nport = 0\n\n[[lines]]\nname = \"x y\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n";
  std::ofstream(good) << "[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n";
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", bad}, out)), 1);
  EXPECT_EQ(ReadAll(out), bad + ":2: port in [broker] must be between 1 and 65535, not 0\n" + bad +
                              ":5: line name \"x y\" may only hold letters, digits, '_' and '-' (it is a topic level)\n" +
                              bad + ": 2 errors\n");
  std::remove(out.c_str());
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", good}, out)), 0);
  EXPECT_EQ(ReadAll(out), good + ": OK, 1 line(s), 1 board(s), broker localhost:1883, prefix relayboard\n");
  // The example installed beside the unit is a valid file.
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", RELAYD_EXAMPLE_CONFIG}, out)), 0) << ReadAll(out);
}

TEST(RelaydProgram, ReloadsOnHangupAndPublishesOfflineOnTerminate) {
  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(sim.Start(6, {testsupport::Board(1, 0x0001)})) << sim.error();
  Client watcher(broker.port(), "#");
  ASSERT_TRUE(watcher.WaitSubscribed());

  testsupport::ScopedEnv pw("RELAYD_TEST_PASSWORD", "never-logged-secret");
  const std::string conf = dir.str() + "/relayd.toml", log = dir.str() + "/relayd.log";
  auto write_conf = [&](const std::string& board_name) {
    std::ofstream(conf) << "[broker]\nhost = \"127.0.0.1\"\nport = " << broker.port()
                        << "\nclient_id = \"prog\"\nusername = \"relayd\"\npassword_env = \"RELAYD_TEST_PASSWORD\"\n"
                        << "[[lines]]\nname = \"p\"\nport = \"COM6\"\n[[lines.boards]]\naddress = 1\nname = \""
                        << board_name << "\"\n";
  };
  write_conf("First");
  pid_t pid = Spawn({RELAYD_BINARY, "--config", conf, "--log-level", "debug"}, log);
  ASSERT_GT(pid, 0);
  const std::string doc = "homeassistant/device/relayd_prog_p_1/config";
  ASSERT_TRUE(watcher.WaitLast("relayboard/p/1/1", "ON")) << ReadAll(log);
  ASSERT_TRUE(watcher.WaitAny(doc));
  EXPECT_EQ(nlohmann::json::parse(watcher.Last(doc))["device"]["name"], "First");

  write_conf("Second");
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    auto last = watcher.Last(doc);
    return !last.empty() && nlohmann::json::parse(last)["device"]["name"] == "Second";
  })) << ReadAll(log);

  // A broken file is reported and the running configuration kept.
  std::ofstream(conf) << "[broker]\nport = \"x\"\n";
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).find("configuration not reloaded") != std::string::npos; })) << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("relayd.toml:2: port in [broker] must be a whole number"), std::string::npos) << ReadAll(log);
  ASSERT_TRUE(sim->SetChannel(1, 2, true));
  ASSERT_TRUE(watcher.WaitLast("relayboard/p/1/2", "ON")) << ReadAll(log);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadAll(log);
  EXPECT_EQ(watcher.Last("relayboard/status"), "offline");
  EXPECT_TRUE(watcher.WaitLast("relayboard/p/1/availability", "offline"));
  relay::PortDevice dev;
  EXPECT_TRUE(dev.Open(6)) << dev.LastError().Describe();
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("password from environment RELAYD_TEST_PASSWORD"), std::string::npos) << text;
  EXPECT_EQ(text.find("never-logged-secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace relayd_test
