#include "port_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_env.h"

namespace relay {
namespace {

TEST(PortNames, ParsesWindowsForms) {
  struct Case {
    const char* text;
    unsigned port;
  } cases[] = {{"COM9", 9},    {"com9", 9},     {"\\\\.\\COM10", 10}, {"COM255", 255},
               {"COM256", 0},  {"COM0", 0},     {"COM09", 0},         {"COM", 0},
               {"COM1x", 0},   {"LPT1", 0},     {"", 0},              {"COM-1", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParsePortName(c.text), c.port) << c.text;
}

TEST(PortNames, WindowsNameSwitchesToLongFormAtTen) {
  EXPECT_EQ(WindowsPortName(9), "COM9");
  EXPECT_EQ(WindowsPortName(10), "\\\\.\\COM10");
  EXPECT_EQ(ParsePortName(WindowsPortName(10)), 10u);
}

TEST(PortNames, DefaultDevices) {
  testsupport::PortMap map;  // empty map: only the defaults count
  struct Case {
    unsigned port;
    const char* device;
  } cases[] = {{1, "/dev/ttyS0"},    {32, "/dev/ttyS31"},   {33, "/dev/ttyUSB0"},
               {64, "/dev/ttyUSB31"}, {65, "/dev/ttyACM0"}, {96, "/dev/ttyACM31"}};
  for (const auto& c : cases) {
    auto r = ResolvePort(c.port);
    ASSERT_TRUE(r.has_value()) << c.port;
    EXPECT_EQ(r->path, c.device);
    EXPECT_FALSE(r->from_map);
  }
  for (unsigned none : {0u, 97u, 255u, 256u, 100000u}) EXPECT_FALSE(ResolvePort(none).has_value()) << none;
  EXPECT_EQ(DescribePort(200), "COM200: no device");
}

TEST(PortNames, MapDirectoryTakesPrecedence) {
  testsupport::PortMap map;
  map.Link(1, "/dev/pts/77");
  map.Link(200, "/dev/serial/by-id/usb-FTDI-if00-port0");
  auto one = ResolvePort(1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->from_map);
  EXPECT_EQ(one->path, map.dir() + "/COM1");
  EXPECT_EQ(one->target, "/dev/pts/77");
  auto high = ResolvePort(200);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->target, "/dev/serial/by-id/usb-FTDI-if00-port0");
  EXPECT_EQ(DescribePort(1), "COM1 \u2192 /dev/pts/77");
  EXPECT_EQ(ResolvePort(2)->path, "/dev/ttyS1");  // no entry: default
}

TEST(PortNames, MapDirectoryFromEnvironmentOrHome) {
  {
    testsupport::ScopedEnv env("RELAYBOARD_PORTS", "/some/where");
    EXPECT_EQ(PortMapDirectory(), "/some/where");
  }
  testsupport::ScopedEnv unset("RELAYBOARD_PORTS", "");
  testsupport::ScopedEnv home("HOME", "/home/op");
  EXPECT_EQ(PortMapDirectory(), "/home/op/.config/relayboard/ports");
}

// Without HOME there is no map of this user's: a folder every user may write to (/tmp) would let
// anyone redirect a port number to a device or server of theirs. Only the built-in devices count.
TEST(PortNames, WithoutHomeThereIsNoPortMap) {
  testsupport::ScopedEnv unset("RELAYBOARD_PORTS", "");
  testsupport::ScopedEnv home("HOME", "");
  EXPECT_EQ(PortMapDirectory(), "");
  for (unsigned port : {1u, 33u, 200u}) {
    SCOPED_TRACE(port);
    auto r = ResolvePort(port);
    EXPECT_EQ(r.has_value(), port != 200u);
    if (r) {
      EXPECT_FALSE(r->from_map);
    }
  }
  // Not even an entry in the folder the program runs in.
  testsupport::TempDir here;
  std::ofstream(here.str() + "/COM200") << "tcp://127.0.0.1:2000\n";
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  const bool found = ResolvePort(200).has_value();
  std::filesystem::current_path(old);
  EXPECT_FALSE(found);
}

TEST(PortNames, EntriesNameNetworkLinesByLinkOrByFile) {
  testsupport::PortMap map;
  map.Link(7, "rfc2217://10.0.0.5:4001");  // a dangling link is the normal form
  map.Link(8, "socket://board-room.lan:4001");
  std::ofstream(map.dir() + "/COM9") << "tcp://127.0.0.1:2000\r\n";
  std::ofstream(map.dir() + "/COM10") << "not an address\n";
  map.Link(11, "tcp://no-port");

  struct Case {
    unsigned port;
    const char* target;
    bool network;
  } cases[] = {{7, "rfc2217://10.0.0.5:4001", true},
               {8, "tcp://board-room.lan:4001", true},
               {9, "tcp://127.0.0.1:2000", true},
               {11, "tcp://no-port", false}};
  for (const auto& c : cases) {
    auto r = ResolvePort(c.port);
    ASSERT_TRUE(r) << c.port;
    EXPECT_TRUE(r->from_map);
    EXPECT_EQ(r->target, c.target) << c.port;
    EXPECT_EQ(r->path, c.target) << c.port;  // the address is what gets opened
    EXPECT_EQ(r->network.has_value(), c.network) << c.port;
  }
  EXPECT_EQ(ResolvePort(7)->network->protocol, NetProtocol::Rfc2217);
  EXPECT_EQ(ResolvePort(7)->network->port, 4001);
  EXPECT_EQ(DescribePort(7), "COM7 \u2192 rfc2217://10.0.0.5:4001");
  EXPECT_EQ(DescribePort(9), "COM9 \u2192 tcp://127.0.0.1:2000");
  // A file that names no address stays a path (and fails to open as one).
  EXPECT_EQ(ResolvePort(10)->path, map.dir() + "/COM10");
  EXPECT_FALSE(ResolvePort(10)->network.has_value());
}

}  // namespace
}  // namespace relay
