// The serial control of the console and the combination controller: one COM port at
// 9600 baud, 8 data bits, no parity, 1 stop bit, driven from the window's thread.
//
// Received bytes are gathered into the control's own buffer as soon as the port's descriptor
// reports them (no polling timer). Once at least the receive threshold is waiting, OnComm is
// raised with event kComEvReceive; a handler that takes a frame and leaves a full threshold
// behind gets another notification. A device that goes away while open is reported once by
// PortLost and is not watched any more; the port stays open until Close(), and writes to it
// fail at once.
#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "port_device.h"
#include "relay_frame.h"

class QSocketNotifier;

namespace mirelle {

class SerialControl : public QObject {
  Q_OBJECT

 public:
  // The event reason for received data.
  static constexpr int kComEvReceive = 2;
  // Bytes the control keeps unread; what arrives beyond that is thrown away.
  static constexpr std::size_t kInBufferSize = 4096;
  // How long a write may hold the caller's thread when the line does not take the bytes.
  static constexpr int kWriteDeadlineMs = 20;

  explicit SerialControl(QObject* parent = nullptr);
  ~SerialControl() override;
  SerialControl(const SerialControl&) = delete;
  SerialControl& operator=(const SerialControl&) = delete;

  bool IsOpen() const { return device_.IsOpen(); }
  // Opens COM<port> (see port_names.h) with the fixed line settings. On failure the port is
  // closed and LastError() tells why.
  bool Open(int port);
  void Close();
  int CommPort() const { return port_; }

  // Notifications are raised while at least this many bytes wait; 0 turns them off.
  void SetRThreshold(int bytes);
  int RThreshold() const { return threshold_; }
  int InBufferCount() const { return static_cast<int>(in_.size()); }
  // Throws away every received byte not read yet, in the control and in the device.
  void ClearInBuffer();

  // Hands the bytes to the line in one piece; false (LastError) if they could not all go.
  bool Output(const std::uint8_t* data, std::size_t length);
  bool Output(const relay::RelayFrame& frame) { return Output(frame.data(), frame.size()); }
  // The next received byte, or nothing when none is waiting.
  std::optional<std::uint8_t> Input();

  // The reason of the last notification.
  int CommEvent() const { return comm_event_; }
  // The device went away while open.
  bool Lost() const { return lost_; }
  QString LastError() const { return error_; }

 signals:
  void OnComm(int comm_event);
  void PortLost(const QString& reason);

 private:
  void OnReadable();
  void Lose(const QString& reason);
  void StopWatching();
  void SetError();

  relay::PortDevice device_;
  QSocketNotifier* notifier_ = nullptr;
  std::deque<std::uint8_t> in_;
  int port_ = 0;
  int threshold_ = 0;
  int comm_event_ = 0;
  bool lost_ = false;
  QString error_;
};

}  // namespace mirelle
