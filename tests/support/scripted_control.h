// A serial control whose line the test plays: it records what the code under test does with
// it (open, threshold, purge, writes), hands out the bytes the test lets arrive and raises the
// notifications when told. For the link cores of the console and BrisoltV1, without a window.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "relay_frame.h"
#include "serial_control.h"

namespace testsupport {

class ScriptedControl : public relay::SerialControl {
 public:
  bool IsOpen() const override { return open_; }
  bool Open(int port) override {
    ops.push_back("open " + std::to_string(port));
    port_ = port;
    if (!refuse_reason.empty()) {
      error_ = refuse_reason;
      return false;
    }
    open_ = true;
    return true;
  }
  // With connects set, a network line: the open stays connecting until Connected().
  relay::OpenState BeginOpen(int port) override {
    if (!connects) return Open(port) ? relay::OpenState::Opened : relay::OpenState::Failed;
    ops.push_back("begin open " + std::to_string(port));
    port_ = port;
    connecting_ = true;
    return relay::OpenState::Connecting;
  }
  bool IsConnecting() const override { return connecting_; }
  // The connect ends: open, or not for the reason given.
  void Connected(bool ok, const std::string& why = {}) {
    connecting_ = false;
    open_ = ok;
    error_ = why;
    RaiseOpened(ok);
  }
  void Close() override {
    ops.push_back("close");
    open_ = false;
    connecting_ = false;
    waiting.clear();
  }
  int CommPort() const override { return port_; }
  void SetRThreshold(int bytes) override { ops.push_back("rthreshold " + std::to_string(bytes)); }
  void ClearInBuffer() override {
    ops.push_back("clear");
    waiting.clear();
  }
  bool Output(const relay::RelayFrame& frame) override {
    ops.push_back("output");
    written.push_back(frame);
    return true;
  }
  std::optional<std::uint8_t> Input() override {
    if (waiting.empty()) return std::nullopt;
    const std::uint8_t b = waiting.front();
    waiting.pop_front();
    return b;
  }
  std::string LastError() const override { return error_; }

  // Bytes arrive and the control raises its notification with the reason.
  void Arrive(const std::vector<std::uint8_t>& bytes, int reason = kComEvReceive) {
    waiting.insert(waiting.end(), bytes.begin(), bytes.end());
    RaiseComm(reason);
  }
  void Arrive(const relay::RelayFrame& frame) { Arrive(std::vector<std::uint8_t>(frame.begin(), frame.end())); }
  // The device goes away while open.
  void Vanish(const std::string& reason) { RaisePortLost(reason); }

  std::string refuse_reason;  // set: Open fails with it
  bool connects = false;      // set: BeginOpen connects in the background
  std::vector<std::string> ops;
  std::vector<relay::RelayFrame> written;
  std::deque<std::uint8_t> waiting;

 private:
  bool open_ = false;
  bool connecting_ = false;
  int port_ = 0;
  std::string error_;
};

}  // namespace testsupport
