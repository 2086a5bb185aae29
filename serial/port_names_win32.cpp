// Where a port number leads on Windows: COM<n> is the system's own name for the port, so
// there is no map to look in.
#include "port_names.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "com_line_win32.h"

namespace relay {

std::string PortMapDirectory() { return {}; }

std::optional<std::string> DefaultDeviceForPort(unsigned portnr) {
  if (portnr == 0 || portnr > kMaxPortNumber) return std::nullopt;
  return "\\\\.\\COM" + std::to_string(portnr);
}

std::optional<PortResolution> ResolvePort(unsigned portnr) {
  auto device = DefaultDeviceForPort(portnr);
  if (!device) return std::nullopt;
  return PortResolution{*device, *device, false, std::nullopt};
}

bool PortPresent(const PortResolution& resolution) {
  std::string name = resolution.path;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  wchar_t target[512];
  return ::QueryDosDeviceW(win32::Wide(name).c_str(), target, 512) != 0;
}

std::string DescribePort(unsigned portnr) {
  const std::string name = "COM" + std::to_string(portnr);
  if (portnr == 0 || portnr > kMaxPortNumber) return name + ": no device";
  // The driver's device behind the name ("\Device\Serial0", "\Device\VCP0"): what an
  // operator compares with the Device Manager.
  wchar_t target[512];
  if (::QueryDosDeviceW(win32::Wide(name).c_str(), target, 512) == 0) return name + ": no device";
  return name + " \u2192 " + win32::Utf8(target);
}

}  // namespace relay
