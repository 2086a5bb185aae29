// The configuration file: what a good file gives, and every mistake reported with its line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "mqtt_peers.h"
#include "test_env.h"

namespace relayd_test {
namespace {

using relayd::Config;
using relayd::ConfigError;

// Feeds configuration text to relayd::ParseConfig and compares the resulting Config, errors and
// warnings with what an operator should get. This helper serves the tests that need no warnings
// and no explicit ConfigUse; the password and key file tests call ParseConfig directly for those.
// Tables of cases hold text beside its expected outcome, and a loop parses one case at a time into
// fresh outputs. Expected line numbers count from the first character of the text, so adding or
// removing a line inside a case moves them. A relative file name in the text is resolved against
// dir, which must hold the files before the parse.
bool Parse(const std::string& text, Config* config, std::vector<ConfigError>* errors, const std::string& dir = "") {
  return relayd::ParseConfig(text, dir, config, errors);
}

// The smallest accepted file: one line with one board. Tests put it after the section they are
// about, so that the missing-lines error does not join the result. It has to come last: the text
// in front keeps its line numbers, and a top-level key placed after it would fall into the board's
// table.
const char* kLines = R"(
[[lines]]
name = "bench"
port = "COM3"

[[lines.boards]]
address = 1
)";

TEST(RelaydConfig, FullFileAndDefaults) {
  testsupport::TempDir dir;
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // parse. The newline is there on purpose: the password expected below is "s3cret" without it.
  std::ofstream(dir.str() + "/pw") << "s3cret\n";
  std::ofstream(dir.str() + "/ca.crt") << "not checked here\n";
  // Both secrets and certificates are named relative to the folder, and the channel table uses the
  // two ends of its range, 1 and 16. The second line sets nothing but its required keys, so it
  // shows the defaults beside a line that overrides them.
  const std::string text = R"(
[broker]
host = "broker.example"
client_id = "hall-a"
username = "relayd"
password_file = "pw"

[broker.tls]
ca_file = "ca.crt"

[topics]
prefix = "site/hall-a"

[homeassistant]
discovery = false

[[lines]]
name = "bench"
port = "/dev/ttyUSB0"
poll_interval_ms = 500
offline_after = 5

[[lines.boards]]
address = 0
name = "Rack"
channels = { 1 = "Pump", 16 = "Lamp" }

[[lines.boards]]
address = 245

[[lines]]
name = "hall_2"
port = "COM7"

[[lines.boards]]
address = 3
)";
  Config c;
  std::vector<ConfigError> errors;
  ASSERT_TRUE(Parse(text, &c, &errors, dir.str())) << relayd::FormatErrors("f", errors);
  EXPECT_EQ(c.broker.host, "broker.example");
  EXPECT_EQ(c.broker.port, 8883);  // TLS default
  EXPECT_EQ(c.broker.password, "s3cret");
  // The origin tells where the password came from, with the path already resolved, and does not
  // contain the password.
  EXPECT_EQ(c.broker.password_origin, "file " + dir.str() + "/pw");
  EXPECT_TRUE(c.broker.tls);
  // The relative "ca.crt" has become a path under dir, so later use does not depend on the working
  // directory.
  EXPECT_EQ(c.broker.ca_file, dir.str() + "/ca.crt");
  EXPECT_EQ(c.prefix, "site/hall-a");
  EXPECT_FALSE(c.discovery);
  // ASSERT rather than EXPECT, because the code below indexes the vector and would read past its
  // end if a line were lost.
  ASSERT_EQ(c.lines.size(), 2u);
  const auto& l = c.lines[0];
  EXPECT_EQ(l.port, "/dev/ttyUSB0");
  EXPECT_EQ(l.poll_interval_ms, 500);
  EXPECT_EQ(l.offline_after, 5);
  EXPECT_EQ(l.reply_timeout_ms, relayd::kDefaultReplyTimeoutMs);
  // Room for a lost reply and the next poll: 500 + 2 x 100.
  EXPECT_EQ(l.confirm_timeout_ms, 1000);
  ASSERT_EQ(l.boards.size(), 2u);
  EXPECT_EQ(l.boards[0].ChannelName(1), "Pump");
  // Channel 2 has no entry between the named 1 and 16, so its name is made from its number.
  EXPECT_EQ(l.boards[0].ChannelName(2), "Channel 2");
  EXPECT_EQ(l.boards[0].ChannelName(16), "Lamp");
  EXPECT_EQ(l.boards[1].address, 245);
  // An unnamed board is shown by its line's name and its address, which is why DisplayName needs
  // the line name passed in.
  EXPECT_EQ(l.boards[1].DisplayName("bench"), "bench board 245");
  // Settings belong to one line: the 500 ms poll and the 5 missed polls given to "bench" must not
  // carry over to "hall_2".
  const auto& h = c.lines[1];
  EXPECT_EQ(h.poll_interval_ms, relayd::kDefaultPollIntervalMs);
  EXPECT_EQ(h.offline_after, relayd::kDefaultOfflineAfter);
  EXPECT_EQ(h.confirm_timeout_ms, relayd::kDefaultConfirmTimeoutMs);

