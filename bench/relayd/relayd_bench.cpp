// relayd measured from outside, as a program (the binary in $RELAYD, else the one built here).
//
//   relayd_bench [COMMANDS] [CHANGES]
//     Four simulated lines of eight boards each, 2,000 commands from MQTT clients (one client
//     per line, one command in flight per line), then board-side changes timed until their
//     MQTT message arrives. Checked: every command reached the wire exactly once (the
//     simulators' logs), every one was confirmed (relayd's debug log, no error topic) and its
//     new state was published. Reported: publish-to-state latency against the physical floor
//     of one exchange at 9600 baud, board-change-to-message latency, CPU time, memory (/proc).
//   relayd_bench absent [COMMANDS]
//     One line, three boards, poll 100 ms, closed loop (publish, wait for the state message):
//     the live boards' latency with all three present and then with one of them powered off,
//     in the same run; and how often the absent board is still asked.
//   relayd_bench nodelay [COMMANDS]
//     The same closed loop from a client that leaves Nagle's algorithm on (as dashboards do),
//     with mosquitto's default and with set_tcp_nodelay true.
//   relayd_bench flapping [SECONDS]
//     A network line whose server accepts and turns the client away at once, and one whose
//     server holds each client a second and then drops it: relayd's CPU, opens and log lines
//     per minute.
//   relayd_bench soak [PUBLISHES] [LINES] [paced]
//     Eight boards on LINES lines (default 4) without 9600-baud pacing unless "paced": mask
//     commands (all sixteen relays on, then off: sixteen state messages each) one after the
//     other per line until relayd has published PUBLISHES messages (default 200,000, past the
//     MQTT message id's wrap at 65,535 several times). Checked: every command confirmed and its
//     state published. Reported: RSS at the start, along the way and at the end; the time from
//     SIGHUP to the reloaded service's "online" and its boards' availability, and from SIGTERM
//     to the exit, both after the wrap.
//   relayd_bench poll-cpu [SECONDS] [LINES] [BOARDS]
//     relayd polling LINES x BOARDS boards (default 4 x 8) at 200 ms with nothing else to do,
//     for SECONDS (default 60): CPU time per board, as a share of one core.
//   relayd_bench floor [SECONDS] [pty|tcp|rfc2217]...
//     Four lines of eight boards polled at 200 ms, on pseudo-terminals, raw TCP lines and
//     RFC 2217 lines in turn (or those named), SECONDS each (default 20): system calls per
//     exchange (strace -c -f attached for the second half) and wakeups per exchange (voluntary
//     context switches of all of relayd's threads, /proc, without strace), both counted
//     against the frames the simulated boards received, so the figures hold on a busy machine.
#include <mosquitto.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "fake_line_server.h"
#include "mqtt_peers.h"
#include "relaysim.h"
#include "test_env.h"

namespace {

using namespace relayd_test;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kLines = 4;
constexpr int kBoards = 8;
constexpr int kPollMs = 200;
constexpr int kAnswerDelayMs = 3;

// Messages with the time they arrived, and a wait for one topic and payload after a point.
class TimedClient {
 public:
  explicit TimedClient(int port, bool nodelay = true) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (nodelay) mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "relayboard/#", 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<TimedClient*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<TimedClient*>(self);
      const auto now = Clock::now();
      std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
      c->received_.fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard lock(c->mutex_);
        c->last_[m->topic] = {payload, now};
        if (std::string(m->topic).find("/error") != std::string::npos) c->errors_.push_back(m->topic + (" " + payload));
      }
      c->cv_.notify_all();
    });
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~TimedClient() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  bool WaitSubscribed() { return WaitUntil([&] { return subscribed_.load(); }); }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  // The arrival time of payload on topic, if it arrived after `after` within the time-out.
  std::optional<Clock::time_point> Wait(const std::string& topic, const std::string& payload, Clock::time_point after,
                                        std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, timeout, [&] {
      auto it = last_.find(topic);
      if (it != last_.end() && it->second.first == payload && it->second.second >= after) at = it->second.second;
      return at.has_value();
    });
    return at;
  }
  long Received() const { return received_.load(std::memory_order_relaxed); }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> subscribed_{false};
  std::atomic<long> received_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<std::string, Clock::time_point>> last_;
  std::vector<std::string> errors_;
};

struct ProcStat {
  double cpu_s = 0;
  long rss_kb = 0, hwm_kb = 0;
};

ProcStat ReadProc(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  s.rss_kb = static_cast<long>(testsupport::StatusKiB("VmRSS", std::to_string(pid)));
  s.hwm_kb = static_cast<long>(testsupport::StatusKiB("VmHWM", std::to_string(pid)));
  return s;
}

const char* RelaydBinary() {
  const char* env = std::getenv("RELAYD");
  return env != nullptr && *env != '\0' ? env : RELAYD_BINARY;
}

std::size_t FileLines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

struct Loop {
  std::vector<double> ms;
  int lost = 0;
};

