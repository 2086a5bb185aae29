/*
 * Converts between Unix milliseconds and ISO 8601 text, and writes log entries to a sink, the
 * systemd journal or plain stderr. Both directions work in UTC without consulting the local time
 * zone: formatting goes through gmtime_r, parsing through a day count of its own. A Logger settles
 * once, when built, whether stderr is the journal, and from then on only the entry format depends
 * on it. Its mutex covers threshold and sink and stays held while an entry is written, so entries
 * from several threads come out whole.
 */
#include "log.h"

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace relayd {

namespace {

// For -1 the seconds come to (-1 - 999) / 1000 = -1 and *millis to 999, so the milliseconds stay
// within 0 to 999 on both sides of 1970.
std::tm UtcFields(std::int64_t unix_ms, int* millis) {
  // Floor division: a time before 1970 still reads as the second it lies in.
  const std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  *millis = static_cast<int>(unix_ms - secs * 1000);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the local time zone.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 January (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 is the count for 1970-01-01, which therefore yields 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Checks the length before reading, and leaves *out alone on failure. Callers ask for at most four
// digits, so v cannot overflow.
bool Digits(std::string_view text, std::size_t at, std::size_t n, int* out) {
  if (at + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string IsoTime(std::int64_t unix_ms) {
  int millis = 0;
  const std::tm tm = UtcFields(unix_ms, &millis);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  return IsoTime(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Drops the milliseconds and the separators, as in 20240102T030405Z.
std::string IsoTimeCompact(std::int64_t unix_ms) {
  int millis = 0;
  const std::tm tm = UtcFields(unix_ms, &millis);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Takes a date alone, read as midnight UTC, or a date with seconds and a zone. *unix_ms is written
// only on success.
bool ParseIsoTime(std::string_view text, std::int64_t* unix_ms) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!Digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &mo) || text[7] != '-' ||
      !Digits(text, 8, 2, &d)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  std::size_t at = 10;
  std::int64_t offset_min = 0;
  if (text.size() > at) {
    if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return false;
    if (!Digits(text, at + 1, 2, &h) || text.size() < at + 9 || text[at + 3] != ':' || !Digits(text, at + 4, 2, &mi) ||
        text[at + 6] != ':' || !Digits(text, at + 7, 2, &s)) {
      return false;
    }
    // Second 60 admits a leap second, which comes out as the first second of the next minute.
    if (h > 23 || mi > 59 || s > 60) return false;
    at += 9;
    if (at < text.size() && text[at] == '.') {
      std::size_t end = at + 1;
      // Digits past the third add nothing, as scale has reached 0: ".5" gives 500, ".1239" gives
      // 123.
      int scale = 100;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ms += (text[end] - '0') * scale;
        scale /= 10;
        ++end;
      }
      if (end == at + 1) return false;
      at = end;
    }
    if (at == text.size()) return false;  // a time without its zone is ambiguous
    if (text[at] == 'Z' || text[at] == 'z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      int oh = 0, om = 0;
      if (!Digits(text, at + 1, 2, &oh) || text.size() < at + 6 || text[at + 3] != ':' || !Digits(text, at + 4, 2, &om)) {
        return false;
      }
      // Minutes ahead of UTC, subtracted at the end: 12:00:00+02:00 gives 120 and ends as 10:00
      // UTC.
      offset_min = (text[at] == '+' ? 1 : -1) * (oh * 60 + om);
      at += 6;
    } else {
      return false;
    }
    if (at != text.size()) return false;
  }
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  *unix_ms = ((days * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms - offset_min * 60000;
  return true;
}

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
  // The %c catches trailing text: "8:123" converts two items, "8:123x" three and is refused.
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
  // Relies on the levels rising from error to debug, as does the priority table in Log.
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
  // The sink replaces stderr and runs with the mutex held, so a slow one holds up other logging
  // threads.
  if (sink_) {
    sink_(level, message);
    return;
  }
  if (journal_) {
    // syslog priorities: 3 error, 4 warning, 6 info, 7 debug.
    static constexpr int kPriority[] = {3, 4, 6, 7};
    // The journal takes the priority from the <N> prefix and stamps the time itself, so none is
    // written here.
    std::fprintf(stderr, "<%d>%s: %s\n", kPriority[static_cast<int>(level)], LogLevelName(level), message.c_str());
  } else {
    std::fprintf(stderr, "%s %s: %s\n", IsoTime(std::chrono::system_clock::now()).c_str(), LogLevelName(level),
                 message.c_str());
  }
  std::fflush(stderr);
}

}  // namespace relayd