  // Without a [broker.tls] section the port default is 1883, where the file above got 8883.
  // Discovery is on unless the file turns it off.
  Config minimal;
  ASSERT_TRUE(Parse(kLines, &minimal, &errors)) << relayd::FormatErrors("f", errors);
  EXPECT_EQ(minimal.broker.host, "localhost");
  EXPECT_EQ(minimal.broker.port, 1883);
  EXPECT_EQ(minimal.prefix, "relayboard");
  EXPECT_TRUE(minimal.discovery);
  EXPECT_EQ(minimal.discovery_prefix, "homeassistant");
}

TEST(RelaydConfig, PasswordFromTheEnvironmentOnly) {
  // Set before the parse, since ParseConfig reads the variable while parsing, and held in scope
  // until the checks are done.
  testsupport::ScopedEnv env("RELAYD_TEST_PASSWORD", "from-env");
  Config c;
  std::vector<ConfigError> errors;
  ASSERT_TRUE(Parse(std::string("[broker]\nusername = \"u\"\npassword_env = \"RELAYD_TEST_PASSWORD\"\n") + kLines, &c, &errors))
      << relayd::FormatErrors("f", errors);
  EXPECT_EQ(c.broker.password, "from-env");
  // The origin names the variable, not its value.
  EXPECT_EQ(c.broker.password_origin, "environment RELAYD_TEST_PASSWORD");
}

TEST(RelaydConfig, APortMayNameANetworkLineDirectly) {
  // The three schemes for a network port are accepted in place of a device name.
  for (const char* port : {"tcp://127.0.0.1:4001", "socket://127.0.0.1:4001", "rfc2217://127.0.0.1:4002"}) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(Parse(std::string("[[lines]]\nname = \"a\"\nport = \"") + port + "\"\n[[lines.boards]]\naddress = 1\n",
                      &c, &errors))
        << port << ": " << relayd::FormatErrors("f", errors);
    ASSERT_EQ(c.lines.size(), 1u);
    // The port is kept as written, scheme included. Equivalent spellings are matched when two
    // lines are compared for the same port, not by rewriting the stored value.
    EXPECT_EQ(c.lines[0].port, port);
  }
}

struct BadCase {
  std::string text;
  int line;
  std::string message;
};

