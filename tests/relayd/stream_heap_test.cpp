// What an open event stream keeps on the heap: a page on every operator's phone must not cost
// relayd a copy of the whole state each while their clients are slow to read it. This binary
// counts the bytes live on the heap, so it has an operator new of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "http_peers.h"
#include "mqtt_peers.h"
#include "sim_line.h"
#include "test_env.h"

namespace {

std::atomic<long> g_live_bytes{0};

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they replace each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) g_live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace relayd_test {
namespace {

const std::string kToken = "s3cret-token-for-tests-0123";

TEST(RelaydStreamHeap, SlowStreamsShareOneCopyOfTheSnapshot) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "token") << kToken << "\n";
  // A big installation: a large snapshot, so that what a stream keeps of it shows.
  std::string text = "[http]\ntoken_file = \"token\"\n\n[[lines]]\nname = \"hall\"\nport = \"COM7\"\n";
  for (int a = 1; a <= 96; ++a) {
    text += "\n[[lines.boards]]\naddress = " + std::to_string(a) + "\nname = \"Distribution board " +
            std::to_string(a) + "\"\nchannels = {";
    for (int ch = 1; ch <= 16; ++ch) {
      text += (ch > 1 ? ", " : " ") + std::to_string(ch) + " = \"Feeder " + std::to_string(a) + "." +
              std::to_string(ch) + " of the east wing\"";
    }
    text += " }\n";
  }
  testsupport::SimulatedLine sim;
  ASSERT_TRUE(sim.Start(7, {testsupport::Board(1, 0x0005)})) << sim.error();
  relayd::Config config;
  std::vector<relayd::ConfigError> errors;
  ASSERT_TRUE(relayd::ParseConfig(text, dir.str(), &config, &errors)) << relayd::FormatErrors("test", errors);
  config.http.port = 0;
  config.http.max_connections_per_client = 64;
  config.http.max_event_streams = 100;  // a share of 25 for the one token
  LogCapture logs;
  auto app = std::make_unique<relayd::App>(config, &logs.log);
  std::string error;
  ASSERT_TRUE(app->Start(&error)) << error;
  const int port = app->http()->Port();
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";

  // One stream read to its end of the snapshot: its size, and whatever the front builds once.
  int first = ConnectLoopback(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAll(first, request));
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    char buf[65536];
    pollfd p{first, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::recv(first, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find("}\n\n", got.find("event: snapshot")) != std::string::npos;
  }));
  const std::size_t snapshot = got.size();
  // Far more than the sockets between a slow client and relayd hold.
  ASSERT_GT(snapshot, 64u * 1024);

  // Clients that take their first bytes and then read no more: most of each snapshot stays
  // with relayd, as with a phone on a bad network.
  constexpr int kSlow = 20;
  const long before = g_live_bytes.load();
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = ConnectLoopback(port, 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    slow.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return app->http()->EventStreams() == 1 + kSlow; }));
  for (int fd : slow) {
    ASSERT_TRUE(WaitUntil([&] {
      char head[12];
      return ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof head);
    }));
  }
  const long per_stream = (g_live_bytes.load() - before) / kSlow;
  EXPECT_LT(per_stream, static_cast<long>(snapshot / 10)) << "a snapshot of " << snapshot << " bytes";
  for (int fd : slow) ::close(fd);
  ::close(first);
  app.reset();
}

}  // namespace
}  // namespace relayd_test
