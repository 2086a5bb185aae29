// Network lines against the pseudo-terminal, in one run: ser2net on 127.0.0.1 serves the
// simulator's pseudo-terminal, raw and with RFC 2217, and the same board answers on all three.
//
//   BM_RoundTrip/<line>   purge, status query, eight-byte answer, as relayctl does it
//   BM_PollPeriod/<line>  CSerialPort with its monitor, a poll every 100 ms as Corvane sends it;
//                         the period the board sees, and the CPU this process and ser2net use
//   BM_OpenRefused        an open that the server refuses
//   BM_OpenNoAnswer       an open to a host that never completes the connection
// Every figure is a median over the iterations (counters *_median_*), as the note reports them.
#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "net_peers.h"
#include "net_support.h"
#include "port_device.h"
#include "relay_frame.h"
#include "relaysim.h"
#include "serial_port.h"

namespace {

using nettest::Ser2Net;
using Clock = std::chrono::steady_clock;

enum Line { kPty = 0, kRaw = 1, kRfc2217 = 2 };
const char* LineName(long line) { return line == kPty ? "pty" : line == kRaw ? "raw" : "rfc2217"; }

// A board, and ser2net in front of it unless the line is the pseudo-terminal itself.
struct Board {
  explicit Board(long line) {
    relaysim::Options options;
    options.boards = {relaysim::BoardConfig{1, 0x8001, -1, false}};
    sim = std::make_unique<relaysim::Simulator>(options);
    if (!sim->Start(&error)) return;
    if (line == kPty) {
      path = sim->DevicePath();
    } else {
      server = std::make_unique<Ser2Net>(sim->DevicePath(), line == kRaw ? Ser2Net::Mode::Raw : Ser2Net::Mode::Rfc2217);
      if (!server->Start(&error)) return;
      path = server->Address();
    }
    ok = true;
  }
  ~Board() {
    server.reset();
    sim->Stop();
  }
  // CPU time ser2net has used so far, in ms (0 for the pseudo-terminal).
  double ServerCpuMs() const {
    if (!server) return 0;
    std::ifstream in("/proc/" + std::to_string(server->pid()) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && in >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  testsupport::TempDir locks;
  testsupport::ScopedEnv lock_env{"RELAYBOARD_LOCK_DIR", locks.str()};
  std::unique_ptr<relaysim::Simulator> sim;
  std::unique_ptr<Ser2Net> server;
  std::string path;
  std::string error;
  bool ok = false;
};

void BM_RoundTrip(benchmark::State& state) {
  Board board(state.range(0));
  state.SetLabel(LineName(state.range(0)));
  if (!board.ok) return state.SkipWithError(board.error.c_str());
  relay::PortDevice dev;
  if (!dev.OpenPath(board.path) || !dev.Configure("baud=9600 parity=N data=8 stop=1")) {
    return state.SkipWithError(dev.LastError().Describe().c_str());
  }
  const auto query = relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    dev.Purge();
    std::size_t written = 0;
    dev.Write(query.data(), query.size(), 1000, &written);
    int got = 0;
    while (got < 8) {
      if (dev.WaitReadable(2000) != relay::PortStatus::Ok) return state.SkipWithError("no answer");
      std::uint8_t b;
      while (got < 8 && dev.ReadByte(&b) == relay::PortStatus::Ok) ++got;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
  }
  state.counters["round_trip_median_ms"] = testsupport::Median(times);
}
BENCHMARK(BM_RoundTrip)->DenseRange(kPty, kRfc2217)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

struct CountingOwner : relay::CPortOwner {
  long OnPortMessage(unsigned message, std::uintptr_t, std::uintptr_t) override {
    if (message == relay::WM_PORT_RXCHAR) ++bytes;
    return 0;
  }
  void ShowPortError(const std::string& text) override { errors.push_back(text); }
  long bytes = 0;
  std::vector<std::string> errors;
};

void BM_PollPeriod(benchmark::State& state) {
  Board board(state.range(0));
  state.SetLabel(LineName(state.range(0)));
  if (!board.ok) return state.SkipWithError(board.error.c_str());
  testsupport::PortMap map;
  map.Link(7, board.path);
  const auto poll_frame = relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  constexpr int kPolls = 50;  // five seconds at Corvane's 100 ms
  std::vector<double> periods, cpu_per_s, server_cpu_per_s;
  for (auto _ : state) {
    CountingOwner owner;
    relay::CSerialPort port;
    port.SetTraceSink(nullptr);
    if (!port.Init(&owner, 7, 9600, 'N', 8, 1, relay::EV_RXCHAR, 512) || !port.StartMonitor()) {
      return state.SkipWithError("cannot open the line");
    }
    board.sim->ClearLog();
    const double cpu0 = nettest::ProcessCpuMs(), server0 = board.ServerCpuMs();
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; i < kPolls; ++i) {
      port.Write(poll_frame.data(), 8);
      next += std::chrono::milliseconds(100);
      // Serve the notifications until the next tick, as the dialog's event loop does.
      for (auto now = Clock::now(); now < next; now = Clock::now()) {
        pollfd p{port.NotifyHandle(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
        port.ServeNotifications();
      }
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_per_s.push_back((nettest::ProcessCpuMs() - cpu0) / wall_s);
    server_cpu_per_s.push_back((board.ServerCpuMs() - server0) / wall_s);
    const auto summary = board.sim->Summarize();
    periods.push_back(summary.period_median_ms);
    state.counters["period_p99_ms"] = summary.period_p99_ms;
    state.counters["answered"] = static_cast<double>(owner.bytes) / 8.0 / kPolls;
    if (!owner.errors.empty()) return state.SkipWithError(owner.errors.front().c_str());
  }
  state.counters["period_median_ms"] = testsupport::Median(periods);
  state.counters["cpu_ms_per_s"] = testsupport::Median(cpu_per_s);  // this process: channel, monitor and simulator
  state.counters["ser2net_cpu_ms_per_s"] = testsupport::Median(server_cpu_per_s);
}
BENCHMARK(BM_PollPeriod)->DenseRange(kPty, kRfc2217)->Iterations(3)->Unit(benchmark::kSecond);

void OpenFailure(benchmark::State& state, nettest::Listener& server, const char* scheme) {
  testsupport::TempDir locks;
  testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
  std::vector<double> times;
  for (auto _ : state) {
    relay::PortDevice dev;
    const auto start = Clock::now();
    if (dev.OpenPath(server.Address(scheme))) return state.SkipWithError("the open succeeded");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
  }
  state.counters["open_fails_after_median_ms"] = testsupport::Median(times);
}

void BM_OpenRefused(benchmark::State& state) {
  nettest::Listener closed(false);
  OpenFailure(state, closed, "rfc2217");
}
BENCHMARK(BM_OpenRefused)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OpenNoAnswer(benchmark::State& state) {
  // A full accept queue: the kernel drops the connection requests unanswered.
  nettest::Listener full(true, 0);
  testsupport::TempDir locks;
  testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
  relay::PortDevice first;
  if (!first.OpenPath(full.Address("tcp"))) return state.SkipWithError("cannot fill the queue");
  OpenFailure(state, full, "tcp");
}
BENCHMARK(BM_OpenNoAnswer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Peers that misbehave (tests/support/net_peers.h): what an open costs against them.
//   BM_OpenTalkative/0   a peer that streams line data and never answers Telnet: the open
//                        fails at its limit (3 s) however long the peer talks
//   BM_OpenTalkative/1   a correct RFC 2217 server amid line data without end: open and
//                        configure succeed
//   BM_OpenFloodRss      a peer that floods option requests and never reads: the peak memory
//                        the open adds (VmHWM after a reset, minus VmRSS before), and its time
void BM_OpenTalkative(benchmark::State& state) {
  testsupport::TempDir locks;
  testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
  const bool correct = state.range(0) == 1;
  state.SetLabel(correct ? "confirms amid line data" : "line data, no Telnet answer");
  std::vector<double> times;
  for (auto _ : state) {
    testsupport::ScriptedPeer peer(correct ? testsupport::peers::TalkativeButCorrect("22 01 10 00 00 80 01 B4")
                                           : testsupport::peers::Talkative("", "22 01 10 00 00 80 01 B4"));
    relay::PortDevice dev;
    const auto start = Clock::now();
    const bool ok = dev.OpenPath(peer.Address("rfc2217")) && dev.Configure("baud=9600 parity=N data=8 stop=1");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ok != correct) return state.SkipWithError(dev.LastError().Describe().c_str());
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
  }
  state.counters["open_median_ms"] = testsupport::Median(times);
  state.counters["open_max_ms"] = testsupport::Quantile(times, 1.0);
}
BENCHMARK(BM_OpenTalkative)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenTalkative)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peak resident memory since the reset, in KiB ("5" to clear_refs resets VmHWM to VmRSS).
bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

void BM_OpenFloodRss(benchmark::State& state) {
  testsupport::TempDir locks;
  testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", locks.str());
  std::vector<double> added_kib, times;
  for (auto _ : state) {
    testsupport::ScriptedPeer peer(testsupport::peers::OptionFlood(), testsupport::Loopback::V4,
                                   testsupport::peers::kFloodReceiveBuffer);
    relay::PortDevice dev;
    const double before = testsupport::StatusKiB("VmRSS");
    if (!ResetPeakMemory()) return state.SkipWithError("cannot reset the peak memory");
    const auto start = Clock::now();
    if (dev.OpenPath(peer.Address("rfc2217"))) return state.SkipWithError("the open succeeded");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    added_kib.push_back(testsupport::StatusKiB("VmHWM") - before);
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
  }
  state.counters["peak_rss_added_median_kib"] = testsupport::Median(added_kib);
  state.counters["peak_rss_added_max_kib"] = testsupport::Quantile(added_kib, 1.0);
  state.counters["open_fails_after_median_ms"] = testsupport::Median(times);
}
BENCHMARK(BM_OpenFloodRss)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
