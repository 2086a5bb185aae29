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
//   BM_ConsoleServerStopsReading  the console open on a server that accepts and never reads
//                            (its poll timer at 1 ms, and the line's send buffer small, until
//                            both ends' buffers are full; then at 10 ms): the worst lateness of a
//                            10 ms precise timer over 2 s of the stalled line (the longest the
//                            window's thread was held), then the close
//   BM_CorvaneServerStopsReading  the same for Corvane's dialog, whose ticks (driven by hand)
//                            hand each frame to the channel's monitor; its stall box is closed
//   BM_CorvaneCloseWithFifoAtLockPath  Corvane with a named pipe at the line's lock path: the
//                            click, the tick that opens, then the window closed at once
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "corvane_core.h"
#include "corvane_dlg.h"
#include "corvane_link.h"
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

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// A server that accepts, then reads nothing: its receive buffer is small, so a client's writes
// soon find both ends' buffers full.
class DeafServer {
 public:
  DeafServer()
      : peer_(
            [this](int fd, const std::atomic<bool>& stop) {
              fd_ = fd;
              while (!stop) ::poll(nullptr, 0, 5);
            },
            testsupport::Loopback::V4, 4096) {}
  std::string Address() const { return peer_.Address("tcp"); }
  // Bytes that reached it (and wait in its buffer).
  int Received() const {
    int n = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
  }
  // Shrinks the send buffer of this process's socket connected to it (the line's), so that the
  // window's frames fill both ends within a second or two instead of minutes.
  bool ShrinkClientSendBuffer(unsigned port) const {
    bool found = false;
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
          ntohs(peer.sin_port) != port) {
        continue;
      }
      const int small = 4096;
      found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0 || found;
    }
    return found;
  }
  unsigned Port() const { return static_cast<unsigned>(std::stoi(Address().substr(Address().rfind(':') + 1))); }

 private:
  std::atomic<int> fd_{-1};
  testsupport::ScriptedPeer peer_;  // last: its thread uses the rest
};

// A 10 ms precise timer on the window's thread: the worst lateness of its ticks is the longest
// the thread was held while it ran.
class Probe {
 public:
  Probe() {
    clock_.start();
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kPeriodMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) worst_ms_ = std::max(worst_ms_, static_cast<double>(now - last_) / 1e6 - kPeriodMs);
      last_ = now;
    });
    timer_.start();
  }
  double WorstMs() const { return worst_ms_; }

 private:
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 last_ = -1;
  double worst_ms_ = 0;
};


constexpr int kMeasureMs = 2000;  // the window is watched this long once the line is stalled

// Ticks every millisecond (set_interval) until the server has taken nothing for half a second:
// both ends' buffers are full. Then back to kPeriodMs. False when that never came.
bool FillUntilStalled(const DeafServer& server, const std::function<void(int)>& set_interval) {
  if (!server.ShrinkClientSendBuffer(server.Port())) return false;
  set_interval(1);
  QElapsedTimer clock;
  clock.start();
  int taken = -1;
  qint64 since = 0;
  while (clock.elapsed() < 20000) {
    RunFor(50);
    const int now = server.Received();
    if (now != taken) {
      taken = now;
      since = clock.elapsed();
    } else if (clock.elapsed() - since >= 500) {
      set_interval(kPeriodMs);
      return true;
    }
  }
  return false;
}

void BM_ConsoleServerStopsReading(benchmark::State& state) {
  std::vector<double> worst_ms, close_ms;
  for (auto _ : state) {
    testsupport::TempDir locks;
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
    testsupport::PortMap map;
    DeafServer server;
    map.Link(kCom, server.Address());
    auto form = Window();
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    QElapsedTimer wait;
    wait.start();
    while (form->open_comm()->text() != QStringLiteral("关闭串口") && wait.elapsed() < 5000) RunFor(10);
    if (form->open_comm()->text() != QStringLiteral("关闭串口")) return state.SkipWithError("the line did not open");
    form->Timer1()->start();
    if (!FillUntilStalled(server, [&](int ms) { form->Timer1()->setInterval(ms); })) {
      return state.SkipWithError("the line never stalled");
    }
    const int taken = server.Received();
    Probe probe;
    RunFor(kMeasureMs);
    if (server.Received() != taken) {
      return state.SkipWithError(("the server's buffer was not full yet: " + std::to_string(taken) + " then " +
                                  std::to_string(server.Received()))
                                     .c_str());
    }
    worst_ms.push_back(probe.WorstMs());
    QElapsedTimer clock;
    clock.start();
    form.reset();
    close_ms.push_back(MsSince(clock, 0));
  }
  state.counters["worst_stall_median_ms"] = testsupport::Median(worst_ms);
  state.counters["worst_stall_max_ms"] = testsupport::Quantile(worst_ms, 1.0);
  state.counters["close_median_ms"] = testsupport::Median(close_ms);
  state.counters["close_max_ms"] = testsupport::Quantile(close_ms, 1.0);
}
BENCHMARK(BM_ConsoleServerStopsReading)->Iterations(5)->Unit(benchmark::kSecond);

