// The console's window while a network line connects to a silent RFC 2217 port (it accepts and
// never answers, so the connect lasts its whole 3 s): how long the click on "打开串口" holds
// the window's thread, and how late the window's events come meanwhile.
//
//   BM_WindowDuringConnect   for 1 s after the click: a 10 ms precise timer (its lateness:
//                            interval minus 10 ms) and a call posted to the window at each of
//                            its ticks (the time until it runs); medians, p99 and maxima
//   BM_CloseWithFifoAtLockPath  another user's named pipe sits at the line's lock path: the
//                            click, then the window closed at once (while the open would be
//                            pending); how long each holds the window's thread
//   BM_CloseDuringConnect    the window closed while the connect to a silent port is under
//                            way: how long the close holds the window's thread
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "main_form.h"
#include "message_box.h"
#include "module2.h"
#include "net_peers.h"
#include "spin_selector.h"
#include "test_env.h"

namespace {

constexpr int kCom = 3;
constexpr int kPeriodMs = 10;

void BM_WindowDuringConnect(benchmark::State& state) {
  std::vector<double> click_ms, late_ms, posted_ms;
  for (auto _ : state) {
    testsupport::TempDir locks;
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
    testsupport::PortMap map;
    testsupport::Rfc2217Peer silent("FF FD 2C", testsupport::Rfc2217Peer::Answers::Echo, /*held=*/true);
    map.Link(kCom, silent.Address());
    auto form = std::make_unique<mirelle::main_form>();
    form->Timer1()->stop();
    form->show();
    form->chuankou_num()->setText(QString::number(kCom));
    QTest::qWait(50);

    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kPeriodMs);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (last >= 0) late_ms.push_back(static_cast<double>(now - last) / 1e6 - kPeriodMs);
      last = now;
      QMetaObject::invokeMethod(
          form.get(), [&, now] { posted_ms.push_back(static_cast<double>(clock.nsecsElapsed() - now) / 1e6); },
          Qt::QueuedConnection);
    });
    timer.start();
    QTest::qWait(3 * kPeriodMs);

    const qint64 before = clock.nsecsElapsed();
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    click_ms.push_back(static_cast<double>(clock.nsecsElapsed() - before) / 1e6);
    if (form->open_comm()->text() != QStringLiteral("正在连接…")) {
      return state.SkipWithError("the click did not leave the line connecting");
    }
    QEventLoop loop;
    QTimer::singleShot(1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    timer.stop();
    form.reset();  // gives the connect up
  }
  state.counters["click_median_ms"] = testsupport::Median(click_ms);
  state.counters["click_max_ms"] = testsupport::Quantile(click_ms, 1.0);
  state.counters["timer_late_median_ms"] = testsupport::Median(late_ms);
  state.counters["timer_late_p99_ms"] = testsupport::Quantile(late_ms, 0.99);
  state.counters["timer_late_max_ms"] = testsupport::Quantile(late_ms, 1.0);
  state.counters["posted_call_median_ms"] = testsupport::Median(posted_ms);
  state.counters["posted_call_p99_ms"] = testsupport::Quantile(posted_ms, 0.99);
  state.counters["posted_call_max_ms"] = testsupport::Quantile(posted_ms, 1.0);
}
BENCHMARK(BM_WindowDuringConnect)->Iterations(5)->Unit(benchmark::kSecond);

// The window with its timer stopped, on COM kCom.
std::unique_ptr<mirelle::main_form> Window() {
  auto form = std::make_unique<mirelle::main_form>();
  form->Timer1()->stop();
  form->show();
  form->chuankou_num()->setText(QString::number(kCom));
  QTest::qWait(50);
  return form;
}

double MsSince(const QElapsedTimer& clock, qint64 before) {
  return static_cast<double>(clock.nsecsElapsed() - before) / 1e6;
}

void BM_CloseWithFifoAtLockPath(benchmark::State& state) {
  std::vector<double> click_ms, close_ms;
  for (auto _ : state) {
    testsupport::TempDir locks;
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
    testsupport::PortMap map;
    testsupport::Listener server;
    const std::string lock =
        locks.str() + "/relayboard-net-127.0.0.1-" + std::to_string(server.port()) + ".lock";
    if (::mkfifo(lock.c_str(), 0666) != 0) return state.SkipWithError("mkfifo failed");
    map.Link(kCom, server.Address("tcp"));
    auto form = Window();
    QElapsedTimer clock;
    clock.start();
    qint64 before = clock.nsecsElapsed();
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    click_ms.push_back(MsSince(clock, before));
    before = clock.nsecsElapsed();
    form.reset();
    close_ms.push_back(MsSince(clock, before));
  }
  state.counters["click_median_ms"] = testsupport::Median(click_ms);
  state.counters["click_max_ms"] = testsupport::Quantile(click_ms, 1.0);
  state.counters["close_median_ms"] = testsupport::Median(close_ms);
  state.counters["close_max_ms"] = testsupport::Quantile(close_ms, 1.0);
}
BENCHMARK(BM_CloseWithFifoAtLockPath)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CloseDuringConnect(benchmark::State& state) {
  std::vector<double> close_ms;
  for (auto _ : state) {
    testsupport::TempDir locks;
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
    testsupport::PortMap map;
    testsupport::Rfc2217Peer silent("FF FD 2C", testsupport::Rfc2217Peer::Answers::Echo, /*held=*/true);
    map.Link(kCom, silent.Address());
    auto form = Window();
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    QTest::qWait(20);
    QElapsedTimer clock;
    clock.start();
    form.reset();
    close_ms.push_back(MsSince(clock, 0));
  }
  state.counters["close_median_ms"] = testsupport::Median(close_ms);
  state.counters["close_max_ms"] = testsupport::Quantile(close_ms, 1.0);
}
BENCHMARK(BM_CloseDuringConnect)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The name file goes into a directory of its own; its boxes are not shown.
  testsupport::TempDir names;
  mirelle::SetNameFileDir(QString::fromStdString(names.str()));
  mirelle::SetMessageHook([](QWidget*, const mirelle::ConsoleMessage&) {});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
