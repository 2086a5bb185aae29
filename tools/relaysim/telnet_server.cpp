/*
 * Answers Telnet option requests and COM port commands and keeps the line settings they change.
 * Negotiate() records in us_ and him_ which options are on at each end, and the rest depends on
 * those flags: Subnegotiation() acts only once the client's COM-PORT-OPTION is on, and
 * EncodeData() escapes according to our own BINARY flag. Replies go to the caller's out buffer;
 * nothing is sent here.
 */
#include "telnet_server.h"

namespace relaysim {

using namespace relay::telnet;

namespace {

// Options we enable on our side when asked (DO), and on the client's side when offered (WILL).
bool WeSupport(std::uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }
bool HeMaySupport(std::uint8_t option) {
  return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}

void Command(std::uint8_t verb, std::uint8_t option, TelnetServer::Bytes* out) { EncodeCommand(verb, option, out); }

// A reply carries the command's code plus kServerOffset, 100 in RFC 2217, so SET-BAUDRATE (1) is
// answered as 101.
void Answer(std::uint8_t command, const TelnetServer::Bytes& value, TelnetServer::Bytes* out) {
  TelnetClient::EncodeComPort(static_cast<std::uint8_t>(command + kServerOffset), value, out);
}

}  // namespace

void TelnetServer::Negotiate(std::uint8_t verb, std::uint8_t option, Bytes* out) {
  switch (verb) {
    case DO:
      if (!WeSupport(option)) {
        Command(WONT, option, out);
      } else if (!us_[option]) {
        Command(WILL, option, out);
        us_[option] = true;
      }
      break;
    case DONT:
      // Only an option that was on is acknowledged, so the flag must be tested before it is
      // cleared.
      if (us_[option]) Command(WONT, option, out);
      us_[option] = false;
      break;
    case WILL:
      if (!HeMaySupport(option)) {
        Command(DONT, option, out);
      } else if (!him_[option]) {
        Command(DO, option, out);
        him_[option] = true;
      }
      break;
    case WONT:
      if (him_[option]) Command(DONT, option, out);
      him_[option] = false;
      break;
    default:
      break;
  }
  // Recomputed after every verb, so a WONT clears it while the baud rate and the other settings
  // stay as last set.
  settings_.negotiated = him_[OPT_COM_PORT];
}

void TelnetServer::Subnegotiation(const Bytes& sub, Bytes* out) {
  // sub holds the option byte, the command code and then the value, so two bytes are the least
  // that can be acted on.
  if (sub.size() < 2 || sub[0] != OPT_COM_PORT || !him_[OPT_COM_PORT]) return;
  const std::uint8_t code = sub[1];
  const Bytes value(sub.begin() + 2, sub.end());
  if (code >= kServerOffset) return;  // answers come from a server, not to it
  auto& s = settings_;
  auto note = [&](const char* what, unsigned v) { s.requests.push_back(std::string(what) + ' ' + std::to_string(v)); };
  const bool single = value.size() == 1;
  // A value of the wrong length also gives 0 here, so the cases that use v test single first.
  const std::uint8_t v = single ? value[0] : 0;
  switch (code) {
    case CPC_SIGNATURE:
      // An empty signature asks for ours; a client's own is taken without an answer.
      if (value.empty()) Answer(CPC_SIGNATURE, Bytes(kSignature, kSignature + std::char_traits<char>::length(kSignature)), out);
      s.requests.push_back("signature " + std::string(value.begin(), value.end()));
      break;
    case CPC_SET_BAUDRATE: {
      if (value.size() != 4) return;
      // Most significant byte first: 0, 0, 37, 128 gives 37 * 256 + 128 = 9600.
      const std::uint32_t baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                 (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
      note("set-baudrate", baud);
      if (baud != 0) s.baud = baud;  // 0 asks for the value in force
      Answer(code, {static_cast<std::uint8_t>(s.baud >> 24), static_cast<std::uint8_t>(s.baud >> 16),
                    static_cast<std::uint8_t>(s.baud >> 8), static_cast<std::uint8_t>(s.baud)},
             out);
      break;
    }
    case CPC_SET_DATASIZE:
      if (!single) return;
      // Logged before the range check: with 8 in force, a request for 9 is recorded as 9, changes
      // nothing and is answered with 8.
      note("set-datasize", v);
      if (v >= 5 && v <= 8) s.datasize = v;
      Answer(code, {s.datasize}, out);
      break;
    case CPC_SET_PARITY:
      if (!single) return;
      note("set-parity", v);
      if (v >= 1 && v <= 5) s.parity = v;
      Answer(code, {s.parity}, out);
      break;
    case CPC_SET_STOPSIZE:
      if (!single) return;
      note("set-stopsize", v);
      if (v >= 1 && v <= 3) s.stopsize = v;
      Answer(code, {s.stopsize}, out);
      break;
    case CPC_SET_CONTROL: {
      if (!single) return;
      note("set-control", v);
      // Set requests are echoed; the queries 0, 4, 7, 10 and 13 replace the reply with the code of
      // the current state, so 7 yields 8 while dtr is true.
      std::uint8_t reply = v;
      switch (v) {
        case 0: reply = s.flow; break;  // the outbound flow control in force
        case 1: case 2: case 3: s.flow = v; break;
        case 4: reply = s.brk ? 5 : 6; break;
        case 5: s.brk = true; break;
        case 6: s.brk = false; break;
        case 7: reply = s.dtr ? 8 : 9; break;
        case 8: s.dtr = true; break;
        case 9: s.dtr = false; break;
        case 10: reply = s.rts ? 11 : 12; break;
        case 11: s.rts = true; break;
        case 12: s.rts = false; break;
        case 13: reply = 14; break;  // inbound flow control: none
        default: break;              // other flow settings are answered as asked and change nothing
      }
      Answer(code, {reply}, out);
      break;
    }
    case CPC_SET_LINESTATE_MASK:
    case CPC_SET_MODEMSTATE_MASK:
      if (!single) return;
      Answer(code, {v}, out);  // we send no state notifications, whatever the mask
      break;
    case CPC_PURGE_DATA:
      // Values outside 1 to 3 are neither logged nor answered; a valid one is only counted, with
      // no data discarded here.
      if (!single || v < 1 || v > 3) return;
      note("purge-data", v);
      ++s.purges;
      Answer(code, {v}, out);
      break;
    default:
      break;  // flow-control suspend/resume and unknown commands need no answer
  }
}

void TelnetServer::EncodeData(const std::uint8_t* data, std::size_t length, Bytes* out) const {
  relay::telnet::EncodeData(data, length, us_[OPT_BINARY], out);
}

}  // namespace relaysim
