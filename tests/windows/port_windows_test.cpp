// The port device's Windows backend against the board simulator: the test runner maps the COM
// port named in RELAY_TEST_COM to relaysim's pseudo-terminal (a board at address 1 with channels
// 1, 3, 6 and 9 on) and passes the simulator's control pipe in RELAY_TEST_CONTROL.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com_line_win32.h"

#include "port_device.h"
#include "port_names.h"
#include "relay_frame.h"
#include "wait_handle.h"

namespace {

using relay::PortDevice;
using relay::PortStatus;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

unsigned TestPort() { return relay::ParsePortName(Env("RELAY_TEST_COM")); }

void Control(const std::string& line) {
  FILE* f = std::fopen(Env("RELAY_TEST_CONTROL").c_str(), "w");
  ASSERT_NE(f, nullptr) << "the simulator's control pipe";
  std::fputs((line + "\n").c_str(), f);
  std::fclose(f);
}

double ProcessCpuSeconds() {
  FILETIME created, ended, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user);
  auto seconds = [](FILETIME t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

// Waits for eight bytes of a reply, each within the deadline.
bool ReadFrame(PortDevice& port, relay::RelayFrame* frame, int timeout_ms = 2000) {
  for (auto& byte : *frame) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const PortStatus st = port.ReadByte(&byte);
      if (st == PortStatus::Ok) break;
      if (st != PortStatus::NoData || std::chrono::steady_clock::now() > deadline) return false;
      port.WaitReadable(timeout_ms);
    }
  }
  return true;
}

bool Send(PortDevice& port, const relay::RelayFrame& frame) {
  std::size_t written = 0;
  return port.Write(frame.data(), frame.size(), 1000, &written) == PortStatus::Ok && written == frame.size();
}

class WindowsPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TestPort(), 0u) << "RELAY_TEST_COM names no COM port"; }
};

TEST_F(WindowsPort, OpensConfiguresAndExchangesExactFrames) {
  PortDevice port;
  ASSERT_TRUE(port.Open(TestPort())) << port.LastError().Describe();
  ASSERT_TRUE(port.Configure("baud=9600 parity=N data=8 stop=1")) << port.LastError().Describe();
  ASSERT_TRUE(port.Purge());
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Send(port, relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0)));
    relay::RelayFrame reply{};
    ASSERT_TRUE(ReadFrame(port, &reply)) << "round " << round;
    EXPECT_EQ(relay::HexFrame(reply), "22 01 10 00 00 01 25 59");
  }
  EXPECT_EQ(port.BytesWaiting(), 0);
}

TEST_F(WindowsPort, ASecondOpenOfAHeldPortFailsAndSaysWhy) {
  PortDevice first;
  ASSERT_TRUE(first.Open(TestPort()));
  PortDevice second;
  EXPECT_FALSE(second.Open(TestPort()));
  EXPECT_EQ(second.LastError().code, EBUSY);
  EXPECT_NE(second.LastError().Describe().find("held by another program"), std::string::npos)
      << second.LastError().Describe();
  first.Close();
  EXPECT_TRUE(second.Open(TestPort())) << second.LastError().Describe();
}

TEST_F(WindowsPort, APortThatIsNotThereIsNamedAsSuch) {
  PortDevice port;
  EXPECT_FALSE(port.Open(201));
  EXPECT_EQ(port.LastError().code, ENOENT);
  EXPECT_NE(port.LastError().Describe().find("COM201"), std::string::npos) << port.LastError().Describe();
  EXPECT_FALSE(port.OpenPath("tcp://127.0.0.1:4001"));
  EXPECT_NE(port.LastError().Describe().find("COM ports only"), std::string::npos);
}

// A COM name that leads to something that is no serial port (the runner maps the one in
// RELAY_TEST_NOT_A_PORT to a plain file): CreateFileW succeeds, the set-up that follows fails,
// and the error shown is that call's own, not what the calls after it (the events, the
// clean-up) left in GetLastError.
TEST_F(WindowsPort, AnOpenThatFailsAfterCreateFileNamesTheErrorOfTheCallThatFailed) {
  const std::string name = Env("RELAY_TEST_NOT_A_PORT");
  ASSERT_NE(relay::ParsePortName(name), 0u) << "RELAY_TEST_NOT_A_PORT names no COM port";
  relay::win32::ComLine line;
  DWORD error = 0;
  ASSERT_FALSE(line.Open(name, &error)) << "a plain file was taken for a COM port";
  EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "the runner's mapping is missing";
  PortDevice port;
  ASSERT_FALSE(port.OpenPath(name));
  const std::string text = port.LastError().Describe();
  EXPECT_EQ(text.rfind("open " + name + ": ", 0), 0u) << text;
  EXPECT_EQ(text.find("completed successfully"), std::string::npos) << text;
  EXPECT_NE(text.find(relay::win32::ErrorText(error)), std::string::npos) << text;
  // The port is free again: nothing of the failed open is held.
  EXPECT_FALSE(port.OpenPath(name));
  EXPECT_NE(port.LastError().code, EBUSY) << port.LastError().Describe();
}

