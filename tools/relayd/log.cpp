#include "log.h"

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace relayd {

bool ParseLogLevel(std::string_view text, LogLevel* out) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"error", LogLevel::Error}, {"warning", LogLevel::Warning}, {"info", LogLevel::Info}, {"debug", LogLevel::Debug}};
  for (const auto& [name, level] : kNames) {
    if (text == name) {
      *out = level;
      return true;
    }
  }
  return false;
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
  }
  return "info";
}

bool IsJournalStream(const char* journal_stream, int fd) {
  // "DEVICE:INODE" of the stream systemd connected; a program started from a shell of a
  // service inherits the variable with another stderr, which it must not take for the journal.
  if (journal_stream == nullptr) return false;
  std::uintmax_t dev = 0, ino = 0;
  char end = 0;
  if (std::sscanf(journal_stream, "%ju:%ju%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == dev && static_cast<std::uintmax_t>(st.st_ino) == ino;
}

Logger::Logger(LogLevel threshold)
    : threshold_(threshold), journal_(IsJournalStream(std::getenv("JOURNAL_STREAM"), 2)) {}

void Logger::SetThreshold(LogLevel threshold) {
  std::lock_guard lock(mutex_);
  threshold_ = threshold;
}

bool Logger::Enabled(LogLevel level) const {
  std::lock_guard lock(mutex_);
  return level <= threshold_;
}

void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Logger::Log(LogLevel level, std::string message) {
  // One event, one line: a stray line break must not forge a second entry.
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::lock_guard lock(mutex_);
  if (level > threshold_) return;
  if (sink_) {
    sink_(level, message);
    return;
  }
  if (journal_) {
    // syslog priorities: 3 error, 4 warning, 6 info, 7 debug.
    static constexpr int kPriority[] = {3, 4, 6, 7};
    std::fprintf(stderr, "<%d>%s: %s\n", kPriority[static_cast<int>(level)], LogLevelName(level), message.c_str());
  } else {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::fprintf(stderr, "%s.%03dZ %s: %s\n", stamp, static_cast<int>(ms), LogLevelName(level), message.c_str());
  }
  std::fflush(stderr);
}

}  // namespace relayd
