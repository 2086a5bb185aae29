#include "relaysim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "port_names.h"

namespace relaysim {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One byte of 8N1 at 9600 baud: ten bit times.
constexpr auto kByteTime = std::chrono::nanoseconds(1'041'667);
// A board forgets a half-received frame after this much quiet on the line.
constexpr auto kFrameSilence = std::chrono::milliseconds(20);

std::string ErrnoText(const std::string& what, int code) {
  char buf[256];
  return what + ": " + strerror_r(code, buf, sizeof buf);
}

std::string HexBytes(const std::uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

struct Board {
  BoardConfig config;
  int frames_acted = 0;
};

struct TxByte {
  Clock::time_point due;
  std::uint8_t byte = 0;
  std::uint64_t completes_reply = 0;  // id of the reply whose last byte this is, 0 for none
  bool noise = false;
};

struct PendingReply {
  relay::RelayFrame frame{};
  std::uint8_t command = 0;  // the command it answers
  Clock::time_point command_end;
  bool valid = true;
};

struct JogRelease {
  Clock::time_point due;
  std::size_t board = 0;  // index: the board may change its address meanwhile
  int channel = 0;
};

struct AnswerSample {
  std::uint8_t command = 0;
  double delay_ms = 0;
};

}  // namespace

struct Simulator::Impl {
  explicit Impl(Options o) : options(std::move(o)), faults(options.faults), answer_delay_ms(options.answer_delay_ms) {
    for (const auto& b : options.boards) boards.push_back(Board{b, 0});
    rng.seed(faults.seed);
  }

  Options options;
  std::function<void(const FrameRecord&)> observer;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // log grew or was cleared, line unplugged, thread ended

  // Everything below is guarded by mu.
  std::vector<Board> boards;
  Faults faults;
  int answer_delay_ms;
  std::mt19937 rng;
  bool started = false;
  bool stop_requested = false;
  bool unplug_requested = false;
  bool unplugged = false;
  bool thread_running = false;
  std::thread::id thread_id;
  int master = -1;
  int kept_slave = -1;
  int wake = -1;
  std::string device;
  std::string map_entry;
  Clock::time_point start_time{};
  std::FILE* json = nullptr;

  std::deque<FrameRecord> log;
  std::deque<AnswerSample> samples;
  std::uint64_t log_generation = 0;
  std::size_t commands_since_clear = 0;

  std::deque<TxByte> tx;  // sorted by due time
  Clock::time_point tx_free_at{};
  std::map<std::uint64_t, PendingReply> pending;
  std::uint64_t next_reply_id = 1;
  std::vector<std::uint8_t> inject;
  std::vector<JogRelease> releases;

  // Receiver state, touched only by the line's thread (under mu all the same).
  std::vector<std::uint8_t> rx;
  Clock::time_point rx_last{};
  std::vector<std::uint8_t> garbage;

  std::vector<FrameRecord> to_report;  // handed to the observer outside the lock

  std::thread thread;

  // --- helpers, all called with mu held ---

  double Since(Clock::time_point t) const {
    return std::chrono::duration<double>(t - start_time).count();
  }

  void JsonLine(Clock::time_point t, Direction dir, const char* kind, const std::uint8_t* data,
                std::size_t n, bool frame, bool valid) {
    if (json == nullptr) return;
    std::string line = "{\"time\":";
    char num[64];
    std::snprintf(num, sizeof num, "%.6f", Since(t));
    line += num;
    line += dir == Direction::ToBoard ? ",\"dir\":\"to_board\"" : ",\"dir\":\"from_board\"";
    line += ",\"kind\":\"";
    line += kind;
    line += "\",\"bytes\":\"" + HexBytes(data, n) + "\"";
    if (frame) {
      line += ",\"address\":" + std::to_string(data[1]) + ",\"command\":" + std::to_string(data[2]);
    }
    line += valid ? ",\"valid\":true}\n" : ",\"valid\":false}\n";
    std::fputs(line.c_str(), json);
    // A killed simulator still leaves a complete log behind.
    std::fflush(json);
  }

