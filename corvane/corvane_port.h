// What the controller needs of its serial channel. The program uses CSerialPort through
// CCorvaneSerialPort; the controller's tests put a fake in its place.
#pragma once

#include <cstdint>
#include <string>

#include "serial_port.h"

namespace corvane {

class CCorvanePort {
 public:
  virtual ~CCorvanePort() = default;
  // Opens and sets up the port: a local one at once (Opened, Failed); a network line in the
  // background (Pending), whose result comes later as the notification WM_PORT_OPENED.
  virtual relay::InitResult BeginInit(relay::CPortOwner* pPortOwner, unsigned portnr, unsigned baud, char parity,
                                      unsigned databits, unsigned stopbits, std::uint32_t dwCommEvents,
                                      int nBufferSize) = 0;
  virtual bool StartMonitor() = 0;
  // Why the last open left the port closed, for the operator ("" after a successful one).
  virtual std::string OpenFailure() const = 0;
  virtual void Write(const std::uint8_t* data, unsigned length) = 0;
  // The owner's event loop watches NotifyHandle() (kNoWaitHandle: nothing to watch) and calls
  // ServeNotifications() on the owner's thread when it is ready.
  virtual relay::WaitHandle NotifyHandle() const = 0;
  virtual bool ServeNotifications() = 0;
};

class CCorvaneSerialPort final : public CCorvanePort {
 public:
  relay::InitResult BeginInit(relay::CPortOwner* pPortOwner, unsigned portnr, unsigned baud, char parity,
                              unsigned databits, unsigned stopbits, std::uint32_t dwCommEvents,
                              int nBufferSize) override {
    return m_Serial.BeginInit(pPortOwner, portnr, baud, parity, databits, stopbits, dwCommEvents, nBufferSize);
  }
  bool StartMonitor() override { return m_Serial.StartMonitor(); }
  std::string OpenFailure() const override { return m_Serial.LastOpenError(); }
  void Write(const std::uint8_t* data, unsigned length) override { m_Serial.Write(data, length); }
  relay::WaitHandle NotifyHandle() const override { return m_Serial.NotifyHandle(); }
  bool ServeNotifications() override { return m_Serial.ServeNotifications(); }

  relay::CSerialPort& Serial() { return m_Serial; }

 private:
  relay::CSerialPort m_Serial;
};

}  // namespace corvane