TEST_F(WindowsPort, APurgeDropsWhatArrivedBeforeItAndNothingAfter) {
  PortDevice port;
  ASSERT_TRUE(port.Open(TestPort()));
  ASSERT_TRUE(port.Configure("baud=9600 parity=N data=8 stop=1"));
  // The purge comes right after a reply, while the reader starts its next read: repeated, so
  // that a purge falling between the reader noting the generation and starting the read (which
  // then dropped the next reply as stale) shows up.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Send(port, relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (port.BytesWaiting() < 8 && std::chrono::steady_clock::now() < deadline) port.WaitReadable(100);
    ASSERT_EQ(port.BytesWaiting(), 8);
    ASSERT_TRUE(port.Purge());
    EXPECT_EQ(port.BytesWaiting(), 0);
    // Nothing of the next reply is taken for a byte from before the purge.
    ASSERT_TRUE(Send(port, relay::BuildCommandFrame(1, relay::CMD_CHANNEL_ON, 0, 0, 0, 2)));
    relay::RelayFrame reply{};
    ASSERT_TRUE(ReadFrame(port, &reply));
    EXPECT_EQ(relay::HexFrame(reply).substr(0, 8), "22 01 12");
    EXPECT_TRUE(relay::ChecksumMatches(reply));
  }
}

TEST_F(WindowsPort, AnIdleOpenPortCostsNoCpu) {
  PortDevice port;
  ASSERT_TRUE(port.Open(TestPort()));
  ASSERT_TRUE(port.Configure("baud=9600 parity=N data=8 stop=1"));
  const double before = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.WaitReadable(1000), PortStatus::NoData);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A reader that spun would use about as much CPU as the time waited.
  EXPECT_LT(ProcessCpuSeconds() - before, waited * 0.2);
}

// A read ends with ERROR_OPERATION_ABORTED for other reasons than a purge: a line error on a
// port an earlier program left with fAbortOnError, a driver's own cancel. One such read is
// started again and the line goes on; reads aborted without end, with no byte between them,
// make the line a hang-up, reported once, instead of a reader that spins.
TEST_F(WindowsPort, AReadAbortedWithoutAPurgeIsRetriedAndEndlessAbortsAreAHangUp) {
  relay::win32::ComLine line;
  DWORD error = 0;
  ASSERT_TRUE(line.Open(Env("RELAY_TEST_COM"), &error)) << relay::win32::ErrorText(error);
  ASSERT_TRUE(line.Configure(9600, 'N', 8, 1, &error)) << relay::win32::ErrorText(error);
  // A few aborts, each of a read that was pending (CancelIoEx found it).
  for (int abort = 0; abort < 3; ++abort) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!::CancelIoEx(line.Handle(), nullptr)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no read was ever pending";
      ::Sleep(1);
    }
  }
  const relay::RelayFrame query = relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  std::size_t written = 0;
  ASSERT_EQ(line.Write(query.data(), query.size(), 1000, &written, &error), relay::win32::ComLine::Result::Ok);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reply.size() < 8 && std::chrono::steady_clock::now() < deadline) {
    line.WaitReadable(100);
    std::uint8_t byte = 0;
    while (line.ReadByte(&byte, &error) == relay::win32::ComLine::Result::Ok) reply.push_back(static_cast<char>(byte));
  }
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_FALSE(line.HungUp());

  // Every read aborted: the line is given up, and its readable event says so.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!line.HungUp() && std::chrono::steady_clock::now() < until) {
    ::CancelIoEx(line.Handle(), nullptr);
    ::Sleep(0);
  }
  ASSERT_TRUE(line.HungUp()) << "the reader kept restarting aborted reads";
  EXPECT_EQ(::WaitForSingleObject(line.ReadableEvent(), 0), WAIT_OBJECT_0);
  std::uint8_t byte = 0;
  EXPECT_EQ(line.ReadByte(&byte, &error), relay::win32::ComLine::Result::HangUp);
}

// Last: the simulator's line is gone afterwards.
TEST_F(WindowsPort, ZZAPulledAdapterIsAHangUpOnceAndThenNothingButHangUp) {
  PortDevice port;
  ASSERT_TRUE(port.Open(TestPort()));
  ASSERT_TRUE(port.Configure("baud=9600 parity=N data=8 stop=1"));
  const relay::WaitHandle readable = port.ReadableHandle();
  ASSERT_NE(readable, relay::kNoWaitHandle);
  Control("unplug");
  // The handle turns ready for the hang-up, as a descriptor's POLLHUP does.
  ASSERT_EQ(relay::WaitForAny(&readable, 1, 10000), 0);
  std::uint8_t byte = 0;
  EXPECT_EQ(port.ReadByte(&byte), PortStatus::HangUp);
  EXPECT_TRUE(port.HungUp());
  EXPECT_EQ(port.ReadByte(&byte), PortStatus::HangUp);
  std::size_t written = 0;
  const relay::RelayFrame query = relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  EXPECT_EQ(port.Write(query.data(), query.size(), 100, &written), PortStatus::HangUp);
  EXPECT_EQ(port.WaitReadable(1000), PortStatus::HangUp);
  EXPECT_EQ(port.BytesWaiting(), -1);
}

}  // namespace
