// Round trip of one status query through the simulated line, as a program sees it, against
// the ideal for a 9600 8N1 line: the command's eight bytes, the board's answer delay and the
// reply's eight bytes, about 19.7 ms for a 3 ms board. The ratio says how much the simulator
// adds on top of the line it plays (pseudo-terminal, thread wake-ups).
//
//   build/bench/relaysim/relaysim_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "port_device.h"
#include "relaysim.h"
#include "reply_scheduler.h"

namespace {

void BM_StatusRoundTrip(benchmark::State& state) {
  relaysim::Options options;
  options.pace = state.range(0) != 0;
  options.answer_delay_ms = static_cast<int>(state.range(1));
  relaysim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  relay::PortDevice dev;
  if (!dev.OpenPath(sim.DevicePath()) || !dev.Configure("baud=9600 parity=N data=8 stop=1")) {
    state.SkipWithError(dev.LastError().Describe().c_str());
    return;
  }
  const auto query = relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  std::vector<double> trips;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0;
    dev.Write(query.data(), query.size(), 1000, &written);
    int got = 0;
    while (got < 8) {
      if (dev.WaitReadable(2000) != relay::PortStatus::Ok) {
        state.SkipWithError("no answer");
        return;
      }
      std::uint8_t b;
      while (got < 8 && dev.ReadByte(&b) == relay::PortStatus::Ok) ++got;
    }
    trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(trips.begin(), trips.end());
  const double median = trips.empty() ? 0 : trips[trips.size() / 2];
  // Both frames on the wire plus the delay; without pacing the line has no time of its own.
  const double wire = options.pace ? 16 * std::chrono::duration<double, std::milli>(relaysim::kByteTime).count() : 0;
  const double ideal = wire + options.answer_delay_ms;
  state.counters["trip_median_ms"] = median;
  state.counters["ideal_ms"] = ideal;
  if (ideal > 0) state.counters["ratio"] = median / ideal;
  const auto summary = sim.Summarize();
  if (!summary.answer_delay.empty()) {
    state.counters["board_delay_median_ms"] = summary.answer_delay[0].delay_median_ms;
  }
}
// pace off/on, answer delay in ms
BENCHMARK(BM_StatusRoundTrip)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 3})
    ->Args({1, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
