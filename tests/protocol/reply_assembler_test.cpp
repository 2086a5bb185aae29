#include "reply_assembler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace relay {
namespace {

// A stream step: a received byte, or (kReset) the start of a new exchange.
constexpr int kReset = -1;
using Steps = std::vector<int>;

Steps Concat(std::initializer_list<Steps> parts) {
  Steps out;
  for (const Steps& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Steps Of(const RelayFrame& f) { return Steps(f.begin(), f.end()); }
Steps Of(const RelayFrame& f, std::size_t from, std::size_t to) { return Steps(f.begin() + from, f.begin() + to); }
RelayFrame WrongChecksum(RelayFrame f) {
  f[7] = static_cast<std::uint8_t>(f[7] + 1);
  return f;
}

const RelayFrame kStatus = BuildReplyFrame(1, CMD_QUERY_STATUS, 0, 0, 0x80, 0x01);  // 22 01 10 00 00 80 01 B4
const RelayFrame kAt34 = BuildReplyFrame(0x22, CMD_QUERY_STATUS, 0, 0, 0x00, 0x22);
const RelayFrame kStartsInData = BuildReplyFrame(3, CMD_QUERY_STATUS, 0x22, 0x22, 0x22, 0x22);

struct AssemblyCase {
  const char* name;
  std::uint8_t start;
  Steps steps;
  std::vector<std::string> frames;  // what comes out, in order
  std::size_t held;                 // bytes of a partial frame held at the end
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, HandsOutOnlyChecksumValidFramesAndResynchronises) {
  const AssemblyCase& c = GetParam();
  ReplyAssembler assembler(c.start);
  std::vector<std::string> out;
  for (int step : c.steps) {
    if (step == kReset) {
      assembler.Reset();
    } else if (assembler.Push(static_cast<std::uint8_t>(step))) {
      EXPECT_EQ(assembler.Frame()[0], c.start);
      EXPECT_TRUE(ChecksumMatches(assembler.Frame()));
      out.push_back(HexFrame(assembler.Frame()));
    }
  }
  EXPECT_EQ(out, c.frames);
  EXPECT_EQ(assembler.Held(), c.held);
  EXPECT_EQ(assembler.StartByte(), c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Assembly,
    ::testing::Values(
        AssemblyCase{"one reply", FRAME_START_REPLY, Of(kStatus), {"22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"noise before a reply", FRAME_START_REPLY, Concat({{0x00, 0x55, 0xFF, 0x13}, Of(kStatus)}),
                     {"22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"wrong checksum", FRAME_START_REPLY, Of(WrongChecksum(kStatus)), {}, 0},
        AssemblyCase{"wrong checksum, then a reply", FRAME_START_REPLY,
                     Concat({Of(WrongChecksum(kStatus)), Of(kStatus)}), {"22 01 10 00 00 80 01 B4"}, 0},
        // The cut reply's bytes and the next reply's start fill eight bytes that fail the
        // checksum; the search goes on from the start byte among them.
        AssemblyCase{"a lost byte, then a reply", FRAME_START_REPLY,
                     Concat({Of(kStatus, 0, 4), Of(kStatus, 5, 8), Of(kStatus)}), {"22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"a lost byte twice in a row", FRAME_START_REPLY,
                     Concat({Of(kStatus, 1, 8), Of(kStatus, 0, 7), Of(kStatus), Of(kStatus)}),
                     {"22 01 10 00 00 80 01 B4", "22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"address 34", FRAME_START_REPLY, Concat({Of(kAt34), Of(kAt34)}),
                     {HexFrame(kAt34), HexFrame(kAt34)}, 0},
        AssemblyCase{"a stray start byte before address 34", FRAME_START_REPLY, Concat({{0x22}, Of(kAt34)}),
                     {HexFrame(kAt34)}, 0},
        AssemblyCase{"start bytes as data", FRAME_START_REPLY, Concat({{0x22, 0x22}, Of(kStartsInData)}),
                     {HexFrame(kStartsInData)}, 0},
        AssemblyCase{"a flood of start bytes, then a reply", FRAME_START_REPLY,
                     Concat({Steps(13, 0x22), Of(kStatus)}), {"22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"half a reply waits", FRAME_START_REPLY, Of(kStatus, 0, 3), {}, 3},
        AssemblyCase{"a reset forgets half a reply", FRAME_START_REPLY,
                     Concat({Of(kStatus, 0, 5), {kReset}, Of(kStatus, 5, 8), Of(kStatus)}),
                     {"22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"without the reset the late tail is no frame either", FRAME_START_REPLY,
                     Concat({Of(kStatus, 0, 5), Of(kStatus)}), {"22 01 10 00 00 80 01 B4"}, 0},
        AssemblyCase{"the start byte is a parameter", FRAME_START_COMMAND,
                     Concat({Of(kStatus), Of(BuildCommandFrame(1, CMD_QUERY_STATUS, 0, 0, 0, 0))}),
                     {"55 01 10 00 00 00 00 66"}, 0}),
    [](const ::testing::TestParamInfo<AssemblyCase>& param_info) {
      std::string name = param_info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The rule written out over a whole recorded stream, independently of the assembler: within
// each stretch between resets, a frame is eight bytes from a start byte on whose checksum
// matches; after one, the search resumes behind it, otherwise at the next position.
std::vector<std::pair<std::size_t, RelayFrame>> ReferenceFrames(const Steps& steps, std::uint8_t start) {
  std::vector<std::pair<std::size_t, RelayFrame>> out;  // index of the completing byte, frame
  std::size_t begin = 0;
  while (begin < steps.size()) {
    std::size_t end = begin;
    while (end < steps.size() && steps[end] != kReset) ++end;
    std::size_t p = begin;
    while (p + 8 <= end) {
      if (steps[p] != start) {
        ++p;
        continue;
      }
      RelayFrame f{};
      for (std::size_t i = 0; i < 8; ++i) f[i] = static_cast<std::uint8_t>(steps[p + i]);
      unsigned sum = 0;
      for (std::size_t i = 0; i < 7; ++i) sum += f[i];
      if ((sum & 0xFF) == f[7]) {
        out.emplace_back(p + 7, f);
        p += 8;
      } else {
        ++p;
      }
    }
    begin = end + 1;
  }
  return out;
}

TEST(AssemblyFuzz, MatchesTheRuleOverAMillionSeededBytes) {
  for (std::uint8_t start : {FRAME_START_REPLY, FRAME_START_COMMAND}) {
    SCOPED_TRACE(int{start});
    std::mt19937 rng(20240601u + start);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto byte = [&] { return static_cast<std::uint8_t>(pick(256)); };
    Steps steps;
    while (steps.size() < 1'000'000) {
      // Addresses and data lean towards the start byte, where misalignment hides.
      auto field = [&] { return pick(4) == 0 ? start : byte(); };
      RelayFrame f{start, field(), static_cast<std::uint8_t>(pick(0x50)), field(), field(), field(), field(), 0};
      f[7] = FrameChecksum(f);
      switch (pick(8)) {
        case 0:  // noise
          for (int i = pick(20); i > 0; --i) steps.push_back(byte());
          break;
        case 1:  // wrong checksum
          f[7] = static_cast<std::uint8_t>(f[7] ^ (1 + pick(255)));
          steps.insert(steps.end(), f.begin(), f.end());
          break;
        case 2: {  // a lost byte
          const int lost = pick(8);
          for (int i = 0; i < 8; ++i)
            if (i != lost) steps.push_back(f[static_cast<std::size_t>(i)]);
          break;
        }
        case 3:  // start bytes
          steps.insert(steps.end(), static_cast<std::size_t>(pick(12)), start);
          break;
        case 4:  // a new exchange
          steps.push_back(kReset);
          break;
        default:
          steps.insert(steps.end(), f.begin(), f.end());
      }
    }
    const auto expected = ReferenceFrames(steps, start);
    ReplyAssembler assembler(start);
    std::size_t next = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == kReset) {
        assembler.Reset();
        continue;
      }
      const bool done = assembler.Push(static_cast<std::uint8_t>(steps[i]));
      const bool due = next < expected.size() && expected[next].first == i;
      ASSERT_EQ(done, due) << "byte " << i;
      if (due) {
        ASSERT_EQ(HexFrame(assembler.Frame()), HexFrame(expected[next].second)) << "byte " << i;
        ++next;
      }
    }
    EXPECT_EQ(next, expected.size());
    EXPECT_GT(expected.size(), 50'000u) << "the stream must hold many good frames";
  }
}

}  // namespace
}  // namespace relay
