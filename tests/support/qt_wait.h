// Waiting in window tests: the event loop keeps running while the test waits, so the window
// goes on taking replies and painting. Kept apart from wait.h so that plain C++ suites do not
// pull in Qt.
#pragma once

#include <QTest>

#include <chrono>
#include <utility>

namespace testsupport {

inline constexpr std::chrono::milliseconds kQtWaitTimeout{3000};

// Runs the event loop until pred holds or the time-out passes; whether it held.
template <typename Pred>
bool QtWaitUntil(Pred&& pred, std::chrono::milliseconds timeout = kQtWaitTimeout) {
  return QTest::qWaitFor(std::forward<Pred>(pred), static_cast<int>(timeout.count()));
}

}  // namespace testsupport
