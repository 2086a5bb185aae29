// Measures Corvane's link as the program runs it (CCorvaneLink's precise 100 ms timer and
// socket notifier on a Qt event loop), against the board simulator on a pseudo-terminal.
//
//   corvane_link_bench [--runs N] [--seconds S]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "corvane_core.h"
#include "corvane_link.h"
#include "cpu_time.h"
#include "relaysim.h"
#include "serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A view that only notes when channel 16 (the last one painted) got its state.
class TimingView : public corvane::CCorvaneView {
 public:
  void SetButtonFlat(int, bool, bool) override {}
  void SetButtonTooltip(int, const std::string&, bool) override {}
  void SetButtonColor(int, int, corvane::Rgb, bool) override {}
  std::uint8_t ButtonState(int b) const override { return states[static_cast<std::size_t>(b)]; }
  void SetButtonState(int b, std::uint8_t s) override {
    states[static_cast<std::size_t>(b)] = s;
    if (b == corvane::kChannelButtons - 1) shown.push_back(Clock::now());
  }
  int AddressSelection() const override { return address; }
  void SelectAddress(int i) override { address = i; }
  int PortSelection() const override { return port; }
  void SelectPort(int i) override { port = i; }
  void SetPortButtonText(const std::string& t) override { port_text = t; }
  void SetPortButtonTooltip(const std::string&) override {}
  void EnablePortSelector(bool) override {}
  void ShowErrorBox(const std::string&, const std::string& text) override {
    std::fprintf(stderr, "error box: %s\n", text.c_str());
  }

  std::array<std::uint8_t, corvane::kColourButtons> states{};
  std::vector<Clock::time_point> shown;
  int address = -1, port = -1;
  std::string port_text;
};

struct LinkFigures {
  double period_median = 0, period_p99 = 0, period_max = 0;
  double click_median = 0, click_p99 = 0;
  double shown_median = 0, shown_p99 = 0;
  double cpu_polling_pct = 0;
};

// Corvane polling a board for `seconds`, with an operator click at a random moment each
// second or so.
LinkFigures MeasureLink(int seconds, unsigned seed) {
  LinkFigures out;
  const std::string map_dir = std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(map_dir);
  ::setenv("RELAYBOARD_PORTS", map_dir.c_str(), 1);
  relaysim::Options options;
  options.boards = {relaysim::BoardConfig{1, 0x0001, -1, false}};
  options.com_port = 1;
  options.map_dir = map_dir;
  relaysim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    std::exit(1);
  }

  TimingView view;
  corvane::CCorvaneCore core(view);
  corvane::CCorvaneLink link(core);
  link.Start();
  core.OnPortButton();

  std::vector<std::pair<Clock::time_point, std::string>> clicks;  // when, the frame it queues
  std::mt19937 rng(seed);
  QTimer clicker;
  clicker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    if (core.m_bPortOpen != 1) return;
    // Channel 2 toggles; the frame is the one the click queues.
    const int n = 2;
    core.OnChannelButton(n);
    clicks.emplace_back(Clock::now(), relaysim::Hex(core.m_TxFrame));
    clicker.setInterval(700 + static_cast<int>(rng() % 600));
  });
  clicker.start(1000);

  // Let the port open and the first replies come before measuring.
  QEventLoop loop;
  QTimer::singleShot(500, &loop, [&] {
    sim.ClearLog();
    view.shown.clear();
    clicks.clear();
  });
  double cpu_start = 0;
  QTimer::singleShot(501, &loop, [&] { cpu_start = testsupport::ProcessCpuMs(); });
  QTimer::singleShot(500 + seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  out.cpu_polling_pct = (testsupport::ProcessCpuMs() - cpu_start) / (seconds * 10.0);
  clicker.stop();

  const auto log = sim.Log();
  if (std::getenv("BENCH_VERBOSE") != nullptr) {
    const auto t0 = log.empty() ? Clock::now() : log.front().time;
    for (const auto& r : log)
      std::fprintf(stderr, "  %9.2f %s %s%s\n", Ms(r.time - t0), r.direction == relaysim::Direction::ToBoard ? ">" : "<",
                   relaysim::Hex(r.bytes).c_str(), r.valid ? "" : " (invalid)");
    for (const auto& [t, hex] : clicks) std::fprintf(stderr, "  click %9.2f %s\n", Ms(t - t0), hex.c_str());
    for (const auto& t : view.shown) std::fprintf(stderr, "  shown %9.2f\n", Ms(t - t0));
  }
  std::vector<double> periods, click_delays, shown_delays;
  Clock::time_point last_to_board{};
  for (const auto& r : log) {
    if (r.direction == relaysim::Direction::ToBoard) {
      if (last_to_board != Clock::time_point{}) periods.push_back(Ms(r.time - last_to_board));
      last_to_board = r.time;
      if (r.bytes[2] != relay::CMD_QUERY_STATUS) {
        const std::string hex = relaysim::Hex(r.bytes);
        // The latest click before this frame that queued it.
        for (auto it = clicks.rbegin(); it != clicks.rend(); ++it)
          if (it->first <= r.time && it->second == hex) {
            click_delays.push_back(Ms(r.time - it->first));
            break;
          }
      }
    } else if (r.valid && r.bytes[2] < 0x30) {
      auto it = std::lower_bound(view.shown.begin(), view.shown.end(), r.time);
      if (it != view.shown.end()) {
        shown_delays.push_back(Ms(*it - r.time));
        if (std::getenv("BENCH_VERBOSE") != nullptr && shown_delays.back() > 20)
          std::fprintf(stderr, "  slow: %s at %.2f shown after %.1f ms\n", relaysim::Hex(r.bytes).c_str(),
                       Ms(r.time - log.front().time), shown_delays.back());
      }
    }
  }
  out.period_median = testsupport::Median(periods);
  out.period_p99 = testsupport::Quantile(periods, 0.99);
  out.period_max = periods.empty() ? 0 : *std::max_element(periods.begin(), periods.end());
  out.click_median = testsupport::Median(click_delays);
  out.click_p99 = testsupport::Quantile(click_delays, 0.99);
  out.shown_median = testsupport::Median(shown_delays);
  out.shown_p99 = testsupport::Quantile(shown_delays, 0.99);
  std::fprintf(stderr, "  link: %zu periods, %zu clicks, %zu replies shown\n", periods.size(), click_delays.size(),
               shown_delays.size());
  sim.Stop();
  std::filesystem::remove_all(map_dir);
  return out;
}