TEST(RelaydConfig, EachMistakeIsExplainedWithItsLine) {
  const std::vector<BadCase> cases = {
      {"[broker]\nport = 70000\n", 2, "port in [broker] must be between 1 and 65535, not 70000"},
      {"[broker]\nhots = \"x\"\n", 2, "unknown key \"hots\" in [broker]"},
      {"[broker]\npassword = \"x\"\n", 2, "password in [broker] is not accepted in the file; use password_file or password_env"},
      {"[broker]\nusername = \"u\"\npassword_file = \"/nonexistent/pw\"\n", 3, "password_file \"/nonexistent/pw\" cannot be read"},
      {"[broker]\nusername = \"u\"\npassword_env = \"RELAYD_TEST_UNSET_VARIABLE\"\n", 3,
       "password_env: the environment variable \"RELAYD_TEST_UNSET_VARIABLE\" is not set"},
      {"[broker]\nusername = \"u\"\npassword_env = \"PATH\"\npassword_file = \"x\"\n", 3,
       "give either password_file or password_env in [broker], not both"},
      {"[broker]\npassword_env = \"PATH\"\n", 2, "a password needs a username in [broker]"},
      {"[broker.tls]\nenabled = true\n", 1, "ca_file in [broker.tls] is required"},
      {"[broker.tls]\nca_file = \"/nonexistent/ca\"\n", 2, "ca_file \"/nonexistent/ca\" cannot be read"},
      {"[topics]\nprefix = \"relay/+/x\"\n", 2, "prefix \"relay/+/x\" must be topic levels"},
      {"[topics]\nprefix = \"relay/\"\n", 2, "prefix \"relay/\" must be topic levels"},
      {"[topics]\nprefix = 3\n", 2, "prefix in [topics] must be a string"},
      {"[broker]\nhost = \"x\"\n", 0, "no lines: add at least one [[lines]]"},
      {"[[lines]]\nname = \"a b\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n", 2,
       "line name \"a b\" may only hold letters, digits, '_' and '-'"},
      {"[[lines]]\nname = \"a\"\nport = \"tcp://10.0.0.5\"\n[[lines.boards]]\naddress = 1\n", 3,
       "port \"tcp://10.0.0.5\": "},
      {"[[lines]]\nname = \"a\"\nport = \"ttyUSB0\"\n[[lines.boards]]\naddress = 1\n", 3,
       "port \"ttyUSB0\" is neither a COM name (COM1 to COM255) nor a device path"},
      {"[[lines]]\nname = \"a\"\nport = \"COM0\"\n[[lines.boards]]\naddress = 1\n", 3, "is neither a COM name"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\npoll_interval_ms = 5\n[[lines.boards]]\naddress = 1\n", 4,
       "poll_interval_ms in line \"a\" must be between 20 and 60000, not 5"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\nconfirm_timeout_ms = 100\n[[lines.boards]]\naddress = 1\n", 4,
       "confirm_timeout_ms in line \"a\" must be at least poll_interval_ms + 2 x reply_timeout_ms (400)"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n", 1, "line \"a\" has no boards"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 256\n", 5,
       "address in a board of line \"a\" must be between 0 and 255, not 256"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\nname = \"x\"\n", 4, "address is missing in a board of line \"a\""},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n[[lines.boards]]\naddress = 1\n", 6,
       "board address 1 appears twice in line \"a\""},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\nchannels = { 17 = \"x\" }\n", 6,
       "channel \"17\" in a board of line \"a\" must be a channel number 1 to 16"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n[[lines]]\nname = \"a\"\nport = \"COM1\"\n"
       "[[lines.boards]]\naddress = 1\n", 6, "line name \"a\" appears twice"},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n[[lines]]\nname = \"b\"\nport = \"COM1\"\n"
       "[[lines.boards]]\naddress = 1\n", 8, "port \"COM1\" of line \"b\" is the port \"COM1\" of line \"a\" at line 3"},
      {"[broker]\nhost = \"x\"\n\nport = = 3\n", 4, ""},  // the parser's own message
      // relayd's own status would be Home Assistant's birth topic: a publish loop.
      {std::string("[topics]\nprefix = \"homeassistant\"\n") + kLines, 2,
       "prefix \"homeassistant\" is the discovery_prefix too"},
      {std::string("[homeassistant]\ndiscovery_prefix = \"relayboard\"\n") + kLines, 2,
       "prefix \"relayboard\" is the discovery_prefix too"},
      {std::string("[topics]\nprefix = \"ha\"\n[homeassistant]\ndiscovery = false\ndiscovery_prefix = \"ha\"\n") + kLines,
       2, "prefix \"ha\" is the discovery_prefix too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // New outputs for each case, so an error left from one text cannot satisfy the next.
    Config config;
    std::vector<ConfigError> errors;
    ASSERT_FALSE(Parse(c.text, &config, &errors));
    bool found = false;
    // Line and message must match in the same error. Other errors are allowed beside it, because
    // many of these texts are fragments: "[broker]\nport = 70000\n" has no [[lines]] either, and
    // that is reported too.
    for (const auto& e : errors) found = found || (e.line == c.line && e.message.find(c.message) != std::string::npos);
    EXPECT_TRUE(found) << relayd::FormatErrors("f", errors);
  }
}

