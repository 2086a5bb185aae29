// A console build polling a simulated board, offscreen, in one process, and (builds with the
// name file) creating the name file and loading the sixteen captions. Compiled once per build:
// mirelle_bench is V7.3, mirelle_V7_2_bench and so on the earlier builds. Each polling run is
// one measurement of a few seconds; run with --benchmark_repetitions=N for medians over runs.
//
//   mirelle_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "main_form.h"
#include "message_box.h"
#include "module2.h"
#include "relaysim.h"
#include "spin_selector.h"
#include "bench_stats.h"
#include "cpu_time.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kCom = 3;

// Runs the event loop as the program does (QTest::qWait sleeps between rounds of events, which
// would delay the ticks it is meant to measure).
void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// A console on COM3 with one board behind it, port open, real Timer1.
struct Rig {
  testsupport::PortMap map;
  std::unique_ptr<relaysim::Simulator> sim;
  std::unique_ptr<mirelle::main_form> form;

  bool Start(benchmark::State& state) {
    relaysim::Options options;
    options.boards = {relaysim::BoardConfig{1, 0x5A3C, -1, false}};
    options.com_port = kCom;
    options.map_dir = map.dir();
    sim = std::make_unique<relaysim::Simulator>(options);
    std::string error;
    if (!sim->Start(&error)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    form = std::make_unique<mirelle::main_form>();
    form->show();
    form->chuankou_num()->setText(QString::number(kCom));
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    if (!form->MSComm1().IsOpen()) {
      state.SkipWithError("the console did not open its port");
      return false;
    }
    // Let the first replies come in before measuring.
    RunFor(500);
    return true;
  }
};

void BM_PollingOnTheWire(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    if (!rig.Start(state)) return;
    rig.sim->ClearLog();
    const double rss_before = testsupport::StatusKiB("VmRSS");
    const double cpu_before = testsupport::ThreadCpuMs();
    state.ResumeTiming();
    RunFor(seconds * 1000);
    state.PauseTiming();
    const double cpu_ms = testsupport::ThreadCpuMs() - cpu_before;
    const relaysim::Summary summary = rig.sim->Summarize();
    state.counters["period_median_ms"] = summary.period_median_ms;
    state.counters["period_p99_ms"] = summary.period_p99_ms;
    state.counters["period_max_ms"] = summary.period_max_ms;
    state.counters["frames"] = summary.period_samples + 1;
    // The window's thread only: the simulator's own thread is not the console's cost.
    state.counters["gui_cpu_percent"] = cpu_ms / (seconds * 10.0);
    state.counters["rss_kb"] = testsupport::StatusKiB("VmRSS");
    state.counters["rss_growth_kb"] = testsupport::StatusKiB("VmRSS") - rss_before;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PollingOnTheWire)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ClickToWire(benchmark::State& state) {
  const int clicks = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_ms(0, 400);
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    if (!rig.Start(state)) return;
    std::vector<double> delays;
    bool on = false;
    for (int i = 0; i < clicks; ++i) {
      RunFor(pause_ms(rng));  // lands anywhere in the tick
      QPushButton* button = on ? rig.form->closeall() : rig.form->openall();
      const std::uint8_t mask = on ? 0x00 : 0xFF;
      on = !on;
      const auto clicked = Clock::now();
      QTest::mouseClick(button, Qt::LeftButton);
      Clock::time_point seen{};
      auto arrived = [&] {
        for (const auto& r : rig.sim->Log()) {
          if (r.direction == relaysim::Direction::ToBoard && r.time >= clicked && r.bytes[2] == 0x13 &&
              r.bytes[6] == mask) {
            seen = r.time;
            return true;
          }
        }
        return false;
      };
      // The frame carries its own time stamp, so looking every few milliseconds costs no precision.
      while (!arrived() && Clock::now() - clicked < std::chrono::seconds(2)) RunFor(5);
      if (seen == Clock::time_point{}) {
        state.SkipWithError("a command never reached the board");
        return;
      }
      delays.push_back(std::chrono::duration<double, std::milli>(seen - clicked).count());
    }
    state.counters["delay_median_ms"] = testsupport::Quantile(delays, 0.5);
    state.counters["delay_p99_ms"] = testsupport::Quantile(delays, 0.99);
    state.counters["delay_max_ms"] = *std::max_element(delays.begin(), delays.end());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClickToWire)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The whole default file (4097 values) written as at a first start, into a file that is absent.
void BM_CreateNameFile(benchmark::State& state) {
  testsupport::TempDir dir;
  mirelle::SetNameFileDir(QString::fromStdString(dir.str()));
  mirelle::main_form form;  // creates the file once
  const std::string file = mirelle::name_file_path().toStdString();
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(file.c_str());
    state.ResumeTiming();
    form.init_name_file();
  }
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  state.counters["file_bytes"] = static_cast<double>(in.tellg());
}

// The sixteen captions of one address from a full file: sixteen reads of the whole file.
void BM_LoadSixteenCaptions(benchmark::State& state) {
  testsupport::TempDir dir;
  mirelle::SetNameFileDir(QString::fromStdString(dir.str()));
  mirelle::main_form form;
  for (auto _ : state) form.load_channel_names(QStringLiteral("255"));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The name file of every run goes into a directory of its own; its boxes are not shown.
  testsupport::TempDir names;
  mirelle::SetNameFileDir(QString::fromStdString(names.str()));
  mirelle::SetMessageHook([](QWidget*, const mirelle::ConsoleMessage&) {});
  if constexpr (mirelle::console_switches.has_name_file) {
    benchmark::RegisterBenchmark("BM_CreateNameFile", BM_CreateNameFile)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LoadSixteenCaptions", BM_LoadSixteenCaptions)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