  void Record(Clock::time_point t, Direction dir, const relay::RelayFrame& frame, bool valid) {
    FrameRecord r{t, dir, frame, valid};
    log.push_back(r);
    if (dir == Direction::ToBoard) ++commands_since_clear;
    if (options.log_limit != 0) {
      while (log.size() > options.log_limit) log.pop_front();
      while (samples.size() > options.log_limit) samples.pop_front();
    }
    ++log_generation;
    JsonLine(t, dir, "frame", frame.data(), frame.size(), true, valid);
    if (observer) to_report.push_back(r);
    changed.notify_all();
  }

  void FlushGarbage(Clock::time_point t) {
    if (garbage.empty()) return;
    JsonLine(t, Direction::ToBoard, "garbage", garbage.data(), garbage.size(), false, false);
    garbage.clear();
  }

  double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  // Whether the board takes this frame at all: a silent board neither answers nor acts.
  bool Acts(Board& b) {
    if (b.config.silent) return false;
    if (b.config.silent_after_frames >= 0 && b.frames_acted >= b.config.silent_after_frames) return false;
    ++b.frames_acted;
    return true;
  }

  void ScheduleReply(relay::RelayFrame reply, std::uint8_t command, Clock::time_point command_end) {
    // Every choice is drawn each time, so one seed gives one sequence whatever the ratios.
    const bool drop = Uniform() < faults.drop_reply_ratio;
    const bool corrupt = Uniform() < faults.corrupt_reply_ratio;
    const bool split = Uniform() < faults.split_reply_ratio;
    const std::size_t split_at = 1 + rng() % 7;
    if (drop) {
      JsonLine(command_end, Direction::FromBoard, "dropped", reply.data(), reply.size(), true, true);
      return;
    }
    bool valid = true;
    if (corrupt) {
      reply[7] = static_cast<std::uint8_t>(reply[7] + 1 + rng() % 255);
      valid = false;
    }
    const auto byte_step = options.pace ? kByteTime : Clock::duration::zero();
    auto due = std::max(command_end + std::chrono::milliseconds(std::max(0, answer_delay_ms)), tx_free_at);
    for (int i = 0; i < faults.noise_bytes; ++i) {
      tx.push_back(TxByte{due, static_cast<std::uint8_t>(rng()), 0, true});
      due += byte_step;
    }
    const std::uint64_t id = next_reply_id++;
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (split && i == split_at) due += std::chrono::milliseconds(std::max(0, faults.split_pause_ms));
      tx.push_back(TxByte{due, reply[i], i + 1 == reply.size() ? id : 0, false});
      if (i + 1 < reply.size()) due += byte_step;
    }
    // The next reply starts after this one has left the line.
    tx_free_at = due + byte_step;
    pending[id] = PendingReply{reply, command, command_end, valid};
  }

  void StatusReply(const Board& b, std::uint8_t command, Clock::time_point t) {
    const std::uint16_t m = b.config.mask;
    ScheduleReply(relay::BuildReplyFrame(b.config.address, command, 0, 0, relay::MaskHigh(m), relay::MaskLow(m)),
                  command, t);
  }

  void HandleCommand(const relay::RelayFrame& f, Clock::time_point t) {
    const std::uint8_t address = f[1];
    const std::uint8_t command = f[2];
    if (address == relay::SETUP_ADDRESS &&
        (command == relay::CMD_READ_ADDRESS || command == relay::CMD_WRITE_ADDRESS)) {
      // Every board on the line takes the address commands; that is why they are meant for a
      // line with a single board. Here the answers follow each other instead of colliding.
      for (auto& b : boards) {
        if (!Acts(b)) continue;
        if (command == relay::CMD_READ_ADDRESS) {
          ScheduleReply(relay::BuildReplyFrame(b.config.address, command, 0, 0, 0, 0), command, t);
        } else {
          b.config.address = f[6];
          StatusReply(b, command, t);
        }
      }
      return;
    }
    const bool known = command == relay::CMD_QUERY_STATUS || command == relay::CMD_CHANNEL_OFF ||
                       command == relay::CMD_CHANNEL_ON || command == relay::CMD_SET_ALL ||
                       command == relay::CMD_CHANNEL_JOG;
    if (!known) return;
    for (std::size_t i = 0; i < boards.size(); ++i) {
      Board& b = boards[i];
      if (b.config.address != address || !Acts(b)) continue;
      const int channel = f[6];
      const bool channel_ok = channel >= 1 && channel <= relay::kChannelCount;
      const auto bit = static_cast<std::uint16_t>(channel_ok ? 1u << (channel - 1) : 0u);
      switch (command) {
        case relay::CMD_CHANNEL_OFF: b.config.mask = static_cast<std::uint16_t>(b.config.mask & ~bit); break;
        case relay::CMD_CHANNEL_ON: b.config.mask = static_cast<std::uint16_t>(b.config.mask | bit); break;
        case relay::CMD_SET_ALL: b.config.mask = relay::MaskFromBytes(f[5], f[6]); break;
        case relay::CMD_CHANNEL_JOG:
          if (channel_ok) {
            b.config.mask = static_cast<std::uint16_t>(b.config.mask | bit);
            // A second jog of the same channel restarts its time.
            std::erase_if(releases, [&](const JogRelease& r) { return r.board == i && r.channel == channel; });
            releases.push_back(JogRelease{t + std::chrono::milliseconds(std::max(0, options.jog_ms)), i, channel});
          }
          break;
        default: break;
      }
      StatusReply(b, command, t);
    }
  }