TEST(RelaydConfig, OnePortSpeltTwoWaysIsStillOnePort) {
  testsupport::PortMap map;  // COM names as this test says, not as the machine's map does
  testsupport::TempDir dir;
  map.Link(7, "tcp://127.0.0.1:4001");
  // /dev/null serves as a device that exists on the machine without any adapter plugged in. The
  // link gives it a second path that differs as text.
  std::filesystem::create_symlink("/dev/null", dir.path() / "adapter");
  struct Case {
    std::string first, second;
    const char* same;  // what both are; nullptr: two ports
  };
  // The pairs cover letter case in COM names and hosts, the scheme, a trailing slash, the COM to
  // device mapping and symbolic links. The last three guard the other direction: a different COM
  // number, TCP port or host must remain two ports.
  const std::vector<Case> cases = {
      {"COM3", "com3", "COM3"},
      {"tcp://h:1", "socket://h:1/", "h:1"},
      {"tcp://H:1", "rfc2217://h:1", "h:1"},
      {"COM3", "/dev/ttyS2", "/dev/ttyS2"},                     // COM3's default device
      {"COM7", "tcp://127.0.0.1:4001", "127.0.0.1:4001"},      // through the port map
      {"/dev/null", dir.str() + "/adapter", "/dev/null"},       // a link to the device
      {"COM3", "COM4", nullptr},
      {"tcp://h:1", "tcp://h:2", nullptr},
      {"tcp://h:1", "tcp://g:1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    const std::string text = "[[lines]]\nname = \"a\"\nport = \"" + c.first + "\"\n[[lines.boards]]\naddress = 1\n\n"
                             "[[lines]]\nname = \"b\"\nport = \"" + c.second + "\"\n[[lines.boards]]\naddress = 1\n";
    Config config;
    std::vector<ConfigError> errors;
    const bool ok = Parse(text, &config, &errors);
    if (c.same == nullptr) {
      EXPECT_TRUE(ok) << relayd::FormatErrors("f", errors);
      continue;
    }
    ASSERT_FALSE(ok);
    // Exactly one error, since both lines are otherwise valid. A second one would mean the clash
    // was reported twice, or that a spelling was refused in itself.
    ASSERT_EQ(errors.size(), 1u) << relayd::FormatErrors("f", errors);
    // The whole output is compared. The error sits at the later port, quotes both spellings as the
    // file has them, and adds the common form that explains why they are equal.
    EXPECT_EQ(relayd::FormatErrors("relayd.toml", errors),
              "relayd.toml:9: port \"" + c.second + "\" of line \"b\" is the port \"" + c.first +
                  "\" of line \"a\" at line 3 (both are " + c.same + "): a port belongs to one line\n");
  }
}

TEST(RelaydConfig, APasswordOthersCanReadOrOneFromElsewhereIsAWarning) {
  testsupport::TempDir dir;
  const std::string pw = dir.str() + "/pw";
  std::ofstream(pw) << "s3cret\n";
  const std::string file_text = "[broker]\nusername = \"u\"\npassword_file = \"pw\"\n" + std::string(kLines);
  // A permission mode for the password file and the part of the warning that quotes it in octal.
  struct Case {
    std::filesystem::perms mode;
    const char* warning;  // nullptr: none
  };
  using P = std::filesystem::perms;
  // Any right for group or others counts, not just reading: 0402 is owner read (0400) plus write
  // for others (0002). The owner can read the file in each case, so the password still loads.
  const Case cases[] = {
      {P::owner_read | P::owner_write, nullptr},
      {P::owner_read, nullptr},
      {P::owner_read | P::owner_write | P::group_read, "(mode 0640)"},
      {P::owner_read | P::owner_write | P::group_read | P::others_read, "(mode 0644)"},
      {P::owner_read | P::others_write, "(mode 0402)"},
  };
  for (const auto& c : cases) {
    // Replaces the whole mode instead of adding bits, so nothing remains from the case before.
    std::filesystem::permissions(pw, c.mode);
    Config config;
    std::vector<ConfigError> errors, warnings;
    // ParseConfig is called directly because the warnings are the subject here. It must return
    // true even with a warning: loose permissions do not refuse the configuration.
    ASSERT_TRUE(relayd::ParseConfig(file_text, dir.str(), &config, &errors, &warnings)) << relayd::FormatErrors("f", errors);
    EXPECT_EQ(config.broker.password, "s3cret");
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << relayd::FormatErrors("f", warnings);
      continue;
    }
    // ASSERT, because warnings[0] is read next.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].line, 3);
    EXPECT_NE(warnings[0].message.find("is open to group or others " + std::string(c.warning)), std::string::npos)
        << warnings[0].message;
  }

  // A variable the service gets from its own environment file: checked here, it is a warning.
  const std::string env_text = "[broker]\nusername = \"u\"\npassword_env = \"RELAYD_TEST_UNSET_VARIABLE\"\n" + std::string(kLines);
  Config config;
  std::vector<ConfigError> errors, warnings;
  // With ConfigUse::Check an unset variable is a warning and the parse succeeds; with
  // ConfigUse::Run the same text fails. Parse above passes no use and gets the error too, as the
  // unset variable among the bad cases shows.
  EXPECT_TRUE(relayd::ParseConfig(env_text, "", &config, &errors, &warnings, relayd::ConfigUse::Check))
      << relayd::FormatErrors("f", errors);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].line, 3);
  EXPECT_NE(warnings[0].message.find("\"RELAYD_TEST_UNSET_VARIABLE\" is not set here"), std::string::npos);
  // To run, the password must be there.
  EXPECT_FALSE(relayd::ParseConfig(env_text, "", &config, &errors, &warnings, relayd::ConfigUse::Run));
}

