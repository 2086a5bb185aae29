#include "relayctl.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "output.h"

namespace relayctl {

std::string IsoTimestamp(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t tt = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  std::tm utc{};
#ifdef _WIN32
  ::localtime_s(&tm, &tt);
  ::gmtime_s(&utc, &tt);
#else
  ::localtime_r(&tt, &tm);
  ::gmtime_r(&tt, &utc);
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // The zone's offset is how far the local clock reads from UTC at that moment.
  int days = tm.tm_yday - utc.tm_yday;
  if (tm.tm_year != utc.tm_year) days = tm.tm_year > utc.tm_year ? 1 : -1;
  const long offset = days * 86400L + (tm.tm_hour - utc.tm_hour) * 3600L + (tm.tm_min - utc.tm_min) * 60L +
                      (tm.tm_sec - utc.tm_sec);
  const long abs_offset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(millis), offset < 0 ? '-' : '+',
                abs_offset / 3600, abs_offset % 3600 / 60);
  return buf;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, relay::WaitHandle stop) {
  Config config;
  std::string error;
  if (!ParseArguments(args, &config, &error)) {
    // Errors are JSON too when JSON was asked for, even if the arguments did not parse.
    const auto dashes = std::find(args.begin(), args.end(), "--");
    const bool json = std::find(args.begin(), dashes, "--json") != dashes;
    Output(out, err, json, false).Fail(kExitUsage, error + (json ? "" : "\nTry 'relayctl --help'."));
    return kExitUsage;
  }
  if (config.help || config.version) {
    out << (config.help ? UsageText() : VersionText()) << std::flush;
    return out ? kExitOk : kExitOutput;
  }
  return Run(config, out, err, stop);
}

}  // namespace relayctl