  void TakeByte(std::uint8_t byte, Clock::time_point t) {
    if (rx.empty()) {
      if (byte != relay::FRAME_START_COMMAND) {
        garbage.push_back(byte);
        if (garbage.size() >= 64) FlushGarbage(t);
        return;
      }
      FlushGarbage(t);
    }
    rx.push_back(byte);
    rx_last = t;
    if (rx.size() < 8) return;
    relay::RelayFrame f{};
    std::copy(rx.begin(), rx.end(), f.begin());
    const bool valid = relay::ChecksumMatches(f);
    Record(t, Direction::ToBoard, f, valid);
    if (valid) {
      rx.clear();
      HandleCommand(f, t);
      return;
    }
    // A board hunts for the next start byte inside what it just dropped.
    auto next = std::find(rx.begin() + 1, rx.end(), relay::FRAME_START_COMMAND);
    rx.erase(rx.begin(), next);
  }

  void DropStalePartialFrame(Clock::time_point now) {
    if (!rx.empty() && now - rx_last >= kFrameSilence) {
      garbage.insert(garbage.end(), rx.begin(), rx.end());
      rx.clear();
      FlushGarbage(now);
    }
  }

  void ReleaseJogs(Clock::time_point now) {
    for (auto it = releases.begin(); it != releases.end();) {
      if (it->due <= now) {
        Board& b = boards[it->board];
        b.config.mask = static_cast<std::uint16_t>(b.config.mask & ~(1u << (it->channel - 1)));
        it = releases.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Writes what the line can take; a receiver that does not read loses bytes, as on a real line.
  std::size_t WriteMaster(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && master >= 0) {
      ssize_t w = ::write(master, data + done, n - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      break;
    }
    return done;
  }

  void SendInjected(Clock::time_point now) {
    if (inject.empty()) return;
    WriteMaster(inject.data(), inject.size());
    JsonLine(now, Direction::FromBoard, "inject", inject.data(), inject.size(), false, false);
    inject.clear();
  }

  void SendDue(Clock::time_point now) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, std::uint64_t>> ends;  // position after a reply's last byte, its id
    std::vector<std::uint8_t> noise;
    while (!tx.empty() && tx.front().due <= now) {
      const TxByte& b = tx.front();
      bytes.push_back(b.byte);
      if (b.noise) noise.push_back(b.byte);
      if (b.completes_reply != 0) ends.emplace_back(bytes.size(), b.completes_reply);
      tx.pop_front();
    }
    if (bytes.empty()) return;
    const std::size_t written = WriteMaster(bytes.data(), bytes.size());
    const auto sent = Clock::now();
    if (!noise.empty()) JsonLine(sent, Direction::FromBoard, "noise", noise.data(), noise.size(), false, false);
    for (const auto& [end, id] : ends) {
      auto it = pending.find(id);
      if (it == pending.end()) continue;
      const PendingReply& r = it->second;
      if (end <= written) {
        Record(sent, Direction::FromBoard, r.frame, r.valid);
        samples.push_back(AnswerSample{r.command, std::chrono::duration<double, std::milli>(sent - r.command_end).count()});
      } else {
        JsonLine(sent, Direction::FromBoard, "overflow", r.frame.data(), r.frame.size(), true, r.valid);
      }
      pending.erase(it);
    }
  }

  void CloseLine() {
    if (master >= 0) ::close(master);
    if (kept_slave >= 0) ::close(kept_slave);
    master = -1;
    kept_slave = -1;
  }

  void DoUnplug(Clock::time_point now) {
    if (unplugged) return;
    CloseLine();
    unplugged = true;
    tx.clear();
    pending.clear();
    inject.clear();
    rx.clear();
    garbage.clear();
    if (json != nullptr) {
      std::string line = "{\"time\":";
      char num[64];
      std::snprintf(num, sizeof num, "%.6f", Since(now));
      line += num;
      line += ",\"kind\":\"unplug\"}\n";
      std::fputs(line.c_str(), json);
      std::fflush(json);
    }
    changed.notify_all();
  }

  std::optional<Clock::time_point> UnplugTime() const {
    if (unplugged || faults.unplug_after_ms < 0) return std::nullopt;
    return start_time + std::chrono::milliseconds(faults.unplug_after_ms);
  }

  void Serve();
  bool CreateMapEntry(std::string* error);
  void RemoveMapEntry();
  void Wake() const {
    if (wake < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
};

void Simulator::Impl::Serve() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (stop_requested) break;
    auto now = Clock::now();
    auto unplug_at = UnplugTime();
    if (unplug_requested || (unplug_at && *unplug_at <= now)) DoUnplug(now);
    ReleaseJogs(now);
    DropStalePartialFrame(now);
    SendInjected(now);
    SendDue(now);

    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!tx.empty()) consider(tx.front().due);
    if (!rx.empty()) consider(rx_last + kFrameSilence);
    for (const auto& r : releases) consider(r.due);
    if (auto u = UnplugTime()) consider(*u);

    std::vector<FrameRecord> report;
    report.swap(to_report);
    const int line = master;
    lock.unlock();

    for (const auto& r : report) observer(r);

    pollfd fds[2] = {{wake, POLLIN, 0}, {line, POLLIN, 0}};
    const nfds_t nfds = line >= 0 ? 2 : 1;
    timespec ts{};
    timespec* timeout = nullptr;
    if (next) {
      auto left = std::max(Clock::duration::zero(), *next - Clock::now());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    int r = ::ppoll(fds, nfds, timeout, nullptr);
    std::uint8_t buf[512];
    ssize_t got = 0;
    bool line_gone = false;
    if (r > 0) {
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
      }
      if (nfds == 2 && fds[1].revents != 0) {
        got = ::read(line, buf, sizeof buf);
        const int code = got < 0 ? errno : 0;
        const bool hup = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (got == 0 || (got < 0 && code != EAGAIN && code != EINTR) || (got < 0 && hup)) line_gone = true;
        if (got < 0) got = 0;
      }
    }
    const auto when = Clock::now();
    lock.lock();
    for (ssize_t i = 0; i < got; ++i) TakeByte(buf[i], when);
    // The kept slave descriptor prevents this; should the line still vanish, stop watching it.
    if (line_gone && master == line) DoUnplug(when);
  }
  thread_running = false;
  changed.notify_all();
}

bool Simulator::Impl::CreateMapEntry(std::string* error) {
  if (options.com_port == 0) return true;
  if (options.com_port > relay::kMaxPortNumber) {
    *error = "port number " + std::to_string(options.com_port) + " is outside COM1..COM255";
    return false;
  }
  const fs::path dir = options.map_dir.empty() ? relay::PortMapDirectory() : options.map_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "create " + dir.string() + ": " + ec.message();
    return false;
  }
  const fs::path entry = dir / ("COM" + std::to_string(options.com_port));
  auto status = fs::symlink_status(entry, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_symlink(status)) {
      *error = entry.string() + " exists and is not a symbolic link; it is left alone";
      return false;
    }
    // Replace only what an earlier simulator left behind: a link to a vanished device or to a
    // pseudo-terminal. A link to real hardware is the user's own setting.
    fs::path target = fs::read_symlink(entry, ec);
    if (!ec && target.is_relative()) target = dir / target;
    const bool gone = !fs::exists(target, ec);
    const bool pty = target.string().starts_with("/dev/pts/");
    if (!gone && !pty) {
      *error = entry.string() + " already points to " + target.string() + "; choose another port or map directory";
      return false;
    }
    fs::remove(entry, ec);
  }
  fs::create_symlink(device, entry, ec);
  if (ec) {
    *error = "create " + entry.string() + ": " + ec.message();
    return false;
  }
  map_entry = entry.string();
  return true;
}