// Keys as openssl writes them: without a passphrase, and under one in both PEM forms.
TEST(RelaydConfig, AKeyUnderAPassphraseIsRefusedAndOneOthersCanReadIsAWarning) {
  testsupport::TempDir dir;
  const std::string plain = dir.str() + "/plain.key", log = dir.str() + "/openssl.log";
  // The CA and client certificate need to exist and be readable for this parse, but their content
  // is not looked at. That leaves the key as the one thing that can fail.
  std::ofstream(dir.str() + "/ca.crt") << "not checked here\n";
  std::ofstream(dir.str() + "/client.crt") << "not checked here\n";
  // The first step makes the unprotected key that the other two read, so the order matters. "pkey"
  // writes PKCS#8, where the BEGIN line itself says ENCRYPTED; "ec" writes the older form, which
  // has an ordinary BEGIN line and states the encryption in header lines below it. A check that
  // knows one mark would let the other form through.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", plain},
      {"/usr/bin/openssl", "pkey", "-in", plain, "-aes256", "-passout", "pass:x", "-out", dir.str() + "/pkcs8.key"},
      {"/usr/bin/openssl", "ec", "-in", plain, "-aes256", "-passout", "pass:x", "-out", dir.str() + "/pem.key"},
  };
  // Waits for each command before starting the next, since later steps need plain.key complete. A
  // failure stops the test here and names the openssl subcommand.
  for (const auto& step : steps) ASSERT_EQ(WaitExit(Spawn(step, log), 60s), 0) << step[1];

  using P = std::filesystem::perms;
  // A key file with its mode, and the error and warning expected. The two are separate because
  // they are checked independently.
  struct Case {
    const char* key;
    P mode;
    const char* error;    // nullptr: the file is accepted
    const char* warning;  // nullptr: none
  };
  // The protected keys have mode 0600, so their refusal comes from the passphrase alone and no
  // warning is mixed in. The plain key is accepted in all three modes and differs only in the
  // warning.
  const Case cases[] = {
      {"pkcs8.key", P::owner_read | P::owner_write, "is protected by a passphrase", nullptr},
      {"pem.key", P::owner_read | P::owner_write, "is protected by a passphrase", nullptr},
      {"plain.key", P::owner_read | P::owner_write, nullptr, nullptr},
      {"plain.key", P::owner_read | P::owner_write | P::group_read, nullptr, "is open to group or others (mode 0640)"},
      {"plain.key", P::owner_read | P::others_read, nullptr, "is open to group or others (mode 0404)"},
  };
  for (const auto& c : cases) {
    const std::string key = dir.str() + "/" + c.key;
    std::filesystem::permissions(key, c.mode);
    const std::string text = std::string("[broker.tls]\nca_file = \"ca.crt\"\ncert_file = \"client.crt\"\nkey_file = \"") +
                             c.key + "\"\n" + kLines;
    // The outcome must be the same when checking and when running. This differs from the unset
    // password variable, which is an error for Run alone.
    for (auto use : {relayd::ConfigUse::Check, relayd::ConfigUse::Run}) {
      Config config;
      std::vector<ConfigError> errors, warnings;
      const bool ok = relayd::ParseConfig(text, dir.str(), &config, &errors, &warnings, use);
      if (c.error == nullptr) {
        EXPECT_TRUE(ok) << c.key << ": " << relayd::FormatErrors("f", errors);
      } else {
        ASSERT_FALSE(ok) << c.key;
        // A protected key gives this single error and nothing derived from it.
        ASSERT_EQ(errors.size(), 1u) << relayd::FormatErrors("f", errors);
        EXPECT_EQ(errors[0].line, 4);
        EXPECT_NE(errors[0].message.find("key_file \"" + key + "\" " + c.error), std::string::npos) << errors[0].message;
      }
      // Checked after a refusal as well: the protected keys must not produce a warning beside
      // their error.
      if (c.warning == nullptr) {
        EXPECT_TRUE(warnings.empty()) << c.key << ": " << relayd::FormatErrors("f", warnings);
      } else {
        ASSERT_EQ(warnings.size(), 1u) << c.key;
        EXPECT_EQ(warnings[0].line, 4);
        EXPECT_NE(warnings[0].message.find("key_file \"" + key + "\" " + c.warning), std::string::npos)
            << warnings[0].message;
      }
    }
  }
}

