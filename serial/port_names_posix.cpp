// Where a port number leads on POSIX: the port map directory, then the built-in devices.
#include "port_names.h"

#include "port_trace.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace relay {

std::string PortMapDirectory() {
  if (const char* env = std::getenv("RELAYBOARD_PORTS"); env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  // Without a home there is no map: a shared folder such as /tmp would let any local user
  // plant entries that send this program to a device or server of theirs.
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.config/relayboard/ports";
}

std::optional<std::string> DefaultDeviceForPort(unsigned portnr) {
  if (portnr >= 1 && portnr <= 32) return "/dev/ttyS" + std::to_string(portnr - 1);
  if (portnr >= 33 && portnr <= 64) return "/dev/ttyUSB" + std::to_string(portnr - 33);
  if (portnr >= 65 && portnr <= 96) return "/dev/ttyACM" + std::to_string(portnr - 65);
  return std::nullopt;
}

namespace {

// The first line of a small regular file, if it names a network line.
std::optional<std::string> AddressInFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) > 1024 || ec) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (!LooksLikeNetAddress(line)) return std::nullopt;
  return line;
}

PortResolution NetworkEntry(const std::string& text) {
  PortResolution r{text, text, true, ParseNetAddress(text)};
  // A valid address is shown and opened in its one spelling.
  if (r.network) r.path = r.target = r.network->Text();
  return r;
}

}  // namespace

std::optional<PortResolution> ResolvePort(unsigned portnr) {
  if (portnr == 0 || portnr > kMaxPortNumber) return std::nullopt;
  namespace fs = std::filesystem;
  const std::string dir = PortMapDirectory();
  if (dir.empty()) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      DefaultTrace("port map: HOME is not set and RELAYBOARD_PORTS is empty: no port map, built-in devices only\n");
    }
  }
  fs::path entry = fs::path(dir) / ("COM" + std::to_string(portnr));
  std::error_code ec;
  auto status = dir.empty() ? fs::file_status{} : fs::symlink_status(entry, ec);
  if (!dir.empty() && !ec && fs::exists(status)) {
    PortResolution r{entry.string(), entry.string(), true, std::nullopt};
    if (fs::is_symlink(status)) {
      auto target = fs::read_symlink(entry, ec);
      if (!ec && LooksLikeNetAddress(target.string())) return NetworkEntry(target.string());
      if (!ec) r.target = target.is_absolute() ? target.string() : (entry.parent_path() / target).string();
    } else if (fs::is_regular_file(status)) {
      if (auto text = AddressInFile(entry)) return NetworkEntry(*text);
    }
    return r;
  }
  if (auto dev = DefaultDeviceForPort(portnr)) return PortResolution{*dev, *dev, false, std::nullopt};
  return std::nullopt;
}

bool PortPresent(const PortResolution& resolution) {
  std::error_code ec;
  return std::filesystem::exists(resolution.path, ec);
}

std::string DescribePort(unsigned portnr) {
  std::string name = "COM" + std::to_string(portnr);
  auto r = ResolvePort(portnr);
  if (!r) return name + ": no device";
  return name + " \u2192 " + r->target;
}

}  // namespace relay