std::unique_ptr<CCorvaneDlg> CorvaneWindow() {
  auto dlg = std::make_unique<CCorvaneDlg>();
  dlg->Link().DriveTicksByHand();
  dlg->show();
  QTest::qWait(50);
  return dlg;
}

void BM_CorvaneServerStopsReading(benchmark::State& state) {
  std::vector<double> worst_ms, close_ms;
  for (auto _ : state) {
    testsupport::TempDir locks;
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
    testsupport::PortMap map;
    DeafServer server;
    map.Link(1, server.Address());
    auto dlg = CorvaneWindow();
    // The operator clicks the stalled line's box away (it runs an event loop of its own).
    QTimer boxes;
    boxes.setInterval(50);
    QObject::connect(&boxes, &QTimer::timeout, [] {
      if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    boxes.start();
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(kPeriodMs);
    QObject::connect(&ticks, &QTimer::timeout, [&] { dlg->Core().OnTimer(corvane::TIMER_POLL); });
    QTest::mouseClick(dlg->PortButton(), Qt::LeftButton);
    ticks.start();
    QElapsedTimer wait;
    wait.start();
    const QString open = QString::fromUtf8(corvane::TEXT_PORT_OPEN);
    while (dlg->PortButton()->text() != open && wait.elapsed() < 5000) RunFor(10);
    if (dlg->PortButton()->text() != open) return state.SkipWithError("the line did not open");
    if (!FillUntilStalled(server, [&](int ms) { ticks.setInterval(ms); })) {
      return state.SkipWithError("the line never stalled");
    }
    const int taken = server.Received();
    Probe probe;
    RunFor(kMeasureMs);
    if (server.Received() != taken) {
      return state.SkipWithError(("the server's buffer was not full yet: " + std::to_string(taken) + " then " +
                                  std::to_string(server.Received()))
                                     .c_str());
    }
    worst_ms.push_back(probe.WorstMs());
    ticks.stop();
    QElapsedTimer clock;
    clock.start();
    dlg.reset();
    close_ms.push_back(MsSince(clock, 0));
  }
  state.counters["worst_stall_median_ms"] = testsupport::Median(worst_ms);
  state.counters["worst_stall_max_ms"] = testsupport::Quantile(worst_ms, 1.0);
  state.counters["close_median_ms"] = testsupport::Median(close_ms);
  state.counters["close_max_ms"] = testsupport::Quantile(close_ms, 1.0);
}
BENCHMARK(BM_CorvaneServerStopsReading)->Iterations(5)->Unit(benchmark::kSecond);

void BM_CorvaneCloseWithFifoAtLockPath(benchmark::State& state) {
  std::vector<double> click_ms, tick_ms, close_ms;
  for (auto _ : state) {
    testsupport::TempDir locks;
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
    testsupport::PortMap map;
    testsupport::Listener server;
    const std::string lock =
        locks.str() + "/relayboard-net-127.0.0.1-" + std::to_string(server.port()) + ".lock";
    if (::mkfifo(lock.c_str(), 0666) != 0) return state.SkipWithError("mkfifo failed");
    map.Link(1, server.Address("tcp"));
    auto dlg = CorvaneWindow();
    QElapsedTimer clock;
    clock.start();
    qint64 before = clock.nsecsElapsed();
    QTest::mouseClick(dlg->PortButton(), Qt::LeftButton);
    click_ms.push_back(MsSince(clock, before));
    before = clock.nsecsElapsed();
    dlg->Core().OnTimer(corvane::TIMER_POLL);  // the tick that opens
    tick_ms.push_back(MsSince(clock, before));
    before = clock.nsecsElapsed();
    dlg.reset();
    close_ms.push_back(MsSince(clock, before));
  }
  state.counters["click_median_ms"] = testsupport::Median(click_ms);
  state.counters["tick_median_ms"] = testsupport::Median(tick_ms);
  state.counters["tick_max_ms"] = testsupport::Quantile(tick_ms, 1.0);
  state.counters["close_median_ms"] = testsupport::Median(close_ms);
  state.counters["close_max_ms"] = testsupport::Quantile(close_ms, 1.0);
}
BENCHMARK(BM_CorvaneCloseWithFifoAtLockPath)->Iterations(10)->Unit(benchmark::kMillisecond);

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
