// The relayd program itself: --check-config, SIGHUP and SIGTERM.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "http_peers.h"
#include "mqtt_peers.h"
#include "port_device.h"
#include "sim_line.h"
#include "store.h"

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
  // Warnings do not fail the check: a password file others may read, a variable the service
  // gets from its own environment.
  const std::string warn = dir.str() + "/warn.toml", pw = dir.str() + "/pw";
  std::ofstream(pw) << "x\n";
  std::filesystem::permissions(pw, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  std::ofstream(warn) << "[broker]\nusername = \"u\"\npassword_file = \"pw\"\n[[lines]]\nname = \"a\"\nport = \"COM1\"\n"
                         "[[lines.boards]]\naddress = 1\n";
  std::remove(out.c_str());
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", warn}, out)), 0);
  EXPECT_EQ(ReadAll(out).rfind(warn + ":3: warning: password_file \"" + pw + "\" is open to group or others (mode 0440)", 0), 0u)
      << ReadAll(out);
  std::ofstream(warn) << "[broker]\nusername = \"u\"\npassword_env = \"RELAYD_TEST_UNSET_VARIABLE\"\n[[lines]]\nname = \"a\"\n"
                         "port = \"COM1\"\n[[lines.boards]]\naddress = 1\n";
  std::remove(out.c_str());
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", warn}, out)), 0) << ReadAll(out);
  EXPECT_NE(ReadAll(out).find(warn + ":3: warning: password_env: the environment variable \"RELAYD_TEST_UNSET_VARIABLE\" is not set here"),
            std::string::npos)
      << ReadAll(out);
  std::remove(out.c_str());
  // The example installed beside the unit is a valid file.
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", RELAYD_EXAMPLE_CONFIG}, out)), 0) << ReadAll(out);
}

// A web key under a passphrase would fail at every start (relayd cannot type it in): both
// --check-config and a start refuse it with its line, the start with exit 78, which the unit
// does not restart on.
TEST(RelaydProgram, AnEncryptedWebKeyIsRefusedBeforeItCanFail) {
  testsupport::TempDir dir;
  const std::string conf = dir.str() + "/relayd.toml", out = dir.str() + "/out";
  std::ofstream(dir.str() + "/web.crt") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir.str() + "/web.key") << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n";
  std::ofstream(dir.str() + "/token") << "0123456789abcdef0123\n";
  std::ofstream(conf) << "[http]\nport = 1\ntoken_file = \"token\"\n[http.tls]\ncert_file = \"web.crt\"\nkey_file = \"web.key\"\n"
                         "[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n";
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--check-config", conf}, out)), 1);
  EXPECT_NE(ReadAll(out).find(conf + ":6: key_file \"" + dir.str() + "/web.key\" is protected by a passphrase"),
            std::string::npos)
      << ReadAll(out);
  std::remove(out.c_str());
  EXPECT_EQ(WaitExit(Spawn({RELAYD_BINARY, "--config", conf}, out)), 78) << ReadAll(out);
  EXPECT_NE(ReadAll(out).find("is protected by a passphrase"), std::string::npos) << ReadAll(out);
}

