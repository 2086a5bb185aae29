// What the port device is on every platform: error texts, line definitions, the network
// line's dispatch and the trace. The operating system's side is in port_device_posix.cpp and
// port_device_win32.cpp.
#include "port_device.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace relay {

std::string ErrnoText(int code) {
  char buf[256];
#ifdef _WIN32
  if (::strerror_s(buf, sizeof buf, code) != 0) return "error " + std::to_string(code);
  return buf;
#else
  // GNU strerror_r returns the text (possibly not in buf).
  return ::strerror_r(code, buf, sizeof buf);
#endif
}

bool IsSupportedBaud(unsigned baud) {
  switch (baud) {
    case 110: case 300: case 600: case 1200: case 2400: case 4800: case 9600:
    case 19200: case 38400: case 57600: case 115200: case 230400:
      return true;
    default:
      return false;
  }
}

std::string PortError::Describe() const {
  std::string out = operation.empty() ? message : operation + ": " + message;
  if (local_device && (code == EACCES || code == EPERM)) out += " (add the user to the dialout group and log in again)";
  if (code == EBUSY) out += " (the port is held by another program)";
  return out;
}

bool IsHangUpErrno(int code) { return code == EIO || code == ENXIO || code == ENODEV || code == EPIPE; }

bool ParseLineDefinition(std::string_view text, LineSettings* out) {
  LineSettings s;
  bool seen[4] = {false, false, false, false};
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    auto end = text.find(' ');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq + 1 >= item.size()) return false;
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    auto number = [&](unsigned* dst) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *dst);
      return ec == std::errc() && p == value.data() + value.size();
    };
    if (key == "baud") {
      if (seen[0] || !number(&s.baud) || !IsSupportedBaud(s.baud)) return false;
      seen[0] = true;
    } else if (key == "parity") {
      char p = value.size() == 1 ? value[0] : '?';
      if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
      if (seen[1] || (p != 'N' && p != 'E' && p != 'O')) return false;
      s.parity = p;
      seen[1] = true;
    } else if (key == "data") {
      if (seen[2] || !number(&s.data_bits) || s.data_bits < 5 || s.data_bits > 8) return false;
      seen[2] = true;
    } else if (key == "stop") {
      if (seen[3] || !number(&s.stop_bits) || (s.stop_bits != 1 && s.stop_bits != 2)) return false;
      seen[3] = true;
    } else {
      return false;
    }
  }
  if (!(seen[0] && seen[1] && seen[2] && seen[3])) return false;
  *out = s;
  return true;
}

bool PortDevice::Configure(std::string_view definition) {
  LineSettings settings;
  if (!ParseLineDefinition(definition, &settings)) {
    error_ = PortError{EINVAL, "line settings \"" + std::string(definition) + "\"", ErrnoText(EINVAL)};
    return false;
  }
  return Configure(settings);
}

void PortDevice::Trace(const std::string& line) const {
  if (trace_) trace_(line);
}

}  // namespace relay
