// Round trip of one status query through the simulated line, as a program sees it: how much
// the simulator adds on top of the answer delay and the 9600-baud pacing it is told to keep.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "port_device.h"
#include "relaysim.h"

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
  for (auto _ : state) {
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
  }
  const auto summary = sim.Summarize();
  if (!summary.answer_delay.empty()) {
    state.counters["board_delay_median_ms"] = summary.answer_delay[0].delay_median_ms;
    state.counters["board_delay_max_ms"] = summary.answer_delay[0].delay_max_ms;
  }
}
// pace off/on, answer delay in ms
BENCHMARK(BM_StatusRoundTrip)->Args({0, 0})->Args({1, 0})->Args({1, 3})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
