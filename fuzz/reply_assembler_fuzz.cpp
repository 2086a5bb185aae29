// The reply assembler on any line bytes, with the start byte of replies or another one. Promises:
// it hands out only frames that begin with its start byte and pass their checksum, exactly
// those and at exactly the byte the rule below finds them: a frame is eight bytes from a start
// byte whose checksum matches; the search goes on behind a frame, or one byte after a start
// byte whose eight bytes did not match. A reset forgets the partial frame.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "relay_frame.h"
#include "reply_assembler.h"

namespace {

struct Found {
  std::size_t at;  // index of the frame's last byte
  relay::RelayFrame frame;
};

// The rule over the bytes since the last reset, written out on its own.
std::vector<Found> Rule(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint8_t start) {
  std::vector<Found> found;
  std::size_t pos = 0;
  for (;;) {
    const auto s = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), start);
    if (s == bytes.end() || bytes.end() - s < 8) return found;
    relay::RelayFrame frame{};
    std::copy(s, s + 8, frame.begin());
    const auto index = static_cast<std::size_t>(s - bytes.begin());
    if (relay::ChecksumMatches(frame)) {
      found.push_back({offset + index + 7, frame});
      pos = index + 8;
    } else {
      pos = index + 1;
    }
  }
}

}  // namespace

FUZZ_TARGET(reply_assembler) {
  fuzz::Input in(data, size);
  const std::uint8_t choice = in.Byte();
  const std::uint8_t start = choice < 128 ? relay::FRAME_START_REPLY : choice < 192 ? relay::FRAME_START_COMMAND : in.Byte();
  // 0xFF 0x00 in the input is a reset; 0xFF before any other byte stands for that byte.
  relay::ReplyAssembler assembler(start);
  std::vector<Found> emitted;
  std::vector<Found> expected;
  std::vector<std::uint8_t> since_reset;
  std::size_t offset = 0;  // stream index of since_reset[0]
  std::size_t index = 0;   // stream index of the next byte
  auto settle = [&] {
    const std::vector<Found> rule = Rule(since_reset, offset, start);
    expected.insert(expected.end(), rule.begin(), rule.end());
  };
  while (!in.empty()) {
    std::uint8_t b = in.Byte();
    if (b == 0xFF && !in.empty()) {
      const std::uint8_t next = in.Byte();
      if (next == 0x00) {
        assembler.Reset();
        FUZZ_CHECK(assembler.Held() == 0, "a reset kept " + std::to_string(assembler.Held()) + " bytes");
        settle();
        since_reset.clear();
        offset = index;
        continue;
      }
      b = next;
    }
    since_reset.push_back(b);
    if (assembler.Push(b)) {
      const relay::RelayFrame& f = assembler.Frame();
      FUZZ_CHECK(f[0] == start && relay::ChecksumMatches(f), "handed out " + relay::HexFrame(f));
      emitted.push_back({index, f});
    }
    FUZZ_CHECK(assembler.Held() < 8, "holds " + std::to_string(assembler.Held()) + " bytes");
    ++index;
  }
  settle();
  FUZZ_CHECK(emitted.size() == expected.size(),
             std::to_string(emitted.size()) + " frames handed out, the rule finds " + std::to_string(expected.size()));
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    FUZZ_CHECK(emitted[i].at == expected[i].at && emitted[i].frame == expected[i].frame,
               "frame " + std::to_string(i) + ": " + relay::HexFrame(emitted[i].frame) + " at byte " +
                   std::to_string(emitted[i].at) + ", the rule finds " + relay::HexFrame(expected[i].frame) +
                   " at byte " + std::to_string(expected[i].at));
  }
}
