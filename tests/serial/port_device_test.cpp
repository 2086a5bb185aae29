/*
 * Drives PortDevice over a real pseudo-terminal: the device opens the slave path while the test
 * plays the far end of the line through Pty's Send, Receive and Close. The usual order is
 * OpenPath, then Configure, then traffic, and input tests wait for bytes to arrive before they
 * read, purge or hang up. Outcomes are told apart by PortStatus (Ok, NoData, HangUp, Error), and
 * failed opens or configurations by the errno kept in LastError. Where a second process matters, a
 * forked child reports through its exit code.
 */
#include "port_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

#include "port_names.h"
#include "pty.h"
#include "test_env.h"

namespace relay {
namespace {

using testsupport::Pty;

// Bytes sent on the far side may take a moment to show up, so this checks the count, then waits
// briefly, for at most 200 rounds. A count of -1 is below every n passed here and falls through to
// the wait, where a hang-up ends the loop early.
bool WaitForBytes(PortDevice& dev, int n) {
  for (int i = 0; i < 200; ++i) {
    if (dev.BytesWaiting() >= n) return true;
    if (dev.WaitReadable(10) == PortStatus::HangUp) return false;
  }
  return false;
}

TEST(PortDevice, OpensConfiguresAndMovesBytesBothWays) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave())) << dev.LastError().Describe();
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1")) << dev.LastError().Describe();

  const std::uint8_t frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
  std::size_t written = 0;
  EXPECT_EQ(dev.Write(frame, 8, 1000, &written), PortStatus::Ok);
  EXPECT_EQ(written, 8u);
  // The length is given because the frame holds zero bytes; built from the pointer alone, the
  // string would end after 0x55 0x01 0x10.
  EXPECT_EQ(pty.Receive(8), std::string(reinterpret_cast<const char*>(frame), 8));

  // None of these bytes is a newline, so a line left in canonical mode would hold them back. 0xFF
  // is included because a terminal with PARMRK set delivers it doubled.
  ASSERT_TRUE(pty.Send(std::string("\x22\x01\xff", 3)));
  ASSERT_TRUE(WaitForBytes(dev, 3));
  std::uint8_t b = 0;
  std::string got;
  while (dev.ReadByte(&b) == PortStatus::Ok) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, std::string("\x22\x01\xff", 3));  // raw: nothing translated, 0xFF kept
  EXPECT_EQ(dev.ReadByte(&b), PortStatus::NoData);
}

// A USB adapter holds received bytes up to its latency timer unless the driver is asked for
// low latency at open. A driver (or a pseudo-terminal) without the setting is no reason to
// refuse the port; the trace says which of the two happened.
TEST(PortDevice, AsksForLowLatencyAndSaysInTheTraceWhatTheDriverDid) {
  Pty pty;
  PortDevice dev;
  std::string trace;
  // The sink has to be in place before OpenPath, since the lines looked for are written during the
  // open.
  dev.SetTraceSink([&](std::string_view line) { trace += line; });
  ASSERT_TRUE(dev.OpenPath(pty.slave())) << dev.LastError().Describe();
  EXPECT_NE(trace.find(pty.slave() + ": no low-latency setting here"), std::string::npos) << trace;
  EXPECT_NE(trace.find("keeps its own timing"), std::string::npos) << trace;
  EXPECT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1")) << dev.LastError().Describe();
}

