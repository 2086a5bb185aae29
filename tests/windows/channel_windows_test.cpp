// The serial channel on Windows against the board simulator (see port_windows_test.cpp for
// RELAY_TEST_COM). Apart from that file: the channel's names (WM_USER, EV_RXCHAR, COMMTIMEOUTS)
// are those of the Win32 API it stands in for, and cannot meet <windows.h> in one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "port_names.h"
#include "relay_frame.h"
#include "serial_port.h"
#include "wait_handle.h"

namespace {

unsigned TestPort() {
  const char* v = std::getenv("RELAY_TEST_COM");
  return relay::ParsePortName(v != nullptr ? v : "");
}

// An owner for the channel: records what reaches it, on the test's thread.
class Owner : public relay::CPortOwner {
 public:
  long OnPortMessage(unsigned message, std::uintptr_t wParam, std::uintptr_t) override {
    if (message == relay::WM_PORT_OPENED) opened.push_back(wParam);
    if (message == relay::WM_PORT_RXCHAR) received.push_back(static_cast<std::uint8_t>(wParam));
    return 0;
  }
  void ShowPortError(const std::string& text) override { boxes.push_back(text); }
  std::vector<std::uintptr_t> opened;
  std::vector<std::uint8_t> received;
  std::vector<std::string> boxes;
};

bool ServeUntil(relay::CSerialPort& port, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const relay::WaitHandle wake = port.NotifyHandle();
    relay::WaitForAny(&wake, 1, 100);
    port.ServeNotifications();
  }
  return true;
}

// A COM port may hold its open for seconds (a Bluetooth or virtual port connecting): the
// window's thread only starts it, and the result comes through the mailbox.
TEST(WindowsChannel, OpensAComPortOnAWorkerAndReportsThroughTheMailbox) {
  ASSERT_NE(TestPort(), 0u) << "RELAY_TEST_COM names no COM port";
  relay::CSerialPort port;
  port.SetTraceSink(nullptr);
  Owner owner;
  ASSERT_EQ(port.BeginInit(&owner, TestPort(), 9600, 'N', 8, 1, relay::EV_RXCHAR, 512), relay::InitResult::Pending);
  ASSERT_TRUE(ServeUntil(port, [&] { return !owner.opened.empty(); }));
  EXPECT_EQ(owner.opened, std::vector<std::uintptr_t>{1}) << port.LastOpenError();
  EXPECT_TRUE(owner.boxes.empty());
  ASSERT_TRUE(port.StartMonitor());
  const relay::RelayFrame query = relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
  port.Write(query.data(), static_cast<unsigned>(query.size()));
  ASSERT_TRUE(ServeUntil(port, [&] { return owner.received.size() >= 8; }));
  relay::RelayFrame reply{};
  std::copy_n(owner.received.begin(), 8, reply.begin());
  EXPECT_EQ(relay::HexFrame(reply), "22 01 10 00 00 01 25 59");
}

}  // namespace
