#include "corvane_link.h"

namespace corvane {

CCorvaneLink::CCorvaneLink(CCorvaneCore& core, QObject* parent) : QObject(parent), m_core(core) {
  m_timer.setTimerType(Qt::PreciseTimer);
  m_timer.setInterval(kPollPeriodMs);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    if (!m_bTicksByHand) m_core.OnTimer(TIMER_POLL);
  });
  // The handle lives as long as the channel, so one notifier serves every Init.
  const relay::WaitHandle handle = m_core.Port().NotifyHandle();
  if (handle != relay::kNoWaitHandle) {
    m_notifier = std::make_unique<relay::WaitNotifier>(handle);
    connect(m_notifier.get(), &relay::WaitNotifier::activated, this, [this] { m_core.Port().ServeNotifications(); });
  }
}

CCorvaneLink::~CCorvaneLink() = default;

void CCorvaneLink::Start() {
  m_core.InitController();
  m_timer.start();
}

}  // namespace corvane
