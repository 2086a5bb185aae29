// The serial control of the console and the combination controller for a Qt event loop: one
// COM port at 9600 baud, 8 data bits, no parity, 1 stop bit, driven from the window's thread.
//
// Received bytes are gathered into the control's own buffer as soon as the port's wait handle
// reports them (no polling timer). Once at least the receive threshold is waiting, OnComm is
// raised with event kComEvReceive; a handler that takes a frame and leaves a full threshold
// behind gets another notification. A device that goes away while open is reported once by
// PortLost and is not watched any more; the port stays open until Close(), and writes to it
// fail at once. Each notification goes to the owner set with SetEvents first, then out as the
// signal of the same name. A network line is opened and set up on a worker (BeginOpen), so that
// the window's thread goes on while it connects.
#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "port_device.h"
#include "port_opener.h"
#include "relay_frame.h"
#include "serial_control.h"


namespace relay {

class WaitNotifier;

class QtSerialControl : public QObject, public SerialControl {
  Q_OBJECT

 public:
  // Bytes the control keeps unread; what arrives beyond that is thrown away.
  static constexpr std::size_t kInBufferSize = 4096;
  // How long a write may hold the caller's thread when the line does not take the bytes.
  static constexpr int kWriteDeadlineMs = 20;

  explicit QtSerialControl(QObject* parent = nullptr);
  ~QtSerialControl() override;
  QtSerialControl(const QtSerialControl&) = delete;
  QtSerialControl& operator=(const QtSerialControl&) = delete;

  // SerialControl
  bool IsOpen() const override { return device_->IsOpen(); }
  // Opens COM<port> (see port_names.h) and waits for it, a network line too: not for a window.
  bool Open(int port) override;
  // A local port at once; a network line (and on Windows every COM port, which may hold its
  // open for seconds) on a worker, its result raised as OnOpened and then emitted as Opened on
  // this object's thread, which never waits for it.
  OpenState BeginOpen(int port) override;
  bool IsConnecting() const override { return connecting_; }
  // Also gives a connect up.
  void Close() override;
  int CommPort() const override { return port_; }
  void SetRThreshold(int bytes) override;
  // Throws away every received byte not read yet, in the control and in the device.
  void ClearInBuffer() override;
  bool Output(const RelayFrame& frame) override { return Output(frame.data(), frame.size()); }
  std::optional<std::uint8_t> Input() override;
  std::string LastError() const override { return error_; }

  bool Output(const std::uint8_t* data, std::size_t length);
  int RThreshold() const { return threshold_; }
  int InBufferCount() const { return static_cast<int>(in_.size()); }
  // The reason of the last notification.
  int CommEvent() const { return comm_event_; }
  // The device went away while open.
  bool Lost() const { return lost_; }

 signals:
  void OnComm(int comm_event);
  void PortLost(const QString& reason);
  void Opened(bool opened);

 private:
  void OnReadable();
  void Lose(const std::string& reason);
  void Watch();
  void StopWatching();
  void SetError();
  // On this object's thread: takes the worker's result and tells the owner.
  void FinishOpen();

  std::unique_ptr<PortDevice> device_ = std::make_unique<PortDevice>();
  PortOpener opener_;
  bool connecting_ = false;
  WaitNotifier* notifier_ = nullptr;
  std::deque<std::uint8_t> in_;
  int port_ = 0;
  int threshold_ = 0;
  int comm_event_ = 0;
  bool lost_ = false;
  std::string error_;
};

}  // namespace relay
