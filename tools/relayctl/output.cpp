#include "output.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

namespace relayctl {

namespace {

using Json = nlohmann::ordered_json;

struct CommandName {
  const char* name;
  Command command;
};
constexpr CommandName kNames[] = {
    {"status", Command::Status}, {"on", Command::On},       {"off", Command::Off},
    {"all-on", Command::AllOn},  {"all-off", Command::AllOff}, {"set", Command::Set},
    {"get", Command::Get},       {"jog", Command::Jog},     {"read-address", Command::ReadAddress},
    {"write-address", Command::WriteAddress}, {"watch", Command::Watch}, {"scan", Command::Scan},
    {"ports", Command::Ports},
};

std::string MaskHex(std::uint16_t mask) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(mask));
  return buf;
}

Json Head(const std::string& time, Command command) {
  Json j;
  if (!time.empty()) j["time"] = time;
  j["command"] = NameOf(command);
  return j;
}

}  // namespace

const char* NameOf(Command c) {
  for (const auto& entry : kNames) {
    if (entry.command == c) return entry.name;
  }
  return "?";
}

std::optional<Command> CommandNamed(std::string_view name) {
  for (const auto& entry : kNames) {
    if (name == entry.name) return entry.command;
  }
  return std::nullopt;
}

bool Output::Print(const std::string& line) {
  out_ << line << '\n' << std::flush;
  return static_cast<bool>(out_);
}

bool Output::State(Command command, int channel, std::uint8_t address, std::uint16_t mask, const std::string& time) {
  if (json_) {
    Json j = Head(time, command);
    if (channel > 0) j["channel"] = channel;
    j["address"] = address;
    j["mask"] = mask;
    j["on"] = Json::array();
    for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
      if (relay::ChannelOn(mask, ch)) j["on"].push_back(ch);
    }
    return Print(j.dump());
  }
  std::string line = (time.empty() ? "" : time + ' ') + "address " + std::to_string(address) + " mask " + MaskHex(mask);
  for (int ch = 1; ch <= relay::kChannelCount; ++ch) {
    line += " ch" + std::to_string(ch) + (relay::ChannelOn(mask, ch) ? "=on" : "=off");
  }
  return Print(line);
}

bool Output::NoReply(Command command, std::uint8_t address, const std::string& time) {
  if (json_) {
    Json j = Head(time, command);
    j["address"] = address;
    j["reply"] = false;
    return Print(j.dump());
  }
  return Print((time.empty() ? "" : time + ' ') + "address " + std::to_string(address) + " no reply");
}

bool Output::Address(Command command, std::uint8_t address) {
  if (json_) {
    Json j = Head("", command);
    j["address"] = address;
    return Print(j.dump());
  }
  return Print("address " + std::to_string(address));
}

bool Output::Channel(std::uint8_t address, int channel, bool on) {
  if (json_) {
    Json j = Head("", Command::Get);
    j["channel"] = channel;
    j["address"] = address;
    j["on"] = on;
    return Print(j.dump());
  }
  return Print(std::string(on ? "on" : "off"));
}

bool Output::Port(const PortLine& p) {
  if (json_) {
    Json j;
    j["port"] = p.port;
    j["device"] = p.device;
    j["from_map"] = p.from_map;
    j["exists"] = p.exists;
    j["state"] = p.state;
    return Print(j.dump());
  }
  return Print(p.port + ' ' + p.device + (p.from_map ? " (port map) " : " (default) ") +
               (p.exists ? p.state : std::string("missing")));
}

int Output::Fail(int status, const std::string& message) {
  if (json_) {
    Json j;
    j["error"] = message;
    j["exit"] = status;
    err_ << j.dump() << '\n' << std::flush;
  } else {
    err_ << "relayctl: " << message << '\n' << std::flush;
  }
  return status;
}

void Output::Note(const std::string& message) {
  if (json_) {
    Json j;
    j["note"] = message;
    err_ << j.dump() << '\n' << std::flush;
  } else {
    err_ << "relayctl: " << message << '\n' << std::flush;
  }
}

void Output::Trace(const char* what, const relay::RelayFrame& frame, const char* note) {
  if (!verbose_) return;
  if (json_) {
    Json j;
    j["trace"] = what;
    j["frame"] = relay::HexFrame(frame);
    if (*note != '\0') j["note"] = note;
    err_ << j.dump() << '\n' << std::flush;
    return;
  }
  err_ << "relayctl: " << what << ' ' << relay::HexFrame(frame) << (*note != '\0' ? " (" + std::string(note) + ")" : "")
       << '\n'
       << std::flush;
}

}  // namespace relayctl
