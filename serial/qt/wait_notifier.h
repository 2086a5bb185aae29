// A Qt notifier for a port layer wait handle: activated() runs on the owner's thread while the
// handle is ready (a descriptor readable on POSIX through QSocketNotifier, an event signalled
// on Windows through QWinEventNotifier), so windows watch a line or a mailbox the same way on
// both.
#pragma once

#include <QObject>

#include "wait_handle.h"

namespace relay {

class WaitNotifier : public QObject {
  Q_OBJECT

 public:
  WaitNotifier(WaitHandle handle, QObject* parent = nullptr);
  ~WaitNotifier() override;

  void setEnabled(bool enabled);

 signals:
  void activated();

 private:
  QObject* notifier_ = nullptr;
};

}  // namespace relay
