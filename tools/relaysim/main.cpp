// relaysim: relay boards on a pseudo-terminal for running the programs without hardware.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "relaysim.h"
#include "signals.h"

namespace {

void Say(const std::string& text) {
  std::fputs(("relaysim: " + text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Complain(const std::string& text) { std::fputs(("relaysim: " + text + "\n").c_str(), stderr); }

std::string BoardList(const relaysim::Options& o) {
  std::string out;
  for (const auto& b : o.boards) {
    if (!out.empty()) out += ", ";
    char buf[32];
    // Address 1 with mask 0x3 prints as "1:0x0003".
    std::snprintf(buf, sizeof buf, "%u:0x%04X", static_cast<unsigned>(b.address), static_cast<unsigned>(b.mask));
    out += buf;
  }
  return out;
}

// The control pipe, opened for reading and writing so that a writer closing its end is no
// end-of-file for us (which would make poll() report it over and over).
class ControlPipe {
 public:
  // Makes the pipe if the path does not exist and otherwise accepts only a named pipe. created_ is
  // set only for a pipe made here, so the destructor leaves one that was there before in place.
  bool Open(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT || ::mkfifo(path.c_str(), 0600) != 0) {
        *error = "control pipe " + path + ": " + std::strerror(errno);
        return false;
      }
      created_ = true;
    } else if (!S_ISFIFO(st.st_mode)) {
      *error = "control pipe " + path + ": exists and is not a named pipe";
      return false;
    }
    path_ = path;
    // Without O_NONBLOCK the read loop in Lines() would hang the main loop once the pipe is
    // drained.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "control pipe " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  ~ControlPipe() {
    if (fd_ >= 0) ::close(fd_);
    if (created_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Reads what is there and returns the complete lines.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    // What follows the last newline stays in pending_ for the next call: "on 1 2\nof" gives "on 1
    // 2" and keeps "of" until its rest arrives.
    std::size_t pos;
    while ((pos = pending_.find('\n')) != std::string::npos) {
      out.push_back(pending_.substr(0, pos));
      pending_.erase(0, pos + 1);
    }
    // A line that never ends is not a command; do not let it grow without limit.
    if (pending_.size() > 4096) pending_.clear();
    return out;
  }

 private:
  int fd_ = -1;
  bool created_ = false;
  std::string path_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  relaysim::CliConfig cfg;
  std::string error;
  // A command line that cannot be used exits with 2, a failure to set up or start with 1.
  if (!relaysim::ParseCommandLine(args, &cfg, &error)) {
    Complain(error);
    std::fputs("Try 'relaysim --help'.\n", stderr);
    return 2;
  }
  if (cfg.help) {
    std::fputs(relaysim::UsageText().c_str(), stdout);
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and the main loop
  // alone sees the signals.
  const int sigfd = tools::TakeOverSignals(&error);
  if (sigfd < 0) {
    Complain(error);
    return 1;
  }

  // Declared before the simulator and so destroyed after it. The destructor also removes a pipe
  // made here when a later step returns early.
  ControlPipe control;
  if (!cfg.control_fifo.empty() && !control.Open(cfg.control_fifo, &error)) {
    Complain(error);
    return 1;
  }

  relaysim::Simulator sim(cfg.options);
  if (cfg.trace) {
    // Has to be set before Start(), which closes the door on observers. It runs on the serving
    // thread without the simulator's lock, so calling StartTime(), which takes that lock, does not
    // deadlock.
    sim.SetFrameObserver([&sim](const relaysim::FrameRecord& r) {
      const double t = std::chrono::duration<double>(r.time - sim.StartTime()).count();
      std::printf("%12.6f %s %s%s\n", t, r.direction == relaysim::Direction::ToBoard ? "to board  " : "from board",
                  relaysim::Hex(r.bytes).c_str(), r.valid ? "" : "  (bad checksum)");
      std::fflush(stdout);
    });
  }
  if (!sim.Start(&error)) {
    Complain(error);
    return 1;
  }
  Say("boards " + BoardList(cfg.options) + " on " + sim.DevicePath());
  if (!sim.MapEntryPath().empty()) {
    Say("COM" + std::to_string(cfg.options.com_port) + " -> " + sim.DevicePath() + " (" + sim.MapEntryPath() + ")");
  }
  if (control.fd() >= 0) Say("control pipe " + cfg.control_fifo);
  Say("running; Ctrl+C ends");

  bool running = true;
  while (running) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {control.fd(), POLLIN, 0}};
    // Without a control pipe its descriptor is -1 and only the signal descriptor is polled. There
    // is no timeout, since the simulator does its work on its own thread.
    int r = ::poll(fds, control.fd() >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Complain(std::string("poll: ") + std::strerror(errno));
      break;
    }
    // The loop ends even if no signal number could be read; the number serves only the message.
    if ((fds[0].revents & POLLIN) != 0) {
      if (const int sig = tools::ReadSignal(sigfd); sig != 0) Say(std::string("ending on ") + ::strsignal(sig));
      running = false;
    }
    if (control.fd() >= 0 && (fds[1].revents & POLLIN) != 0) {
      // Every line read in this round is applied, also those after a quit, because running is
      // looked at only when the round is over.
      for (const auto& line : control.Lines()) {
        auto result = relaysim::ApplyControlLine(sim, line);
        if (!result.message.empty()) {
          if (result.ok) Say(result.message);
          else Complain(result.message);
        }
        if (result.quit) running = false;
      }
    }
  }

  // Stopping first joins the serving thread, so the summary covers a log that no longer grows.
  // Stop() closes the log file but leaves the frames and samples in memory.
  sim.Stop();
  if (cfg.summary == relaysim::SummaryFormat::Text) std::fputs(sim.Summarize().ToText().c_str(), stdout);
  if (cfg.summary == relaysim::SummaryFormat::Json) std::printf("%s\n", sim.Summarize().ToJson().c_str());
  std::fflush(stdout);
  ::close(sigfd);
  return 0;
}
