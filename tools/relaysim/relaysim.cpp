/*
 * Runs the simulated boards on one serving thread, with a mutex around the state it shares with
 * the public calls. Bytes read from the line wait in a queue until their line time, pass through
 * the receiver into frames, and valid commands go to the board model, whose replies the scheduler
 * holds until they are due. An eventfd wakes the thread when a caller leaves it work, and a
 * condition variable wakes callers waiting for the log or an unplug. Start() succeeds once; after
 * Stop() the simulator cannot be started or plugged again.
 */
#include "relaysim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "board_model.h"
#include "frame_log.h"
#include "port_map_writer.h"
#include "port_names.h"
#include "pty_line.h"
#include "tcp_line.h"
#include "reply_scheduler.h"

namespace relaysim {

// The options member comes first because the model, scheduler, log and line are all built from it,
// in the order of declaration.
struct Simulator::Impl {
  struct RxByte {
    Clock::time_point arrives;  // when its stop bit would have passed on the line
    std::uint8_t byte = 0;
  };

  explicit Impl(Options o)
      : options(std::move(o)),
        model(options.boards, std::chrono::milliseconds(std::max(0, options.jog_ms))),
        scheduler(options.pace, options.collision, options.faults),
        log(options.log_limit),
        line(MakeLine(options)),
        answer_delay_ms(options.answer_delay_ms) {}

  static std::unique_ptr<Line> MakeLine(const Options& o) {
    // A malformed address still yields a line object here, since the constructor has no way to
    // return an error; Start() parses it again and refuses before opening anything.
    if (o.listen.empty()) return std::make_unique<PtyLine>();
    std::string host, error;
    std::uint16_t port = 0;
    ParseListenAddress(o.listen, &host, &port, &error);  // Start() reports a malformed address
    return std::make_unique<TcpLine>(host, port, o.rfc2217);
  }

  Options options;
  // The serving thread calls both functions without holding mu, so their setters ignore any call
  // made after Start() has succeeded.
  std::function<void(const FrameRecord&)> observer;
  std::function<void(bool)> wake_hook;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // log grew or was cleared, line unplugged, thread ended

  // Everything below is guarded by mu.
  BoardModel model;
  CommandReceiver receiver;
  ReplyScheduler scheduler;
  FrameLog log;
  std::unique_ptr<Line> line;
  // Used for boards whose own delay_ms is negative.
  int answer_delay_ms;
  bool started = false;
  // Never reset, which makes Stop() final.
  bool stop_requested = false;
  bool unplug_requested = false;
  bool unplugged = false;
  // Lets the timed unplug happen once; otherwise a line plugged in again would be pulled at the
  // next round, its time being long past.
  bool unplug_timer_done = false;
  bool thread_running = false;
  // Lets Unplug() notice that it runs on the serving thread, for example from the observer.
  std::thread::id thread_id;
  int wake = -1;
  // Outlives the line's closing, as the map entry of an unplugged line is named after it.
  std::string device;
  std::string map_dir;
  std::string map_entry;
  Clock::time_point start_time{};
  std::deque<RxByte> rx;  // received, waiting for their line time
  // When the last queued byte has passed; the next one cannot start earlier.
  Clock::time_point rx_line_free{};
  // The latest instant the line is known to have had nothing unread. A silence counts only as
  // far as this: the thread may have been held up (a busy machine) while bytes came in.
  Clock::time_point quiet_until{};
  std::vector<std::uint8_t> inject;
  std::vector<FrameRecord> to_report;  // handed to the observer outside the lock
  std::thread thread;

  // --- helpers, all called with mu held ---

  void Record(const FrameRecord& r, const char* kind = "frame") {
    log.Frame(r, kind);
    if (observer) to_report.push_back(r);
    changed.notify_all();
  }

  void FlushGarbage(Clock::time_point t) {
    auto garbage = receiver.TakeGarbage();
    if (!garbage.empty()) log.Bytes(t, Direction::ToBoard, "garbage", garbage);
  }

  // A board's own delay wins when it is zero or more: with a common delay of 20, a board set to -1
  // waits 20 ms and one set to 0 answers without delay. If both are negative the result is 0.
  std::chrono::milliseconds DelayOf(const BoardConfig& b) const {
    return std::chrono::milliseconds(std::max(0, b.delay_ms >= 0 ? b.delay_ms : answer_delay_ms));
  }

