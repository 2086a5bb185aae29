#include "pty_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relaysim {

bool PtyLine::Open(std::string* error) {
  Close();
  auto fail = [&](const std::string& what, int code) {
    *error = ErrnoText(what, code);
    Close();
    return false;
  };
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) return fail("posix_openpt", errno);
  if (::grantpt(master_) != 0) return fail("grantpt", errno);
  if (::unlockpt(master_) != 0) return fail("unlockpt", errno);
  char name[128];
  if (int rc = ::ptsname_r(master_, name, sizeof name); rc != 0) return fail("ptsname", rc);
  device_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) return fail("open " + device_, errno);
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) return fail("tcgetattr " + device_, errno);
  // Raw at once, so nothing is echoed back before a program configures the line.
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  if (::tcsetattr(slave_, TCSANOW, &tio) != 0) return fail("tcsetattr " + device_, errno);
  // Set up after our own open, so the watch sees programs only.
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) return fail("inotify_init1", errno);
  if (::inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0) return fail("watch " + device_, errno);
  programs_ = false;
  return true;
}

void PtyLine::Close() {
  for (int* fd : {&master_, &slave_, &watch_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  programs_ = false;
}

std::size_t PtyLine::Read(std::uint8_t* buf, std::size_t size) {
  if (!IsOpen()) return 0;
  const ssize_t got = ::read(master_, buf, size);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Whether any descriptor but our own refers to the device. Counting the watch's opens and
// closes is not enough: identical events in a row reach us as one.
bool PtyLine::OthersHoldIt() const {
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: leave the hold alone
  bool held = false;
  char target[256];
  while (!held) {
    const dirent* p = ::readdir(proc);
    if (p == nullptr) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;  // gone, or someone else's
    while (const dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(dir), f->d_name, target, sizeof target - 1);
      if (n <= 0 || device_.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) != 0) continue;
      if (self == p->d_name && std::to_string(slave_) == f->d_name) continue;
      held = true;
      break;
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return held;
}

void PtyLine::Watch() {
  if (watch_ < 0) return;
  bool opened = false, closed = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(watch_, events, sizeof events);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event e{};
      std::memcpy(&e, events + at, sizeof e);
      opened = opened || (e.mask & IN_OPEN) != 0;
      closed = closed || (e.mask & IN_CLOSE) != 0;
      at += static_cast<ssize_t>(sizeof e + e.len);
    }
  }
  if (closed) {
    programs_ = OthersHoldIt();
    // The last program is gone: its exclusive hold goes with it, as on a real device.
    if (!programs_) ::ioctl(slave_, TIOCNXCL);
  } else if (opened) {
    programs_ = true;
  }
}

bool PtyLine::Listening() {
  // The watch may not have told yet of a program that just opened the device.
  Watch();
  return IsOpen() && programs_;
}

std::size_t PtyLine::Write(const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  if (!Listening()) return 0;
  while (done < n) {
    const ssize_t w = ::write(master_, data + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    break;
  }
  return done;
}

}  // namespace relaysim