// Commands one after the other to the given boards of line "l", each switching a channel so
// that its state message shows it; the time from publish to that message.
Loop ClosedLoop(TimedClient& sender, TimedClient& watch, const std::vector<int>& boards, int commands, int round0) {
  Loop out;
  for (int i = 0; i < commands; ++i) {
    const int board = boards[static_cast<std::size_t>(i) % boards.size()];
    const int round = round0 + i / static_cast<int>(boards.size());
    const int channel = round % 16 + 1;
    const bool on = (round / 16) % 2 == 0;
    const std::string base = "relayboard/l/" + std::to_string(board) + "/" + std::to_string(channel);
    const auto t0 = Clock::now();
    sender.Publish(base + "/set", on ? "ON" : "OFF");
    if (auto at = watch.Wait(base, on ? "ON" : "OFF", t0)) out.ms.push_back(Ms(*at - t0).count());
    else ++out.lost;
  }
  return out;
}

struct OneLine {
  testsupport::TempDir dir;
  testsupport::PortMap map;
  std::unique_ptr<relaysim::Simulator> sim;
  std::string conf_path, log_path;
  pid_t pid = -1;
};

// One simulated line "l" on COM21 with boards 1..3, relayd started on it; false when anything
// did not come up.
bool StartOneLine(OneLine& o, int broker_port, TimedClient& watch, const std::string& level = "info") {
  relaysim::Options opt;
  opt.boards = {{1, 0, -1, false}, {2, 0, -1, false}, {3, 0, -1, false}};
  opt.com_port = 21;
  opt.map_dir = o.map.dir();
  opt.answer_delay_ms = kAnswerDelayMs;
  o.sim = std::make_unique<relaysim::Simulator>(opt);
  std::string error;
  if (!o.sim->Start(&error)) {
    std::fprintf(stderr, "relaysim: %s\n", error.c_str());
    return false;
  }
  o.conf_path = o.dir.str() + "/relayd.toml";
  o.log_path = o.dir.str() + "/relayd.log";
  std::ofstream(o.conf_path) << "[broker]\nhost = \"127.0.0.1\"\nport = " << broker_port
                             << "\nclient_id = \"bench\"\n[[lines]]\nname = \"l\"\nport = \"COM21\"\npoll_interval_ms = 100\n"
                             << "[[lines.boards]]\naddress = 1\n[[lines.boards]]\naddress = 2\n[[lines.boards]]\naddress = 3\n";
  o.pid = Spawn({RelaydBinary(), "--config", o.conf_path, "--log-level", level}, o.log_path);
  for (int b = 1; b <= 3; ++b) {
    if (!watch.Wait("relayboard/l/" + std::to_string(b) + "/availability", "online", Clock::time_point{}, 20s)) {
      std::fprintf(stderr, "board %d not online\n", b);
      return false;
    }
  }
  return true;
}

int CountTo(const relaysim::Simulator& sim, std::uint8_t address) {
  int n = 0;
  for (const auto& r : sim.Log()) n += r.direction == relaysim::Direction::ToBoard && r.bytes[1] == address;
  return n;
}

int RunAbsent(int commands) {
  Broker broker;
  if (!broker.Start()) return 1;
  TimedClient watch(broker.port()), sender(broker.port());
  watch.WaitSubscribed();
  sender.WaitSubscribed();
  OneLine o;
  if (!StartOneLine(o, broker.port(), watch)) return 1;
  const Loop present = ClosedLoop(sender, watch, {1, 2}, commands, 0);

  o.sim->SetSilent(3, true);
  if (!watch.Wait("relayboard/l/3/availability", "offline", Clock::now() - 1h, 20s)) {
    std::fprintf(stderr, "board 3 did not go offline\n");
    return 1;
  }
  o.sim->ClearLog();
  const ProcStat p0 = ReadProc(o.pid);
  const auto t0 = Clock::now();
  // The rounds go on where the first phase stopped, so that every command changes a state.
  const Loop absent = ClosedLoop(sender, watch, {1, 2}, commands, (commands + 1) / 2);
  const double secs = Ms(Clock::now() - t0).count() / 1000.0;
  const ProcStat p1 = ReadProc(o.pid);
  const int asked_absent = CountTo(*o.sim, 3), asked_1 = CountTo(*o.sim, 1);

  // It comes back when it answers again.
  o.sim->SetSilent(3, false);
  const auto back0 = Clock::now();
  auto back = watch.Wait("relayboard/l/3/availability", "online", back0, 30s);
  ::kill(o.pid, SIGTERM);
  const int exit_status = WaitExit(o.pid);

  std::printf("relayd bench, one absent board: 1 line, boards 1..3, poll interval 100 ms, answer delay %d ms, "
              "closed loop to boards 1 and 2\n", kAnswerDelayMs);
  std::printf("all three present: median %.1f ms, p90 %.1f ms, max %.1f ms (%zu commands, %d lost)\n",
              testsupport::Median(present.ms), testsupport::Quantile(present.ms, 0.9),
              testsupport::Quantile(present.ms, 1.0), present.ms.size(), present.lost);
  std::printf("board 3 absent:    median %.1f ms, p90 %.1f ms, max %.1f ms (%zu commands, %d lost)\n",
              testsupport::Median(absent.ms), testsupport::Quantile(absent.ms, 0.9),
              testsupport::Quantile(absent.ms, 1.0), absent.ms.size(), absent.lost);
  std::printf("meanwhile board 3 was asked %.2f times/s, board 1 %.2f times/s (frames of any kind); relayd CPU %.1f %%\n",
              asked_absent / secs, asked_1 / secs, (p1.cpu_s - p0.cpu_s) / secs * 100.0);
  if (back) std::printf("board 3 online again %.0f ms after it answers again\n", Ms(*back - back0).count());
  else std::printf("board 3 did not come back within 30 s\n");
  std::printf("exit status after SIGTERM %d\n", exit_status);
  return present.lost == 0 && absent.lost == 0 && back && exit_status == 0 ? 0 : 1;
}

