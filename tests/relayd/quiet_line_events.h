// Line events that nobody listens to, for tests that watch the port side of a line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "line.h"

namespace relayd_test {

class QuietLineEvents : public relayd::LineEvents {
 public:
  void OnLineState(const std::string&, bool, const std::string&) override {}
  void OnBoardMask(const std::string&, std::uint8_t, std::uint16_t, std::uint16_t, bool,
                   const std::array<std::uint64_t, relay::kChannelCount>&) override {}
  void OnAvailability(const std::string&, std::uint8_t, bool) override {}
  void OnCommandResult(const std::string&, const relayd::BoardCommand&, relayd::CommandStatus, const std::string&,
                       std::chrono::microseconds) override {}
};

}  // namespace relayd_test
