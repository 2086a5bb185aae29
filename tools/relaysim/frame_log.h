// Every frame seen on the line, kept in memory for the tests and the summary, and written as
// one JSON object per line to a file when one is given. Not thread-safe: the simulator guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "relaysim.h"

namespace relaysim {

struct AnswerSample {
  std::uint8_t command = 0;
  double delay_ms = 0;
};

class FrameLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps at most limit frames (0: all).
  explicit FrameLog(std::size_t limit) : limit_(limit) {}
  ~FrameLog() { CloseFile(); }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  bool OpenFile(const std::string& path, std::string* error);
  void CloseFile();
  // Times in the file count from here.
  void SetStart(Clock::time_point start) { start_ = start; }

  // A frame in either direction; kind is "frame" or, for replies that overlapped, "collision".
  void Frame(const FrameRecord& record, const char* kind = "frame");
  // Bytes that were no frame, or a frame that never reached the line: file only. With
  // as_frame the bytes are a frame and its address and command are written too.
  void Bytes(Clock::time_point t, Direction dir, const char* kind, const std::vector<std::uint8_t>& bytes,
             bool as_frame = false, bool valid = false);
  // Something that happened to the line ("unplug", "plug", "connect"): file only.
  void Event(Clock::time_point t, const char* kind, const std::string& detail = {});
  void Sample(std::uint8_t command, double delay_ms);

  const std::deque<FrameRecord>& frames() const { return frames_; }
  const std::deque<AnswerSample>& samples() const { return samples_; }
  std::size_t commands_since_clear() const { return commands_since_clear_; }
  std::uint64_t generation() const { return generation_; }
  void Clear();

 private:
  void Write(const std::string& line);

  std::size_t limit_;
  Clock::time_point start_{};
  std::FILE* file_ = nullptr;
  std::deque<FrameRecord> frames_;
  std::deque<AnswerSample> samples_;
  std::size_t commands_since_clear_ = 0;
  std::uint64_t generation_ = 0;
};

// Frames per address, poll period and answer delays of what the log holds.
Summary SummarizeLog(const std::vector<FrameRecord>& frames, const std::vector<AnswerSample>& samples);

}  // namespace relaysim