  // Here t is the byte's time on the line, not the moment the thread got to it, so reply times do
  // not depend on how late the thread runs.
  void TakeByte(std::uint8_t byte, Clock::time_point t) {
    const auto r = receiver.Take(byte, t);
    // Endless noise without a frame is written out in pieces rather than gathered without limit.
    if (receiver.GarbageSize() >= 64) FlushGarbage(t);
    if (!r.frame) return;
    // Garbage that came before the frame is logged before it, keeping the file in line order.
    FlushGarbage(t);
    Record(FrameRecord{t, Direction::ToBoard, r.bytes, r.valid});
    // A frame with a bad checksum is recorded but gets no answer.
    if (!r.valid) return;
    for (const auto& reply : model.Command(r.bytes, t)) {
      const BoardConfig& b = model.boards()[reply.board];
      ReplyScheduler::Request q{reply.board, reply.frame,       r.bytes[2], t, DelayOf(b),
                                b.drop_ratio, b.corrupt_ratio};
      // A reply the scheduler does not accept goes to the file only, so Log() and the waiting
      // calls do not see it.
      if (!scheduler.Schedule(q)) {
        log.Bytes(t, Direction::FromBoard, "dropped", {reply.frame.begin(), reply.frame.end()}, true, true);
      }
    }
  }

  void TakeArrived(Clock::time_point now) {
    // The queue is in order of arrival because rx_line_free never runs backwards while bytes are
    // waiting, so the first byte still to come ends the loop.
    while (!rx.empty() && rx.front().arrives <= now) {
      const RxByte b = rx.front();
      rx.pop_front();
      TakeByte(b.byte, b.arrives);
    }
    // Not `now`: when this thread gets to run says nothing about the line.
    if (rx.empty() && receiver.DropStale(quiet_until)) FlushGarbage(quiet_until);
  }

  // With pacing on, three bytes read at time T on an idle line arrive one, two and three byte
  // times after T. With pacing off they all arrive at T.
  void Received(const std::uint8_t* data, std::size_t n, Clock::time_point when) {
    // The program wrote them at once; on the line each takes its byte time after the one before.
    const Clock::duration step = options.pace ? Clock::duration(kByteTime) : Clock::duration::zero();
    for (std::size_t i = 0; i < n; ++i) {
      // A busy line continues from its last byte, an idle one starts at the time of reading.
      rx_line_free = std::max(rx_line_free, when) + step;
      rx.push_back(RxByte{rx_line_free, data[i]});
    }
  }

  // Injected bytes bypass the scheduler and go to the log file only; they are neither paced nor
  // counted as frames.
  void SendInjected(Clock::time_point now) {
    if (inject.empty()) return;
    line->Write(inject.data(), inject.size());
    log.Bytes(now, Direction::FromBoard, "inject", inject);
    inject.clear();
  }

  // The line may take fewer bytes than offered. Written() turns the count it took into a verdict
  // for each reply, and only those not lost are recorded and sampled.
  void SendDue(Clock::time_point now) {
    const auto batch = scheduler.TakeDue(now);
    if (batch.bytes.empty()) return;
    const std::size_t written = line->Write(batch.bytes.data(), batch.bytes.size());
    // Taken after the write, so a recorded reply carries the time it was handed to the line.
    const auto sent = Clock::now();
    if (!batch.noise.empty()) log.Bytes(sent, Direction::FromBoard, "noise", batch.noise);
    for (const auto& s : scheduler.Written(batch, written)) {
      if (s.lost) {
        // Nobody listening, or a receiver that does not read: the bytes are gone, as on a line.
        log.Bytes(sent, Direction::FromBoard, "overflow", {s.bytes.begin(), s.bytes.end()}, true, s.valid);
        continue;
      }
      Record(FrameRecord{sent, Direction::FromBoard, s.bytes, s.valid}, s.collided ? "collision" : "frame");
      // The delay runs from the end of the command on the line: a command ending at 100 ms and
      // answered at 125 ms gives a sample of 25.
      log.Sample(s.command, std::chrono::duration<double, std::milli>(sent - s.command_end).count());
    }
  }

  // COM port 0 means no map entry is wanted, which counts as success.
  bool PointMapEntry(const std::string& target, std::string* error) {
    if (options.com_port == 0) return true;
    return relay::WritePortMapEntry(map_dir, options.com_port, target, &map_entry, error);
  }

  void DoUnplug(Clock::time_point now) {
    if (unplugged) return;
    line->Close();
    unplugged = true;
    // Pending replies, injected bytes and half-received frames go with the line, so nothing from
    // before the unplug turns up after a Plug().
    scheduler.Clear();
    inject.clear();
    rx.clear();
    receiver.Reset();
    // The entry keeps its name but leads nowhere, as a link to a pulled adapter would; a
    // pseudo-terminal number freed now may soon belong to someone else.
    std::string ignored;
    if (!map_entry.empty()) PointMapEntry(device + " (unplugged)", &ignored);
    log.Event(now, "unplug");
    changed.notify_all();
  }