TEST(PortDevice, SecondOpenOfTheSameDeviceFails) {
  Pty pty;
  PortDevice first;
  ASSERT_TRUE(first.OpenPath(pty.slave()));

  PortDevice second;
  EXPECT_FALSE(second.OpenPath(pty.slave()));
  EXPECT_EQ(second.LastError().code, EBUSY);
  EXPECT_NE(second.LastError().Describe().find("another program"), std::string::npos);

  // Another process, running as the same user (root in CI): the advisory lock stops it too.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Assertions in the child would not reach the parent's results, so it answers by exit code, and
  // _exit keeps it from running the rest of the test program.
  if (child == 0) {
    PortDevice other;
    ::_exit(other.OpenPath(pty.slave()) ? 1 : (other.LastError().code == EBUSY ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Needed before the exit code is read: a child killed by signal 6 has status 6, and WEXITSTATUS
  // of that is 0, which would pass for success.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened although held, 2: failed for another reason";

  // Released on close, and the next open works even though the far side stays open.
  first.Close();
  // The same object whose open failed above is used again, so a failed open must leave it ready
  // for another try.
  EXPECT_TRUE(second.OpenPath(pty.slave())) << second.LastError().Describe();
}

TEST(PortDevice, RefusesWhatIsNotASerialDevice) {
  testsupport::TempDir dir;
  std::string file = dir.str() + "/plain";
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // case opens it.
  std::ofstream(file) << "x";
  // Nothing is linked in this map, so port 200 gets no device from the test.
  testsupport::PortMap map;

  struct Case {
    const char* what;
    std::function<bool(PortDevice&)> open;
    int code;
  } cases[] = {
      {"regular file", [&](PortDevice& d) { return d.OpenPath(file); }, ENOTTY},
      {"missing device", [&](PortDevice& d) { return d.OpenPath(dir.str() + "/nothing"); }, ENOENT},
      {"port 0", [](PortDevice& d) { return d.Open(0); }, ENOENT},
      {"port 256", [](PortDevice& d) { return d.Open(256); }, ENOENT},
      {"port without default device", [](PortDevice& d) { return d.Open(200); }, ENOENT},
  };
  for (auto& c : cases) {
    // A fresh device per case, so an error left by an earlier case cannot satisfy the checks.
    PortDevice dev;
    EXPECT_FALSE(c.open(dev)) << c.what;
    EXPECT_FALSE(dev.IsOpen()) << c.what;
    EXPECT_EQ(dev.LastError().code, c.code) << c.what << ": " << dev.LastError().Describe();
    EXPECT_FALSE(dev.LastError().message.empty()) << c.what;
  }
}

TEST(PortDevice, PermissionDeniedCarriesTheDialoutHint) {
  Pty pty;
  ASSERT_EQ(::chmod(pty.slave().c_str(), 0), 0);
  // Permission bits do not stop root, so the open is tried by a child that runs as an
  // unprivileged user when this process is root. Exit 0: refused with EACCES and the hint.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // A process that is not root skips both calls.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    PortDevice dev;
    if (dev.OpenPath(pty.slave())) ::_exit(1);
    if (dev.LastError().code != EACCES) ::_exit(2);
    ::_exit(dev.LastError().Describe().find("dialout") == std::string::npos ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: another errno, 3: no dialout hint, 10: no setuid";
}

TEST(PortDevice, OpensThroughThePortMap) {
  Pty pty;
  testsupport::PortMap map;
  map.Link(7, pty.slave());
  PortDevice dev;
  ASSERT_TRUE(dev.Open(7)) << dev.LastError().Describe();
  std::size_t written = 0;
  const std::uint8_t x = 0x5A;
  // The byte arriving at this pty proves that number 7 led to its slave and not to some other
  // device.
  EXPECT_EQ(dev.Write(&x, 1, 1000, &written), PortStatus::Ok);
  EXPECT_EQ(pty.Receive(1), "\x5A");
}

TEST(PortDevice, BadDefinitionTextFailsWithoutTouchingThePort) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave()));
  // Starts from settings unlike those in the bad texts, so one applied halfway would show:
  // "baud=9600 parity=N data=9 stop=1" would leave 9600 where 4800 was.
  ASSERT_TRUE(dev.Configure("baud=4800 parity=E data=7 stop=2"));
  termios before{};
  ASSERT_EQ(::tcgetattr(dev.Fd(), &before), 0);

  // Covers empty text, missing keys, an unsupported rate, bad values, an unknown key and a
  // repeated one; "stop=1 stop=2" is refused instead of letting the last value win.
  for (const char* bad : {"", "baud=9600", "baud=9601 parity=N data=8 stop=1",
                          "baud=9600 parity=X data=8 stop=1", "baud=9600 parity=N data=9 stop=1",
                          "baud=9600 parity=N data=8 stop=3", "baud=9600 parity=N data=8 stop=1 dtr=on",
                          "baud=fast parity=N data=8 stop=1", "baud=9600 parity=N data=8 stop=1 stop=2"}) {
    EXPECT_FALSE(dev.Configure(bad)) << bad;
    EXPECT_EQ(dev.LastError().code, EINVAL) << bad;
    termios after{};
    ASSERT_EQ(::tcgetattr(dev.Fd(), &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before)) << bad;
    EXPECT_EQ(after.c_cflag, before.c_cflag) << bad;
  }
}

TEST(PortDevice, LineSettingsAreRawWithoutFlowControl) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave()));
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1"));
  termios t{};
  ASSERT_EQ(::tcgetattr(dev.Fd(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
  // The character size is a field of several bits, so it is masked and compared whole, not tested
  // as a flag.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // Any of these would damage binary data: IXON swallows 0x11 and 0x13, ICRNL turns 0x0D into
  // 0x0A, and ISTRIP cuts 0xFF to 0x7F.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  // ICANON would hold input until a line ends, ECHO would send received bytes back, and ISIG would
  // turn 0x03 into a signal.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

// Opens the pseudo-terminal's far side with "abc" received and not yet read.
void OpenWithUnreadBytes(const Pty& pty, PortDevice* dev) {
  ASSERT_TRUE(dev->OpenPath(pty.slave()));
  ASSERT_TRUE(dev->Configure("baud=9600 parity=N data=8 stop=1"));
  ASSERT_TRUE(pty.Send("abc"));
  // Without this wait a purge could run before the bytes arrive and they would turn up afterwards.
  ASSERT_TRUE(WaitForBytes(*dev, 3));
}

TEST(PortDevice, PurgeDropsUnreadBytes) {
  Pty pty;
  PortDevice dev;
  // A failed ASSERT in the helper returns only from the helper, so the caller has to check for it
  // and stop too.
  ASSERT_NO_FATAL_FAILURE(OpenWithUnreadBytes(pty, &dev));
  EXPECT_TRUE(dev.Purge());
  EXPECT_EQ(dev.BytesWaiting(), 0);
  std::uint8_t b = 0;
  EXPECT_EQ(dev.ReadByte(&b), PortStatus::NoData);
  // Reading 'd' and not 'a' shows that the old bytes are gone and that input still flows after the
  // purge.
  ASSERT_TRUE(pty.Send("d"));
  ASSERT_TRUE(WaitForBytes(dev, 1));
  ASSERT_EQ(dev.ReadByte(&b), PortStatus::Ok);
  EXPECT_EQ(b, 'd');
}

TEST(PortDevice, PurgeInputDropsUnreadBytesOnly) {
  Pty pty;
  PortDevice dev;
  ASSERT_NO_FATAL_FAILURE(OpenWithUnreadBytes(pty, &dev));
  EXPECT_TRUE(dev.PurgeInput());
  EXPECT_EQ(dev.BytesWaiting(), 0);
  std::size_t written = 0;
  const std::uint8_t out[2] = {'x', 'y'};
  ASSERT_EQ(dev.Write(out, 2, 1000, &written), PortStatus::Ok);
  EXPECT_EQ(pty.Receive(2), "xy");
}

TEST(PortDevice, FarEndClosingIsAHangUpNotNoData) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave()));
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1"));
  pty.Close();

  // The wait returns at once with the hang-up rather than blocking or reporting data.
  EXPECT_EQ(dev.WaitReadable(5000), PortStatus::HangUp);
  EXPECT_TRUE(dev.HungUp());
  std::uint8_t b = 0;
  EXPECT_EQ(dev.ReadByte(&b), PortStatus::HangUp);
  // Starts at 99 so that the 0 below proves Write sets the count even when it fails.
  std::size_t written = 99;
  EXPECT_EQ(dev.Write(&b, 1, 100, &written), PortStatus::HangUp);
  EXPECT_EQ(written, 0u);
  // -1 and not 0, so a dead line is not mistaken for an empty one.
  EXPECT_EQ(dev.BytesWaiting(), -1);
  EXPECT_FALSE(dev.Purge());
}

