// The byte level of Telnet (RFC 854, 855), shared by both ends of a network serial line:
// splitting what a peer sends into line data, option commands and subnegotiations, and
// escaping line data for the peer. Which options to accept is each end's own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relay::telnet {

inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

class Decoder {
 public:
  using Bytes = std::vector<std::uint8_t>;
  enum class Kind : std::uint8_t {
    None,    // the byte was part of a command, or carried nothing
    Data,    // value is a byte of the serial line
    Option,  // verb (WILL, WONT, DO, DONT) and value, the option
    Sub,     // a subnegotiation ended; its bytes, option first, are in Sub()
  };
  struct Item {
    Kind kind = Kind::None;
    std::uint8_t verb = 0;
    std::uint8_t value = 0;
  };

  // One byte from the peer. peer_binary: the peer sends in binary mode, so a NUL after CR is
  // line data. A subnegotiation longer than any this line needs is dropped whole.
  Item Take(std::uint8_t byte, bool peer_binary);
  // The subnegotiation the last Item of Kind::Sub ended, IAC unescaped.
  const Bytes& Sub() const { return done_sub_; }

 private:
  enum class Mode : std::uint8_t { Data, Iac, Verb, Sub, SubIac };

  void Keep(std::uint8_t byte);
  void Command(std::uint8_t byte);

  Mode mode_ = Mode::Data;
  std::uint8_t verb_ = 0;
  bool after_cr_ = false;
  bool sub_overflow_ = false;
  Bytes sub_;
  Bytes done_sub_;
};

// One end of a connection: what the peer sends goes through the decoder, and the option
// commands and subnegotiations in it meet this end's own rules.
class Endpoint {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One byte from the peer. True with *data set when it is a byte of the serial line; answers
  // the peer is owed are appended to *out.
  bool Receive(std::uint8_t byte, std::uint8_t* data, Bytes* out);

 protected:
  Endpoint() = default;
  ~Endpoint() = default;
  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = default;

  // The peer sends in binary mode.
  virtual bool PeerBinary() const = 0;
  virtual void Negotiate(std::uint8_t verb, std::uint8_t option, Bytes* out) = 0;
  // sub: option first, IAC unescaped.
  virtual void Subnegotiation(const Bytes& sub, Bytes* out) = 0;

 private:
  Decoder decoder_;
};

// Line data for the peer: IAC doubled; outside binary mode a CR is followed by NUL.
void EncodeData(const std::uint8_t* data, std::size_t length, bool binary, std::vector<std::uint8_t>* out);
// IAC verb option.
void EncodeCommand(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>* out);

}  // namespace relay::telnet
