// When the line reads a status reply. It looks once, when the board's reply should be whole,
// and now and then measures that time by waking at the first byte instead: a wakeup more. A
// board that keeps its time is measured seldom; one that has slowed down is measured again at
// once, so that looks which come too early, each another wakeup, do not go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "line.h"
#include "quiet_line_events.h"

namespace relayd_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// One board whose reply starts a set time after the frame and then takes 9600 baud's time per
// byte, the way a line delivers it. Counts how the line came to read each reply.
class PacedBoard : public relayd::LinePort {
 public:
  bool Open(std::string*) override { return true; }
  void Close() override {}
  relayd::PortResult Send(const relay::RelayFrame& frame, bool, std::string*) override {
    reply_ = relay::BuildReplyFrame(frame[1], frame[2], 0, 0, 0x00, 0x05);
    given_ = 0;
    receives_ = 0;
    first_byte_at_ = Clock::now() + microseconds(delay_us_.load());
    polls_.fetch_add(1);
    return relayd::PortResult::Ok;
  }
  relayd::PortResult Receive(std::uint8_t* buf, std::size_t cap, std::size_t* got, int timeout_ms,
                             std::string*) override {
    const bool first = receives_++ == 0;
    if (timeout_ms > 0) {
      if (first) first_byte_waits_.fetch_add(1);
      std::this_thread::sleep_until(std::min(first_byte_at_, Clock::now() + std::chrono::milliseconds(timeout_ms)));
    }
    const std::size_t there = Available();
    *got = 0;
    while (given_ < there && *got < cap) buf[(*got)++] = reply_[given_++];
    if (first && timeout_ms == 0 && given_ < reply_.size()) early_looks_.fetch_add(1);
    return *got > 0 ? relayd::PortResult::Ok : relayd::PortResult::TimedOut;
  }

  void SetDelay(microseconds d) { delay_us_.store(d.count()); }
  long Polls() const { return polls_.load(); }
  long FirstByteWaits() const { return first_byte_waits_.load(); }
  long EarlyLooks() const { return early_looks_.load(); }

 private:
  std::size_t Available() const {
    const auto now = Clock::now();
    if (now < first_byte_at_) return 0;
    const auto bytes = 1 + (now - first_byte_at_) / microseconds(1042);
    return static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(reply_.size())));
  }

  // Line thread only.
  relay::RelayFrame reply_{};
  std::size_t given_ = 0;
  int receives_ = 0;
  Clock::time_point first_byte_at_{};
  // Shared with the test.
  std::atomic<long long> delay_us_{1000};
  std::atomic<long> polls_{0}, first_byte_waits_{0}, early_looks_{0};
};

class RelaydLineLook : public ::testing::Test {
 protected:
  void SetUp() override {
    relayd::LineSettings settings;
    settings.name = "l";
    settings.port = "paced";
    settings.poll_interval_ms = 10;
    relayd::BoardSettings b;
    b.address = 1;
    settings.boards.push_back(b);
    auto owned = std::make_unique<PacedBoard>();
    board = owned.get();
    line = std::make_unique<relayd::Line>(settings, std::move(owned), &events, &log);
    line->Start();
  }
  void TearDown() override { line->Stop(); }

  // Deadline-bound: a line that stops polling fails the test, it does not hang it.
  bool WaitForPolls(long n) const {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (board->Polls() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  QuietLineEvents events;
  relayd::Logger log{relayd::LogLevel::Error};
  PacedBoard* board = nullptr;
  std::unique_ptr<relayd::Line> line;
};

TEST_F(RelaydLineLook, ABoardThatKeepsItsTimeIsMeasuredSeldom) {
  ASSERT_TRUE(WaitForPolls(200));  // its first measurements are behind it
  const long polls = board->Polls(), waits = board->FirstByteWaits();
  ASSERT_TRUE(WaitForPolls(polls + 600));
  const long measured = board->FirstByteWaits() - waits;
  // Every 64th poll would be 9 or more. Still some: a board never measured again would keep
  // its looks late after it had become quicker.
  EXPECT_LE(measured, 6) << "first-byte waits in " << board->Polls() - polls << " polls";
  EXPECT_GE(measured, 1);
}

TEST_F(RelaydLineLook, ABoardThatSlowsDownIsMeasuredAgainAtOnce) {
  ASSERT_TRUE(WaitForPolls(200));
  // Five byte times later from now on: each look at the old time finds the reply half there.
  board->SetDelay(microseconds(6000));
  const long polls = board->Polls(), early = board->EarlyLooks();
  ASSERT_TRUE(WaitForPolls(polls + 200));
  EXPECT_LE(board->EarlyLooks() - early, 10) << "looks too early in " << board->Polls() - polls << " polls";
}

}  // namespace
}  // namespace relayd_test