TEST(PortDevice, ReadingSeesTheHangUpAfterTheLastBytes) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave()));
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1"));
  ASSERT_TRUE(pty.Send("z"));
  ASSERT_TRUE(WaitForBytes(dev, 1));
  pty.Close();
  std::uint8_t b = 0;
  PortStatus first = dev.ReadByte(&b);
  // Linux may drop input on hang-up; either the byte comes, or the hang-up does.
  if (first == PortStatus::Ok) {
    EXPECT_EQ(b, 'z');
    first = dev.ReadByte(&b);
  }
  EXPECT_EQ(first, PortStatus::HangUp);
}

// Read takes what waits in one call, up to the room given, and keeps the rest for the next.
TEST(PortDevice, ReadTakesWhatWaitsInOneCallUpToTheRoomGiven) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave()));
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1"));
  std::uint8_t buf[16] = {};
  std::size_t got = 99;
  EXPECT_EQ(dev.Read(buf, sizeof buf, &got), PortStatus::NoData);
  EXPECT_EQ(got, 0u);

  // The explicit 8 keeps the embedded zeros; without it the string would stop after 0x22 0x01
  // 0x10.
  const std::string frame("\x22\x01\x10\x00\xff\x00\x00\x32", 8);
  ASSERT_TRUE(pty.Send(frame));
  ASSERT_TRUE(WaitForBytes(dev, 8));
  ASSERT_EQ(dev.Read(buf, sizeof buf, &got), PortStatus::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got), frame);
  EXPECT_EQ(dev.Read(buf, sizeof buf, &got), PortStatus::NoData);

  ASSERT_TRUE(pty.Send("abcde"));
  ASSERT_TRUE(WaitForBytes(dev, 5));
  std::string pieces;
  // Five bytes with room for two come out as 2, 2 and 1: the last call returns Ok with a short
  // count and does not wait to fill the buffer. The "|" marks make the boundaries part of the
  // comparison.
  for (const std::size_t want : {2u, 2u, 1u}) {
    ASSERT_EQ(dev.Read(buf, 2, &got), PortStatus::Ok);
    EXPECT_EQ(got, want);
    pieces += std::string(reinterpret_cast<const char*>(buf), got) + "|";
  }
  EXPECT_EQ(pieces, "ab|cd|e|");
  EXPECT_EQ(dev.Read(buf, 2, &got), PortStatus::NoData);
}

