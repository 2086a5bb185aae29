// The server side of a Telnet connection carrying a serial line with the COM port control
// option (RFC 854, 855, 2217), without any I/O: bytes from the client go in one at a time and
// come out as line data; answers the client is owed come out as bytes to send.
//
// Options: COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD are accepted when the client offers
// or asks for them; every other option is refused (DONT for WILL, WONT for DO). A request to
// enter a state an option is already in is not answered, so negotiation cannot loop. The
// server does not open negotiation itself: the client offers COM-PORT-OPTION first.
//
// The line settings the client sets are kept and answered with the value in force (a query,
// value 0, is answered likewise); the simulated boards do not depend on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telnet_client.h"

namespace relaysim {

// The serial port as the client set it through COM-PORT-OPTION.
struct ComPortSettings {
  bool negotiated = false;  // COM-PORT-OPTION is on
  std::uint32_t baud = 9600;
  std::uint8_t datasize = 8;
  std::uint8_t parity = relay::telnet::PARITY_NONE;
  std::uint8_t stopsize = relay::telnet::STOPSIZE_1;
  std::uint8_t flow = relay::telnet::CONTROL_NO_FLOW;  // SET-CONTROL 1..3
  bool dtr = true, rts = true, brk = false;
  // Every command the client sent, as "set-baudrate 9600", in order.
  std::vector<std::string> requests;
  int purges = 0;
};

class TelnetServer final : public relay::telnet::Endpoint {
 public:
  static constexpr const char* kSignature = "relaysim";

  // Receive() takes the client's bytes (see Endpoint).
  // Line data for the client: IAC doubled; outside binary mode a CR is followed by NUL.
  void EncodeData(const std::uint8_t* data, std::size_t length, Bytes* out) const;

  const ComPortSettings& Settings() const { return settings_; }
  bool LocalOn(std::uint8_t option) const { return us_[option]; }
  bool RemoteOn(std::uint8_t option) const { return him_[option]; }

 private:
  bool PeerBinary() const override { return him_[relay::telnet::OPT_BINARY]; }
  void Negotiate(std::uint8_t verb, std::uint8_t option, Bytes* out) override;
  void Subnegotiation(const Bytes& sub, Bytes* out) override;

  std::array<bool, 256> us_{};   // options on our side (WILL)
  std::array<bool, 256> him_{};  // options on the client's side (DO)
  ComPortSettings settings_;
};

}  // namespace relaysim
