#include "wait_notifier.h"

#ifdef _WIN32
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

namespace relay {

WaitNotifier::WaitNotifier(WaitHandle handle, QObject* parent) : QObject(parent) {
#ifdef _WIN32
  auto* notifier = new QWinEventNotifier(handle, this);
  connect(notifier, &QWinEventNotifier::activated, this, &WaitNotifier::activated);
#else
  auto* notifier = new QSocketNotifier(handle, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &WaitNotifier::activated);
#endif
  notifier_ = notifier;
}

WaitNotifier::~WaitNotifier() = default;

void WaitNotifier::setEnabled(bool enabled) {
#ifdef _WIN32
  static_cast<QWinEventNotifier*>(notifier_)->setEnabled(enabled);
#else
  static_cast<QSocketNotifier*>(notifier_)->setEnabled(enabled);
#endif
}

}  // namespace relay
