// The few serial operations the grid's link uses, so the link runs against the shared serial
// control in the program and against a scripted port in tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brisolt {

// Reason passed with a receive notification when data has arrived.
inline constexpr int kCommEventReceive = 2;

class SerialControl {
 public:
  virtual ~SerialControl() = default;

  virtual bool port_open() const = 0;
  // Opens port n; on failure returns false and says why in *why (for the operator).
  virtual bool open_port(int n, std::string* why) = 0;
  virtual void close_port() = 0;
  // One receive notification each time at least this many bytes are waiting.
  virtual void set_rthreshold(int bytes) = 0;
  // Throws away every received byte not yet read.
  virtual void clear_input() = 0;
  // Queues the eight bytes in one piece, byte 0 first; does not wait for them to leave.
  virtual void output(const std::array<std::uint8_t, 8>& bytes) = 0;
  // The next received byte, or nothing when no byte is waiting.
  virtual std::optional<std::uint8_t> input() = 0;

  // Called on the owner's thread: with the event reason when bytes are waiting, and once with
  // the reason when the device goes away while open (it stays open until closed).
  void set_comm_handler(std::function<void(int)> handler) { comm_handler_ = std::move(handler); }
  void set_lost_handler(std::function<void(const std::string&)> handler) { lost_handler_ = std::move(handler); }

 protected:
  void notify_comm(int reason) {
    if (comm_handler_) comm_handler_(reason);
  }
  void notify_lost(const std::string& why) {
    if (lost_handler_) lost_handler_(why);
  }

 private:
  std::function<void(int)> comm_handler_;
  std::function<void(const std::string&)> lost_handler_;
};

}  // namespace brisolt
