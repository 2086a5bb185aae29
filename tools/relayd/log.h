// The service's log: one line per event on stderr, with a level. When stderr is the journal's
// stream (JOURNAL_STREAM names its device and inode) each line starts with the kernel-style
// priority prefix that the journal reads, otherwise with a UTC timestamp. Thread-safe; tests
// put a sink of their own in front of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace relayd {

// The one way relayd writes a time: ISO-8601 in UTC with milliseconds,
// "2026-12-17T09:10:11.123Z" (the log, events, JSON, history). Compact: "20261217T091011Z",
// for file names.
std::string IsoTime(std::int64_t unix_ms);
std::string IsoTime(std::chrono::system_clock::time_point t);
std::string IsoTimeCompact(std::int64_t unix_ms);
// Reads "2026-12-17T09:10:11Z", with ".123" milliseconds and/or "+01:00" in place of "Z", or
// a bare "2026-12-17" (midnight UTC); false for anything else.
bool ParseIsoTime(std::string_view text, std::int64_t* unix_ms);

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// "error", "warning", "info", "debug"; false for anything else.
bool ParseLogLevel(std::string_view text, LogLevel* out);
const char* LogLevelName(LogLevel level);
// Whether fd is the stream JOURNAL_STREAM's value ("DEVICE:INODE", may be null) stands for.
bool IsJournalStream(const char* journal_stream, int fd);

class Logger {
 public:
  using Sink = std::function<void(LogLevel, const std::string&)>;

  explicit Logger(LogLevel threshold = LogLevel::Info);
  void SetThreshold(LogLevel threshold);
  bool Enabled(LogLevel level) const;
  // Receives every line that passes the threshold, in place of stderr.
  void SetSink(Sink sink);

  void Log(LogLevel level, std::string message);
  void Error(std::string message) { Log(LogLevel::Error, std::move(message)); }
  void Warning(std::string message) { Log(LogLevel::Warning, std::move(message)); }
  void Info(std::string message) { Log(LogLevel::Info, std::move(message)); }
  void Debug(std::string message) { Log(LogLevel::Debug, std::move(message)); }

 private:
  mutable std::mutex mutex_;
  LogLevel threshold_;
  bool journal_;
  Sink sink_;
};

}  // namespace relayd
