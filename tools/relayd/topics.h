// Topic names, command topics and payloads: what relayd publishes and what it accepts.
// Nothing here talks to a broker; every command is validated completely before a frame exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_frame.h"

namespace relayd {

// PREFIX/LINE/ADDRESS/CHANNEL, PREFIX/LINE/ADDRESS/availability, .../error, .../event, PREFIX/status.
std::string ChannelTopic(const std::string& prefix, const std::string& line, int address, int channel);
std::string AvailabilityTopic(const std::string& prefix, const std::string& line, int address);
std::string ErrorTopic(const std::string& prefix, const std::string& line, int address);
std::string EventTopic(const std::string& prefix, const std::string& line, int address);
std::string StatusTopic(const std::string& prefix);
// PREFIX/LINE/availability: whether the line itself is up (its port open and answering).
std::string LineAvailabilityTopic(const std::string& prefix, const std::string& line);
// The two subscriptions that carry commands.
std::string ChannelCommandFilter(const std::string& prefix);  // PREFIX/+/+/+/set
std::string BoardCommandFilter(const std::string& prefix);    // PREFIX/+/+/set

struct CommandTopic {
  std::string line;
  std::uint8_t address = 0;
  int channel = 0;  // 1..16, or 0 for the whole board (PREFIX/LINE/ADDRESS/set)
};

// Reads a command topic under the prefix. False with *why for anything else: other levels,
// an address that is not 0..255 in plain decimal, a channel that is not 1..16.
bool ParseCommandTopic(std::string_view prefix, std::string_view topic, CommandTopic* out, std::string* why);

// How a command ended (or was refused), whichever part of relayd decided it.
enum class CommandStatus {
  Confirmed,          // the board reported the requested state
  NotFound,           // no such line or board in the configuration
  Unavailable,        // not sent: line down, board offline or not answering, line busy, stopping
  Refused,            // a rule refuses it (a jog where jog is off, an interlock group broken); not sent
  TimedOut,           // sent, but not confirmed within confirm_timeout_ms
  Forbidden,          // the sender's role may not: a viewer, or a locked channel for a non-admin
  NeedsConfirmation,  // a confirm = true channel, and the request did not say confirmed
  NotConfirmed,       // sent, then the board went offline, the line down or relayd stopped before it confirmed
};

// One command for one board, ready to become a frame.
struct BoardCommand {
  std::uint8_t address = 0;
  std::uint8_t code = relay::CMD_QUERY_STATUS;
  std::uint8_t d3 = 0, d4 = 0;
  // The state that confirms it: a status reply with (mask & care) == expect. A jog cares for
  // nothing (the pulse may be over before the board answers): any status reply confirms it.
  std::uint16_t care = 0, expect = 0;
  std::string text;  // "channel 3 ON", "mask 0x00FF", for the log and the error topic
  std::chrono::steady_clock::time_point received{};
  std::uint64_t id = 0;  // the hub's handle for its result; 0: none

  // A mask frame made when it goes out (compose): the channels in select set to their bits in
  // values, the others as the board is then, with every command already sent for it counted
  // in. The line then checks what the frame really changes against the sender's rights: a
  // locked channel needs admin, a confirm channel confirmed.
  bool compose = false;
  std::uint16_t select = 0, values = 0;
  bool admin = false, confirmed = false;
  // Filled in by the line: a frame went out for it (its own or its interlock group's break
  // frame), and the channels those frames changed.
  bool sent = false;
  std::uint16_t changed = 0;

  relay::RelayFrame Frame() const;
};

// "ON", "OFF" or "JOG" (exactly) for one channel. False with *why for anything else.
bool ParseChannelCommand(std::uint8_t address, int channel, std::string_view payload, BoardCommand* out, std::string* why);
// A 16-bit mask (bit 0 = channel 1) as decimal 0..65535 or hexadecimal 0x0..0xFFFF.
bool ParseMaskCommand(std::uint8_t address, std::string_view payload, BoardCommand* out, std::string* why);

// "ON 5", "OFF 0.5": a channel command switched back after so many seconds (up to three
// decimals, at most a week). Splits the payload into the plain command and the hold; a payload
// without a number is left as it is (*hold empty). False with *why for a bad number.
bool SplitTimedPayload(std::string_view payload, std::string_view* command, std::optional<std::chrono::milliseconds>* hold,
                       std::string* why);
// {"1":"ON","3":"OFF"}: several channels of one board at once (values "ON"/"OFF" or true/false).
// False with *why for anything else, an empty object among it.
bool ParseBatchPayload(std::string_view payload, std::uint16_t* select, std::uint16_t* values, std::string* why);

// "0x00FF"
std::string MaskText(std::uint16_t mask);
// A payload shown in the log: printable ASCII, at most 40 characters, the rest escaped.
std::string ShowPayload(std::string_view payload);

}  // namespace relayd
