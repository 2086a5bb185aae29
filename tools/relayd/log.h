// The service's log: one line per event on stderr, with a level. When stderr is the journal's
// stream (JOURNAL_STREAM names its device and inode) each line starts with the kernel-style
// priority prefix that the journal reads, otherwise with a UTC timestamp. Thread-safe; tests
// put a sink of their own in front of it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace relayd {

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