// Owner that counts bytes; served from this thread.
class CountingOwner : public relay::CPortOwner {
 public:
  long OnPortMessage(unsigned message, std::uintptr_t, std::uintptr_t) override {
    if (message == relay::WM_PORT_RXCHAR) ++bytes;
    return 0;
  }
  void ShowPortError(const std::string& text) override { std::fprintf(stderr, "error box: %s\n", text.c_str()); }
  std::uint64_t bytes = 0;
};

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::ptsname(master);
    int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::close(s);
  }
  ~Pty() { ::close(master); }
};

struct ChannelFigures {
  double flood_bytes_per_s = 0;
  double idle_cpu_pct = 0;
};

ChannelFigures MeasureChannel(double seconds) {
  ChannelFigures out;
  Pty pty;
  const std::string map_dir = std::filesystem::temp_directory_path() / ("corvane-bench-ch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(map_dir);
  std::filesystem::create_symlink(pty.slave, std::filesystem::path(map_dir) / "COM2");
  ::setenv("RELAYBOARD_PORTS", map_dir.c_str(), 1);

  CountingOwner owner;
  relay::CSerialPort port;
  if (!port.Init(&owner, 2, 9600, 'N', 8, 1, relay::EV_RXCHAR | relay::EV_CTS, 512) || !port.StartMonitor()) {
    std::fprintf(stderr, "cannot open the pseudo-terminal\n");
    std::exit(1);
  }
  auto serve_for = [&](Clock::duration d) {
    const auto end = Clock::now() + d;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      pollfd p{port.NotifyHandle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
      port.ServeNotifications();
    }
  };

  // Idle: the port open, the monitor waiting, nothing on the line.
  const double cpu0 = testsupport::ProcessCpuMs();
  serve_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  out.idle_cpu_pct = (testsupport::ProcessCpuMs() - cpu0) / (seconds * 10.0);

  // Flood: a writer keeps the line full; the owner takes every byte.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    char chunk[256];
    std::memset(chunk, 0x5A, sizeof chunk);
    while (!stop.load()) {
      pollfd p{pty.master, POLLOUT, 0};
      if (::poll(&p, 1, 20) > 0) (void)!::write(pty.master, chunk, sizeof chunk);
    }
  });
  serve_for(200ms);
  const std::uint64_t before = owner.bytes;
  const auto t0 = Clock::now();
  serve_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  out.flood_bytes_per_s = static_cast<double>(owner.bytes - before) / std::chrono::duration<double>(Clock::now() - t0).count();
  stop.store(true);
  writer.join();
  std::filesystem::remove_all(map_dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2, std::atoi(argv[i + 1]));
  }
  QCoreApplication app(argc, argv);
  std::map<std::string, std::vector<double>> all;
  for (int run = 0; run < runs; ++run) {
    std::fprintf(stderr, "run %d of %d\n", run + 1, runs);
    LinkFigures l = MeasureLink(seconds, 100 + static_cast<unsigned>(run));
    ChannelFigures c = MeasureChannel(3.0);
    const std::pair<const char*, double> figures[] = {
        {"poll period median (ms)", l.period_median},
        {"poll period p99 (ms)", l.period_p99},
        {"poll period max (ms)", l.period_max},
        {"click to wire median (ms)", l.click_median},
        {"click to wire p99 (ms)", l.click_p99},
        {"last reply byte to shown median (ms)", l.shown_median},
        {"last reply byte to shown p99 (ms)", l.shown_p99},
        {"CPU while polling (% of one core)", l.cpu_polling_pct},
        {"CPU idle, port open (% of one core)", c.idle_cpu_pct},
        {"flood throughput to the owner (bytes/s)", c.flood_bytes_per_s},
    };
    for (const auto& [name, value] : figures) {
      all[name].push_back(value);
      std::fprintf(stderr, "  %-42s %12.3f\n", name, value);
    }
  }
  std::printf("median of %d runs (%d s of polling each):\n", runs, seconds);
  for (const char* name : {"poll period median (ms)", "poll period p99 (ms)", "poll period max (ms)",
                           "click to wire median (ms)", "click to wire p99 (ms)",
                           "last reply byte to shown median (ms)", "last reply byte to shown p99 (ms)",
                           "CPU while polling (% of one core)", "CPU idle, port open (% of one core)",
                           "flood throughput to the owner (bytes/s)"}) {
    std::printf("  %-42s %12.3f\n", name, testsupport::Median(all[name]));
  }
  return 0;
}
