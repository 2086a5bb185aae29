#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "frame_log.h"
#include "relaysim.h"

namespace relaysim {

namespace {

std::string Ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

double Rounded(double v) { return std::round(v * 1000.0) / 1000.0; }

std::string Hex2(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

Summary SummarizeLog(const std::vector<FrameRecord>& frames, const std::vector<AnswerSample>& samples) {
  Summary out;
  std::map<std::uint8_t, int> per_address;
  std::vector<double> periods;
  std::optional<std::chrono::steady_clock::time_point> last;
  for (const auto& r : frames) {
    if (r.direction == Direction::FromBoard) {
      ++out.frames_from_boards;
      continue;
    }
    if (!r.valid) {
      ++out.invalid_frames;
      continue;
    }
    ++out.frames_to_boards;
    ++per_address[r.bytes[1]];
    if (last) periods.push_back(std::chrono::duration<double, std::milli>(r.time - *last).count());
    last = r.time;
  }
  for (const auto& [address, count] : per_address) out.frames_per_address.push_back({address, count});
  std::sort(periods.begin(), periods.end());
  out.period_samples = static_cast<int>(periods.size());
  out.period_median_ms = Percentile(periods, 0.5);
  out.period_p99_ms = Percentile(periods, 0.99);
  out.period_max_ms = periods.empty() ? 0 : periods.back();

  std::map<std::uint8_t, std::vector<double>> delays;
  for (const auto& s : samples) delays[s.command].push_back(s.delay_ms);
  for (auto& [command, d] : delays) {
    std::sort(d.begin(), d.end());
    out.answer_delay.push_back({command, static_cast<int>(d.size()), Percentile(d, 0.5), d.back()});
  }
  return out;
}

std::string Summary::ToText() const {
  std::string out;
  out += "frames to the boards: " + std::to_string(frames_to_boards) + " valid, " +
         std::to_string(invalid_frames) + " with a wrong checksum\n";
  out += "replies from the boards: " + std::to_string(frames_from_boards) + "\n";
  out += "frames per address:";
  if (frames_per_address.empty()) out += " none";
  for (const auto& a : frames_per_address) {
    // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + std::string.
    out += ' ';
    out += std::to_string(a.address) + ": " + std::to_string(a.frames) + ";";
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
  using Json = nlohmann::ordered_json;
  Json j;
  j["frames_to_boards"] = frames_to_boards;
  j["frames_from_boards"] = frames_from_boards;
  j["invalid_frames"] = invalid_frames;
  j["frames_per_address"] = Json::array();
  for (const auto& a : frames_per_address) j["frames_per_address"].push_back({{"address", a.address}, {"frames", a.frames}});
  j["period_ms"] = {{"median", Rounded(period_median_ms)},
                    {"p99", Rounded(period_p99_ms)},
                    {"max", Rounded(period_max_ms)},
                    {"samples", period_samples}};
  j["answer_delay_ms"] = Json::array();
  for (const auto& c : answer_delay) {
    j["answer_delay_ms"].push_back({{"command", c.command},
                                    {"answered", c.answered},
                                    {"median", Rounded(c.delay_median_ms)},
                                    {"max", Rounded(c.delay_max_ms)}});
  }
  return j.dump();
}

}  // namespace relaysim
