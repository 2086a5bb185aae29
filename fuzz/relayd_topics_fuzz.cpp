// relayd's command topics and payloads, as a broker may deliver them. The input is a prefix, a
// topic and a payload (separated by NUL; a prefix that is not one stands for "relayboard").
// Promises:
// - a topic is a command exactly when it is PREFIX/LINE/ADDRESS/set or
//   PREFIX/LINE/ADDRESS/CHANNEL/set, with LINE a topic name, ADDRESS 0 to 255 and CHANNEL
//   1 to 16 in plain decimal; it then reads as just those;
// - a channel takes exactly ON, OFF and JOG, a board a 16-bit mask in decimal or 0x hex;
// - the frame built is a command frame for that board whose checksum matches, and the state
//   that confirms it is the state asked for;
// - a payload shown in the log is short printable ASCII;
// - "ON N" / "OFF N" is timed exactly when N is 0.001 to 604800 seconds with at most three
//   decimals; any other payload is left whole to the plain command;
// - a batch takes at least one channel, sets only channels it selects, and its canonical text
//   reads back the same.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "fuzz_check.h"
#include "relay_frame.h"
#include "topics.h"

namespace {

using namespace relayd;

std::vector<std::string_view> Levels(std::string_view s) {
  std::vector<std::string_view> levels;
  for (;;) {
    const std::size_t slash = s.find('/');
    levels.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return levels;
    s.remove_prefix(slash + 1);
  }
}

bool Name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Plain decimal from 0 to max: digits only, no leading zero.
std::optional<unsigned> Plain(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The command topic rule, written out on its own.
std::optional<CommandTopic> Rule(std::string_view prefix, std::string_view topic) {
  if (topic.size() <= prefix.size() || !topic.starts_with(prefix) || topic[prefix.size()] != '/') return std::nullopt;
  const std::vector<std::string_view> levels = Levels(topic.substr(prefix.size() + 1));
  if ((levels.size() != 3 && levels.size() != 4) || levels.back() != "set" || !Name(levels[0])) return std::nullopt;
  const auto address = Plain(levels[1], 255);
  if (!address) return std::nullopt;
  CommandTopic t;
  t.line = std::string(levels[0]);
  t.address = static_cast<std::uint8_t>(*address);
  if (levels.size() == 4) {
    const auto channel = Plain(levels[2], 16);
    if (!channel || *channel < 1) return std::nullopt;
    t.channel = static_cast<int>(*channel);
  }
  return t;
}

std::optional<std::uint16_t> Mask(std::string_view p) {
  unsigned v = 0;
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p.remove_prefix(2);
    if (p.size() > 4) return std::nullopt;
    for (char c : p) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(v);
  }
  if (p.empty() || p.size() > 5) return std::nullopt;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string Said(const CommandTopic& t) {
  return "board " + std::to_string(t.address) + " of line " + t.line + ", channel " + std::to_string(t.channel);
}

void CheckFrame(const BoardCommand& c, std::uint8_t address, std::uint8_t code) {
  const relay::RelayFrame f = c.Frame();
  FUZZ_CHECK(f[0] == relay::FRAME_START_COMMAND && f[1] == address && f[2] == code && relay::ChecksumMatches(f),
             relay::HexFrame(f));
  FUZZ_CHECK(f[5] == c.d3 && f[6] == c.d4, relay::HexFrame(f));
}

void CheckTimed(std::string_view payload) {
  std::string_view command;
  std::optional<std::chrono::milliseconds> hold;
  std::string why;
  const bool timed_form = payload.starts_with("ON ") || payload.starts_with("OFF ");
  if (!SplitTimedPayload(payload, &command, &hold, &why)) {
    FUZZ_CHECK(timed_form && !why.empty(), "timed payload " + fuzz::Show(payload) + " refused: " + why);
    return;
  }
  if (!hold) {
    FUZZ_CHECK(command == payload, fuzz::Show(payload) + " cut to " + fuzz::Show(command));
    return;
  }
  FUZZ_CHECK(timed_form && (command == "ON" || command == "OFF"), "timed " + fuzz::Show(payload));
  const long long ms = hold->count();
  FUZZ_CHECK(ms >= 1 && ms <= 604800000LL, fuzz::Show(payload) + " held " + std::to_string(ms) + " ms");
  // The number written back with three decimals is the same hold.
  char text[40];
  std::snprintf(text, sizeof text, "%s %lld.%03lld", std::string(command).c_str(), ms / 1000, ms % 1000);
  std::optional<std::chrono::milliseconds> again;
  FUZZ_CHECK(SplitTimedPayload(text, &command, &again, &why) && again == hold, std::string(text));
}

void CheckBatch(std::string_view payload) {
  std::uint16_t select = 0, values = 0;
  std::string why;
  if (!ParseBatchPayload(payload, &select, &values, &why)) {
    FUZZ_CHECK(!why.empty(), "batch refused without a reason");
    return;
  }
  FUZZ_CHECK(select != 0 && (values & ~select) == 0,
             fuzz::Show(payload) + " selects " + MaskText(select) + ", sets " + MaskText(values));
  std::string text = "{";
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    if (!relay::ChannelOn(select, ch)) continue;
    text += "\"" + std::to_string(ch) + "\":" + (relay::ChannelOn(values, ch) ? "\"ON\"," : "\"OFF\",");
  }
  text.back() = '}';
  std::uint16_t s2 = 0, v2 = 0;
  FUZZ_CHECK(ParseBatchPayload(text, &s2, &v2, &why) && s2 == select && v2 == values, text);
}

void CheckShown(std::string_view payload) {
  const std::string shown = ShowPayload(payload);
  FUZZ_CHECK(shown.size() <= 40 * 4 + 3, "shown in " + std::to_string(shown.size()) + " characters");
  for (char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7F, "shown as " + fuzz::Show(shown));
}

}  // namespace

