// Bytes written as hex text in tests ("55 01 10 00 00 00 00 66"), the way the protocol's
// HexBytes prints them, so that expected frames read like the wire.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace testsupport {

// Pairs of hex digits, blanks between them ignored; either case.
inline std::vector<std::uint8_t> BytesFromHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

}  // namespace testsupport