int RunNodelay(int commands) {
  std::printf("relayd bench, Nagle: 1 line, boards 1..3, poll 100 ms; a client with Nagle's algorithm on "
              "publishes and waits for the state\n");
  for (const bool broker_nodelay : {false, true}) {
    Broker broker(nullptr, broker_nodelay ? "set_tcp_nodelay true\n" : "");
    if (!broker.Start()) return 1;
    TimedClient watch(broker.port(), false), sender(broker.port(), false);
    watch.WaitSubscribed();
    sender.WaitSubscribed();
    OneLine o;
    if (!StartOneLine(o, broker.port(), watch, "debug")) return 1;
    const Loop loop = ClosedLoop(sender, watch, {1, 2}, commands, 0);
    ::kill(o.pid, SIGTERM);
    WaitExit(o.pid);
    // relayd's own view: accepted to confirmed, from its debug log.
    std::vector<double> own;
    std::ifstream log(o.log_path);
    std::string line;
    while (std::getline(log, line)) {
      const auto at = line.find("debug: confirmed ");
      const auto after = line.rfind(" after ");
      if (at != std::string::npos && after != std::string::npos) own.push_back(std::atof(line.c_str() + after + 7));
    }
    std::printf("mosquitto %-22s publish to state: median %.1f ms, p90 %.1f ms (%zu commands, %d lost); "
                "relayd accepted to confirmed: median %.0f ms\n",
                broker_nodelay ? "set_tcp_nodelay true:" : "default:", testsupport::Median(loop.ms),
                testsupport::Quantile(loop.ms, 0.9), loop.ms.size(), loop.lost, testsupport::Median(own));
  }
  return 0;
}

int RunFlapping(int seconds) {
  Broker broker;
  if (!broker.Start()) return 1;
  std::printf("relayd bench, flapping network line (reopen_interval_ms default), %d s each\n", seconds);
  for (const int hold_ms : {0, 1000}) {
    TurnAwayServer server(hold_ms);
    testsupport::TempDir dir;
    const std::string conf = dir.str() + "/relayd.toml", log = dir.str() + "/relayd.log";
    std::ofstream(conf) << "[broker]\nhost = \"127.0.0.1\"\nport = " << broker.port()
                        << "\nclient_id = \"flap\"\n[[lines]]\nname = \"l\"\nport = \"" << server.Address()
                        << "\"\n[[lines.boards]]\naddress = 1\n";
    const pid_t pid = Spawn({RelaydBinary(), "--config", conf}, log);
    std::this_thread::sleep_for(1s);  // start-up is not what is measured
    const ProcStat p0 = ReadProc(pid);
    const std::size_t lines0 = FileLines(log), opens0 = server.Clients();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double secs = Ms(Clock::now() - t0).count() / 1000.0;
    const ProcStat p1 = ReadProc(pid);
    const std::size_t lines1 = FileLines(log), opens1 = server.Clients();
    ::kill(pid, SIGTERM);
    const int exit_status = WaitExit(pid);
    std::printf("server %-32s CPU %.1f %% of a core, %.0f opens/min, %.0f log lines/min (info level), exit %d\n",
                hold_ms == 0 ? "turns each client away at once:" : "drops each client after 1 s:",
                (p1.cpu_s - p0.cpu_s) / secs * 100.0, static_cast<double>(opens1 - opens0) / secs * 60.0,
                static_cast<double>(lines1 - lines0) / secs * 60.0, exit_status);
  }
  return 0;
}

int RunLoad(int argc, char** argv);

// Simulated lines "l0".. on COM31.. with `boards` boards spread over them (addresses 0..),
// the configuration that names them, and relayd started with it.
struct Boards {
  testsupport::TempDir dir;
  testsupport::PortMap map;
  std::vector<std::unique_ptr<relaysim::Simulator>> sims;
  std::shared_ptr<std::atomic<long>> frames_to_boards = std::make_shared<std::atomic<long>>(0);
  std::vector<std::vector<int>> addresses;  // per line
  std::string conf_path, log_path;
  pid_t pid = -1;
};

