// The state store's cost, on a real file in a private temporary folder:
//
//   BM_BusyLine/<flush>   16 boards, each changing one channel every 200 ms poll (80 changes a
//                         second: a state record and an event each), in real time for 10 s.
//                         flush 0: batched as the hub would by default; flush 1: Flush() after
//                         every change ("written before it is reported"). Counters: changes and
//                         commits per second, and the CPU of the store's writer thread as % of
//                         one core (process CPU minus the feeding thread's own).
//   BM_History/<query>    queries over 1,000,000 history rows (16 boards x 16 channels, 90 days),
//                         the file built once per run; the median time per query in ms:
//                           0 one channel of one board, newest 100
//                           1 one channel of one board, the last 24 h
//                           2 a channel with no rows at all: the whole board is looked through
//                           3 one channel, the page after a cursor half-way back
//                           4 one user (source), newest 100
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "cpu_time.h"
#include "store.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using relayd::HistoryPage;
using relayd::HistoryQuery;
using relayd::Store;
using relayd::StoreEvent;
using relayd::StoreOptions;

constexpr int kBoards = 16;

// prune: the default retention (its looks cost the busy line too); otherwise rows of any age
// and size, so that the built file stays whole.
std::unique_ptr<Store> OpenStore(const std::filesystem::path& path, bool prune, std::string* error) {
  StoreOptions options;
  options.path = path.string();
  options.max_queued_events = 200000;
  if (!prune) {
    options.keep_days = 0;
    options.max_bytes = 0;
  }
  return Store::Open(options, error);
}

void BM_BusyLine(benchmark::State& state) {
  const bool flush_each = state.range(0) != 0;
  state.SetLabel(flush_each ? "flush every change" : "batched");
  testsupport::TempDir dir;
  std::string error;
  auto store = OpenStore(dir.path() / "relayd.db", true, &error);
  if (!store) return state.SkipWithError(error.c_str());
  const auto seconds = std::chrono::seconds(10);
  // Each board's poll is 200 ms; the 16 are spread evenly over it.
  const auto step = std::chrono::microseconds(200000 / kBoards);
  long changes = 0;
  double writer_cpu_ms = 0, wall_s = 0;
  std::uint64_t batches = 0;
  for (auto _ : state) {
    const auto batches_before = store->Stats().batches;
    const double process_before = testsupport::ProcessCpuMs();
    const double own_before = testsupport::ThreadCpuMs();
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; Clock::now() - start < seconds; ++i) {
      const int address = i % kBoards + 1;
      const int channel = (i / kBoards) % 16 + 1;
      const bool on = (i / (kBoards * 16)) % 2 == 0;
      const auto now = relayd::StoreNowMs();
      store->RecordChange({"line-1", address, channel}, on, now, {"mqtt", "bench"});
      StoreEvent e;
      e.time_ms = now;
      e.line = "line-1";
      e.address = address;
      e.channels = static_cast<std::uint16_t>(1u << (channel - 1));
      e.kind = "change";
      e.source = {"mqtt", "bench"};
      e.detail = "channel " + std::to_string(channel) + (on ? " ON" : " OFF");
      store->AddEvent(e);
      if (flush_each) store->Flush();
      ++changes;
      next += step;
      std::this_thread::sleep_until(next);
    }
    store->Flush();
    wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    writer_cpu_ms = (testsupport::ProcessCpuMs() - process_before) - (testsupport::ThreadCpuMs() - own_before);
    batches = store->Stats().batches - batches_before;
  }
  state.counters["changes_per_s"] = static_cast<double>(changes) / wall_s;
  state.counters["commits_per_s"] = static_cast<double>(batches) / wall_s;
  state.counters["writer_cpu_pct_of_core"] = writer_cpu_ms / (wall_s * 1000) * 100;
}
BENCHMARK(BM_BusyLine)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

constexpr long kRows = 1000000;
constexpr relayd::StoreTimeMs kSpanMs = 90LL * 24 * 3600 * 1000;
constexpr relayd::StoreTimeMs kEndMs = 1765000000000LL;

// The million-row file, built on first use and kept for the run.
struct HistoryFile {
  HistoryFile() {
    std::mt19937 random(7);
    auto store = OpenStore(dir.path() / "relayd.db", false, &error);
    if (!store) return;
    const auto start = Clock::now();
    const char* users[] = {"ana", "bo", "chen", "dita", "eli"};
    for (long i = 0; i < kRows; ++i) {
      StoreEvent e;
      e.time_ms = kEndMs - kSpanMs + i * (kSpanMs / kRows);
      e.line = "line-1";
      e.address = static_cast<int>(random() % kBoards) + 1;
      int channel = static_cast<int>(random() % 16) + 1;
      if (e.address == kBoards && channel == 16) channel = 15;  // one channel that never moves
      e.channels = static_cast<std::uint16_t>(1u << (channel - 1));
      e.kind = random() % 4 == 0 ? "command" : "change";
      e.source = {random() % 2 == 0 ? "http" : "mqtt", users[random() % 5]};
      e.detail = "channel " + std::to_string(channel) + (random() % 2 == 0 ? " ON" : " OFF");
      store->AddEvent(e);
      if (i % 50000 == 49999) store->Flush();
    }
    store->Flush();
    build_s = std::chrono::duration<double>(Clock::now() - start).count();
    store.reset();
    reader = OpenStore(dir.path() / "relayd.db", false, &error);
    ok = reader != nullptr;
  }
  testsupport::TempDir dir;
  std::unique_ptr<Store> reader;
  std::string error;
  double build_s = 0;
  bool ok = false;
};

HistoryFile& File() {
  static HistoryFile file;
  return file;
}

void BM_History(benchmark::State& state) {
  HistoryFile& file = File();
  if (!file.ok) return state.SkipWithError(file.error.c_str());
  HistoryQuery q;
  q.line = "line-1";
  q.address = 5;
  q.channel = 7;
  const char* labels[] = {"one channel, newest 100", "one channel, last 24 h", "a channel with no rows",
                          "one channel, page half-way back", "one user, newest 100"};
  const long which = state.range(0);
  state.SetLabel(labels[which]);
  switch (which) {
    case 1:
      q.since = kEndMs - 24LL * 3600 * 1000;
      q.limit = relayd::kHistoryMaxLimit;
      break;
    case 2:
      q.address = kBoards;
      q.channel = 16;
      break;
    case 3: q.before = std::to_string(kEndMs - kSpanMs / 2) + ".500000"; break;
    case 4:
      q = {};
      q.source = "chen";
      break;
    default: break;
  }
  std::vector<double> times;
  std::size_t rows = 0;
  for (auto _ : state) {
    HistoryPage page;
    std::string error;
    const auto start = Clock::now();
    if (!file.reader->History(q, &page, &error)) return state.SkipWithError(error.c_str());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
    rows = page.rows.size();
  }
  state.counters["median_ms"] = testsupport::Median(times);
  state.counters["p90_ms"] = testsupport::Quantile(times, 0.9);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_build_s"] = file.build_s;
  state.counters["file_mb"] =
      static_cast<double>(std::filesystem::file_size(file.dir.path() / "relayd.db")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_History)->DenseRange(0, 4)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
