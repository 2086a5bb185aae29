#include "telnet_codec.h"

#include <utility>

namespace relay::telnet {

namespace {

constexpr std::uint8_t kCR = 0x0D;
// Longest subnegotiation kept; the COM port ones are a few bytes, a signature a line.
constexpr std::size_t kMaxSub = 256;

}  // namespace

void Decoder::Keep(std::uint8_t byte) {
  if (sub_.size() < kMaxSub) sub_.push_back(byte);
  else sub_overflow_ = true;
}

void Decoder::Command(std::uint8_t byte) {
  if (byte == WILL || byte == WONT || byte == DO || byte == DONT) {
    verb_ = byte;
    mode_ = Mode::Verb;
  } else if (byte == SB) {
    sub_.clear();
    sub_overflow_ = false;
    mode_ = Mode::Sub;
  } else {
    // NOP, GA, DM, BRK, AYT and the rest carry nothing for a serial line.
    mode_ = Mode::Data;
  }
}

Decoder::Item Decoder::Take(std::uint8_t byte, bool peer_binary) {
  switch (mode_) {
    case Mode::Data:
      if (byte == IAC) {
        mode_ = Mode::Iac;
        return {};
      }
      // Outside binary mode CR is sent as CR NUL; the NUL is not line data.
      if (after_cr_ && byte == 0 && !peer_binary) {
        after_cr_ = false;
        return {};
      }
      after_cr_ = byte == kCR;
      return {Kind::Data, 0, byte};
    case Mode::Iac:
      after_cr_ = false;
      if (byte == IAC) {
        mode_ = Mode::Data;
        return {Kind::Data, 0, IAC};
      }
      Command(byte);
      return {};
    case Mode::Verb:
      mode_ = Mode::Data;
      return {Kind::Option, verb_, byte};
    case Mode::Sub:
      if (byte == IAC) mode_ = Mode::SubIac;
      else Keep(byte);
      return {};
    case Mode::SubIac: {
      if (byte == IAC) {
        Keep(IAC);
        mode_ = Mode::Sub;
        return {};
      }
      // IAC SE ends it; any other command ends it as well and is then taken as a command.
      const bool whole = !sub_overflow_;
      done_sub_ = std::move(sub_);
      sub_.clear();
      if (byte == SE) mode_ = Mode::Data;
      else Command(byte);
      return whole ? Item{Kind::Sub, 0, 0} : Item{};
    }
  }
  return {};
}

bool Endpoint::Receive(std::uint8_t byte, std::uint8_t* data, Bytes* out) {
  const Decoder::Item item = decoder_.Take(byte, PeerBinary());
  switch (item.kind) {
    case Decoder::Kind::Data:
      *data = item.value;
      return true;
    case Decoder::Kind::Option:
      Negotiate(item.verb, item.value, out);
      return false;
    case Decoder::Kind::Sub:
      Subnegotiation(decoder_.Sub(), out);
      return false;
    case Decoder::Kind::None:
      break;
  }
  return false;
}

void EncodeData(const std::uint8_t* data, std::size_t length, bool binary, std::vector<std::uint8_t>* out) {
  for (std::size_t i = 0; i < length; ++i) {
    out->push_back(data[i]);
    if (data[i] == IAC) out->push_back(IAC);
    else if (data[i] == kCR && !binary) out->push_back(0);
  }
}

void EncodeCommand(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>* out) {
  out->insert(out->end(), {IAC, verb, option});
}

}  // namespace relay::telnet