// net: "" for pseudo-terminals, "tcp" or "rfc2217" for lines the simulators serve on 127.0.0.1.
bool StartBoards(Boards& b, int broker_port, int lines, int boards, bool paced, TimedClient& watch,
                 const std::string& level, const std::string& net = "") {
  std::string conf = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker_port) + "\nclient_id = \"bench\"\n";
  b.addresses.assign(static_cast<std::size_t>(lines), {});
  for (int i = 0; i < boards; ++i) b.addresses[static_cast<std::size_t>(i % lines)].push_back(i);
  for (int l = 0; l < lines; ++l) {
    relaysim::Options o;
    o.boards.clear();
    for (int a : b.addresses[static_cast<std::size_t>(l)]) o.boards.push_back({static_cast<std::uint8_t>(a), 0, -1, false});
    o.com_port = static_cast<unsigned>(31 + l);
    o.map_dir = b.map.dir();
    o.answer_delay_ms = paced ? kAnswerDelayMs : 0;
    o.pace = paced;
    o.log_limit = 1000;  // long runs: the frames are not what is measured here
    if (!net.empty()) {
      o.com_port = 0;
      o.listen = "127.0.0.1:0";
      o.rfc2217 = net == "rfc2217";
    }
    b.sims.push_back(std::make_unique<relaysim::Simulator>(o));
    b.sims.back()->SetFrameObserver([count = b.frames_to_boards](const relaysim::FrameRecord& r) {
      if (r.direction == relaysim::Direction::ToBoard) count->fetch_add(1, std::memory_order_relaxed);
    });
    std::string error;
    if (!b.sims.back()->Start(&error)) {
      std::fprintf(stderr, "relaysim: %s\n", error.c_str());
      return false;
    }
    const std::string port = net.empty() ? "COM" + std::to_string(31 + l) : b.sims.back()->DevicePath();
    conf += "\n[[lines]]\nname = \"l" + std::to_string(l) + "\"\nport = \"" + port +
            "\"\npoll_interval_ms = " + std::to_string(kPollMs) + "\n";
    for (int a : b.addresses[static_cast<std::size_t>(l)]) conf += "[[lines.boards]]\naddress = " + std::to_string(a) + "\n";
  }
  b.conf_path = b.dir.str() + "/relayd.toml";
  b.log_path = b.dir.str() + "/relayd.log";
  std::ofstream(b.conf_path) << conf;
  b.pid = Spawn({RelaydBinary(), "--config", b.conf_path, "--log-level", level}, b.log_path);
  for (int l = 0; l < lines; ++l) {
    for (int a : b.addresses[static_cast<std::size_t>(l)]) {
      const std::string t = "relayboard/l" + std::to_string(l) + "/" + std::to_string(a) + "/availability";
      if (!watch.Wait(t, "online", Clock::time_point{}, 30s)) {
        std::ifstream log(b.log_path);
        std::fprintf(stderr, "%s not online; relayd's log:\n%s\n", t.c_str(),
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        return false;
      }
    }
  }
  return true;
}

// Every board's availability published as "online" after t0; the time it took, or nothing.
std::optional<double> AllOnlineAfter(TimedClient& watch, const Boards& b, Clock::time_point t0) {
  for (std::size_t l = 0; l < b.addresses.size(); ++l) {
    for (int a : b.addresses[l]) {
      if (!watch.Wait("relayboard/l" + std::to_string(l) + "/" + std::to_string(a) + "/availability", "online", t0, 30s)) {
        return std::nullopt;
      }
    }
  }
  return Ms(Clock::now() - t0).count();
}

