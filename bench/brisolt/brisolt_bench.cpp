// BrisoltV1 polling eight simulated boards through its real window (offscreen): the poll period
// on the wire against 30 ms, the share of replies that arrive before the next write at several
// answer delays, and what the program costs in CPU and memory meanwhile.
//
// The simulator takes a command the moment the program writes it (a pseudo-terminal has no line
// time) and paces only its reply, so its answer delay d stands for d - 8.3 ms on a real 9600-baud
// line, where the command itself spends 8.3 ms on the wire: 15, 20 and 25 here are a real
// board's 6.7, 11.7 and 16.7 ms.
//
//   QT_QPA_PLATFORM=offscreen build/bench/brisolt/brisolt_bench
//   (--benchmark_filter=Delay:10 for one delay; every run lasts kRunSeconds of real polling)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grid_form.h"
#include "qt_serial_control.h"
#include "relay_frame.h"
#include "bench_stats.h"
#include "cpu_time.h"
#include "relaysim.h"
#include "test_env.h"

namespace {

constexpr int kRunSeconds = 6;

// The program's own port, counting the replies its receive handler accepts: the eight bytes
// read in one notification, starting with 0x22 and with a matching checksum.
class CountingPort : public relay::SerialControl, private relay::SerialControlEvents {
 public:
  CountingPort() { inner_.SetEvents(this); }
  ~CountingPort() override { inner_.SetEvents(nullptr); }
  bool IsOpen() const override { return inner_.IsOpen(); }
  bool Open(int port) override { return inner_.Open(port); }
  void Close() override { inner_.Close(); }
  int CommPort() const override { return inner_.CommPort(); }
  void SetRThreshold(int bytes) override { inner_.SetRThreshold(bytes); }
  void ClearInBuffer() override { inner_.ClearInBuffer(); }
  bool Output(const relay::RelayFrame& frame) override { return inner_.Output(frame); }
  std::optional<std::uint8_t> Input() override {
    auto b = inner_.Input();
    if (b) read_.push_back(*b);
    return b;
  }
  std::string LastError() const override { return inner_.LastError(); }
  long accepted = 0;

 private:
  void OnComm(int reason) override {
    read_.clear();
    RaiseComm(reason);
    if (read_.size() != 8 || read_[0] != relay::FRAME_START_REPLY) return;
    relay::RelayFrame f{};
    std::copy(read_.begin(), read_.end(), f.begin());
    if (relay::ChecksumMatches(f)) ++accepted;
  }
  void OnPortLost(const std::string& why) override { RaisePortLost(why); }

  relay::QtSerialControl inner_;
  std::vector<std::uint8_t> read_;
};

void BM_PollEightBoards(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testsupport::PortMap ports;
    relaysim::Options options;
    options.boards.clear();
    for (std::uint8_t a = 0; a < 8; ++a) options.boards.push_back({a, static_cast<std::uint16_t>(0x1111u << (a % 4)), -1, false});
    options.answer_delay_ms = delay_ms;
    options.com_port = 1;
    options.map_dir = ports.dir();
    relaysim::Simulator sim(options);
    std::string error;
    if (!sim.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    auto port = std::make_unique<CountingPort>();
    CountingPort* counting = port.get();
    brisolt::main_form form(std::move(port));
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
      state.SkipWithError("the window was not shown");
      return;
    }
    QTest::mouseClick(form.open_comm, Qt::LeftButton);
    if (!counting->IsOpen()) {
      state.SkipWithError("the port did not open");
      return;
    }
    QTest::qWait(300);  // settle: every board answered once
    sim.ClearLog();
    counting->accepted = 0;

    const double thread0 = testsupport::ThreadCpuMs() / 1e3, process0 = testsupport::ProcessCpuMs() / 1e3;
    QElapsedTimer wall;
    wall.start();
    {
      QEventLoop loop;
      QTimer::singleShot(kRunSeconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
      loop.exec();
    }
    const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double thread_cpu = testsupport::ThreadCpuMs() / 1e3 - thread0,
                 process_cpu = testsupport::ProcessCpuMs() / 1e3 - process0;

    // A reply counts when the board finished sending it before the next frame reached the line.
    const auto log = sim.Log();
    int queries = 0, on_time = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].direction != relaysim::Direction::ToBoard || log[i].bytes[2] != 0x10) continue;
      std::size_t next = i + 1;
      bool answered = false;
      for (; next < log.size() && log[next].direction == relaysim::Direction::FromBoard; ++next) {
        answered = answered || log[next].bytes[1] == log[i].bytes[1];
      }
      if (next == log.size()) break;  // the last query of the run has no next write to race
      ++queries;
      if (answered) ++on_time;
    }
    const relaysim::Summary summary = sim.Summarize();
    state.SetIterationTime(seconds);
    state.counters["period_median_ms"] = summary.period_median_ms;
    state.counters["period_p99_ms"] = summary.period_p99_ms;
    state.counters["replies_before_next_write_pct"] = queries ? 100.0 * on_time / queries : 0;
    state.counters["replies_accepted_pct"] = queries ? 100.0 * static_cast<double>(counting->accepted) / queries : 0;
    state.counters["gui_cpu_pct"] = 100.0 * thread_cpu / seconds;
    state.counters["process_cpu_pct"] = 100.0 * process_cpu / seconds;
    state.counters["rss_mib"] = testsupport::StatusKiB("VmRSS") / 1024.0;
  }
}
BENCHMARK(BM_PollEightBoards)
    ->ArgName("Delay")
    ->Arg(5)
    ->Arg(10)
    ->Arg(15)
    ->Arg(20)
    ->Arg(25)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