void Simulator::Impl::RemoveMapEntry() {
  if (map_entry.empty()) return;
  std::error_code ec;
  // Someone may have put their own entry there meanwhile; only ours is taken away.
  auto target = fs::read_symlink(map_entry, ec);
  if (!ec && target == device) fs::remove(map_entry, ec);
  map_entry.clear();
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl& s = *impl_;
  if (s.started) {
    *error = "the simulator has already been started";
    return false;
  }
  auto fail = [&](const std::string& what, int code) {
    *error = code != 0 ? ErrnoText(what, code) : what;
    s.CloseLine();
    if (s.wake >= 0) ::close(s.wake);
    s.wake = -1;
    if (s.json != nullptr) std::fclose(s.json);
    s.json = nullptr;
    return false;
  };
  s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.master < 0) return fail("posix_openpt", errno);
  if (::grantpt(s.master) != 0) return fail("grantpt", errno);
  if (::unlockpt(s.master) != 0) return fail("unlockpt", errno);
  char name[128];
  if (int rc = ::ptsname_r(s.master, name, sizeof name); rc != 0) return fail("ptsname", rc);
  s.device = name;
  // Held for the simulator's whole life: a program may close and reopen the port without the
  // master side seeing a hang-up in between.
  s.kept_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (s.kept_slave < 0) return fail("open " + s.device, errno);
  termios tio{};
  if (::tcgetattr(s.kept_slave, &tio) != 0) return fail("tcgetattr " + s.device, errno);
  // Raw at once, so nothing is echoed back before a program configures the line.
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  if (::tcsetattr(s.kept_slave, TCSANOW, &tio) != 0) return fail("tcsetattr " + s.device, errno);
  int flags = ::fcntl(s.master, F_GETFL);
  if (flags < 0 || ::fcntl(s.master, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl", errno);
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) return fail("eventfd", errno);
  if (!s.options.log_path.empty()) {
    s.json = std::fopen(s.options.log_path.c_str(), "we");
    if (s.json == nullptr) return fail("open " + s.options.log_path, errno);
  }
  std::string map_error;
  if (!s.CreateMapEntry(&map_error)) return fail(map_error, 0);
  s.start_time = Clock::now();
  s.tx_free_at = s.start_time;
  s.started = true;
  s.thread_running = true;
  s.thread = std::thread([&s] { s.Serve(); });
  s.thread_id = s.thread.get_id();
  return true;
}