  // With unplug_after_ms at 500 this is half a second after Start(). A negative setting, a line
  // already unplugged or a timer that has fired gives no time.
  std::optional<Clock::time_point> UnplugTime() const {
    if (unplugged || unplug_timer_done || scheduler.faults().unplug_after_ms < 0) return std::nullopt;
    return start_time + std::chrono::milliseconds(scheduler.faults().unplug_after_ms);
  }

  void Serve();
  // The eventfd keeps its count until it is read, so a wake sent before the thread reaches ppoll()
  // is not lost. Before Start() and after Stop() there is no descriptor and nothing to wake.
  void Wake() const {
    if (wake < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
};

// Each round does all work that is due under the lock, works out the next deadline, then releases
// the lock to report frames and sleep. State read before the sleep may have changed after it and
// has to be checked again.
void Simulator::Impl::Serve() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (stop_requested) break;
    auto now = Clock::now();
    auto unplug_at = UnplugTime();
    if (unplug_at && *unplug_at <= now) unplug_timer_done = true;
    if (unplug_requested || (unplug_at && *unplug_at <= now)) {
      unplug_requested = false;
      DoUnplug(now);
    }
    model.ReleaseJogs(now);
    // Commands are taken before replies are sent, so an answer that is due at once leaves in the
    // same round.
    TakeArrived(now);
    SendInjected(now);
    SendDue(now);

    std::optional<Clock::time_point> next;
    // Keeps the earliest of the times offered; if none is given, next stays empty and the wait has
    // no timeout.
    auto consider = [&](std::optional<Clock::time_point> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    consider(scheduler.NextDue());
    // While bytes are still on their way a partial frame may yet be completed, so the receiver's
    // silence limit counts only once the queue is empty.
    if (!rx.empty()) consider(rx.front().arrives);
    else consider(receiver.StaleAt());
    consider(model.NextJogRelease());
    consider(UnplugTime());
    consider(line->PollAgainAt());

    std::vector<FrameRecord> report;
    // Taken over under the lock and reported after its release, so the observer may call back into
    // the simulator without deadlock.
    report.swap(to_report);
    // Remembered for the comparison after the wait, when the line may have been replaced.
    const int master = line->MasterFd();
    const int watch = line->WatchFd();
    lock.unlock();

    for (const auto& r : report) observer(r);

    pollfd fds[3] = {{wake, POLLIN, 0}, {master, POLLIN, 0}, {watch, POLLIN, 0}};
    // With no master descriptor, as after an unplug, only the eventfd is waited on, until Plug()
    // or Stop() signals it.
    const nfds_t nfds = master >= 0 ? 3 : 1;
    timespec ts{};
    timespec* timeout = nullptr;
    const auto wait_from = Clock::now();
    auto wait_until = wait_from;
    if (next) {
      // The observer may have run past the deadline, and ppoll() rejects a negative timeout, so
      // what is left is at least zero. A remainder of 1,500,000,000 ns becomes 1 s and 500,000,000
      // ns.
      auto left = std::max(Clock::duration::zero(), *next - wait_from);
      wait_until = wait_from + left;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    const int r = ::ppoll(fds, nfds, timeout, nullptr);
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      // Reading sets the counter back to zero; left unread it would end every later wait at once.
      // Several wakes may arrive as one, which is enough because each round looks at all the
      // state.
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
    }
    // Hang-ups and errors count as well as data, so the line gets to handle them in Read() or
    // Watch().
    const bool readable = r > 0 && nfds == 3 && fds[1].revents != 0;
    const bool watched = r > 0 && nfds == 3 && fds[2].revents != 0;
    if (wake_hook) wake_hook(readable);
    lock.lock();
    // The line may have been unplugged and plugged meanwhile: only the same one is read.
    if (line->MasterFd() == master) {
      // Nothing to read when the wait ended: nothing came before then. A wait that ran out
      // looked after its end, one cut short by something else after its start. Unread bytes
      // stay unread until this thread runs, so how long it took to get here does not matter.
      if (r >= 0 && !readable) quiet_until = std::max(quiet_until, r == 0 ? wait_until : wait_from);
      if (watched) line->Watch();
      if (readable) {
        std::uint8_t buf[512];
        // Whatever does not fit the buffer stays readable and ends the next wait at once.
        const std::size_t got = line->Read(buf, sizeof buf);
        Received(buf, got, Clock::now());
      }
      const auto t = Clock::now();
      for (const auto& e : line->TakeEvents()) log.Event(t, e.kind.c_str(), e.detail);
    }
  }
  // Set under the lock before the notification, so a caller waiting in Unplug() does not wait for
  // a thread that has gone.
  thread_running = false;
  changed.notify_all();
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread uses Impl and must be joined before it is destroyed; destroying a joinable
// std::thread ends the program.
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
  // Undoes the steps taken so far. As started is still false, Start() may be called again
  // afterwards.
  auto fail = [&](const std::string& what) {
    *error = what;
    s.line->Close();
    if (s.wake >= 0) ::close(s.wake);
    s.wake = -1;
    s.log.CloseFile();
    return false;
  };
  std::string why;
  if (!s.options.listen.empty()) {
    std::string host;
    std::uint16_t port = 0;
    if (!ParseListenAddress(s.options.listen, &host, &port, &why)) return fail(why);
  }
  if (!s.line->Open(&why)) return fail(why);
  s.device = s.line->Device();
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  if (!s.options.log_path.empty() && !s.log.OpenFile(s.options.log_path, &why)) return fail(why);
  s.map_dir = s.options.map_dir.empty() ? relay::PortMapDirectory() : s.options.map_dir;
  // The entry is written after the other checks, so their failures leave none behind that names a
  // closed line.
  if (!s.PointMapEntry(s.device, &why)) return fail(why);
  s.start_time = Clock::now();
  s.log.SetStart(s.start_time);
  s.started = true;
  s.thread_running = true;
  // The new thread blocks on mu until Start() returns, so thread_id is set before Serve() does
  // anything.
  s.thread = std::thread([&s] { s.Serve(); });
  s.thread_id = s.thread.get_id();
  return true;
}

// The lock is released before the join because Serve() needs it to see the request and finish. A
// second call returns at once, and so does one before Start().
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
  s.line->Close();
  if (s.wake >= 0) ::close(s.wake);
  s.wake = -1;
  // The entry names the bare device or its unplugged form, depending on the line's last state, so
  // both are tried.
  relay::RemovePortMapEntry(s.map_entry, s.device);
  relay::RemovePortMapEntry(s.map_entry, s.device + " (unplugged)");
  s.map_entry.clear();
  s.log.CloseFile();
  s.changed.notify_all();
}

std::string Simulator::DevicePath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->device;
}