TEST(RelaydConfig, AllMistakesOfOneFileAreListedInLineOrder) {
  const std::string text = "[broker]\nport = 0\nkeepalive_s = \"x\"\n[[lines]]\nname = \"a\"\nport = \"COM1\"\n"
                           "offline_after = 0\n[[lines.boards]]\naddress = -1\n";
  Config config;
  std::vector<ConfigError> errors;
  ASSERT_FALSE(Parse(text, &config, &errors));
  // Comparing the complete text fixes the order, the "file:line: message" form and the newline
  // after each entry, and fails on any extra error. A value of the wrong type is worded
  // differently from a number out of range.
  EXPECT_EQ(relayd::FormatErrors("relayd.toml", errors),
            "relayd.toml:2: port in [broker] must be between 1 and 65535, not 0\n"
            "relayd.toml:3: keepalive_s in [broker] must be a whole number\n"
            "relayd.toml:7: offline_after in line \"a\" must be between 1 and 100, not 0\n"
            "relayd.toml:9: address in a board of line \"a\" must be between 0 and 255, not -1\n");
}

// The operator-safety settings: board and line defaults, a channel's own table over them,
// interlock groups, and the words --check-config prints for them.
TEST(RelaydConfig, ChannelRulesAndInterlockGroups) {
  // power_on appears at three levels: "off" for the line, "keep" for board 2 and "restore" for
  // channel 2 of board 1. The channels table mixes its two forms, a plain name and a table;
  // channel 5 has a table without a name.
  const std::string text = R"(
[[lines]]
name = "bench"
port = "COM3"
power_on = "off"

[[lines.boards]]
address = 1
confirm = true
channels = { 1 = "Up", 2 = { name = "Down", power_on = "restore" }, 5 = { locked = true, confirm = false } }

[[lines.boards.interlock]]
channels = [1, 2]
dead_time_ms = 500

[[lines.boards.interlock]]
channels = [7, 8, 9]
dead_time_ms = 0

[[lines.boards]]
address = 2
power_on = "keep"
)";
  Config config;
  std::vector<ConfigError> errors;
  ASSERT_TRUE(Parse(text, &config, &errors)) << relayd::FormatErrors("f", errors);
  const auto& b1 = config.lines[0].boards[0];
  const auto& b2 = config.lines[0].boards[1];
  EXPECT_EQ(b1.ChannelName(2), "Down");
  // Mask takes a pointer to the rule's member and sets bit n - 1 for channel n. Board 1 asks for
  // confirm on all 16 channels, 0xFFFF, and channel 5 clears bit 4 (0x0010), which leaves 0xFFEF.
  EXPECT_EQ(b1.Mask(&relayd::ChannelRules::confirm), 0xFFEF);  // all but channel 5
  EXPECT_EQ(b1.Mask(&relayd::ChannelRules::locked), 0x0010);
  EXPECT_EQ(b1.Rules(1).power_on, relayd::PowerOn::Off);      // the line's default
  EXPECT_EQ(b1.Rules(2).power_on, relayd::PowerOn::Restore);  // its own
  EXPECT_EQ(b2.Rules(1).power_on, relayd::PowerOn::Keep);     // the board's
  // confirm was set for board 1, and must not reach its neighbour on the same line.
  EXPECT_EQ(b2.Mask(&relayd::ChannelRules::confirm), 0);
  ASSERT_EQ(b1.interlocks.size(), 2u);
  // Group channels use the same bit order: 1 and 2 give 0x0001 + 0x0002.
  EXPECT_EQ(b1.interlocks[0].channels, 0x0003);
  EXPECT_EQ(b1.interlocks[0].dead_time_ms, 500);
  // Channels 7, 8 and 9 are 0x0040 + 0x0080 + 0x0100. This group's dead time of 0 is a valid
  // value, although leaving the key out is an error.
  EXPECT_EQ(b1.interlocks[1].channels, 0x01C0);
  // A null result would crash the next check, hence ASSERT. GroupOf returns null for a channel in
  // no group, as channel 3 shows.
  ASSERT_NE(b1.GroupOf(8), nullptr);
  EXPECT_EQ(b1.GroupOf(8)->channels, 0x01C0);
  EXPECT_EQ(b1.GroupOf(3), nullptr);
  // The words are searched for passages, not compared whole, so other sentences may be added. The
  // passages include indentation and line ends, and those must stay.
  const std::string words = relayd::ExplainRules(config);
  EXPECT_NE(words.find("line bench, board 1:\n  locked, admins only: channel 5\n"), std::string::npos) << words;
  EXPECT_NE(words.find("  never on together: channels 1, 2 (500 ms from one's confirmed off to another's on)\n"),
            std::string::npos)
      << words;
  EXPECT_NE(words.find("  set to the last commanded state when the board comes back: channel 2\n"), std::string::npos)
      << words;
  EXPECT_EQ(words.find("board 2"), std::string::npos) << words;  // nothing to say about it
}