void Simulator::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.started || s.stop_requested) return;
    s.stop_requested = true;
    s.Wake();
  }
  if (s.thread.joinable()) s.thread.join();
  std::lock_guard<std::mutex> lock(s.mu);
  s.CloseLine();
  if (s.wake >= 0) ::close(s.wake);
  s.wake = -1;
  s.RemoveMapEntry();
  if (s.json != nullptr) std::fclose(s.json);
  s.json = nullptr;
  s.changed.notify_all();
}

std::string Simulator::DevicePath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->device;
}

std::string Simulator::MapEntryPath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->map_entry;
}

std::optional<std::uint16_t> Simulator::Mask(std::uint8_t address) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& b : impl_->boards) {
    if (b.config.address == address) return b.config.mask;
  }
  return std::nullopt;
}

void Simulator::SetMask(std::uint8_t address, std::uint16_t mask) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& b : impl_->boards) {
    if (b.config.address == address) b.config.mask = mask;
  }
}

bool Simulator::SetChannel(std::uint8_t address, int channel, bool on) {
  if (channel < 1 || channel > relay::kChannelCount) return false;
  std::lock_guard<std::mutex> lock(impl_->mu);
  bool found = false;
  const auto bit = static_cast<std::uint16_t>(1u << (channel - 1));
  for (auto& b : impl_->boards) {
    if (b.config.address != address) continue;
    b.config.mask = static_cast<std::uint16_t>(on ? (b.config.mask | bit) : (b.config.mask & ~bit));
    found = true;
  }
  return found;
}

