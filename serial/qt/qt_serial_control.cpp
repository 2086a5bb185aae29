#include "qt_serial_control.h"

#include <QPointer>

#include <optional>

#include "port_names.h"
#include "wait_notifier.h"

namespace relay {

namespace {
// Bytes taken from the device per wake-up, so a flooding line cannot starve the window.
constexpr int kGatherPerWake = 1024;

bool SetUpLine(PortDevice& device) {
  LineSettings line;  // 9600 baud, no parity, 8 data bits, 1 stop bit
  return device.Configure(line) && device.Purge();
}
}  // namespace

QtSerialControl::QtSerialControl(QObject* parent) : QObject(parent) {}

QtSerialControl::~QtSerialControl() {
  // A connect under way ends first: its worker calls back into this object.
  opener_.Cancel();
  // The notifier must go before its handle is closed.
  delete notifier_;
  notifier_ = nullptr;
}

void QtSerialControl::SetError() { error_ = device_->LastError().Describe(); }

bool QtSerialControl::Open(int port) {
  Close();
  error_.clear();
  port_ = port;
  if (port < 0 || !device_->Open(static_cast<unsigned>(port))) {
    if (port < 0) error_ = "open COM" + std::to_string(port) + ": no such port";
    else SetError();
    return false;
  }
  if (!SetUpLine(*device_)) {
    SetError();
    device_->Close();
    return false;
  }
  Watch();
  return true;
}

OpenState QtSerialControl::BeginOpen(int port) {
  if (port <= 0) return Open(port) ? OpenState::Opened : OpenState::Failed;
  const std::optional<PortResolution> resolved = ResolvePort(static_cast<unsigned>(port));
#ifdef _WIN32
  // A Bluetooth or virtual COM port may hold CreateFileW for seconds while it connects.
  const bool background = resolved.has_value();
#else
  const bool background = resolved && resolved->network;
#endif
  if (!background) return Open(port) ? OpenState::Opened : OpenState::Failed;
  Close();
  error_.clear();
  port_ = port;
  // The result is taken on this object's thread; the destructor ends the worker before this
  // object goes, and Qt drops a queued call whose receiver is gone.
  const bool started = opener_.Start(static_cast<unsigned>(port), SetUpLine, [this] {
    QMetaObject::invokeMethod(this, [this] { FinishOpen(); }, Qt::QueuedConnection);
  });
  if (!started) {
    error_ = "open COM" + std::to_string(port) + ": no thread for the connection";
    return OpenState::Failed;
  }
  connecting_ = true;
  return OpenState::Connecting;
}

void QtSerialControl::FinishOpen() {
  std::optional<PortOpener::Result> result = opener_.Take();
  if (!result || !connecting_) return;
  connecting_ = false;
  const bool opened = result->device != nullptr;
  if (opened) {
    device_ = std::move(result->device);
    Watch();
  } else {
    error_ = result->error.Describe();
  }
  QPointer<QtSerialControl> self(this);
  RaiseOpened(opened);
  if (self.isNull()) return;
  emit Opened(opened);
}

void QtSerialControl::Watch() {
  lost_ = false;
  in_.clear();
  notifier_ = new WaitNotifier(device_->ReadableHandle(), this);
  connect(notifier_, &WaitNotifier::activated, this, &QtSerialControl::OnReadable);
}

void QtSerialControl::StopWatching() {
  if (notifier_ == nullptr) return;
  notifier_->setEnabled(false);
  // Close() may run from a handler that the notifier itself started.
  notifier_->deleteLater();
  notifier_ = nullptr;
}

void QtSerialControl::Close() {
  opener_.Cancel();
  connecting_ = false;
  StopWatching();
  device_->Close();
  in_.clear();
  lost_ = false;
}

void QtSerialControl::SetRThreshold(int bytes) { threshold_ = bytes < 0 ? 0 : bytes; }

void QtSerialControl::ClearInBuffer() {
  in_.clear();
  if (!device_->IsOpen() || lost_) return;
  // Unread input only: a frame still on its way out is not taken back.
  if (!device_->PurgeInput() && device_->HungUp()) {
    Lose(device_->Path() + ": the device went away");
  }
}

bool QtSerialControl::Output(const std::uint8_t* data, std::size_t length) {
  if (!device_->IsOpen()) {
    error_ = "write: the port is not open";
    return false;
  }
  std::size_t written = 0;
  const PortStatus status = device_->Write(data, length, kWriteDeadlineMs, &written);
  if (status == PortStatus::Ok) return true;
  SetError();
  if (status == PortStatus::HangUp) Lose(error_);
  return false;
}

std::optional<std::uint8_t> QtSerialControl::Input() {
  if (in_.empty()) return std::nullopt;
  const std::uint8_t b = in_.front();
  in_.pop_front();
  return b;
}

void QtSerialControl::Lose(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  error_ = reason;
  StopWatching();
  QPointer<QtSerialControl> self(this);
  RaisePortLost(reason);
  if (self.isNull()) return;
  emit PortLost(QString::fromStdString(reason));
}

void QtSerialControl::OnReadable() {
  bool gone = false;
  for (int i = 0; i < kGatherPerWake; ++i) {
    std::uint8_t b = 0;
    const PortStatus status = device_->ReadByte(&b);
    if (status == PortStatus::Ok) {
      if (in_.size() < kInBufferSize) in_.push_back(b);
      continue;
    }
    // A read that fails for any other reason than "nothing there" would fail again on every
    // wake-up; the device is as good as gone.
    if (status == PortStatus::HangUp || status == PortStatus::Error) gone = true;
    break;
  }
  // Bytes that came before a hang-up are still handed out first.
  QPointer<QtSerialControl> self(this);
  while (threshold_ > 0 && in_.size() >= static_cast<std::size_t>(threshold_) && device_->IsOpen()) {
    const std::size_t before = in_.size();
    comm_event_ = kComEvReceive;
    RaiseComm(comm_event_);
    if (self.isNull()) return;
    emit OnComm(comm_event_);
    if (self.isNull()) return;
    // A handler that read nothing waits for more bytes rather than being called again now.
    if (in_.size() >= before) break;
  }
  if (gone && device_->IsOpen()) {
    SetError();
    Lose(error_);
  }
}

}  // namespace relay
