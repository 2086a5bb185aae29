#include "telnet_client.h"

#include <limits>

namespace relay::telnet {

namespace {

bool WeSupport(std::uint8_t option) {
  return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}
bool HeMaySupport(std::uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

void Command(std::uint8_t verb, std::uint8_t option, TelnetClient::Bytes* out) { EncodeCommand(verb, option, out); }

}  // namespace

void TelnetClient::Start(Bytes* out) {
  us_[OPT_COM_PORT] = State::Requested;
  us_[OPT_BINARY] = State::Requested;
  him_[OPT_BINARY] = State::Requested;
  Command(WILL, OPT_COM_PORT, out);
  Command(WILL, OPT_BINARY, out);
  Command(DO, OPT_BINARY, out);
}

void TelnetClient::Negotiate(std::uint8_t verb, std::uint8_t option, Bytes* out) {
  switch (verb) {
    case DO:
      if (!WeSupport(option)) {
        Command(WONT, option, out);
      } else if (us_[option] != State::On) {
        if (us_[option] == State::Off) Command(WILL, option, out);
        us_[option] = State::On;
      }
      break;
    case DONT:
      if (us_[option] == State::On) Command(WONT, option, out);
      if (us_[option] == State::Requested && option == OPT_COM_PORT) com_port_refused_ = true;
      us_[option] = State::Off;
      break;
    case WILL:
      if (!HeMaySupport(option)) {
        Command(DONT, option, out);
      } else if (him_[option] != State::On) {
        if (him_[option] == State::Off) Command(DO, option, out);
        him_[option] = State::On;
      }
      break;
    case WONT:
      if (him_[option] == State::On) Command(DONT, option, out);
      him_[option] = State::Off;
      break;
    default:
      break;
  }
}

void TelnetClient::Subnegotiation(const Bytes& sub, Bytes* out) {
  if (sub.size() < 2 || sub[0] != OPT_COM_PORT) return;
  const std::uint8_t code = sub[1];
  const Bytes value(sub.begin() + 2, sub.end());
  if (code < kServerOffset) return;  // only answers and notifications come from a server
  if (server_.answers < std::numeric_limits<int>::max()) ++server_.answers;
  auto one = [&]() -> std::optional<std::uint8_t> {
    if (value.size() != 1) return std::nullopt;
    return value[0];
  };
  switch (code - kServerOffset) {
    case CPC_SIGNATURE:
      if (value.empty()) {
        // An empty signature is the server asking for ours.
        const std::string sig = kSignature;
        EncodeComPort(CPC_SIGNATURE, Bytes(sig.begin(), sig.end()), out);
      } else {
        server_.signature.assign(value.begin(), value.end());
      }
      break;
    case CPC_SET_BAUDRATE:
      if (value.size() == 4) {
        server_.baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                       (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
      }
      break;
    case CPC_SET_DATASIZE: server_.datasize = one(); break;
    case CPC_SET_PARITY: server_.parity = one(); break;
    case CPC_SET_STOPSIZE: server_.stopsize = one(); break;
    case CPC_SET_CONTROL:
      if (value.size() == 1 && server_.control.size() < kControlRecord) server_.control.push_back(value[0]);
      break;
    case CPC_NOTIFY_LINESTATE: server_.linestate = one(); break;
    case CPC_NOTIFY_MODEMSTATE: server_.modemstate = one(); break;
    case CPC_FLOWCONTROL_SUSPEND: server_.flow_suspended = true; break;
    case CPC_FLOWCONTROL_RESUME: server_.flow_suspended = false; break;
    case CPC_PURGE_DATA:
      if (server_.purges < std::numeric_limits<int>::max()) ++server_.purges;
      break;
    default: break;  // mask answers and unknown codes change nothing here
  }
}

void TelnetClient::EncodeData(const std::uint8_t* data, std::size_t length, Bytes* out) const {
  telnet::EncodeData(data, length, us_[OPT_BINARY] == State::On, out);
}

void TelnetClient::EncodeComPort(std::uint8_t command, const Bytes& value, Bytes* out) {
  out->insert(out->end(), {IAC, SB, OPT_COM_PORT, command});
  for (std::uint8_t b : value) {
    out->push_back(b);
    if (b == IAC) out->push_back(IAC);
  }
  out->insert(out->end(), {IAC, SE});
}

}  // namespace relay::telnet
