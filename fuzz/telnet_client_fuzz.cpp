// The Telnet client against any bytes a server may send. Promises:
// - its line data is what a plain decoder finds in the same bytes (in the binary mode the
//   client agreed to at that point);
// - each answer is one option command for the option asked about, with a verb that fits the
//   request (WILL or WONT to DO, WONT to DONT, DO or DONT to WILL, DONT to WONT), or its
//   signature when the server asks for it; a request repeated at once is not answered again,
//   unless it is refused, so negotiation cannot loop;
// - only the options it supports are ever on;
// - what it reports of the server's port is what the server's last answer said;
// - its own line data and COM port commands decode back to what it was given.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "telnet_client.h"
#include "telnet_codec.h"

namespace {

using namespace relay::telnet;
using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += (out.empty() ? "" : " ") + std::to_string(b);
  return out;
}

Bytes SignatureReply() {
  Bytes out;
  const std::string sig = TelnetClient::kSignature;
  TelnetClient::EncodeComPort(CPC_SIGNATURE, Bytes(sig.begin(), sig.end()), &out);
  return out;
}

bool Fits(std::uint8_t request, std::uint8_t answer) {
  switch (request) {
    case DO: return answer == WILL || answer == WONT;
    case DONT: return answer == WONT;
    case WILL: return answer == DO || answer == DONT;
    case WONT: return answer == DONT;
    default: return false;
  }
}

bool Refusal(std::uint8_t answer) { return answer == WONT || answer == DONT; }

// What the server's last COM port answers said, kept here on its own.
struct Reported {
  std::optional<std::uint32_t> baud;
  std::optional<std::uint8_t> datasize, parity, stopsize, linestate, modemstate;
  bool flow_suspended = false;
  std::string signature;
  int purges = 0;
  int answers = 0;

  void Take(const Bytes& sub) {
    if (sub.size() < 2 || sub[0] != OPT_COM_PORT || sub[1] < kServerOffset) return;
    ++answers;
    const Bytes value(sub.begin() + 2, sub.end());
    const std::optional<std::uint8_t> one = value.size() == 1 ? std::optional<std::uint8_t>(value[0]) : std::nullopt;
    switch (sub[1] - kServerOffset) {
      case CPC_SIGNATURE:
        if (!value.empty()) signature.assign(value.begin(), value.end());
        break;
      case CPC_SET_BAUDRATE:
        if (value.size() == 4) baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 | std::uint32_t{value[2]} << 8 | value[3];
        break;
      case CPC_SET_DATASIZE: datasize = one; break;
      case CPC_SET_PARITY: parity = one; break;
      case CPC_SET_STOPSIZE: stopsize = one; break;
      case CPC_NOTIFY_LINESTATE: linestate = one; break;
      case CPC_NOTIFY_MODEMSTATE: modemstate = one; break;
      case CPC_FLOWCONTROL_SUSPEND: flow_suspended = true; break;
      case CPC_FLOWCONTROL_RESUME: flow_suspended = false; break;
      case CPC_PURGE_DATA: ++purges; break;
      default: break;
    }
  }
};

void CompareReported(const TelnetClient& client, const Reported& r) {
  const ServerPort& s = client.Server();
  FUZZ_CHECK(s.baud == r.baud, "baud");
  FUZZ_CHECK(s.datasize == r.datasize && s.parity == r.parity && s.stopsize == r.stopsize, "line settings");
  FUZZ_CHECK(s.linestate == r.linestate && s.modemstate == r.modemstate, "line and modem state");
  FUZZ_CHECK(s.flow_suspended == r.flow_suspended, "flow control");
  FUZZ_CHECK(s.signature == r.signature, "signature " + fuzz::Show(s.signature));
  FUZZ_CHECK(s.purges == r.purges && s.answers == r.answers, "answers counted");
}

}  // namespace