// The journal's priority prefixes only on the journal's own stream: a shell started by a
// service hands JOURNAL_STREAM on to programs whose stderr is a terminal or a file. A broken
// configuration gives one error line and exit 78, which the unit does not restart on.
TEST(RelaydProgram, PriorityPrefixesOnlyWhenStderrIsTheJournalStream) {
  testsupport::TempDir dir;
  const std::string conf = dir.str() + "/relayd.toml", log = dir.str() + "/relayd.log";
  std::ofstream(conf) << "[broker]\nport = 0\n";
  std::ofstream{log};
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other_inode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string other_device = std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> journal_stream;  // nullopt: not set
    bool prefixed;
  };
  const Case cases[] = {
      {own, true}, {other_inode, false}, {other_device, false}, {std::nullopt, false}, {own + "x", false}, {"", false},
  };
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z error: )");
  for (const auto& c : cases) {
    std::optional<std::string> saved;
    if (const char* v = std::getenv("JOURNAL_STREAM")) saved = v;
    testsupport::SetEnv("JOURNAL_STREAM", c.journal_stream ? &*c.journal_stream : nullptr);
    std::ofstream(log, std::ios::trunc).close();
    const int status = WaitExit(Spawn({RELAYD_BINARY, "--config", conf}, log));
    testsupport::SetEnv("JOURNAL_STREAM", saved ? &*saved : nullptr);
    const std::string text = ReadAll(log);
    const std::string what = c.journal_stream ? "JOURNAL_STREAM=" + *c.journal_stream : "no JOURNAL_STREAM";
    EXPECT_EQ(status, 78) << what;
    if (c.prefixed) {
      EXPECT_EQ(text.rfind("<3>error: " + conf, 0), 0u) << what << ": " << text;
      EXPECT_NE(text.find("<3>error: " + conf + ":2: port in [broker]"), std::string::npos) << what << ": " << text;
    } else {
      EXPECT_TRUE(std::regex_search(text, stamped)) << what << ": " << text;
      EXPECT_EQ(text.find("<3>"), std::string::npos) << what << ": " << text;
    }
  }
}

TEST(RelaydProgram, ReloadsOnHangupAndPublishesOfflineOnTerminate) {
  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(sim.Start(6, {testsupport::Board(1, 0x0001)})) << sim.error();
  Client watcher(broker.port(), "#");
  ASSERT_TRUE(watcher.WaitSubscribed());
  // The state store goes to the test's folder (the service's StateDirectory, as systemd sets it).
  testsupport::ScopedEnv state_dir("STATE_DIRECTORY", dir.str());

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
  ChildGuard guard(pid);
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
  pid = -1;
  EXPECT_EQ(watcher.Last("relayboard/status"), "offline");
  EXPECT_TRUE(watcher.WaitLast("relayboard/p/1/availability", "offline"));
  relay::PortDevice dev;
  EXPECT_TRUE(dev.Open(6)) << dev.LastError().Describe();
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("password from environment RELAYD_TEST_PASSWORD"), std::string::npos) << text;
  EXPECT_EQ(text.find("never-logged-secret"), std::string::npos) << text;
}

// A reload under another client id is another node on the broker: the documents of the node it
// replaces go, or Home Assistant keeps a second, dead device for every board.
TEST(RelaydProgram, AReloadUnderAnotherClientIdRemovesTheOldNodesDocuments) {
  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(sim.Start(6, {testsupport::Board(1, 0x0001)})) << sim.error();
  Client watcher(broker.port(), "#");
  ASSERT_TRUE(watcher.WaitSubscribed());
  // The state store goes to the test's folder (the service's StateDirectory, as systemd sets it).
  testsupport::ScopedEnv state_dir("STATE_DIRECTORY", dir.str());
  const std::string conf = dir.str() + "/relayd.toml", log = dir.str() + "/relayd.log";
  auto write_conf = [&](const std::string& client_id) {
    std::ofstream(conf) << "[broker]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\nclient_id = \"" << client_id
                        << "\"\n[[lines]]\nname = \"p\"\nport = \"COM6\"\n[[lines.boards]]\naddress = 1\n";
  };
  write_conf("alpha");
  pid_t pid = Spawn({RELAYD_BINARY, "--config", conf}, log);
  ChildGuard guard(pid);
  ASSERT_GT(pid, 0);
  const std::string old_doc = "homeassistant/device/relayd_alpha_p_1/config";
  const std::string new_doc = "homeassistant/device/relayd_beta_p_1/config";
  ASSERT_TRUE(WaitUntil([&] { return !watcher.Last(old_doc).empty(); })) << ReadAll(log);

  write_conf("beta");
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return !watcher.Last(new_doc).empty(); })) << ReadAll(log);
  ASSERT_TRUE(WaitUntil([&] { return watcher.Last(old_doc).empty(); })) << ReadAll(log);
  // The board itself is the same: its state stays served.
  ASSERT_TRUE(sim->SetChannel(1, 2, true));
  EXPECT_TRUE(watcher.WaitLast("relayboard/p/1/2", "ON")) << ReadAll(log);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadAll(log);
  pid = -1;
}

