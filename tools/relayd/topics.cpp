/*
 * Builds the MQTT topics of lines, boards and channels, and turns incoming topics and payloads
 * into commands for a board. ParseCommandTopic finds the line, the address and perhaps a channel;
 * SplitTimedPayload takes a hold time off a payload, leaving a command word that
 * ParseChannelCommand can read; ParseMaskCommand and ParseBatchPayload read payloads for several
 * channels. A parser that refuses its input returns false with a message in *why. Except in
 * SplitTimedPayload, results go to the caller only on success. Nothing is shared between calls.
 */
#include "topics.h"

#include <charconv>
#include <cstdio>

#include "config.h"

namespace relayd {

// The matching command topic is this one plus "/set", so a channel's state and its commands sit
// side by side.
std::string ChannelTopic(const std::string& prefix, const std::string& line, int address, int channel) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/" + std::to_string(channel);
}
std::string AvailabilityTopic(const std::string& prefix, const std::string& line, int address) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/availability";
}
std::string ErrorTopic(const std::string& prefix, const std::string& line, int address) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/error";
}
std::string EventTopic(const std::string& prefix, const std::string& line, int address) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/event";
}
std::string StatusTopic(const std::string& prefix) { return prefix + "/status"; }
std::string LineAvailabilityTopic(const std::string& prefix, const std::string& line) {
  return prefix + "/" + line + "/availability";
}
// Each "+" matches exactly one level, so neither filter covers the other's topics: PREFIX/a/3/set
// matches only the board filter, PREFIX/a/3/7/set only this one.
std::string ChannelCommandFilter(const std::string& prefix) { return prefix + "/+/+/+/set"; }
std::string BoardCommandFilter(const std::string& prefix) { return prefix + "/+/+/set"; }

namespace {

// Plain decimal without sign, spaces or leading zeros.
bool PlainNumber(std::string_view s, unsigned max, unsigned* out) {
  // One spelling per number: "7" passes, "07" does not, so two different topics can't name the
  // same board. Five digits at most also keep the value far from overflowing.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "12a" is caught only by comparing the end pointer.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseCommandTopic(std::string_view prefix, std::string_view topic, CommandTopic* out, std::string* why) {
  // The size test comes first: it guarantees a character at the separator's place and at least one
  // after it. The separator test keeps prefix "home" from accepting "homes/a/3/set".
  if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix || topic[prefix.size()] != '/') {
    *why = "not under the prefix " + std::string(prefix);
    return false;
  }
  // Exactly LINE/ADDRESS/set or LINE/ADDRESS/CHANNEL/set: anything with more or fewer levels,
  // or an empty one, is not a command, whatever its last level says.
  std::string_view rest = topic.substr(prefix.size() + 1);
  std::string_view levels[4];
  std::size_t count = 0;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view level = rest.substr(0, slash);
    // Also catches a trailing slash: after "a/3/set/" the rest is empty and comes round once more.
    if (level.empty()) {
      *why = "empty topic level";
      return false;
    }
    // A fifth level has no slot in the array; count 5 only marks the topic as too long.
    if (count == 4) {
      count = 5;
      break;
    }
    levels[count++] = level;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The count tests must stay ahead of the lookup, since count 5 would read past the array.
  if (count < 3 || count > 4 || levels[count - 1] != "set") {
    *why = "not a command topic (LINE/ADDRESS/set or LINE/ADDRESS/CHANNEL/set)";
    return false;
  }
  CommandTopic t;
  if (!IsTopicName(levels[0])) {
    *why = "bad line name";
    return false;
  }
  t.line = std::string(levels[0]);
  unsigned address = 0;
  if (!PlainNumber(levels[1], 255, &address)) {
    *why = "board address \"" + ShowPayload(levels[1]) + "\" is not 0 to 255";
    return false;
  }
  t.address = static_cast<std::uint8_t>(address);
  if (count == 4) {
    unsigned channel = 0;
    // PlainNumber has no lower bound, so 0 has to be refused here.
    if (!PlainNumber(levels[2], 16, &channel) || channel < 1) {
      *why = "channel \"" + ShowPayload(levels[2]) + "\" is not 1 to 16";
      return false;
    }
    t.channel = static_cast<int>(channel);
  }
  *out = std::move(t);
  return true;
}

