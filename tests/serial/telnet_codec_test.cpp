#include "telnet_codec.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "hex.h"

namespace {

using relay::telnet::Decoder;

// What the decoder makes of a byte stream, one word an item: "d41" line data, "o253:44" an
// option command, "s2C0100" a subnegotiation's bytes.
std::string Decode(const std::vector<std::uint8_t>& bytes, bool peer_binary) {
  Decoder d;
  std::string out;
  char buf[16];
  for (std::uint8_t b : bytes) {
    const Decoder::Item item = d.Take(b, peer_binary);
    switch (item.kind) {
      case Decoder::Kind::Data:
        std::snprintf(buf, sizeof buf, "d%02X ", item.value);
        out += buf;
        break;
      case Decoder::Kind::Option:
        std::snprintf(buf, sizeof buf, "o%u:%u ", item.verb, item.value);
        out += buf;
        break;
      case Decoder::Kind::Sub:
        out += 's';
        for (std::uint8_t s : d.Sub()) {
          std::snprintf(buf, sizeof buf, "%02X", s);
          out += buf;
        }
        out += ' ';
        break;
      case Decoder::Kind::None:
        break;
    }
  }
  return out;
}

TEST(TelnetDecoder, SplitsAStreamIntoDataOptionsAndSubnegotiations) {
  struct Case {
    const char* what;
    const char* bytes;
    bool peer_binary;
    std::string items;
  };
  const Case cases[] = {
      {"plain data and a doubled IAC", "22 FF FF 01", false, "d22 dFF d01 "},
      {"CR NUL outside binary mode", "0D 00 41", false, "d0D d41 "},
      {"CR NUL in binary mode is two bytes", "0D 00 41", true, "d0D d00 d41 "},
      {"a NUL not after CR is data", "00 0D 0D 00", false, "d00 d0D d0D "},
      {"option commands", "FF FB 2C FF FE 01 41", false, "o251:44 o254:1 d41 "},
      {"NOP, GA and AYT carry nothing", "FF F1 FF F9 FF F6 41", false, "d41 "},
      {"a subnegotiation with an escaped IAC", "FF FA 2C 65 FF FF 00 FF F0 42", false, "s2C65FF00 d42 "},
      {"a subnegotiation ended by a command, which then counts", "FF FA 2C 00 FF FD 03 43", false,
       "s2C00 o253:3 d43 "},
      {"a subnegotiation ended by a new one", "FF FA 2C 01 FF FA 2C 02 FF F0", false, "s2C01 s2C02 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(testsupport::BytesFromHex(c.bytes), c.peer_binary), c.items) << c.what;
  }
}

TEST(TelnetDecoder, DropsAnOverlongSubnegotiationWholeAndGoesOn) {
  std::vector<std::uint8_t> bytes{0xFF, 0xFA, 0x2C, 0x00};
  bytes.insert(bytes.end(), 1000, 'x');
  bytes.insert(bytes.end(), {0xFF, 0xF0, 0x41, 0xFF, 0xFA, 0x2C, 0x00, 0xFF, 0xF0});
  EXPECT_EQ(Decode(bytes, false), "d41 s2C00 ");
}

TEST(TelnetEncoding, DoublesIacAndPadsCrOutsideBinaryMode) {
  const std::vector<std::uint8_t> data{0x0D, 0xFF, 0x41};
  std::vector<std::uint8_t> plain, binary;
  relay::telnet::EncodeData(data.data(), data.size(), false, &plain);
  relay::telnet::EncodeData(data.data(), data.size(), true, &binary);
  EXPECT_EQ(plain, (std::vector<std::uint8_t>{0x0D, 0x00, 0xFF, 0xFF, 0x41}));
  EXPECT_EQ(binary, (std::vector<std::uint8_t>{0x0D, 0xFF, 0xFF, 0x41}));
  // What one end encodes, the other decodes to the same bytes.
  EXPECT_EQ(Decode(plain, false), "d0D dFF d41 ");
  EXPECT_EQ(Decode(binary, true), "d0D dFF d41 ");
}

}  // namespace
