// Port names on every platform; where a number leads is in port_names_posix.cpp and
// port_names_win32.cpp.
#include "port_names.h"

#include <charconv>

namespace relay {

unsigned ParsePortName(std::string_view name) {
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  if (name.size() < 4) return 0;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  if (upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M') return 0;
  std::string_view digits = name.substr(3);
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value <= kMaxPortNumber ? value : 0;
}

std::string WindowsPortName(unsigned portnr) {
  std::string name = "COM" + std::to_string(portnr);
  return portnr < 10 ? name : "\\\\.\\" + name;
}

}  // namespace relay
