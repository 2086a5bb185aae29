/*
 * Keeps frames and answer samples in memory and, while a file is open, writes what happens on the
 * line as one JSON object per line. Frame() stores a frame first and then hands it to Bytes(),
 * which like Event() builds the object and passes it to Write(). Clear() and the limit touch
 * memory only, so the file keeps what they drop.
 */
#include "frame_log.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace relaysim {

namespace {

using Json = nlohmann::ordered_json;

Json Head(double seconds, Direction dir, const char* kind) {
  Json j;
  // Microseconds are all a 9600-baud line can tell apart.
  j["time"] = std::round(seconds * 1e6) / 1e6;
  j["dir"] = dir == Direction::ToBoard ? "to_board" : "from_board";
  j["kind"] = kind;
  return j;
}

}  // namespace

bool FrameLog::OpenFile(const std::string& path, std::string* error) {
  CloseFile();
  // Mode w empties an existing file; glibc's e flag keeps the descriptor from child programs.
  file_ = std::fopen(path.c_str(), "we");
  if (file_ == nullptr) {
    *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void FrameLog::CloseFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void FrameLog::Write(const std::string& line) {
  if (file_ == nullptr) return;
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  // A killed simulator still leaves a complete log behind.
  std::fflush(file_);
}

void FrameLog::Frame(const FrameRecord& r, const char* kind) {
  frames_.push_back(r);
  if (r.direction == Direction::ToBoard) ++commands_since_clear_;
  if (limit_ != 0) {
    while (frames_.size() > limit_) frames_.pop_front();
  }
  // Moves on even when the limit keeps the frame count the same, so Simulator::WaitFor() can tell
  // that something changed.
  ++generation_;
  if (file_ != nullptr) Bytes(r.time, r.direction, kind, {r.bytes.begin(), r.bytes.end()}, true, r.valid);
}

void FrameLog::Bytes(Clock::time_point t, Direction dir, const char* kind, const std::vector<std::uint8_t>& bytes,
                     bool as_frame, bool valid) {
  if (file_ == nullptr) return;
  Json j = Head(std::chrono::duration<double>(t - start_).count(), dir, kind);
  j["bytes"] = relay::HexBytes(bytes);
  // The address is byte 1 and the command byte 2, so fewer than three bytes cannot show both.
  if (as_frame && bytes.size() >= 3) {
    j["address"] = bytes[1];
    j["command"] = bytes[2];
  }
  j["valid"] = as_frame && valid;
  Write(j.dump());
}

void FrameLog::Event(Clock::time_point t, const char* kind, const std::string& detail) {
  if (file_ == nullptr) return;
  Json j;
  j["time"] = std::round(std::chrono::duration<double>(t - start_).count() * 1e6) / 1e6;
  j["kind"] = kind;
  if (!detail.empty()) j["detail"] = detail;
  Write(j.dump());
}

void FrameLog::Sample(std::uint8_t command, double delay_ms) {
  samples_.push_back(AnswerSample{command, delay_ms});
  if (limit_ != 0) {
    while (samples_.size() > limit_) samples_.pop_front();
  }
}

void FrameLog::Clear() {
  frames_.clear();
  samples_.clear();
  commands_since_clear_ = 0;
  ++generation_;
}

}  // namespace relaysim