// A channel command carries its channel number in d4; a mask command splits its mask over d3 and
// d4.
relay::RelayFrame BoardCommand::Frame() const { return relay::BuildCommandFrame(address, code, 0, 0, d3, d4); }

bool ParseChannelCommand(std::uint8_t address, int channel, std::string_view payload, BoardCommand* out, std::string* why) {
  if (channel < 1 || channel > relay::kChannelCount) {
    *why = "channel " + std::to_string(channel) + " is not 1 to 16";
    return false;
  }
  BoardCommand c;
  c.address = address;
  c.d4 = static_cast<std::uint8_t>(channel);
  // Channel 3 gives 0x0004. ON sets this bit in both care and expect, OFF in care alone, and JOG
  // sets neither.
  const auto bit = static_cast<std::uint16_t>(1u << (channel - 1));
  if (payload == "ON") {
    c.code = relay::CMD_CHANNEL_ON;
    c.care = bit;
    c.expect = bit;
  } else if (payload == "OFF") {
    c.code = relay::CMD_CHANNEL_OFF;
    c.care = bit;
  } else if (payload == "JOG") {
    c.code = relay::CMD_CHANNEL_JOG;
    c.d3 = 0xFA;
  } else {
    *why = "payload \"" + ShowPayload(payload) + "\" is not ON, OFF or JOG";
    return false;
  }
  c.text = "channel " + std::to_string(channel) + " " + std::string(payload);
  *out = std::move(c);
  return true;
}

bool ParseMaskCommand(std::uint8_t address, std::string_view payload, BoardCommand* out, std::string* why) {
  unsigned v = 0;
  bool ok = false;
  if (payload.size() > 2 && payload[0] == '0' && (payload[1] == 'x' || payload[1] == 'X')) {
    std::string_view digits = payload.substr(2);
    // Four hex digits can't exceed 0xFFFF, so this branch needs no range check, unlike the decimal
    // one. A bare "0x" never gets here and fails the decimal test instead.
    if (digits.size() <= 4) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
      ok = ec == std::errc() && end == digits.data() + digits.size();
    }
  } else if (!payload.empty() && payload.size() <= 5 && payload.find_first_not_of("0123456789") == std::string_view::npos) {
    auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), v);
    ok = ec == std::errc() && end == payload.data() + payload.size() && v <= 0xFFFF;
  }
  if (!ok) {
    *why = "payload \"" + ShowPayload(payload) + "\" is not a 16-bit mask (0 to 65535 or 0x0000 to 0xFFFF)";
    return false;
  }
  BoardCommand c;
  c.address = address;
  c.code = relay::CMD_SET_ALL;
  const auto mask = static_cast<std::uint16_t>(v);
  c.d3 = relay::MaskHigh(mask);
  c.d4 = relay::MaskLow(mask);
  // A mask command sets all sixteen channels, so every bit counts: "5" turns channels 1 and 3 on
  // and the others off.
  c.care = 0xFFFF;
  c.expect = mask;
  c.text = "mask " + MaskText(mask);
  *out = std::move(c);
  return true;
}

