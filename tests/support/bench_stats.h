// Figures for benchmarks: quantiles of samples and a process's memory from /proc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// The sample nearest to quantile q (0 to 1) of v; 0 for no samples.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
inline double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// A "Key:  1234 kB" line of /proc/PID/status (VmRSS, VmHWM), in KiB; 0 when there is none.
inline double StatusKiB(const char* key, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace testsupport