// Only a TCP line has these settings; on a pseudo-terminal the cast gives null and the result is
// empty.
std::optional<ComPortSettings> Simulator::ComPort() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto* tcp = dynamic_cast<const TcpLine*>(impl_->line.get());
  return tcp != nullptr ? tcp->ComPort() : std::nullopt;
}

std::string Simulator::MapEntryPath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->map_entry;
}

// If several boards share an address the first one answers, whereas the setters below change all
// of them.
std::optional<std::uint16_t> Simulator::Mask(std::uint8_t address) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& b : impl_->model.boards()) {
    if (b.address == address) return b.mask;
  }
  return std::nullopt;
}

namespace {

// Applies change to every board at the address; false without one.
template <typename Change>
bool ForBoards(std::vector<BoardConfig>& boards, std::uint8_t address, Change change) {
  bool found = false;
  for (auto& b : boards) {
    if (b.address != address) continue;
    change(b);
    found = true;
  }
  return found;
}

}  // namespace

void Simulator::SetMask(std::uint8_t address, std::uint16_t mask) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ForBoards(impl_->model.boards(), address, [&](BoardConfig& b) { b.mask = mask; });
}

// Channels count from 1. False means a channel out of range or no board at the address. Switching
// off bit 0x0004 turns mask 0x0005 into 0x0001 and leaves the other channels alone.
bool Simulator::SetChannel(std::uint8_t address, int channel, bool on) {
  if (channel < 1 || channel > relay::kChannelCount) return false;
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto bit = relay::ChannelBit(channel);
  return ForBoards(impl_->model.boards(), address, [&](BoardConfig& b) {
    b.mask = static_cast<std::uint16_t>(on ? (b.mask | bit) : (b.mask & ~bit));
  });
}

void Simulator::SetSilent(std::uint8_t address, bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ForBoards(impl_->model.boards(), address, [&](BoardConfig& b) {
    b.silent = silent;
    // Speaking again means speaking again, also for a board that fell silent after N frames.
    if (!silent) b.silent_after_frames = -1;
  });
}

