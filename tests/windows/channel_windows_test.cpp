// The serial channel on Windows against the board simulator (see port_windows_test.cpp for
// RELAY_TEST_COM). Apart from that file: the channel's names (WM_USER, EV_RXCHAR, COMMTIMEOUTS)
// are those of the Win32 API it stands in for, and cannot meet <windows.h> in one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// A COM open whose worker does not come back (CreateFileW of a port that connects; here the
// worker's trace sink, which the test holds once the port is open) never holds the window: the
// channel's end gives it up within a tick and lets the worker go, which reports nothing and
// frees the port once it ends.
TEST(WindowsChannel, TheEndOfTheChannelNeverWaitsForAStuckComOpen) {
  ASSERT_NE(TestPort(), 0u) << "RELAY_TEST_COM names no COM port";
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = false;
    bool released = false;
    bool window_returned = false;
  };
  auto gate = std::make_shared<Gate>();
  const std::thread::id window = std::this_thread::get_id();
  Owner owner;
  auto port = std::make_unique<relay::CSerialPort>();
  port->SetTraceSink([gate, window](std::string_view line) {
    if (std::this_thread::get_id() == window || line.find("keeps its own timing") == std::string_view::npos) return;
    std::unique_lock lock(gate->mutex);
    gate->stuck = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
  });
  // Lets the worker go in the end whatever happens, so that a failing test does not hang.
  std::thread releaser([gate] {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->window_returned; });
    gate->released = true;
    gate->changed.notify_all();
  });
  ASSERT_EQ(port->BeginInit(&owner, TestPort(), 9600, 'N', 8, 1, relay::EV_RXCHAR, 512), relay::InitResult::Pending);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->stuck; }));
  }
  port.reset();
  bool released = false;
  {
    std::lock_guard lock(gate->mutex);
    released = gate->released;
    gate->window_returned = true;
  }
  gate->changed.notify_all();
  releaser.join();
  EXPECT_FALSE(released) << "the channel's end waited for the stuck open";
  EXPECT_TRUE(owner.opened.empty()) << "the given-up open reported a result";

  // Once the let-go worker has closed the port, it opens again.
  relay::CSerialPort again;
  again.SetTraceSink(nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    owner.opened.clear();
    ASSERT_EQ(again.BeginInit(&owner, TestPort(), 9600, 'N', 8, 1, relay::EV_RXCHAR, 512), relay::InitResult::Pending);
    ASSERT_TRUE(ServeUntil(again, [&] { return !owner.opened.empty(); }));
    if (owner.opened == std::vector<std::uintptr_t>{1}) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << again.LastOpenError();
    const relay::WaitHandle wake = again.NotifyHandle();
    relay::WaitForAny(&wake, 1, 20);
  }
  EXPECT_TRUE(owner.boxes.empty());
}

}  // namespace
