#include "serial_control.h"

#include <termios.h>

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>

namespace mirelle {

namespace {
// Bytes taken from the device per wake-up, so a flooding line cannot starve the window.
constexpr int kGatherPerWake = 1024;
}  // namespace

SerialControl::SerialControl(QObject* parent) : QObject(parent) {}

SerialControl::~SerialControl() {
  // The notifier must go before its descriptor is closed.
  delete notifier_;
  notifier_ = nullptr;
}

void SerialControl::SetError() { error_ = QString::fromStdString(device_.LastError().Describe()); }

bool SerialControl::Open(int port) {
  Close();
  error_.clear();
  port_ = port;
  if (port < 0 || !device_.Open(static_cast<unsigned>(port))) {
    if (port < 0) error_ = QStringLiteral("open COM%1: no such port").arg(port);
    else SetError();
    return false;
  }
  relay::LineSettings line;  // 9600 baud, no parity, 8 data bits, 1 stop bit
  if (!device_.Configure(line) || !device_.Purge()) {
    SetError();
    device_.Close();
    return false;
  }
  lost_ = false;
  in_.clear();
  notifier_ = new QSocketNotifier(device_.Fd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &SerialControl::OnReadable);
  return true;
}

void SerialControl::StopWatching() {
  if (notifier_ == nullptr) return;
  notifier_->setEnabled(false);
  // Close() may run from a handler that the notifier itself started.
  notifier_->deleteLater();
  notifier_ = nullptr;
}

void SerialControl::Close() {
  StopWatching();
  device_.Close();
  in_.clear();
  lost_ = false;
}

void SerialControl::SetRThreshold(int bytes) { threshold_ = bytes < 0 ? 0 : bytes; }

void SerialControl::ClearInBuffer() {
  in_.clear();
  if (!device_.IsOpen() || lost_) return;
  if (::tcflush(device_.Fd(), TCIFLUSH) != 0 && relay::IsHangUpErrno(errno)) {
    Lose(QStringLiteral("%1: the device went away").arg(QString::fromStdString(device_.Path())));
  }
}

bool SerialControl::Output(const std::uint8_t* data, std::size_t length) {
  if (!device_.IsOpen()) {
    error_ = QStringLiteral("write: the port is not open");
    return false;
  }
  std::size_t written = 0;
  const relay::PortStatus status = device_.Write(data, length, kWriteDeadlineMs, &written);
  if (status == relay::PortStatus::Ok) return true;
  SetError();
  if (status == relay::PortStatus::HangUp) Lose(error_);
  return false;
}

std::optional<std::uint8_t> SerialControl::Input() {
  if (in_.empty()) return std::nullopt;
  const std::uint8_t b = in_.front();
  in_.pop_front();
  return b;
}

void SerialControl::Lose(const QString& reason) {
  if (lost_) return;
  lost_ = true;
  error_ = reason;
  StopWatching();
  emit PortLost(reason);
}

void SerialControl::OnReadable() {
  bool gone = false;
  for (int i = 0; i < kGatherPerWake; ++i) {
    std::uint8_t b = 0;
    const relay::PortStatus status = device_.ReadByte(&b);
    if (status == relay::PortStatus::Ok) {
      if (in_.size() < kInBufferSize) in_.push_back(b);
      continue;
    }
    // A read that fails for any other reason than "nothing there" would fail again on every
    // wake-up; the device is as good as gone.
    if (status == relay::PortStatus::HangUp || status == relay::PortStatus::Error) gone = true;
    break;
  }
  // Bytes that came before a hang-up are still handed out first.
  QPointer<SerialControl> self(this);
  while (threshold_ > 0 && in_.size() >= static_cast<std::size_t>(threshold_) && device_.IsOpen()) {
    const std::size_t before = in_.size();
    comm_event_ = kComEvReceive;
    emit OnComm(comm_event_);
    if (self.isNull()) return;
    // A handler that read nothing waits for more bytes rather than being called again now.
    if (in_.size() >= before) break;
  }
  if (gone && device_.IsOpen()) {
    SetError();
    Lose(error_);
  }
}

}  // namespace mirelle