TEST(PortDevice, ReadHandsOutTheLastBytesBeforeTheHangUp) {
  Pty pty;
  PortDevice dev;
  ASSERT_TRUE(dev.OpenPath(pty.slave()));
  ASSERT_TRUE(dev.Configure("baud=9600 parity=N data=8 stop=1"));
  ASSERT_TRUE(pty.Send("xyz"));
  ASSERT_TRUE(WaitForBytes(dev, 3));
  pty.Close();
  std::uint8_t buf[16] = {};
  std::size_t got = 0;
  PortStatus first = dev.Read(buf, sizeof buf, &got);
  // Linux may drop input on hang-up; either the bytes come, or the hang-up does.
  if (first == PortStatus::Ok) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got), "xyz");
    first = dev.Read(buf, sizeof buf, &got);
  }
  EXPECT_EQ(first, PortStatus::HangUp);
  // If "xyz" was delivered, got was 3 before the last call, so Read must clear it on a hang-up.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(dev.WaitInput(1000), PortStatus::HangUp);
}

TEST(PortDevice, OperationsOnAClosedDeviceFailCleanly) {
  PortDevice dev;
  std::uint8_t b = 0;
  std::size_t n = 0;
  EXPECT_EQ(dev.ReadByte(&b), PortStatus::Error);
  EXPECT_EQ(dev.Write(&b, 1, 10, &n), PortStatus::Error);
  // The same -1 as after a hang-up, so the count alone does not tell a closed device from a lost
  // line; the status does, Error here against HangUp there.
  EXPECT_EQ(dev.BytesWaiting(), -1);
  EXPECT_FALSE(dev.Purge());
  EXPECT_FALSE(dev.Configure("baud=9600 parity=N data=8 stop=1"));
  EXPECT_EQ(dev.LastError().code, EBADF);
}

}  // namespace
}  // namespace relay
