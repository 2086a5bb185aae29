// Runs Corvane's dialog as the program does, opens COM1 like an operator pressing the port
// button, lets it poll for a while and prints one JSON line:
//   shown_ns        CLOCK_MONOTONIC when the dialog was first exposed (the caller knows when
//                   it started the process)
//   rss_kb_shown    resident memory right after the dialog showed
//   rss_kb_polling  resident memory after polling
//   cpu_pct         CPU used by the whole process (both threads) while polling, in percent
//                   of one core
//   replies_shown   whether the board's state reached the buttons (the poll really ran)
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QPushButton>
#include <QTest>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "about_dlg.h"
#include "bench_stats.h"
#include "colour_button.h"
#include "corvane_dlg.h"
#include "cpu_time.h"

namespace {

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  double pollSeconds = 10.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--poll-seconds") pollSeconds = std::atof(argv[i + 1]);
  }

  QApplication app(argc, argv);
  QApplication::setWindowIcon(LoadMainIcon());
  CCorvaneDlg dlg;
  dlg.show();
  if (!QTest::qWaitForWindowExposed(&dlg, 10000)) return 2;
  const long long shownNs = MonotonicNs();
  const long rssShown = static_cast<long>(testsupport::StatusKiB("VmRSS"));

  dlg.PortButton()->click();
  const bool opened = QTest::qWaitFor([&] { return dlg.PortButton()->text() == QStringLiteral("串口已打开"); }, 5000);
  const bool replies = opened && QTest::qWaitFor([&] { return dlg.ChannelButton(1)->m_nState != 0; }, 5000);

  const double cpu0 = testsupport::ProcessCpuMs() / 1e3;
  const long long t0 = MonotonicNs();
  // A plain event loop, as the program's modal loop: QTest::qWait would wake every few
  // milliseconds and count its own polling.
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(pollSeconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
  const double cpuUsed = testsupport::ProcessCpuMs() / 1e3 - cpu0;
  const double wall = static_cast<double>(MonotonicNs() - t0) / 1e9;

  std::printf("{\"shown_ns\":%lld,\"rss_kb_shown\":%ld,\"rss_kb_polling\":%ld,\"cpu_pct\":%.3f,"
              "\"poll_seconds\":%.3f,\"port_opened\":%s,\"replies_shown\":%s}\n",
              shownNs, rssShown, static_cast<long>(testsupport::StatusKiB("VmRSS")), 100.0 * cpuUsed / wall, wall, opened ? "true" : "false",
              replies ? "true" : "false");
  std::fflush(stdout);
  return opened && replies ? 0 : 1;
}
