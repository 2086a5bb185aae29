// The name file without the window: completing an absent file with the 4097 default values,
// saving one name into a full file (read, change, replace under the lock), and reading the
// sixteen names of one address as the captions do.
//
//   name_file_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "name_file.h"
#include "name_layout.h"
#include "profile_file.h"
#include "test_env.h"

namespace {

using namespace mirelle;

void BM_CompleteAbsentFile(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/name.txt";
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(path.c_str());
    state.ResumeTiming();
    if (names::CompleteNameFile(path, "16路串口控制继电器板V7.3").kind != names::CompleteResult::Kind::kCreated) {
      state.SkipWithError("not created");
      return;
    }
  }
}
BENCHMARK(BM_CompleteAbsentFile)->Unit(benchmark::kMillisecond);

void BM_SaveOneName(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/name.txt";
  names::CompleteNameFile(path, "16路串口控制继电器板V7.3");
  int i = 0;
  for (auto _ : state) {
    if (!profile::WriteString(path, names::AddressSection("200"), names::ChannelKey(7), "泵" + std::to_string(i++))) {
      state.SkipWithError("not written");
      return;
    }
  }
}
BENCHMARK(BM_SaveOneName)->Unit(benchmark::kMillisecond);

void BM_ReadSixteenNames(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/name.txt";
  names::CompleteNameFile(path, "16路串口控制继电器板V7.3");
  const std::string section = names::AddressSection("255");
  for (auto _ : state) {
    for (int n = 1; n <= names::kChannels; ++n) benchmark::DoNotOptimize(profile::ReadString(path, section, names::ChannelKey(n)));
  }
}
BENCHMARK(BM_ReadSixteenNames)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