void Simulator::SetSilent(std::uint8_t address, bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& b : impl_->boards) {
    if (b.config.address != address) continue;
    b.config.silent = silent;
    // Speaking again means speaking again, also for a board that fell silent after N frames.
    if (!silent) b.config.silent_after_frames = -1;
  }
}

std::vector<std::uint8_t> Simulator::Addresses() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::uint8_t> out;
  for (const auto& b : impl_->boards) out.push_back(b.config.address);
  return out;
}

void Simulator::SetAnswerDelay(int ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answer_delay_ms = ms;
}

void Simulator::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const bool reseed = faults.seed != impl_->faults.seed;
  impl_->faults = faults;
  if (reseed) impl_->rng.seed(faults.seed);
  impl_->Wake();  // the unplug time may have moved
}

void Simulator::Unplug() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.started || s.unplugged) return;
  if (!s.thread_running || std::this_thread::get_id() == s.thread_id) {
    s.DoUnplug(Clock::now());
    return;
  }
  s.unplug_requested = true;
  s.Wake();
  s.changed.wait(lock, [&] { return s.unplugged || !s.thread_running; });
}

bool Simulator::Unplugged() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->unplugged;
}

void Simulator::Inject(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->started || impl_->unplugged || impl_->stop_requested) return;
  impl_->inject.insert(impl_->inject.end(), bytes.begin(), bytes.end());
  impl_->Wake();
}

std::vector<FrameRecord> Simulator::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

void Simulator::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
  impl_->samples.clear();
  impl_->commands_since_clear = 0;
  ++impl_->log_generation;
  impl_->changed.notify_all();
}

bool Simulator::WaitFor(const std::function<bool(const std::vector<FrameRecord>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    // The predicate runs on a copy without the lock, so it may call back into the simulator.
    std::vector<FrameRecord> snapshot(s.log.begin(), s.log.end());
    const auto generation = s.log_generation;
    lock.unlock();
    if (pred(snapshot)) return true;
    lock.lock();
    if (!s.changed.wait_until(lock, deadline, [&] { return s.log_generation != generation; })) return false;
  }
}

bool Simulator::WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->commands_since_clear >= n; });
}

std::chrono::steady_clock::time_point Simulator::StartTime() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->start_time;
}

void Simulator::SetFrameObserver(std::function<void(const FrameRecord&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->started) impl_->observer = std::move(observer);
}

namespace {

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

Summary Simulator::Summarize() const {
  std::vector<FrameRecord> log;
  std::vector<AnswerSample> samples;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    log.assign(impl_->log.begin(), impl_->log.end());
    samples.assign(impl_->samples.begin(), impl_->samples.end());
  }
  Summary out;
  std::map<std::uint8_t, int> per_address;
  std::vector<double> periods;
  std::optional<Clock::time_point> last;
  for (const auto& r : log) {
    if (r.direction == Direction::FromBoard) {
      ++out.frames_from_boards;
      continue;
    }
    if (!r.valid) {
      ++out.invalid_frames;
      continue;
    }
    ++out.frames_to_boards;
    ++per_address[r.bytes[1]];
    if (last) periods.push_back(std::chrono::duration<double, std::milli>(r.time - *last).count());
    last = r.time;
  }
  for (const auto& [address, frames] : per_address) out.frames_per_address.push_back({address, frames});
  std::sort(periods.begin(), periods.end());
  out.period_samples = static_cast<int>(periods.size());
  out.period_median_ms = Percentile(periods, 0.5);
  out.period_p99_ms = Percentile(periods, 0.99);
  out.period_max_ms = periods.empty() ? 0 : periods.back();

  std::map<std::uint8_t, std::vector<double>> delays;
  for (const auto& s : samples) delays[s.command].push_back(s.delay_ms);
  for (auto& [command, d] : delays) {
    std::sort(d.begin(), d.end());
    out.answer_delay.push_back({command, static_cast<int>(d.size()), Percentile(d, 0.5), d.back()});
  }
  return out;
}

std::string Hex(const relay::RelayFrame& frame) { return HexBytes(frame.data(), frame.size()); }

}  // namespace relaysim
