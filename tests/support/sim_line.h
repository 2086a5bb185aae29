// Simulated boards for tests: relaysim's simulator in this process on a pseudo-terminal, known
// as COM<n> in a port map of the line's own, and the frames that went to the boards. Suites
// that include this link relaysim_core.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay_frame.h"
#include "relaysim.h"
#include "test_env.h"
#include "wait.h"

namespace testsupport {

inline relaysim::BoardConfig Board(std::uint8_t address, std::uint16_t mask = 0, bool silent = false) {
  relaysim::BoardConfig b;
  b.address = address;
  b.mask = mask;
  b.silent = silent;
  return b;
}

// The frames of a log that went to the boards, oldest first.
inline std::vector<relaysim::FrameRecord> ToBoard(const std::vector<relaysim::FrameRecord>& log) {
  std::vector<relaysim::FrameRecord> out;
  for (const relaysim::FrameRecord& r : log) {
    if (r.direction == relaysim::Direction::ToBoard) out.push_back(r);
  }
  return out;
}

class SimulatedLine {
 public:
  // The port map is there from the start (RELAYBOARD_PORTS points at it while the line lives),
  // so that what runs before the boards start sees an empty map rather than the user's.
  SimulatedLine() = default;
  ~SimulatedLine() { Stop(); }
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // Starts the boards on a pseudo-terminal that the line's port map knows as COM<com>. With
  // com 0 the map has no entry for it (a test with a server in between links the server).
  // The rest of `options` is taken as given. False, with error() saying why, on failure.
  bool Start(unsigned com, std::vector<relaysim::BoardConfig> boards, relaysim::Options options = {}) {
    Stop();
    options.boards = std::move(boards);
    options.com_port = com;
    options.map_dir = com != 0 ? map_.dir() : std::string();
    sim_ = std::make_unique<relaysim::Simulator>(std::move(options));
    error_.clear();
    return sim_->Start(&error_);
  }
  void Stop() {
    if (sim_) sim_->Stop();
  }
  const std::string& error() const { return error_; }
  bool started() const { return sim_ != nullptr; }

  // The simulator itself: line->SetSilent(1, true), line->Log().
  relaysim::Simulator& sim() const { return *sim_; }
  relaysim::Simulator* operator->() const { return sim_.get(); }
  const PortMap& map() const { return map_; }

  // The frames that went to the boards since the log was last cleared, oldest first.
  std::vector<relaysim::FrameRecord> RecordsToBoard() const { return ToBoard(sim_->Log()); }
  std::vector<relay::RelayFrame> FramesToBoard() const {
    std::vector<relay::RelayFrame> out;
    for (const relaysim::FrameRecord& r : RecordsToBoard()) out.push_back(r.bytes);
    return out;
  }
  // As "55 01 10 00 00 00 00 66".
  std::vector<std::string> HexToBoard() const {
    std::vector<std::string> out;
    for (const relaysim::FrameRecord& r : RecordsToBoard()) out.push_back(relay::HexFrame(r.bytes));
    return out;
  }

  // The n-th of those frames (1 is the first) once it is there, waiting for it until the
  // deadline on the simulator's own signal. Blocks the calling thread: a window test waits
  // with QtWaitUntil on FramesToBoard() instead, so that its event loop goes on.
  std::optional<relay::RelayFrame> WaitForFrameToBoard(std::size_t n,
                                                       std::chrono::milliseconds timeout = kWaitTimeout) const {
    std::optional<relay::RelayFrame> found;
    sim_->WaitFor(
        [&](const std::vector<relaysim::FrameRecord>& log) {
          std::size_t seen = 0;
          for (const relaysim::FrameRecord& r : log) {
            if (r.direction == relaysim::Direction::ToBoard && ++seen == n) {
              found = r.bytes;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  PortMap map_;
  std::unique_ptr<relaysim::Simulator> sim_;  // after the map: stops before its entry's directory goes
  std::string error_;
};

}  // namespace testsupport
