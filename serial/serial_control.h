// The serial control operations that the console and BrisoltV1 drive their port with: open
// (at once, or in the background for a network line) and close by port number, a receive threshold, emptying the receive buffer, writing a frame,
// reading single bytes, and two notifications raised on the owner's thread (bytes waiting, the
// device gone). The program uses the Qt adapter (serial/qt); tests put a scripted one in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_frame.h"

namespace relay {

// How BeginOpen went: done at once either way, or a network line still connecting.
enum class OpenState { Opened, Failed, Connecting };

// What the owner of a serial control is told.
class SerialControlEvents {
 public:
  virtual ~SerialControlEvents() = default;
  // At least the receive threshold of bytes waits (comm_event kComEvReceive).
  virtual void OnComm(int comm_event) = 0;
  // The device went away while open; the port stays open until closed.
  virtual void OnPortLost(const std::string& reason) = 0;
  // An open that BeginOpen left connecting has ended: open and set up, or not (LastError says
  // why). Owners that never use BeginOpen need not hear it.
  virtual void OnOpened(bool opened) { (void)opened; }
};

class SerialControl {
 public:
  // The event reason for received data.
  static constexpr int kComEvReceive = 2;

  virtual ~SerialControl() = default;

  virtual bool IsOpen() const = 0;
  // Opens COM<port> at 9600 baud, 8 data bits, no parity, 1 stop bit; on failure the port
  // stays closed and LastError() says why.
  virtual bool Open(int port) = 0;
  // Open for a window's thread, which must never wait for a network line: a local port opens
  // at once (Opened or Failed, as Open); a network line connects in the background
  // (Connecting) and the result comes later as OnOpened. Close() gives a connect up.
  virtual OpenState BeginOpen(int port) { return Open(port) ? OpenState::Opened : OpenState::Failed; }
  // A BeginOpen is still connecting.
  virtual bool IsConnecting() const { return false; }
  virtual void Close() = 0;
  // The port number of the last Open.
  virtual int CommPort() const = 0;
  // Notifications are raised while at least this many bytes wait; 0 turns them off.
  virtual void SetRThreshold(int bytes) = 0;
  // Throws away every received byte not read yet.
  virtual void ClearInBuffer() = 0;
  // Hands the frame to the line in one piece; false (LastError) if it could not all go.
  virtual bool Output(const RelayFrame& frame) = 0;
  // The next received byte, or nothing when none is waiting.
  virtual std::optional<std::uint8_t> Input() = 0;
  virtual std::string LastError() const = 0;

  // Eight single bytes, one Input() each, in arrival order; nothing when fewer are waiting
  // (the bytes read are then dropped).
  std::optional<RelayFrame> InputFrame() {
    RelayFrame frame{};
    for (auto& byte : frame) {
      const std::optional<std::uint8_t> got = Input();
      if (!got) return std::nullopt;
      byte = *got;
    }
    return frame;
  }

  // The owner that hears the notifications; nullptr for none.
  void SetEvents(SerialControlEvents* events) { events_ = events; }

 protected:
  void RaiseComm(int comm_event) {
    if (events_ != nullptr) events_->OnComm(comm_event);
  }
  void RaisePortLost(const std::string& reason) {
    if (events_ != nullptr) events_->OnPortLost(reason);
  }
  void RaiseOpened(bool opened) {
    if (events_ != nullptr) events_->OnOpened(opened);
  }

 private:
  SerialControlEvents* events_ = nullptr;
};

}  // namespace relay
