// Qt side of the controller: the 100 ms tick (a precise timer; the coarse default drifts by
// up to 5%) and the serial channel's notifications, served on the GUI thread when its
// descriptor turns readable.
//
// The dialog owns a CCorvaneCore and one of these, declared after the core, and calls Start()
// during its initialisation once the selectors are filled.
#pragma once

#include <QObject>
#include "wait_notifier.h"
#include <QTimer>

#include <memory>

#include "corvane_core.h"

namespace corvane {

class CCorvaneLink : public QObject {
  Q_OBJECT

 public:
  explicit CCorvaneLink(CCorvaneCore& core, QObject* parent = nullptr);
  ~CCorvaneLink() override;

  // The controller's initialisation, then timer 1 at 100 ms.
  void Start();
  bool TimerRunning() const { return m_timer.isActive(); }
  // From now on the timer's events no longer reach the controller and the caller ticks it
  // itself (tests, which must not depend on how punctually a loaded machine delivers timer
  // events). The timer itself runs on, so its state can still be looked at.
  void DriveTicksByHand() { m_bTicksByHand = true; }

 private:
  CCorvaneCore& m_core;
  QTimer m_timer;
  bool m_bTicksByHand = false;
  std::unique_ptr<relay::WaitNotifier> m_notifier;
};

}  // namespace corvane