FUZZ_TARGET(telnet_client) {
  TelnetClient client;
  Bytes opening;
  client.Start(&opening);
  FUZZ_CHECK(opening == (Bytes{IAC, WILL, OPT_COM_PORT, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY}), Hex(opening));

  Decoder plain;  // the same bytes, decoded without any negotiation
  Reported reported;
  // The last request, kept while nothing but other commands came after it.
  bool have_last = false;
  Decoder::Item last_request;
  const Bytes signature_reply = SignatureReply();
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    const Decoder::Item item = plain.Take(b, client.RemoteOn(OPT_BINARY));
    Bytes out;
    std::uint8_t line_byte = 0;
    const bool is_data = client.Receive(b, &line_byte, &out);
    FUZZ_CHECK(is_data == (item.kind == Decoder::Kind::Data), "byte " + std::to_string(i) + " is data to one decoder only");
    if (is_data) FUZZ_CHECK(line_byte == item.value, "byte " + std::to_string(i) + " data differs");

    if (item.kind == Decoder::Kind::Option) {
      if (!out.empty()) {
        FUZZ_CHECK(out.size() == 3 && out[0] == IAC && Fits(item.verb, out[1]) && out[2] == item.value,
                   "answer to " + std::to_string(item.verb) + " " + std::to_string(item.value) + ": " + Hex(out));
        const bool repeated = have_last && last_request.kind == Decoder::Kind::Option &&
                              last_request.verb == item.verb && last_request.value == item.value;
        FUZZ_CHECK(!repeated || Refusal(out[1]), "a repeated request answered again: " + Hex(out));
      }
      have_last = true;
      last_request = item;
    } else if (item.kind == Decoder::Kind::Sub) {
      const Bytes& sub = plain.Sub();
      const bool asks_signature = sub.size() == 2 && sub[0] == OPT_COM_PORT && sub[1] == kServerOffset + CPC_SIGNATURE;
      FUZZ_CHECK(out == (asks_signature ? signature_reply : Bytes{}), "answer to a subnegotiation: " + Hex(out));
      reported.Take(sub);
      have_last = true;
      last_request = item;
    } else {
      FUZZ_CHECK(out.empty(), "an answer to nothing: " + Hex(out));
      if (item.kind == Decoder::Kind::Data) have_last = false;
    }
  }
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<std::uint8_t>(option);
    if (client.LocalOn(o)) FUZZ_CHECK(o == OPT_BINARY || o == OPT_SGA || o == OPT_COM_PORT, "we do " + std::to_string(o));
    if (client.RemoteOn(o)) FUZZ_CHECK(o == OPT_BINARY || o == OPT_SGA, "the server does " + std::to_string(o));
  }
  FUZZ_CHECK(client.ComPortAccepted() == client.LocalOn(OPT_COM_PORT), "COM port option");
  CompareReported(client, reported);

  // Our side: line data and a COM port command, decoded as the server would.
  const Bytes mine(data, data + std::min<std::size_t>(size, 64));
  Bytes wire;
  client.EncodeData(mine.data(), mine.size(), &wire);
  const std::uint8_t command = mine.empty() ? 0 : mine[0] % (CPC_PURGE_DATA + 1);  // the client's commands
  TelnetClient::EncodeComPort(command, mine, &wire);
  Decoder server;
  Bytes line;
  std::optional<Bytes> sub;
  for (std::uint8_t b : wire) {
    const Decoder::Item item = server.Take(b, client.LocalOn(OPT_BINARY));
    if (item.kind == Decoder::Kind::Data) line.push_back(item.value);
    if (item.kind == Decoder::Kind::Sub) sub = server.Sub();
    FUZZ_CHECK(item.kind != Decoder::Kind::Option, "an option command in our data");
  }
  FUZZ_CHECK(line == mine, "our line data decodes as " + Hex(line));
  Bytes expected{OPT_COM_PORT, command};
  expected.insert(expected.end(), mine.begin(), mine.end());
  FUZZ_CHECK(sub && *sub == expected, "our COM port command decodes as " + (sub ? Hex(*sub) : std::string("nothing")));
}
