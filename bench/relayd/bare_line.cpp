// The least a program can do to poll boards on pseudo-terminal lines, as a yardstick for
// relayd's own CPU per board: per exchange one wait for the board's slot on an eventfd (nothing
// ever signals it; a daemon's commands would), one write, one sleep for the reply's time, one
// read of all that is there. No parsing beyond the length, no state, no logging.
//
//   bare_line SECONDS POLL_MS DEVICE=ADDRESS,ADDRESS,...  ...
// One thread per device, each of its boards polled every POLL_MS. Prints the exchanges that
// got a whole reply and those that did not, then exits.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "relay_frame.h"

namespace {

constexpr long kNs = 1000000000L;

timespec Add(timespec t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= kNs) {
    t.tv_nsec -= kNs;
    ++t.tv_sec;
  }
  return t;
}

long Until(const timespec& now, const timespec& t) {
  return (t.tv_sec - now.tv_sec) * kNs + (t.tv_nsec - now.tv_nsec);
}

std::atomic<long> whole{0}, short_replies{0};

void PollLine(const std::string& device, int seconds, int poll_ms, const std::vector<int>& boards) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror(device.c_str());
    std::exit(1);
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ::tcsetattr(fd, TCSANOW, &t);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Eight bytes out, the board's turn, eight bytes back, half a byte to spare: 9600 baud 8N1.
  const long reply_ns = 16 * 10 * kNs / 9600 + 3'000'000 + kNs / 1920;
  std::vector<relay::RelayFrame> frames;
  for (int a : boards) {
    frames.push_back(relay::BuildCommandFrame(static_cast<std::uint8_t>(a), relay::CMD_QUERY_STATUS, 0, 0, 0, 0));
  }
  // Each board in its own slot of the interval, as relayd spreads them.
  const long slot_ns = static_cast<long>(poll_ms) * 1'000'000L / static_cast<long>(frames.size());
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  timespec next = start;
  std::uint8_t in[256];
  for (bool running = true; running;) {
    for (const auto& f : frames) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (Until(start, now) > static_cast<long>(seconds) * kNs) {
        running = false;
        break;
      }
      const long left = Until(now, next);
      if (left > 0) {
        pollfd p{wake, POLLIN, 0};
        const timespec wait{left / kNs, left % kNs};
        ::ppoll(&p, 1, &wait, nullptr);
      }
      next = Add(next, slot_ns);
      if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) std::exit(1);
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const timespec due = Add(now, reply_ns);
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      ssize_t got = ::read(fd, in, sizeof in);
      // A late board: wait for the rest, as any poller must before its next frame.
      for (int tries = 0; got >= 0 && got < 8 && tries < 8; ++tries) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) break;
        const ssize_t more = ::read(fd, in + got, sizeof in - static_cast<std::size_t>(got));
        if (more <= 0) break;
        got += more;
      }
      (got == 8 ? whole : short_replies).fetch_add(1, std::memory_order_relaxed);
    }
  }
  ::close(wake);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bare_line SECONDS POLL_MS DEVICE=ADDRESS,ADDRESS,... ...\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]), poll_ms = std::atoi(argv[2]);
  std::vector<std::thread> lines;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    std::vector<int> boards;
    for (std::size_t at = eq; at != std::string::npos && at + 1 < arg.size(); at = arg.find(',', at + 1)) {
      boards.push_back(std::atoi(arg.c_str() + at + 1));
    }
    if (eq == std::string::npos || boards.empty()) {
      std::fprintf(stderr, "bare_line: %s: no DEVICE=ADDRESS,...\n", arg.c_str());
      return 2;
    }
    lines.emplace_back(PollLine, arg.substr(0, eq), seconds, poll_ms, boards);
  }
  for (auto& l : lines) l.join();
  std::printf("%ld whole replies, %ld short\n", whole.load(), short_replies.load());
  return 0;
}
