#include "port_map_writer.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "port_names.h"

namespace relay {

namespace fs = std::filesystem;

bool WritePortMapEntry(const std::string& dir, unsigned portnr, const std::string& device, std::string* entry,
                       std::string* error) {
  if (portnr == 0 || portnr > kMaxPortNumber) {
    *error = "port number " + std::to_string(portnr) + " is outside COM1..COM255";
    return false;
  }
  if (dir.empty()) {
    *error = "there is no port map folder (HOME is not set); name one with RELAYBOARD_PORTS";
    return false;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "create " + dir + ": " + ec.message();
    return false;
  }
  const fs::path path = fs::path(dir) / ("COM" + std::to_string(portnr));
  const auto status = fs::symlink_status(path, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_symlink(status)) {
      *error = path.string() + " exists and is not a symbolic link; it is left alone";
      return false;
    }
    fs::path target = fs::read_symlink(path, ec);
    if (!ec && target.is_relative()) target = path.parent_path() / target;
    const bool gone = !fs::exists(target, ec);
    const bool pty = target.string().starts_with("/dev/pts/");
    if (!gone && !pty) {
      *error = path.string() + " already points to " + target.string() + "; choose another port or map directory";
      return false;
    }
  }
  // A new link renamed over the old one: a program resolving the entry meanwhile sees either.
  const fs::path temp = fs::path(dir) / (".COM" + std::to_string(portnr) + "." + std::to_string(::getpid()));
  fs::remove(temp, ec);
  fs::create_symlink(device, temp, ec);
  if (!ec) fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    *error = "create " + path.string() + ": " + ec.message();
    return false;
  }
  *entry = path.string();
  return true;
}

void RemovePortMapEntry(const std::string& entry, const std::string& device) {
  if (entry.empty()) return;
  std::error_code ec;
  const auto target = fs::read_symlink(entry, ec);
  if (!ec && target == device) fs::remove(entry, ec);
}

}  // namespace relay