// "ON 1.5" gives command "ON" and a hold of 1500 ms; a payload without a time leaves hold empty.
// *command is a view into payload and must not outlive it.
bool SplitTimedPayload(std::string_view payload, std::string_view* command, std::optional<std::chrono::milliseconds>* hold,
                       std::string* why) {
  hold->reset();
  const auto space = payload.find(' ');
  const std::string_view word = payload.substr(0, space);
  // Anything but "ON N" or "OFF N" is the command's own business (and its own error message).
  if (space == std::string_view::npos || space + 1 == payload.size() || (word != "ON" && word != "OFF")) {
    *command = payload;
    return true;
  }
  *command = word;
  const std::string_view number = payload.substr(space + 1);
  // Whole seconds and up to three decimals: milliseconds, counted exactly.
  const auto dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  // Six whole digits at most keep the sum below from overflowing. "5." and ".5" are both refused:
  // a dot needs digits on each side.
  const bool digits = !whole.empty() && whole.size() <= 6 && whole.find_first_not_of("0123456789") == std::string_view::npos &&
                      frac.size() <= 3 && frac.find_first_not_of("0123456789") == std::string_view::npos &&
                      (dot == std::string_view::npos || !frac.empty());
  long long ms = 0;
  if (digits) {
    for (char c : whole) ms = ms * 10 + (c - '0');
    ms *= 1000;
    long long f = 0;
    // Pads the fraction to three places: "2.5" counts 5, 50, 500 and gives 2500 ms, while "2.05"
    // gives 2050 ms.
    for (std::size_t i = 0; i < 3; ++i) f = f * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    ms += f;
  }
  if (!digits || ms < 1 || ms > 7LL * 24 * 3600 * 1000) {
    *why = "\"" + ShowPayload(number) + "\" is not a number of seconds from 0.001 to 604800 (a week)";
    return false;
  }
  *hold = std::chrono::milliseconds(ms);
  return true;
}

// {"1":"ON","3":"OFF"} gives select 0x0005 and values 0x0001. A clear bit in values means off only
// where select has the bit too.
bool ParseBatchPayload(std::string_view payload, std::uint16_t* select, std::uint16_t* values, std::string* why) {
  // A tiny fixed grammar, {"N":"ON"|"OFF"|true|false, ...}; nlohmann-json would take far more.
  auto fail = [&] {
    *why = "payload \"" + ShowPayload(payload) + "\" is not a mask nor channels and states ({\"1\":\"ON\",\"3\":\"OFF\"})";
    return false;
  };
  std::size_t i = 0;
  auto skip = [&] {
    while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' || payload[i] == '\r')) ++i;
  };
  // A failed match consumes nothing but white space, so callers can try one alternative after
  // another at the same place.
  auto take = [&](std::string_view word) {
    skip();
    if (payload.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  std::uint16_t sel = 0, val = 0;
  if (!take("{")) return fail();
  if (take("}")) return fail();
  for (;;) {
    if (!take("\"")) return fail();
    const auto end = payload.find('"', i);
    if (end == std::string_view::npos) return fail();
    unsigned channel = 0;
    // The key is taken as it stands between the quotes, so " 1" and "01" are refused.
    if (!PlainNumber(payload.substr(i, end - i), 16, &channel) || channel < 1) return fail();
    i = end + 1;
    if (!take(":")) return fail();
    bool on = false;
    if (take("\"ON\"") || take("true")) on = true;
    else if (!(take("\"OFF\"") || take("false"))) return fail();
    const auto bit = static_cast<std::uint16_t>(1u << (channel - 1));
    // Checked on select, not values, so that a repeat is noticed even when the first state was
    // OFF.
    if ((sel & bit) != 0) {
      *why = "channel " + std::to_string(channel) + " appears twice";
      return false;
    }
    sel |= bit;
    if (on) val |= bit;
    if (take("}")) break;
    // After a comma the loop insists on another key, which refuses a trailing comma.
    if (!take(",")) return fail();
  }
  skip();
  if (i != payload.size()) return fail();
  *select = sel;
  *values = val;
  return true;
}

std::string MaskText(std::uint16_t mask) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", mask);
  return buf;
}

// Makes untrusted bytes fit for a quoted, one-line message: quotes, backslashes, control and
// non-ASCII bytes become \xNN. The limit of 40 counts input bytes, so the result can be up to four
// times as long, plus the dots.
std::string ShowPayload(std::string_view payload) {
  std::string out;
  for (std::size_t i = 0; i < payload.size() && i < 40; ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and print as more than two
    // hex digits.
    auto c = static_cast<unsigned char>(payload[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (payload.size() > 40) out += "...";
  return out;
}

}  // namespace relayd
