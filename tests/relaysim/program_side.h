// The program's end of the simulated line, for the simulator's tests: a PortDevice that
// sends frames written as hex text and receives what the boards answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "port_device.h"

namespace relaysim_test {

inline std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

inline std::string HexText(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

class ProgramSide {
 public:
  // Opens a device path, or COM<portnr> through the port map when portnr is not 0.
  explicit ProgramSide(const std::string& path, unsigned portnr = 0) {
    const bool opened = portnr != 0 ? dev.Open(portnr) : dev.OpenPath(path);
    EXPECT_TRUE(opened) << dev.LastError().Describe();
    EXPECT_TRUE(opened && dev.Configure("baud=9600 parity=N data=8 stop=1")) << dev.LastError().Describe();
  }

  void Send(std::string_view hex) {
    auto bytes = Bytes(hex);
    std::size_t written = 0;
    EXPECT_EQ(dev.Write(bytes.data(), bytes.size(), 1000, &written), relay::PortStatus::Ok)
        << dev.LastError().Describe();
  }

  // Up to n bytes, waiting at most the time-out for them; fewer when the line stays quiet.
  std::vector<std::uint8_t> ReceiveBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto st = dev.WaitReadable(static_cast<int>(left.count()));
      if (st != relay::PortStatus::Ok) break;
      std::uint8_t b = 0;
      while (out.size() < n && dev.ReadByte(&b) == relay::PortStatus::Ok) out.push_back(b);
    }
    return out;
  }
  std::string Receive(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return HexText(ReceiveBytes(n, timeout));
  }

  // Sends and returns as many bytes as the expected answer has.
  std::string Exchange(std::string_view command, std::string_view expected) {
    Send(command);
    return Receive(Bytes(expected).size());
  }

  relay::PortDevice dev;
};

}  // namespace relaysim_test
