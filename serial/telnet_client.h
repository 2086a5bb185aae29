// The client side of a Telnet connection that carries a serial line with the COM port control
// option (RFC 854, 855, 2217), without any I/O: bytes from the server go in one at a time and
// come out as line data; answers to the server and commands to it come out as bytes to send.
//
// Options: the client offers COM-PORT-OPTION and BINARY (both directions) and accepts
// SUPPRESS-GO-AHEAD; every other option is refused (WONT for DO, DONT for WILL). Requests to
// enter a state the option is already in are not answered, so negotiation cannot loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telnet_codec.h"

namespace relay::telnet {

inline constexpr std::uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44;

// COM port control commands from the client; the server answers each with the code + 100.
inline constexpr std::uint8_t CPC_SIGNATURE = 0, CPC_SET_BAUDRATE = 1, CPC_SET_DATASIZE = 2, CPC_SET_PARITY = 3,
                              CPC_SET_STOPSIZE = 4, CPC_SET_CONTROL = 5, CPC_NOTIFY_LINESTATE = 6,
                              CPC_NOTIFY_MODEMSTATE = 7, CPC_FLOWCONTROL_SUSPEND = 8, CPC_FLOWCONTROL_RESUME = 9,
                              CPC_SET_LINESTATE_MASK = 10, CPC_SET_MODEMSTATE_MASK = 11, CPC_PURGE_DATA = 12;
inline constexpr std::uint8_t kServerOffset = 100;

// Values of the commands above.
inline constexpr std::uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3;
inline constexpr std::uint8_t STOPSIZE_1 = 1, STOPSIZE_2 = 2;
inline constexpr std::uint8_t CONTROL_NO_FLOW = 1, CONTROL_DTR_ON = 8, CONTROL_RTS_ON = 11;
// PURGE-DATA: the server's buffer of data from the line, of data for it, or both.
inline constexpr std::uint8_t PURGE_RECEIVED = 1, PURGE_BOTH = 3;

// SET-CONTROL answers kept since the line settings were last forgotten; later ones are counted
// only, so that a server answering for the life of a connection costs no memory.
inline constexpr std::size_t kControlRecord = 8;

// What the server reported about its serial port, from its answers. The counters stop at
// their largest value.
struct ServerPort {
  std::optional<std::uint32_t> baud;
  std::optional<std::uint8_t> datasize, parity, stopsize;
  // The first kControlRecord SET-CONTROL answers since ForgetLineSettings(), in order.
  std::vector<std::uint8_t> control;
  int purges = 0;                     // PURGE-DATA answers
  std::optional<std::uint8_t> linestate, modemstate;
  bool flow_suspended = false;  // FLOWCONTROL-SUSPEND without RESUME since
  std::string signature;
  int answers = 0;  // COM port answers of any kind
};

class TelnetClient final : public Endpoint {
 public:
  // Our signature, sent when the server asks for it.
  static constexpr const char* kSignature = "relayboard";

  // The opening offers: WILL COM-PORT-OPTION, WILL BINARY, DO BINARY.
  void Start(Bytes* out);

  // Receive() takes the server's bytes (see Endpoint).

  // Line data for the server: IAC doubled; outside binary mode a CR is followed by NUL.
  void EncodeData(const std::uint8_t* data, std::size_t length, Bytes* out) const;
  // IAC SB COM-PORT-OPTION command value... IAC SE, with IAC in the value doubled.
  static void EncodeComPort(std::uint8_t command, const Bytes& value, Bytes* out);

  bool ComPortAccepted() const { return us_[OPT_COM_PORT] == State::On; }
  // The server answered our offer with DONT COM-PORT-OPTION.
  bool ComPortRefused() const { return com_port_refused_; }
  bool LocalOn(std::uint8_t option) const { return us_[option] == State::On; }
  bool RemoteOn(std::uint8_t option) const { return him_[option] == State::On; }
  const ServerPort& Server() const { return server_; }
  // Forgets the reported line settings and control answers, so that the answers to a new
  // request can be told apart.
  void ForgetLineSettings() {
    server_.baud.reset();
    server_.datasize.reset();
    server_.parity.reset();
    server_.stopsize.reset();
    server_.control.clear();
  }

 private:
  enum class State : std::uint8_t { Off, Requested, On };

  bool PeerBinary() const override { return him_[OPT_BINARY] == State::On; }
  void Negotiate(std::uint8_t verb, std::uint8_t option, Bytes* out) override;
  void Subnegotiation(const Bytes& sub, Bytes* out) override;

  std::array<State, 256> us_{};   // options on our side (WILL/WONT)
  std::array<State, 256> him_{};  // options on the server's side (DO/DONT)
  bool com_port_refused_ = false;
  ServerPort server_;
};

}  // namespace relay::telnet