TEST(RelaydProgram, AReloadReportsEveryCommandItDrops) {
  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(sim.Start(6, {testsupport::Board(1, 0), testsupport::Board(2, 0)})) << sim.error();
  Client watcher(broker.port(), "#");
  ASSERT_TRUE(watcher.WaitSubscribed());
  // The state store goes to the test's folder (the service's StateDirectory, as systemd sets it).
  testsupport::ScopedEnv state_dir("STATE_DIRECTORY", dir.str());
  const std::string conf = dir.str() + "/relayd.toml", log = dir.str() + "/relayd.log";
  std::ofstream(conf) << "[broker]\nhost = \"127.0.0.1\"\nport = " << broker.port()
                      << "\nclient_id = \"prog\"\n[[lines]]\nname = \"p\"\nport = \"COM6\"\npoll_interval_ms = 100\n"
                      // Only the reload ends a command that is not confirmed: the confirmation
                      // time is out of reach ("not sent within" would race with the reload).
                      << "reply_timeout_ms = 1000\nconfirm_timeout_ms = 600000\n"
                      << "[[lines.boards]]\naddress = 1\n[[lines.boards]]\naddress = 2\n";
  pid_t pid = Spawn({RELAYD_BINARY, "--config", conf, "--log-level", "debug"}, log);
  ChildGuard guard(pid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(watcher.WaitLast("relayboard/p/2/availability", "online")) << ReadAll(log);
  // Slow boards: the twenty commands take the line seconds, so the reload comes with most of
  // them still waiting however busy the machine is.
  sim->SetAnswerDelay(200);
  auto count = [&](const std::string& part) {
    const std::string text = ReadAll(log);
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  sim->ClearLog();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(watcher.Publish("relayboard/p/" + std::to_string(1 + i % 2) + "/" + std::to_string(1 + i / 2) + "/set", "ON"));
  }
  ASSERT_TRUE(WaitUntil([&] { return count("debug: accepted") >= 20; })) << ReadAll(log);
  ::kill(pid, SIGHUP);
  // Each of the twenty is confirmed or reported on its board's error topic, and in the log.
  std::size_t errors = 0;
  const bool all = WaitUntil([&] {
    errors = 0;
    for (const auto& m : watcher.Messages()) errors += m.topic.find("/error") != std::string::npos;
    return count("info: confirmed ") + errors >= 20;
  });
  EXPECT_TRUE(all) << ReadAll(log);
  EXPECT_EQ(count("info: confirmed ") + errors, 20u);
  EXPECT_GT(count("dropped: configuration reloaded"), 0u) << ReadAll(log);
  std::size_t frames = 0;
  for (const auto& r : sim.RecordsToBoard()) frames += r.bytes[2] != relay::CMD_QUERY_STATUS;
  // What went to the wire was confirmed or said so; only what did not was dropped.
  EXPECT_EQ(frames + count("dropped: configuration reloaded"), 20u) << ReadAll(log);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  pid = -1;
}

// relayd killed (SIGKILL) in the middle of a burst of switching: every command the HTTP API
// had confirmed is in the state file, which opens again whole, and the next relayd shows it
// (the last change of each channel, the timer still running).
TEST(RelaydProgram, AKillDuringABurstLosesNothingConfirmed) {
  testsupport::TempDir dir;
  testsupport::SimulatedLine sim;
  ASSERT_TRUE(sim.Start(6, {testsupport::Board(1, 0)})) << sim.error();
  const int port = FreeLoopbackPort();
  const std::string conf = dir.str() + "/relayd.toml", log = dir.str() + "/relayd.log", db = dir.str() + "/relayd.db";
  std::ofstream(conf) << "[http]\nport = " << port << "\n[state]\npath = \"" << db
                      << "\"\n[[lines]]\nname = \"p\"\nport = \"COM6\"\npoll_interval_ms = 50\n[[lines.boards]]\naddress = 1\n";
  const std::vector<std::string> json = {"Content-Type: application/json", "X-Requested-With: test"};
  auto put = [&](int channel, const std::string& body) {
    return Request(port, "PUT", "/api/v1/lines/p/boards/1/channels/" + std::to_string(channel), body, json).status;
  };
  auto board = [&] {
    const HttpResponse r = Request(port, "GET", "/api/v1/lines/p/boards/1");
    return r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
  };
  auto known = [&] {
    const auto b = board();
    return b.is_object() && !b["channels"][0].is_null();
  };
  pid_t pid = Spawn({RELAYD_BINARY, "--config", conf}, log);
  ChildGuard guard(pid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(known)) << ReadAll(log);
  ASSERT_EQ(put(16, "{\"on\": true, \"for_s\": 3600}"), 200) << ReadAll(log);

  // The burst: channels 1 to 15 on, one after the other; killed once five are confirmed.
  std::atomic<int> confirmed{0};
  std::array<std::atomic<bool>, 16> ok{};
  std::thread burst([&] {
    for (int ch = 1; ch <= 15; ++ch) {
      if (put(ch, "{\"on\": true}") != 200) continue;
      ok[static_cast<std::size_t>(ch - 1)] = true;
      ++confirmed;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return confirmed >= 5; })) << ReadAll(log);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
  pid = -1;
  burst.join();
  ASSERT_GE(confirmed.load(), 5);

  // The file is whole.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  // Every confirmed command is in it, and the timer.
  std::int64_t due_ms = 0;
  {
    relayd::StoreOptions options;
    options.path = db;
    std::string error;
    auto store = relayd::Store::Open(options, &error);
    ASSERT_NE(store, nullptr) << error;
    const auto snap = store->Load();
    for (int ch = 1; ch <= 15; ++ch) {
      if (!ok[static_cast<std::size_t>(ch - 1)]) continue;
      SCOPED_TRACE("channel " + std::to_string(ch));
      auto it = std::find_if(snap.channels.begin(), snap.channels.end(),
                             [&](const relayd::ChannelRecord& r) { return r.key.channel == ch; });
      ASSERT_NE(it, snap.channels.end());
      EXPECT_EQ(it->confirmed, true);
      EXPECT_EQ(it->commanded, true);
      EXPECT_EQ(it->changed_by.front, "http");
    }
    ASSERT_EQ(snap.timers.size(), 1u);
    EXPECT_EQ(snap.timers[0].key.channel, 16);
    EXPECT_FALSE(snap.timers[0].on);
    due_ms = snap.timers[0].due_ms;
  }

  // The next relayd shows it all before anything else happens.
  pid = Spawn({RELAYD_BINARY, "--config", conf}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(known)) << ReadAll(log);
  const auto b = board();
  for (int ch = 1; ch <= 15; ++ch) {
    if (!ok[static_cast<std::size_t>(ch - 1)]) continue;
    SCOPED_TRACE("channel " + std::to_string(ch));
    EXPECT_EQ(b["channels"][ch - 1], true);
    EXPECT_EQ(b["last_change"][ch - 1]["front"], "http") << b.dump();
  }
  ASSERT_EQ(b["timers"].size(), 1u) << b.dump();
  EXPECT_EQ(b["timers"][0]["channel"], 16);
  EXPECT_EQ(b["timers"][0]["due"], relayd::IsoTime(due_ms));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadAll(log);
  pid = -1;
  // Mode 0600: the file is relayd's alone.
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace relayd_test
