// What the simulator serves its boards on: a pseudo-terminal (pty_line.h) or a TCP listener
// for a network client (tcp_line.h). The serving thread polls MasterFd() and WatchFd() for
// reading; a negative descriptor is not polled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace relaysim {

// "what: the system's text for code", for the lines' open errors.
inline std::string ErrnoText(const std::string& what, int code) {
  char buf[256];
  return what + ": " + strerror_r(code, buf, sizeof buf);
}

struct LineEvent {
  std::string kind;    // "connect", "disconnect", "busy", "com-port"
  std::string detail;  // the peer's address, or the COM port command
};

class Line {
 public:
  virtual ~Line() = default;

  // False with *error on failure.
  virtual bool Open(std::string* error) = 0;
  // The program's side sees a hang-up.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // What programs open: a device path or a network address.
  virtual const std::string& Device() const = 0;

  // Readable: call Read().
  virtual int MasterFd() const = 0;
  // Readable: call Watch().
  virtual int WatchFd() const = 0;
  // Reads received line bytes into buf; how many (0 when there were none).
  virtual std::size_t Read(std::uint8_t* buf, std::size_t size) = 0;
  virtual void Watch() = 0;
  // Whether a program is there to receive; bytes sent while none is are lost, as on a line.
  virtual bool Listening() = 0;
  // Writes what the line takes now; returns how many of the bytes that was.
  virtual std::size_t Write(const std::uint8_t* data, std::size_t n) = 0;
  // What happened on the line since the last call, for the log.
  virtual std::vector<LineEvent> TakeEvents() { return {}; }
  // While a descriptor is left out of polling because serving it failed for want of
  // resources, when to poll it again.
  virtual std::optional<std::chrono::steady_clock::time_point> PollAgainAt() const { return std::nullopt; }
};

}  // namespace relaysim