// A negative value returns the board to the common answer delay. The delay is read when a reply is
// scheduled, so replies already waiting keep theirs.
bool Simulator::SetBoardDelay(std::uint8_t address, int ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return ForBoards(impl_->model.boards(), address, [&](BoardConfig& b) { b.delay_ms = ms; });
}

bool Simulator::SetBoardDrop(std::uint8_t address, double ratio) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return ForBoards(impl_->model.boards(), address, [&](BoardConfig& b) { b.drop_ratio = ratio; });
}

bool Simulator::SetBoardCorrupt(std::uint8_t address, double ratio) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return ForBoards(impl_->model.boards(), address, [&](BoardConfig& b) { b.corrupt_ratio = ratio; });
}

std::vector<std::uint8_t> Simulator::Addresses() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::uint8_t> out;
  for (const auto& b : impl_->model.boards()) out.push_back(b.address);
  return out;
}

void Simulator::SetAnswerDelay(int ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answer_delay_ms = ms;
}

void Simulator::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scheduler.SetFaults(faults);
  impl_->Wake();  // the unplug time may have moved
}

// Returns once the line is closed, or without that if the serving thread has ended. Normally the
// thread itself does the closing, so the descriptors are not closed while it polls them.
void Simulator::Unplug() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.started || s.unplugged) return;
  // Called from the serving thread, waiting would never end, so the unplug is done here and now.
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

// Opens the line again, possibly under another device path. A line that is already plugged in
// counts as success.
bool Simulator::Plug(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.started || s.stop_requested) {
    *error = "the simulator is not running";
    return false;
  }
  if (!s.unplugged) return true;
  if (!s.line->Open(error)) return false;
  const std::string old = s.device;
  s.device = s.line->Device();
  if (!s.map_entry.empty()) {
    relay::RemovePortMapEntry(s.map_entry, old + " (unplugged)");
    // On failure unplugged stays true, so a later call can try again.
    if (!s.PointMapEntry(s.device, error)) {
      s.line->Close();
      return false;
    }
  }
  s.unplugged = false;
  // Bytes queued on the old line must not delay the first ones on the new.
  s.rx_line_free = {};
  s.log.Event(Clock::now(), "plug");
  s.Wake();  // serve the new line
  s.changed.notify_all();
  return true;
}

// Only queues the bytes; the serving thread writes them in its next round. While the line is
// unplugged or the simulator not running they are discarded.
void Simulator::Inject(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->started || impl_->unplugged || impl_->stop_requested) return;
  impl_->inject.insert(impl_->inject.end(), bytes.begin(), bytes.end());
  impl_->Wake();
}

std::vector<FrameRecord> Simulator::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->log.frames().begin(), impl_->log.frames().end()};
}

void Simulator::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.Clear();
  impl_->changed.notify_all();
}

// Tests the predicate at least once, even with a zero timeout, and again after each change to the
// log. The deadline is fixed at the start, so a steady flow of frames does not extend the wait,
// though a slow predicate can.
bool Simulator::WaitFor(const std::function<bool(const std::vector<FrameRecord>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    // The predicate runs on a copy without the lock, so it may call back into the simulator.
    std::vector<FrameRecord> snapshot(s.log.frames().begin(), s.log.frames().end());
    // Read under the same lock as the snapshot, so a frame that comes in while the predicate runs
    // is noticed at once instead of being slept through.
    const auto generation = s.log.generation();
    lock.unlock();
    if (pred(snapshot)) return true;
    lock.lock();
    if (!s.changed.wait_until(lock, deadline, [&] { return s.log.generation() != generation; })) return false;
  }
}

// Counts frames to the board since the last ClearLog(), including those with a bad checksum and
// those the limit has dropped: with a limit of 10, waiting for 50 still works.
bool Simulator::WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.commands_since_clear() >= n; });
}

std::chrono::steady_clock::time_point Simulator::StartTime() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->start_time;
}

void Simulator::SetFrameObserver(std::function<void(const FrameRecord&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->started) impl_->observer = std::move(observer);
}

void Simulator::SetWakeHook(std::function<void(bool readable)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->started) impl_->wake_hook = std::move(hook);
}

// Copies under the lock and calculates after its release, so a long log holds up the serving
// thread only for the copy.
Summary Simulator::Summarize() const {
  std::vector<FrameRecord> frames;
  std::vector<AnswerSample> samples;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    frames.assign(impl_->log.frames().begin(), impl_->log.frames().end());
    samples.assign(impl_->log.samples().begin(), impl_->log.samples().end());
  }
  return SummarizeLog(frames, samples);
}

}  // namespace relaysim