int RunSoak(long publishes, int lines, bool paced) {
  constexpr int kSoakBoards = 8;
  lines = std::clamp(lines, 1, kSoakBoards);
  Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "mosquitto did not start\n");
    return 1;
  }
  TimedClient watch(broker.port());
  watch.WaitSubscribed();
  Boards b;
  if (!StartBoards(b, broker.port(), lines, kSoakBoards, paced, watch, "debug")) return 1;
  std::vector<std::pair<long, long>> rss;  // (relayd's publishes so far, RSS kB)
  const long received0 = watch.Received();
  rss.emplace_back(0, ReadProc(b.pid).rss_kb);
  const ProcStat cpu0 = ReadProc(b.pid);

  // One client per line, one mask command in flight each, until enough has been published.
  std::atomic<long> commands{0}, lost{0};
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int l = 0; l < lines; ++l) {
    clients.emplace_back([&, l] {
      TimedClient c(broker.port());
      c.WaitSubscribed();
      const auto& boards = b.addresses[static_cast<std::size_t>(l)];
      for (long i = 0; !done.load(); ++i) {
        const int board = boards[static_cast<std::size_t>(i) % boards.size()];
        const bool on = (i / static_cast<long>(boards.size())) % 2 == 0;
        const std::string base = "relayboard/l" + std::to_string(l) + "/" + std::to_string(board);
        const auto t0 = Clock::now();
        c.Publish(base + "/set", on ? "0xFFFF" : "0x0000");
        if (!watch.Wait(base + "/16", on ? "ON" : "OFF", t0)) ++lost;
        ++commands;
      }
    });
  }
  long next_sample = publishes / 10;
  while (!done.load()) {
    const long published = watch.Received() - received0;
    if (published >= next_sample) {
      rss.emplace_back(published, ReadProc(b.pid).rss_kb);
      next_sample += publishes / 10;
    }
    if (published >= publishes || lost.load() > 100) done = true;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : clients) t.join();
  const double run_s = Ms(Clock::now() - start).count() / 1000.0;
  const ProcStat cpu1 = ReadProc(b.pid);
  const long published = watch.Received() - received0;
  rss.emplace_back(published, cpu1.rss_kb);

  // Reload after the wrap: SIGHUP until the new service says "online" and has its boards.
  const auto hup = Clock::now();
  ::kill(b.pid, SIGHUP);
  const auto status = watch.Wait("relayboard/status", "online", hup, 30s);
  const auto boards_online = AllOnlineAfter(watch, b, hup);
  const long rss_after_reload = ReadProc(b.pid).rss_kb;
  const auto term = Clock::now();
  ::kill(b.pid, SIGTERM);
  const int exit_status = WaitExit(b.pid, 30s);
  const double term_ms = Ms(Clock::now() - term).count();

  std::ifstream logf(b.log_path);
  std::string line;
  long confirmed = 0, errors = 0;
  while (std::getline(logf, line)) {
    confirmed += line.find("debug: confirmed") != std::string::npos;
    errors += line.find(" error: ") != std::string::npos;
  }
  std::printf("relayd soak: %d boards on %d line(s), %s, poll %d ms, mask commands (16 state messages each)\n",
              kSoakBoards, lines, paced ? "9600-baud pacing" : "no line pacing", kPollMs);
  std::printf("published: %ld messages in %.1f s (%.0f/s), %ld commands, %ld lost, %ld confirmed in relayd's log, "
              "%ld errors, %zu on error topics\n",
              published, run_s, static_cast<double>(published) / run_s, commands.load(), lost.load(), confirmed, errors,
              watch.Errors().size());
  std::printf("RSS kB by messages published:");
  for (const auto& [n, kb] : rss) std::printf(" %ld:%ld", n, kb);
  std::printf("; after the reload %ld\n", rss_after_reload);
  std::printf("relayd CPU during the stream: %.1f %% of one core\n", (cpu1.cpu_s - cpu0.cpu_s) / run_s * 100.0);
  std::printf("after %ld publishes (%s the message id's wrap at 65,535): SIGHUP to status online %s ms, to all boards "
              "online %s ms; SIGTERM to exit %.0f ms (status %d)\n",
              published, published > 65535 ? "past" : "short of", status ? std::to_string(static_cast<long>(Ms(*status - hup).count())).c_str() : "never",
              boards_online ? std::to_string(static_cast<long>(*boards_online)).c_str() : "never", term_ms, exit_status);
  const bool ok = lost == 0 && confirmed == commands && errors == 0 && watch.Errors().empty() && status &&
                  boards_online && exit_status == 0 && published >= publishes;
  std::printf("%s\n", ok ? "PASS: every command confirmed and published, reload and stop after the wrap" : "FAIL");
  return ok ? 0 : 1;
}

int RunPollCpu(int seconds, int lines, int boards_per_line) {
  Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "mosquitto did not start\n");
    return 1;
  }
  TimedClient watch(broker.port());
  watch.WaitSubscribed();
  Boards b;
  const int boards = lines * boards_per_line;
  if (!StartBoards(b, broker.port(), lines, boards, true, watch, "info")) return 1;
  std::this_thread::sleep_for(2s);  // past the start's publishes
  const ProcStat p0 = ReadProc(b.pid);
  const auto t0 = Clock::now();
  std::vector<double> per_board;  // one sample per 10 s: % of one core per board
  ProcStat last = p0;
  auto last_t = t0;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::min<Clock::duration>(10s, std::chrono::seconds(seconds) - (Clock::now() - t0)));
    const ProcStat p = ReadProc(b.pid);
    const auto now = Clock::now();
    per_board.push_back((p.cpu_s - last.cpu_s) / (Ms(now - last_t).count() / 1000.0) * 100.0 / boards);
    last = p;
    last_t = now;
  }
  const double total_s = Ms(last_t - t0).count() / 1000.0;
  const double overall = (last.cpu_s - p0.cpu_s) / total_s * 100.0;
  ::kill(b.pid, SIGTERM);
  const int exit_status = WaitExit(b.pid, 30s);
  std::printf("relayd polling %d boards (%d lines x %d), every %d ms, %.0f s\n", boards, lines, boards_per_line, kPollMs,
              total_s);
  std::printf("CPU: %.2f %% of one core in all, %.4f %% per board (median of %zu 10 s windows %.4f %%, max %.4f %%); "
              "goal under 0.02 %% per board, before 0.072 %%\n",
              overall, overall / boards, per_board.size(), testsupport::Median(per_board), testsupport::Quantile(per_board, 1.0));
  std::printf("exit status after SIGTERM %d\n", exit_status);

  // The same boards polled by the least a program can do (bare_line): this kernel's floor.
  std::vector<std::string> argv = {BARE_LINE_BINARY, std::to_string(seconds), std::to_string(kPollMs)};
  for (int l = 0; l < lines; ++l) {
    std::string arg = b.sims[static_cast<std::size_t>(l)]->DevicePath() + "=";
    for (int a : b.addresses[static_cast<std::size_t>(l)]) arg += std::to_string(a) + ",";
    argv.push_back(arg.substr(0, arg.size() - 1));
  }
  const long frames0 = b.frames_to_boards->load();
  const std::string bare_out = b.dir.str() + "/bare_line.txt";
  const pid_t bare = Spawn(argv, bare_out);
  int bare_status = 0;
  rusage use{};
  const bool bare_ok = bare > 0 && ::wait4(bare, &bare_status, 0, &use) == bare && WIFEXITED(bare_status) &&
                       WEXITSTATUS(bare_status) == 0;
  const double bare_s = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                        static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  const double bare_pct = bare_s / seconds * 100.0 / boards;
  std::ifstream said(bare_out);
  std::string bare_said;
  std::getline(said, bare_said);
  std::printf("the floor (bare_line: wait for the slot, write, sleep, read per exchange; %ld exchanges, %s): %.4f %% per board, "
              "%.2f wakeups per exchange; relayd takes %.1f x the floor\n",
              b.frames_to_boards->load() - frames0, bare_said.c_str(), bare_pct,
              static_cast<double>(use.ru_nvcsw) / std::max<double>(1.0, static_cast<double>(b.frames_to_boards->load() - frames0)),
              bare_pct > 0 ? overall / boards / bare_pct : 0.0);
  return exit_status == 0 && bare_ok ? 0 : 1;
}

}  // namespace

