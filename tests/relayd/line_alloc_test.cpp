// The line's status polls take no heap: a service that polls every board several times a
// second for months must not churn the allocator on each exchange. This binary counts every
// allocation the line's thread makes, so it has an operator new of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "line.h"
#include "quiet_line_events.h"

namespace {

std::atomic<long> g_line_allocations{0};
thread_local bool t_on_line_thread = false;

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they replace each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (t_on_line_thread) g_line_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace relayd_test {
namespace {

// Boards that answer every status poll at once with a fixed state, without allocating.
class QuietBoards : public relayd::LinePort {
 public:
  bool Open(std::string*) override { return true; }
  void Close() override {}
  relayd::PortResult Send(const relay::RelayFrame& frame, bool, std::string*) override {
    t_on_line_thread = true;
    reply_ = relay::BuildReplyFrame(frame[1], frame[2], 0, 0, 0x00, 0x05);
    pending_ = true;
    sends_.fetch_add(1, std::memory_order_relaxed);
    return relayd::PortResult::Ok;
  }
  relayd::PortResult Receive(std::uint8_t* buf, std::size_t cap, std::size_t* got, int, std::string*) override {
    *got = 0;
    if (!pending_ || cap < reply_.size()) return relayd::PortResult::TimedOut;
    for (std::size_t i = 0; i < reply_.size(); ++i) buf[i] = reply_[i];
    *got = reply_.size();
    pending_ = false;
    return relayd::PortResult::Ok;
  }
  long Sends() const { return sends_.load(std::memory_order_relaxed); }

 private:
  relay::RelayFrame reply_{};
  bool pending_ = false;
  std::atomic<long> sends_{0};
};

bool WaitForSends(const QuietBoards& port, long n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (port.Sends() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(RelaydLineHeap, StatusPollsTakeNoHeap) {
  relayd::LineSettings settings;
  settings.name = "l";
  settings.port = "quiet";
  settings.poll_interval_ms = 10;
  for (std::uint8_t a : {1, 2}) {
    relayd::BoardSettings b;
    b.address = a;
    settings.boards.push_back(b);
  }
  auto owned = std::make_unique<QuietBoards>();
  QuietBoards* port = owned.get();
  QuietLineEvents events;
  relayd::Logger log(relayd::LogLevel::Error);
  relayd::Line line(settings, std::move(owned), &events, &log);
  line.Start();
  // The first replies bring the boards online and learn their reply time.
  ASSERT_TRUE(WaitForSends(*port, 20));
  const long before = g_line_allocations.load();
  const long sent = port->Sends();
  ASSERT_TRUE(WaitForSends(*port, sent + 200));
  const long after = g_line_allocations.load();
  line.Stop();
  EXPECT_EQ(after - before, 0) << "allocations over " << port->Sends() - sent << " status polls";
}

}  // namespace
}  // namespace relayd_test
