#include <cstdio>
#include <string>

#include "relaysim.h"

namespace relaysim {

namespace {

std::string Ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string Hex2(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

std::string Summary::ToText() const {
  std::string out;
  out += "frames to the boards: " + std::to_string(frames_to_boards) + " valid, " +
         std::to_string(invalid_frames) + " with a wrong checksum\n";
  out += "replies from the boards: " + std::to_string(frames_from_boards) + "\n";
  out += "frames per address:";
  if (frames_per_address.empty()) out += " none";
  for (const auto& a : frames_per_address) {
    out += " " + std::to_string(a.address) + ": " + std::to_string(a.frames) + ";";
  }
  if (!frames_per_address.empty()) out.pop_back();
  out += "\n";
  if (period_samples == 0) {
    out += "poll period: fewer than two frames\n";
  } else {
    out += "poll period: median " + Ms(period_median_ms) + " ms, p99 " + Ms(period_p99_ms) + " ms, max " +
           Ms(period_max_ms) + " ms (" + std::to_string(period_samples) + " intervals)\n";
  }
  out += "answer delay (command's last byte to reply's last byte):";
  if (answer_delay.empty()) out += " no replies";
  out += "\n";
  for (const auto& c : answer_delay) {
    out += "  command " + Hex2(c.command) + ": " + std::to_string(c.answered) + " answered, median " +
           Ms(c.delay_median_ms) + " ms, max " + Ms(c.delay_max_ms) + " ms\n";
  }
  return out;
}

std::string Summary::ToJson() const {
  std::string out = "{\"frames_to_boards\":" + std::to_string(frames_to_boards) +
                    ",\"frames_from_boards\":" + std::to_string(frames_from_boards) +
                    ",\"invalid_frames\":" + std::to_string(invalid_frames) + ",\"frames_per_address\":[";
  for (std::size_t i = 0; i < frames_per_address.size(); ++i) {
    if (i != 0) out += ",";
    out += "{\"address\":" + std::to_string(frames_per_address[i].address) +
           ",\"frames\":" + std::to_string(frames_per_address[i].frames) + "}";
  }
  out += "],\"period_ms\":{\"median\":" + Ms(period_median_ms) + ",\"p99\":" + Ms(period_p99_ms) +
         ",\"max\":" + Ms(period_max_ms) + ",\"samples\":" + std::to_string(period_samples) + "}";
  out += ",\"answer_delay_ms\":[";
  for (std::size_t i = 0; i < answer_delay.size(); ++i) {
    const auto& c = answer_delay[i];
    if (i != 0) out += ",";
    out += "{\"command\":" + std::to_string(c.command) + ",\"answered\":" + std::to_string(c.answered) +
           ",\"median\":" + Ms(c.delay_median_ms) + ",\"max\":" + Ms(c.delay_max_ms) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace relaysim