// Voluntary context switches of all of the process's threads.
long Wakeups(pid_t pid) {
  long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    total += static_cast<long>(testsupport::StatusKiB("voluntary_ctxt_switches", std::to_string(pid) + "/task/" +
                                                      t.path().filename().string()));
  }
  return total;
}

struct Calls {
  long total = 0;
  std::vector<std::pair<long, std::string>> top;  // calls, name; most first
};

// The table strace -c writes: the calls per system call and the total.
Calls ReadStraceTable(const std::string& path) {
  Calls c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    // "% time seconds usecs/call calls [errors] syscall".
    const std::string name = w.back();
    const long calls = std::atol(w[3].c_str());
    if (name == "total") c.total = calls;
    else c.top.emplace_back(calls, name);
  }
  std::sort(c.top.rbegin(), c.top.rend());
  return c;
}

int RunFloor(int seconds, std::vector<std::string> kinds) {
  if (kinds.empty()) kinds = {"pty", "tcp", "rfc2217"};
  Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "mosquitto did not start\n");
    return 1;
  }
  TimedClient watch(broker.port());
  watch.WaitSubscribed();
  std::printf("relayd at the line's floor: %d lines x %d boards, poll %d ms, answer delay %d ms, 9600-baud pacing, "
              "%d s per figure\n",
              kLines, kBoards, kPollMs, kAnswerDelayMs, seconds);
  bool ok = true;
  for (const std::string& kind : kinds) {
    Boards b;
    if (!StartBoards(b, broker.port(), kLines, kLines * kBoards, true, watch, "info", kind == "pty" ? "" : kind)) return 1;
    std::this_thread::sleep_for(2s);  // past the start's publishes
    const long w0 = Wakeups(b.pid), e0 = b.frames_to_boards->load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long w1 = Wakeups(b.pid), e1 = b.frames_to_boards->load();
    const std::string table = b.dir.str() + "/strace.txt";
    const pid_t tracer = Spawn({"/usr/bin/strace", "-c", "-f", "-q", "-o", table, "-p", std::to_string(b.pid)});
    std::this_thread::sleep_for(500ms);  // attached to every thread
    const long s0 = b.frames_to_boards->load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long s1 = b.frames_to_boards->load();
    ::kill(tracer, SIGINT);
    const int traced = WaitExit(tracer, 30s);
    const Calls calls = ReadStraceTable(table);
    ::kill(b.pid, SIGTERM);
    const int exit_status = WaitExit(b.pid, 30s);
    const double exchanges = static_cast<double>(e1 - e0), traced_exchanges = static_cast<double>(s1 - s0);
    const double goal_calls = kind == "pty" ? 5 : 6;
    const char* before_calls = kind == "pty" ? "16.6" : "about 23";
    std::printf("%-8s %6.0f exchanges: wakeups per exchange %.2f (goal <= 2, before 3.2)\n", kind.c_str(), exchanges,
                exchanges > 0 ? static_cast<double>(w1 - w0) / exchanges : 0.0);
    if (calls.total > 0 && traced_exchanges > 0) {
      std::printf("%-8s %6.0f exchanges: system calls per exchange %.2f (goal <= %.0f, before %s):", kind.c_str(),
                  traced_exchanges, static_cast<double>(calls.total) / traced_exchanges, goal_calls, before_calls);
      for (std::size_t i = 0; i < calls.top.size() && i < 6; ++i) {
        std::printf(" %s %.2f", calls.top[i].second.c_str(), static_cast<double>(calls.top[i].first) / traced_exchanges);
      }
      std::printf("\n");
    } else {
      std::printf("%-8s system calls: strace gave no table (exit %d; ptrace allowed here?)\n", kind.c_str(), traced);
      ok = false;
    }
    ok = ok && exit_status == 0 && exchanges > 0;
  }
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  // relayd keeps its state (and writes every change) as a service does, in a folder of the
  // run's own: never in the user's own state folder.
  testsupport::TempDir state;
  testsupport::ScopedEnv state_dir("STATE_DIRECTORY", state.str());
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "floor") return RunFloor(argc > 2 ? std::atoi(argv[2]) : 20, std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
  if (mode == "absent") return RunAbsent(argc > 2 ? std::atoi(argv[2]) : 200);
  if (mode == "nodelay") return RunNodelay(argc > 2 ? std::atoi(argv[2]) : 200);
  if (mode == "flapping") return RunFlapping(argc > 2 ? std::atoi(argv[2]) : 20);
  if (mode == "soak") {
    return RunSoak(argc > 2 ? std::atol(argv[2]) : 200000, argc > 3 ? std::atoi(argv[3]) : 4,
                   argc > 4 && std::string(argv[4]) == "paced");
  }
  if (mode == "poll-cpu") {
    return RunPollCpu(argc > 2 ? std::atoi(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 4,
                      argc > 4 ? std::atoi(argv[4]) : 8);
  }
  return RunLoad(argc, argv);
}

namespace {

int RunLoad(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 200;
  testsupport::TempDir dir;
  testsupport::PortMap map;
  Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "mosquitto did not start\n");
    return 1;
  }
  std::vector<std::unique_ptr<relaysim::Simulator>> sims;
  std::string conf = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) + "\nclient_id = \"bench\"\n";
  for (int l = 0; l < kLines; ++l) {
    relaysim::Options o;
    o.boards.clear();
    for (int b = 0; b < kBoards; ++b) o.boards.push_back({static_cast<std::uint8_t>(b), 0, -1, false});
    o.com_port = static_cast<unsigned>(11 + l);
    o.map_dir = map.dir();
    o.answer_delay_ms = kAnswerDelayMs;
    sims.push_back(std::make_unique<relaysim::Simulator>(o));
    std::string error;
    if (!sims.back()->Start(&error)) {
      std::fprintf(stderr, "relaysim: %s\n", error.c_str());
      return 1;
    }
    conf += "\n[[lines]]\nname = \"l" + std::to_string(l) + "\"\nport = \"COM" + std::to_string(11 + l) +
            "\"\npoll_interval_ms = " + std::to_string(kPollMs) + "\n";
    for (int b = 0; b < kBoards; ++b) conf += "[[lines.boards]]\naddress = " + std::to_string(b) + "\n";
  }
  const std::string conf_path = dir.str() + "/relayd.toml", log_path = dir.str() + "/relayd.log";
  std::ofstream(conf_path) << conf;
  TimedClient watch(broker.port());
  watch.WaitSubscribed();
  pid_t pid = Spawn({RelaydBinary(), "--config", conf_path, "--log-level", "debug"}, log_path);
  for (int l = 0; l < kLines; ++l) {
    for (int b = 0; b < kBoards; ++b) {
      const std::string t = "relayboard/l" + std::to_string(l) + "/" + std::to_string(b) + "/availability";
      if (!watch.Wait(t, "online", Clock::time_point{}, 20s)) {
        std::fprintf(stderr, "%s not online\n", t.c_str());
        return 1;
      }
    }
  }
  for (auto& s : sims) s->ClearLog();

  // Idle polling first: relayd's CPU with nothing to do but poll 32 boards.
  const ProcStat idle0 = ReadProc(pid);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(5s);
  const ProcStat idle1 = ReadProc(pid);
  const double idle_cpu = (idle1.cpu_s - idle0.cpu_s) / Ms(Clock::now() - idle_start).count() * 1000.0 * 100.0;

  // Commands: each line's client sends its share one after the other, boards in turn, each
  // command switching a channel so that its confirmation shows as a new state.
  std::vector<std::vector<double>> latency(kLines);
  std::vector<std::vector<std::string>> expected(kLines);
  std::atomic<int> lost{0};
  const ProcStat run0 = ReadProc(pid);
  const auto run_start = Clock::now();
  std::vector<std::thread> clients;
  for (int l = 0; l < kLines; ++l) {
    clients.emplace_back([&, l] {
      TimedClient c(broker.port());
      c.WaitSubscribed();
      const int share = commands / kLines + (l < commands % kLines ? 1 : 0);
      for (int i = 0; i < share; ++i) {
        const int board = i % kBoards;
        const int round = i / kBoards;
        const int channel = round % 16 + 1;
        const bool on = (round / 16) % 2 == 0;
        const std::string base = "relayboard/l" + std::to_string(l) + "/" + std::to_string(board) + "/" + std::to_string(channel);
        expected[static_cast<std::size_t>(l)].push_back(relaysim::Hex(relay::BuildCommandFrame(
            static_cast<std::uint8_t>(board), on ? relay::CMD_CHANNEL_ON : relay::CMD_CHANNEL_OFF, 0, 0, 0,
            static_cast<std::uint8_t>(channel))));
        const auto t0 = Clock::now();
        c.Publish(base + "/set", on ? "ON" : "OFF");
        auto at = watch.Wait(base, on ? "ON" : "OFF", t0);
        if (!at) {
          ++lost;
          continue;
        }
        latency[static_cast<std::size_t>(l)].push_back(Ms(*at - t0).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  const double run_s = Ms(Clock::now() - run_start).count() / 1000.0;
  const ProcStat run1 = ReadProc(pid);

  // What went over the wire: every command frame once, in the order sent, per line.
  int wire_ok = 0, wire_bad = 0;
  for (int l = 0; l < kLines; ++l) {
    std::vector<std::string> got;
    for (const auto& r : sims[static_cast<std::size_t>(l)]->Log()) {
      if (r.direction == relaysim::Direction::ToBoard && r.bytes[2] != relay::CMD_QUERY_STATUS) got.push_back(relaysim::Hex(r.bytes));
    }
    if (got == expected[static_cast<std::size_t>(l)]) {
      wire_ok += static_cast<int>(got.size());
    } else {
      wire_bad += 1;
      std::fprintf(stderr, "line l%d: %zu command frames on the wire, %zu expected\n", l, got.size(),
                   expected[static_cast<std::size_t>(l)].size());
    }
  }

  // Board-side changes: a relay switched on the board, timed until its message arrives.
  std::vector<double> change_ms;
  int missed_changes = 0;
  for (int i = 0; i < changes; ++i) {
    const int l = i % kLines, board = (i / kLines) % kBoards, channel = 16;
    auto& sim = *sims[static_cast<std::size_t>(l)];
    const bool on = (sim.Mask(static_cast<std::uint8_t>(board)).value_or(0) & 0x8000) == 0;
    const std::string topic = "relayboard/l" + std::to_string(l) + "/" + std::to_string(board) + "/16";
    const auto t0 = Clock::now();
    sim.SetChannel(static_cast<std::uint8_t>(board), channel, on);
    if (auto at = watch.Wait(topic, on ? "ON" : "OFF", t0)) {
      change_ms.push_back(Ms(*at - t0).count());
    } else {
      ++missed_changes;
    }
    // Changes spaced at random within a poll period, so they fall anywhere in the cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7)));
  }

  ::kill(pid, SIGTERM);
  const int exit_status = WaitExit(pid);
  std::ifstream logf(log_path);
  std::string line;
  int confirmed = 0, errors = 0;
  while (std::getline(logf, line)) {
    confirmed += line.find("debug: confirmed") != std::string::npos;
    errors += line.find(" error: ") != std::string::npos;
  }

  std::vector<double> all;
  for (auto& v : latency) all.insert(all.end(), v.begin(), v.end());
  // One exchange at 9600 8N1: a command frame and a reply frame of 80 bits each, plus the
  // simulated board's answer delay.
  const double floor_ms = 2 * 80.0 / 9.6 + kAnswerDelayMs;
  std::printf("relayd bench: %d lines x %d boards, poll interval %d ms, answer delay %d ms\n", kLines, kBoards, kPollMs,
              kAnswerDelayMs);
  std::printf("commands: %d sent, %zu state messages, %d lost, %d confirmed in relayd's log, %d errors, %zu on error topics\n",
              commands, all.size(), lost.load(), confirmed, errors, watch.Errors().size());
  std::printf("wire: %d command frames exactly as sent, %d lines with a difference\n", wire_ok, wire_bad);
  std::printf("publish to confirmed state: median %.1f ms, p99 %.1f ms, max %.1f ms (physical floor %.1f ms: "
              "frame out + board delay + frame back)\n",
              testsupport::Quantile(all, 0.5), testsupport::Quantile(all, 0.99), testsupport::Quantile(all, 1.0), floor_ms);
  std::printf("throughput: %.0f commands/s over %.1f s (4 lines in parallel)\n", static_cast<double>(all.size()) / run_s, run_s);
  std::printf("board change to MQTT message: median %.1f ms, p99 %.1f ms (%zu samples, %d missed; each board is "
              "polled every %d ms)\n",
              testsupport::Quantile(change_ms, 0.5), testsupport::Quantile(change_ms, 0.99), change_ms.size(), missed_changes, kPollMs);
  std::printf("relayd CPU: %.2f %% of one core while polling 32 boards, %.2f %% during the commands\n", idle_cpu,
              (run1.cpu_s - run0.cpu_s) / run_s * 100.0);
  std::printf("relayd memory: RSS %ld kB, peak %ld kB; exit status after SIGTERM %d\n", run1.rss_kb, run1.hwm_kb, exit_status);
  const bool ok = lost == 0 && missed_changes == 0 && wire_bad == 0 && confirmed == commands && errors == 0 && watch.Errors().empty() &&
                  exit_status == 0;
  std::printf("%s\n", ok ? "PASS: none lost or duplicated, each confirmed" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace
