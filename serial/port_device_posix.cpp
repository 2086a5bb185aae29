// The port device on POSIX: a terminal through termios, or a network line (net_line.h).
#include "port_device.h"

#include <fcntl.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "net_line.h"
#include "port_names.h"
#include "serial_event.h"

namespace relay {

namespace {

speed_t BaudConstant(unsigned baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

}  // namespace

PortDevice::PortDevice() = default;

PortDevice::~PortDevice() { Close(); }

bool PortDevice::IsOpen() const { return fd_ >= 0; }

WaitHandle PortDevice::ReadableHandle() const { return fd_; }

PortStatus PortDevice::Fail(const std::string& operation, int code) {
  error_ = PortError{code, operation, ErrnoText(code)};
  return PortStatus::Error;
}

PortStatus PortDevice::HangUpNow(const std::string& operation, int code) {
  hung_up_ = true;
  error_ = PortError{code, operation, code != 0 ? ErrnoText(code) : "the device went away"};
  return PortStatus::HangUp;
}

bool PortDevice::Open(unsigned portnr) {
  Close();
  auto resolved = ResolvePort(portnr);
  if (!resolved) {
    error_ = PortError{ENOENT, "open COM" + std::to_string(portnr), "no device is mapped to this port"};
    return false;
  }
  return OpenPath(resolved->path);
}

bool PortDevice::OpenNetwork(const std::string& text) {
  std::string why;
  auto address = ParseNetAddress(text, &why);
  if (!address) {
    error_ = PortError{EINVAL, "open " + text, why};
    return false;
  }
  auto line = std::make_unique<NetworkLine>(&error_, &hung_up_, limits_, trace_, cancel_ ? cancel_->Fd() : cancel_handle_);
  if (!line->Open(*address)) return false;
  net_ = std::move(line);
  fd_ = net_->Fd();
  hung_up_ = false;
  path_ = address->Text();
  return true;
}

bool PortDevice::OpenPath(const std::string& path) {
  Close();
  error_ = {};
  if (LooksLikeNetAddress(path)) return OpenNetwork(path);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail("open " + path, errno);
    return false;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    error_ = PortError{ENOTTY, "open " + path, "not a serial device"};
    return false;
  }
  // TIOCEXCL does not stop root, so an advisory lock guards the device as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    Fail("open " + path, code);
    return false;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int code = errno;
    ::close(fd);
    Fail("open " + path, code);
    return false;
  }
  fd_ = fd;
  hung_up_ = false;
  path_ = path;
  AskForLowLatency();
  return true;
}

void PortDevice::SetCancelEvent(const ManualResetEvent* cancel) {
  cancel_ = cancel;
  if (net_) net_->SetCancelFd(cancel_ ? cancel_->Fd() : cancel_handle_);
}

void PortDevice::SetCancelHandle(WaitHandle handle) {
  cancel_handle_ = handle;
  if (net_) net_->SetCancelFd(cancel_ ? cancel_->Fd() : cancel_handle_);
}

void PortDevice::AskForLowLatency() {
  // USB adapters (FTDI and others) hold received bytes up to a latency timer, 16 ms by default:
  // an eight-byte reply then comes late by more than a short tick's answer budget. The flag
  // makes such drivers hand bytes over at once (FTDI: a 1 ms timer). Pseudo-terminals and
  // drivers without it are fine as they are.
#ifdef __linux__
  serial_struct serial{};
  if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0) {
    Trace(path_ + ": no low-latency setting here (" + ErrnoText(errno) + "); the driver keeps its own timing\n");
    return;
  }
  if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
    Trace(path_ + ": low latency was already on\n");
    return;
  }
  serial.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd_, TIOCSSERIAL, &serial) != 0) {
    Trace(path_ + ": the driver refused low latency (" + ErrnoText(errno) + "); it keeps its own timing\n");
    return;
  }
  low_latency_set_ = true;
  Trace(path_ + ": low latency on (ASYNC_LOW_LATENCY): received bytes are handed over at once\n");
#else
  Trace(path_ + ": no low-latency setting on this system; the driver keeps its own timing\n");
#endif
}

void PortDevice::Close() {
  if (net_) {
    net_->Close();
    net_.reset();
    fd_ = -1;
    hung_up_ = false;
    return;
  }
  if (fd_ < 0) return;
  // The driver's latency as we found it, for whoever uses the device next.
#ifdef __linux__
  if (low_latency_set_) {
    serial_struct serial{};
    if (::ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
      serial.flags &= ~ASYNC_LOW_LATENCY;
      ::ioctl(fd_, TIOCSSERIAL, &serial);
    }
  }
#endif
  low_latency_set_ = false;
  // Give the exclusive flag back: a pseudo-terminal that someone else keeps open would
  // otherwise refuse our next open.
  ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  hung_up_ = false;
}

bool PortDevice::Configure(const LineSettings& s) {
  if (fd_ < 0) return Fail("configure", EBADF) == PortStatus::Ok;
  speed_t speed = BaudConstant(s.baud);
  if (speed == B0 || s.data_bits < 5 || s.data_bits > 8 || (s.stop_bits != 1 && s.stop_bits != 2) ||
      (s.parity != 'N' && s.parity != 'E' && s.parity != 'O')) {
    return Fail("configure", EINVAL) == PortStatus::Ok;
  }
  termios tio{};
  if (net_) return net_->Configure(s);
  if (::tcgetattr(fd_, &tio) != 0) return Fail("tcgetattr " + path_, errno) == PortStatus::Ok;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  switch (s.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  if (s.parity != 'N') tio.c_cflag |= PARENB;
  if (s.parity == 'O') tio.c_cflag |= PARODD;
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 1 makes a non-blocking read of an empty line answer EAGAIN; 0 then only means hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return Fail("tcsetattr " + path_, errno) == PortStatus::Ok;
  int rts = TIOCM_RTS;
  // Pseudo-terminals have no modem lines; only a real port can refuse RTS.
  if (::ioctl(fd_, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
    return Fail("set RTS " + path_, errno) == PortStatus::Ok;
  }
  return true;
}

bool PortDevice::Purge() {
  if (fd_ < 0) return Fail("purge", EBADF) == PortStatus::Ok;
  if (hung_up_) return false;
  if (net_) return net_->Purge();
  if (::tcflush(fd_, TCIOFLUSH) != 0) {
    int code = errno;
    if (IsHangUpErrno(code)) return HangUpNow("purge " + path_, code) == PortStatus::Ok;
    return Fail("purge " + path_, code) == PortStatus::Ok;
  }
  return true;
}

bool PortDevice::PurgeInput() {
  if (fd_ < 0) return Fail("purge", EBADF) == PortStatus::Ok;
  if (hung_up_) return false;
  if (net_) return net_->Purge(true);
  if (::tcflush(fd_, TCIFLUSH) != 0) {
    int code = errno;
    if (IsHangUpErrno(code)) return HangUpNow("purge " + path_, code) == PortStatus::Ok;
    return Fail("purge " + path_, code) == PortStatus::Ok;
  }
  return true;
}

int PortDevice::BytesWaiting() {
  if (fd_ < 0) {
    Fail("bytes waiting", EBADF);
    return -1;
  }
  if (hung_up_) return -1;
  if (net_) return net_->BytesWaiting();
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) {
    int code = errno;
    if (IsHangUpErrno(code)) HangUpNow("bytes waiting " + path_, code);
    else Fail("bytes waiting " + path_, code);
    return -1;
  }
  return n;
}

PortStatus PortDevice::ReadByte(std::uint8_t* out) {
  if (fd_ < 0) return Fail("read", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  if (net_) return net_->ReadByte(out);
  for (;;) {
    ssize_t n = ::read(fd_, out, 1);
    if (n == 1) return PortStatus::Ok;
    if (n == 0) {
      // A terminal in non-blocking raw mode answers EAGAIN when empty; 0 means it hung up.
      return HangUpNow("read " + path_, 0);
    }
    int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return PortStatus::NoData;
    if (IsHangUpErrno(code)) return HangUpNow("read " + path_, code);
    return Fail("read " + path_, code);
  }
}

PortStatus PortDevice::Read(std::uint8_t* buf, std::size_t cap, std::size_t* got) {
  *got = 0;
  if (fd_ < 0) return Fail("read", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  if (cap == 0) return PortStatus::NoData;
  if (net_) return net_->Read(buf, cap, got);
  for (;;) {
    const ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return PortStatus::Ok;
    }
    if (n == 0) return HangUpNow("read " + path_, 0);
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return PortStatus::NoData;
    if (IsHangUpErrno(code)) return HangUpNow("read " + path_, code);
    return Fail("read " + path_, code);
  }
}

void PortDevice::ExpectMore() {
  if (net_ && !hung_up_) net_->ExpectMore();
}

PortStatus PortDevice::WaitInput(int timeout_ms) {
  if (fd_ < 0) return Fail("wait", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  if (!net_) return WaitReadable(timeout_ms);
  return net_->WaitInput(timeout_ms);
}

PortStatus PortDevice::Write(const std::uint8_t* data, std::size_t length, int timeout_ms,
                             std::size_t* written) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return Fail("write", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  if (net_) return net_->Write(data, length, timeout_ms, written);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  PortStatus result = PortStatus::Ok;
  while (done < length) {
    ssize_t n = ::write(fd_, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int code = n == 0 ? EAGAIN : errno;
    if (code == EINTR) continue;
    if (IsHangUpErrno(code)) {
      result = HangUpNow("write " + path_, code);
      break;
    }
    if (code != EAGAIN && code != EWOULDBLOCK) {
      result = Fail("write " + path_, code);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result = Fail("write " + path_, ETIMEDOUT);
      break;
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
      result = HangUpNow("write " + path_, EIO);
      break;
    }
  }
  if (written != nullptr) *written = done;
  return result;
}

PortStatus PortDevice::WaitReadable(int timeout_ms) {
  if (fd_ < 0) return Fail("wait", EBADF);
  if (hung_up_) return PortStatus::HangUp;
  if (net_) return net_->WaitReadable(timeout_ms);
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) return PortStatus::NoData;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("poll " + path_, errno);
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // Bytes that arrived before the hang-up are still handed out first.
      int waiting = 0;
      if ((p.revents & POLLIN) != 0 && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
        return PortStatus::Ok;
      }
      return HangUpNow("poll " + path_, EIO);
    }
    if ((p.revents & POLLIN) != 0) return PortStatus::Ok;
    return PortStatus::NoData;
  }
}

}  // namespace relay