TEST(RelaydConfig, EachMistakeInTheChannelRulesIsExplainedWithItsLine) {
  const std::string head = "[[lines]]\nname = \"a\"\nport = \"COM1\"\n[[lines.boards]]\naddress = 1\n";  // 5 lines
  struct Case {
    std::string text;
    int line;
    const char* message;
  };
  const std::vector<Case> cases = {
      {head + "locked = \"yes\"\n", 6, "locked in a board of line \"a\" must be true or false"},
      {head + "power_on = \"on\"\n", 6, "power_on in a board of line \"a\" must be \"keep\", \"off\" or \"restore\", not \"on\""},
      {"[[lines]]\nname = \"a\"\nport = \"COM1\"\npower_on = \"last\"\n[[lines.boards]]\naddress = 1\n", 4,
       "power_on in line \"a\" must be \"keep\""},
      {head + "channels = { 3 = { confirm = 1 } }\n", 6, "confirm in channel 3 of a board of line \"a\" must be true or false"},
      {head + "channels = { 3 = { lock = true } }\n", 6, "unknown key \"lock\" in channel 3 of a board of line \"a\""},
      {head + "channels = { 3 = 4 }\n", 6, "channel 3 in a board of line \"a\" must be a name"},
      {head + "[[lines.boards.interlock]]\nchannels = [1]\ndead_time_ms = 100\n", 7, "an interlock group needs at least two channels"},
      {head + "[[lines.boards.interlock]]\nchannels = [1, 17]\ndead_time_ms = 100\n", 7,
       "each of channels in an interlock group of a board of line \"a\" must be a channel number 1 to 16"},
      {head + "[[lines.boards.interlock]]\nchannels = [1, 1]\ndead_time_ms = 100\n", 7, "channel 1 appears twice"},
      {head + "[[lines.boards.interlock]]\nchannels = [1, 2]\ndead_time_ms = 100\n[[lines.boards.interlock]]\n"
              "channels = [3, 2]\ndead_time_ms = 100\n",
       10, "channel 2 of a board of line \"a\" is in two interlock groups"},
      {head + "[[lines.boards.interlock]]\nchannels = [1, 2]\ndead_time_ms = -5\n", 8,
       "dead_time_ms in an interlock group of a board of line \"a\" must be between 0 and 60000, not -5"},
      {head + "[[lines.boards.interlock]]\nchannels = [1, 2]\n", 6, "dead_time_ms is missing in an interlock group"},
      {head + "[[lines.boards.interlock]]\nchannels = [1, 2]\ndead_time_ms = 9\nspeed = 1\n", 9,
       "unknown key \"speed\" in an interlock group"},
      {head + "interlock = [1, 2]\n", 6, "interlock in a board of line \"a\" must be a list of tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::vector<ConfigError> errors;
    ASSERT_FALSE(Parse(c.text, &config, &errors));
    bool found = false;
    // The same search as for the other mistakes: one error must carry both the line and the
    // message part.
    for (const auto& e : errors) found = found || (e.line == c.line && e.message.find(c.message) != std::string::npos);
    EXPECT_TRUE(found) << relayd::FormatErrors("f", errors);
  }
}

// [state]: where the state file lives (relative to the configuration's folder, or "off"), its
// retention; mistakes with their line. Without [state] the path stays empty: relayd chooses
// the default place when it starts.
TEST(RelaydConfig, StateSectionAndItsMistakes) {
  // A non-empty error marks a case that must fail; path, keep_days and max_mb are then not
  // compared. The initial values 90 and 100 are the defaults expected when the file leaves those
  // keys out.
  struct Case {
    std::string text;
    std::string path;   // when good
    int keep_days = 90, max_mb = 100;
    int line = 0;       // when wrong: the error's line
    std::string error;
  };
  // A relative path is joined to the configuration's folder, an absolute one is kept, and "off" is
  // a word rather than a file name, so it is not joined. An empty path in the file is refused,
  // which keeps the empty value free to mean that none was given.
  const std::vector<Case> cases = {
      {"", "", 90, 100, 0, ""},
      {"[state]\npath = \"off\"\n", "off", 90, 100, 0, ""},
      {"[state]\npath = \"state/relayd.db\"\nkeep_days = 7\nmax_mb = 5\n", "/etc/relayd/state/relayd.db", 7, 5, 0, ""},
      {"[state]\npath = \"/srv/relayd.db\"\n", "/srv/relayd.db", 90, 100, 0, ""},
      {"[state]\npath = \"\"\n", "", 90, 100, 2, "path in [state] must name a file, or be \"off\" to keep nothing"},
      {"[state]\nkeep_days = 0\n", "", 90, 100, 2, "keep_days in [state] must be between 1 and 36500, not 0"},
      {"[state]\nmax_mb = \"big\"\n", "", 90, 100, 2, "max_mb in [state] must be a whole number"},
      {"[state]\nfile = \"x\"\n", "", 90, 100, 2, "unknown key \"file\" in [state]"},
      {"state = \"x\"\n", "", 90, 100, 1, "state in the file must be a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::vector<ConfigError> errors;
    // The case text goes in front of kLines, which a top-level key such as state = "x" needs. The
    // test creates nothing under /etc/relayd, so parsing must not depend on the state file or its
    // folder being there.
    const bool ok = Parse(c.text + kLines, &config, &errors, "/etc/relayd");
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << relayd::FormatErrors("test", errors);
      EXPECT_EQ(config.state.path, c.path);
      EXPECT_EQ(config.state.keep_days, c.keep_days);
      EXPECT_EQ(config.state.max_mb, c.max_mb);
    } else {
      ASSERT_FALSE(ok);
      // With valid lines appended the mistake is the only one, so the count and the full message
      // can be checked exactly, more strictly than the substring searches above.
      ASSERT_EQ(errors.size(), 1u) << relayd::FormatErrors("test", errors);
      EXPECT_EQ(errors[0].line, c.line);
      EXPECT_EQ(errors[0].message, c.error);
    }
  }
}

}  // namespace
}  // namespace relayd_test
