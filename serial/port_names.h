// How Windows-style port numbers (COM1..COM255) find a device on Linux.
//
// A directory of entries named COM<n> (normally symbolic links to /dev/ttyUSB0, a
// /dev/serial/by-id name or a pseudo-terminal) takes precedence; it is named by the
// environment variable RELAYBOARD_PORTS and defaults to ~/.config/relayboard/ports; without
// HOME there is no map (the trace says so) and only the built-in devices below count.
// An entry names a serial line on the network by carrying its address as text, either as
// the target of a symbolic link (ln -s rfc2217://10.0.0.5:4001 COM7; the link dangles, which
// is fine) or as the first line of a small regular file.
// Without an entry, COM1..32 are /dev/ttyS0..31, COM33..64 /dev/ttyUSB0..31 and
// COM65..96 /dev/ttyACM0..31; higher numbers have no default device.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net_address.h"

namespace relay {

inline constexpr unsigned kMaxPortNumber = 255;

// The port map directory (not created here); empty when there is none.
std::string PortMapDirectory();

// "COM9", "com9" and "\\.\COM10" give 9 and 10; anything else gives 0.
unsigned ParsePortName(std::string_view name);

// The name a Windows program would open: "COM9" up to 9, "\\.\COM10" from 10 on.
std::string WindowsPortName(unsigned portnr);

// The built-in device for a port number, without looking at the map directory.
std::optional<std::string> DefaultDeviceForPort(unsigned portnr);

struct PortResolution {
  std::string path;    // what to open (for a network line its address text)
  std::string target;  // what it points at (the link target for map entries, else the path)
  bool from_map = false;
  // Set when the entry names a network line; path and target are then its address text.
  std::optional<NetAddress> network;
};

// The device a port number opens, or nothing for 0, numbers above 255 and numbers without one.
std::optional<PortResolution> ResolvePort(unsigned portnr);

// Whether the device a resolution leads to is there (a device file; a COM port the system
// knows). A network line's address is not looked at.
bool PortPresent(const PortResolution& resolution);

// One line for an operator: "COM33 → /dev/ttyUSB0", "COM7 → rfc2217://10.0.0.5:4001" or
// "COM200: no device".
std::string DescribePort(unsigned portnr);

}  // namespace relay
