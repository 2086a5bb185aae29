#include "topics.h"

#include <charconv>
#include <cstdio>

#include "config.h"

namespace relayd {

std::string ChannelTopic(const std::string& prefix, const std::string& line, int address, int channel) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/" + std::to_string(channel);
}
std::string AvailabilityTopic(const std::string& prefix, const std::string& line, int address) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/availability";
}
std::string ErrorTopic(const std::string& prefix, const std::string& line, int address) {
  return prefix + "/" + line + "/" + std::to_string(address) + "/error";
}
std::string StatusTopic(const std::string& prefix) { return prefix + "/status"; }
std::string LineAvailabilityTopic(const std::string& prefix, const std::string& line) {
  return prefix + "/" + line + "/availability";
}
std::string ChannelCommandFilter(const std::string& prefix) { return prefix + "/+/+/+/set"; }
std::string BoardCommandFilter(const std::string& prefix) { return prefix + "/+/+/set"; }

namespace {

// Plain decimal without sign, spaces or leading zeros.
bool PlainNumber(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseCommandTopic(std::string_view prefix, std::string_view topic, CommandTopic* out, std::string* why) {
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
    if (level.empty()) {
      *why = "empty topic level";
      return false;
    }
    if (count == 4) {
      count = 5;
      break;
    }
    levels[count++] = level;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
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
    if (!PlainNumber(levels[2], 16, &channel) || channel < 1) {
      *why = "channel \"" + ShowPayload(levels[2]) + "\" is not 1 to 16";
      return false;
    }
    t.channel = static_cast<int>(channel);
  }
  *out = std::move(t);
  return true;
}

relay::RelayFrame BoardCommand::Frame() const { return relay::BuildCommandFrame(address, code, 0, 0, d3, d4); }

bool ParseChannelCommand(std::uint8_t address, int channel, std::string_view payload, BoardCommand* out, std::string* why) {
  if (channel < 1 || channel > relay::kChannelCount) {
    *why = "channel " + std::to_string(channel) + " is not 1 to 16";
    return false;
  }
  BoardCommand c;
  c.address = address;
  c.d4 = static_cast<std::uint8_t>(channel);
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
  c.care = 0xFFFF;
  c.expect = mask;
  c.text = "mask " + MaskText(mask);
  *out = std::move(c);
  return true;
}

std::string MaskText(std::uint16_t mask) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", mask);
  return buf;
}

std::string ShowPayload(std::string_view payload) {
  std::string out;
  for (std::size_t i = 0; i < payload.size() && i < 40; ++i) {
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
