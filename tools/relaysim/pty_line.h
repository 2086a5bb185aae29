// The simulated line: the master side of a pseudo-terminal, whose slave side programs open as
// their serial device.
//
// The simulator holds the slave side open itself, so that a program may close and reopen the
// port without the line going away in between. A pseudo-terminal keeps a program's exclusive
// hold (TIOCEXCL) for as long as anyone has it open, where a real device forgets it at the last
// close; so a watch on the device tells of every close, and when no program has the device
// open any more (killed or not), the simulator lifts the hold as the device's last close would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "line.h"

namespace relaysim {

class PtyLine final : public Line {
 public:
  PtyLine() = default;
  ~PtyLine() override { Close(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // A fresh pseudo-terminal, raw at 9600 baud from the start; false with *error on failure.
  bool Open(std::string* error) override;
  // The program's side sees a hang-up and the device goes away.
  void Close() override;
  bool IsOpen() const override { return master_ >= 0; }
  const std::string& Device() const override { return device_; }

  // For poll(): received bytes, and programs opening and closing the device.
  int MasterFd() const override { return master_; }
  int WatchFd() const override { return watch_; }
  // Reads received bytes into buf; how many (0 when there were none).
  std::size_t Read(std::uint8_t* buf, std::size_t size) override;
  // Takes the opens and closes the watch has seen.
  void Watch() override;
  // Whether a program has the device open; bytes sent while none has are lost, as on a line.
  bool Listening() override;
  // Writes what the line takes now; returns how much that was.
  std::size_t Write(const std::uint8_t* data, std::size_t n) override;

 private:
  int master_ = -1;
  int slave_ = -1;  // our own hold on the slave side
  int watch_ = -1;
  bool OthersHoldIt() const;

  bool programs_ = false;  // some program has the device open
  std::string device_;
};

}  // namespace relaysim
