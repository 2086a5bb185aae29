#include "port_mailbox.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace relay {
namespace {

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(PortMailbox, JobsRunOnTheServingThreadOneAtATimeInOrder) {
  PortMailbox box;
  const auto owner = std::this_thread::get_id();
  std::vector<int> seen;
  std::atomic<int> returned{0};
  bool wrong_thread = false;
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) {
      EXPECT_TRUE(box.Send([&, i] {
        wrong_thread |= std::this_thread::get_id() != owner;
        seen.push_back(i);
      }));
      // Send returns only after its job ran.
      returned.store(i + 1);
    }
  });
  while (returned.load() < 500) {
    if (WaitReadable(box.WakeHandle(), 2000)) box.Serve();
    else break;
  }
  worker.join();
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(wrong_thread);
  EXPECT_FALSE(box.Serve());
}

TEST(PortMailbox, AStopReleasesASenderWhoseJobIsStuckUpTheOwnersStack) {
  PortMailbox box;
  std::promise<bool> send_result;
  auto returned = send_result.get_future();
  std::future_status while_inside = std::future_status::timeout;
  std::thread worker([&] {
    // The job plays a box with a nested event loop in which the owner stops the worker: the
    // sender must come back while the job still runs.
    send_result.set_value(box.Send([&] {
      box.BeginStop();
      while_inside = returned.wait_for(std::chrono::seconds(5));
    }));
  });
  ASSERT_TRUE(WaitReadable(box.WakeHandle(), 2000));
  EXPECT_TRUE(box.Serve());
  worker.join();
  EXPECT_EQ(while_inside, std::future_status::ready);
  EXPECT_FALSE(returned.get());

  // After the stop the mailbox carries jobs as before.
  box.EndStop();
  bool ran = false;
  std::thread again([&] { EXPECT_TRUE(box.Send([&] { ran = true; })); });
  ASSERT_TRUE(WaitReadable(box.WakeHandle(), 2000));
  EXPECT_TRUE(box.Serve());
  again.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace relay
