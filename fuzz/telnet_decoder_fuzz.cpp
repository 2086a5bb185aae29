// The Telnet byte level. The input is a script of line data, option commands, subnegotiations
// and other commands, encoded as a peer sends them and decoded again; promises: what comes out
// is what went in (line data byte for byte, each command and subnegotiation whole, in order; a
// subnegotiation too long for the line may be dropped whole, one of 64 bytes never). After the
// script, the input's bytes go to a decoder as they are: whatever comes out is a byte of line
// data, an option command or a subnegotiation of bounded size.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "telnet_codec.h"

namespace {

using namespace relay::telnet;
using Bytes = std::vector<std::uint8_t>;

struct Item {
  Decoder::Kind kind;
  std::uint8_t verb = 0;
  std::uint8_t value = 0;
  Bytes sub;
  bool operator==(const Item&) const = default;
};

std::string Describe(const Item& item) {
  switch (item.kind) {
    case Decoder::Kind::Data: return "data " + std::to_string(item.value);
    case Decoder::Kind::Option: return "option " + std::to_string(item.verb) + " " + std::to_string(item.value);
    case Decoder::Kind::Sub: return "subnegotiation of " + std::to_string(item.sub.size()) + " bytes";
    case Decoder::Kind::None: break;
  }
  return "nothing";
}

constexpr std::uint8_t kVerbs[] = {WILL, WONT, DO, DONT};
// Commands without an argument: NOP, DM, BRK, IP, AO, AYT, EC, EL, GA.
constexpr std::uint8_t kPlain[] = {241, 242, 243, 244, 245, 246, 247, 248, 249};
constexpr std::size_t kAlwaysKept = 64;
// What a peer can make the decoder hold, however long it goes on.
constexpr std::size_t kBound = 1024;

}  // namespace

FUZZ_TARGET(telnet_decoder) {
  fuzz::Input in(data, size);
  const bool binary = (in.Byte() & 1) != 0;
  Bytes wire;
  std::vector<Item> sent;
  while (!in.empty()) {
    const std::uint8_t op = in.Byte();
    switch (op % 4) {
      case 0: {  // line data
        Bytes chunk;
        for (int n = op / 4 % 16; n >= 0 && !in.empty(); --n) chunk.push_back(in.Byte());
        EncodeData(chunk.data(), chunk.size(), binary, &wire);
        for (std::uint8_t b : chunk) sent.push_back({Decoder::Kind::Data, 0, b, {}});
        break;
      }
      case 1: {  // an option command
        const std::uint8_t verb = kVerbs[op / 4 % 4];
        const std::uint8_t option = in.Byte();
        EncodeCommand(verb, option, &wire);
        sent.push_back({Decoder::Kind::Option, verb, option, {}});
        break;
      }
      case 2: {  // a subnegotiation, option first, IAC doubled
        const std::size_t length = in.Byte() + (op & 0x80 ? 200u : 0u);
        Bytes sub;
        for (std::size_t i = 0; i < length && !in.empty(); ++i) sub.push_back(in.Byte());
        wire.insert(wire.end(), {IAC, SB});
        for (std::uint8_t b : sub) {
          wire.push_back(b);
          if (b == IAC) wire.push_back(IAC);
        }
        wire.insert(wire.end(), {IAC, SE});
        sent.push_back({Decoder::Kind::Sub, 0, 0, sub});
        break;
      }
      default:  // a command that carries nothing
        wire.insert(wire.end(), {IAC, kPlain[op / 4 % 9]});
        break;
    }
  }

  Decoder decoder;
  std::vector<Item> got;
  for (std::uint8_t b : wire) {
    const Decoder::Item item = decoder.Take(b, binary);
    if (item.kind == Decoder::Kind::None) continue;
    got.push_back({item.kind, item.verb, item.value, item.kind == Decoder::Kind::Sub ? decoder.Sub() : Bytes{}});
  }
  std::size_t g = 0;
  for (std::size_t s = 0; s < sent.size(); ++s) {
    if (g < got.size() && got[g] == sent[s]) {
      ++g;
      continue;
    }
    FUZZ_CHECK(sent[s].kind == Decoder::Kind::Sub && sent[s].sub.size() > kAlwaysKept,
               "item " + std::to_string(s) + " sent: " + Describe(sent[s]) + ", decoded: " +
                   (g < got.size() ? Describe(got[g]) : std::string("nothing")));
  }
  FUZZ_CHECK(g == got.size(), "decoded " + std::to_string(got.size() - g) + " items more than were sent, the first " +
                                  Describe(got[g]));

  // The same bytes as a peer's raw stream.
  Decoder raw;
  for (std::size_t i = 0; i < size; ++i) {
    const Decoder::Item item = raw.Take(data[i], binary);
    if (item.kind == Decoder::Kind::Option) {
      FUZZ_CHECK(item.verb == WILL || item.verb == WONT || item.verb == DO || item.verb == DONT,
                 "verb " + std::to_string(item.verb));
    }
    if (item.kind == Decoder::Kind::Sub) {
      FUZZ_CHECK(raw.Sub().size() <= kBound, "a subnegotiation of " + std::to_string(raw.Sub().size()) + " bytes");
    }
  }
}