FUZZ_TARGET(relayd_topics) {
  fuzz::Input in(data, size);
  std::string prefix(in.Field());
  if (!IsTopicPrefix(prefix)) prefix = "relayboard";
  const std::string_view topic = in.Field();
  const std::string_view payload = in.Rest();
  CheckShown(topic);
  CheckShown(payload);
  CheckTimed(payload);
  CheckBatch(payload);

  CommandTopic got;
  std::string why;
  const bool accepted = ParseCommandTopic(prefix, topic, &got, &why);
  const std::optional<CommandTopic> rule = Rule(prefix, topic);
  FUZZ_CHECK(accepted || !rule, "refused " + fuzz::Show(topic) + " (" + why + "), which is " +
                                   (rule ? Said(*rule) : std::string()));
  FUZZ_CHECK(!accepted || rule, "took " + fuzz::Show(topic) + " under prefix " + prefix + " as a command for " +
                                    Said(got) +
                                    "; only PREFIX/LINE/ADDRESS/set and PREFIX/LINE/ADDRESS/CHANNEL/set are commands");
  if (!accepted) {
    FUZZ_CHECK(!why.empty(), "refused without a reason");
    return;
  }
  FUZZ_CHECK(got.line == rule->line && got.address == rule->address && got.channel == rule->channel,
             fuzz::Show(topic) + " read as " + Said(got) + ", which is " + Said(*rule));

  BoardCommand c;
  why.clear();
  if (got.channel != 0) {
    const bool ok = ParseChannelCommand(got.address, got.channel, payload, &c, &why);
    const bool known = payload == "ON" || payload == "OFF" || payload == "JOG";
    FUZZ_CHECK(ok == known, "channel payload " + fuzz::Show(payload) + (ok ? " taken" : " refused"));
    if (!ok) {
      FUZZ_CHECK(!why.empty(), "refused without a reason");
      return;
    }
    const auto bit = static_cast<std::uint16_t>(1u << (got.channel - 1));
    const std::uint8_t code = payload == "ON" ? relay::CMD_CHANNEL_ON : payload == "OFF" ? relay::CMD_CHANNEL_OFF : relay::CMD_CHANNEL_JOG;
    CheckFrame(c, got.address, code);
    FUZZ_CHECK(c.d4 == got.channel, "channel byte " + std::to_string(c.d4));
    if (payload == "JOG") {
      FUZZ_CHECK(c.care == 0, "a jog waits for a state");
    } else {
      FUZZ_CHECK(c.care == bit && c.expect == (payload == "ON" ? bit : 0), "confirming state");
    }
  } else {
    const bool ok = ParseMaskCommand(got.address, payload, &c, &why);
    const std::optional<std::uint16_t> mask = Mask(payload);
    FUZZ_CHECK(ok == mask.has_value(), "mask payload " + fuzz::Show(payload) + (ok ? " taken" : " refused"));
    if (!ok) {
      FUZZ_CHECK(!why.empty(), "refused without a reason");
      return;
    }
    CheckFrame(c, got.address, relay::CMD_SET_ALL);
    FUZZ_CHECK(relay::MaskFromBytes(c.d3, c.d4) == *mask && c.care == 0xFFFF && c.expect == *mask,
               "mask " + fuzz::Show(payload) + " as " + MaskText(relay::MaskFromBytes(c.d3, c.d4)));
    BoardCommand again;
    FUZZ_CHECK(ParseMaskCommand(got.address, MaskText(*mask), &again, &why) && again.expect == *mask,
               "the mask's own text " + MaskText(*mask));
  }
  // A channel number outside 1..16 never becomes a command.
  const int odd = size > 0 ? static_cast<int>(static_cast<std::int8_t>(data[size - 1])) : 0;
  if (odd < 1 || odd > 16) FUZZ_CHECK(!ParseChannelCommand(got.address, odd, "ON", &c, &why), std::to_string(odd));
}
