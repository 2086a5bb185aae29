#include "telnet_client.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hex.h"
#include "net_address.h"
#include "relay_frame.h"

namespace relay {
namespace {

using telnet::TelnetClient;
using Bytes = TelnetClient::Bytes;
using testsupport::BytesFromHex;

struct Fed {
  std::string data;     // line bytes that came out
  std::string answers;  // what the client sends back
};

Fed Feed(TelnetClient& client, std::string_view hex) {
  Bytes data, answers;
  for (std::uint8_t b : BytesFromHex(hex)) {
    std::uint8_t d = 0;
    if (client.Receive(b, &d, &answers)) data.push_back(d);
  }
  return {HexBytes(data), HexBytes(answers)};
}

TelnetClient Started() {
  TelnetClient client;
  Bytes offers;
  client.Start(&offers);
  return client;
}

TEST(TelnetClient, OffersComPortControlAndBinaryBothWays) {
  TelnetClient client;
  Bytes offers;
  client.Start(&offers);
  EXPECT_EQ(HexBytes(offers), "FF FB 2C FF FB 00 FF FD 00");
  EXPECT_FALSE(client.ComPortAccepted());
  EXPECT_FALSE(client.ComPortRefused());
}

TEST(TelnetClient, AnswersEachOptionOnceAndRefusesWhatItDoesNotKnow) {
  struct Case {
    const char* what;
    const char* from_server;
    const char* answers;
  } cases[] = {
      // A typical server greeting: our own requests crossing its are acknowledgements, not
      // new requests; SGA is accepted both ways, ECHO refused, DONT ECHO needs no answer.
      {"greeting", "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C", "FF FD 03 FF FB 03 FF FE 01"},
      {"terminal type and echo refused", "FF FD 18 FF FB 18 FF FD 01", "FF FC 18 FF FE 18 FF FC 01"},
      {"repeated requests are not answered again", "FF FB 03 FF FB 03 FF FD 00 FF FD 00", "FF FD 03"},
      {"refusals of what is off need no answer", "FF FC 05 FF FE 05 FF FC 18", ""},
      {"binary withdrawn by the server is acknowledged once", "FF FB 00 FF FC 00 FF FC 00", "FF FE 00"},
      {"binary refused by the server is not answered", "FF FE 00 FF FC 00", ""},
      {"other commands are skipped", "FF F1 FF F9 FF F6 FF F2", ""},
  };
  for (const auto& c : cases) {
    TelnetClient client = Started();
    EXPECT_EQ(Feed(client, c.from_server).answers, c.answers) << c.what;
  }
}

TEST(TelnetClient, KnowsWhatWasAgreed) {
  TelnetClient accepted = Started();
  Feed(accepted, "FF FD 2C FF FB 00 FF FD 00");
  EXPECT_TRUE(accepted.ComPortAccepted());
  EXPECT_TRUE(accepted.LocalOn(telnet::OPT_BINARY));
  EXPECT_TRUE(accepted.RemoteOn(telnet::OPT_BINARY));

  TelnetClient refused = Started();
  EXPECT_EQ(Feed(refused, "FF FE 2C").answers, "");
  EXPECT_TRUE(refused.ComPortRefused());
  EXPECT_FALSE(refused.ComPortAccepted());
}

TEST(TelnetClient, LineDataKeepsEveryByteAndUndoublesIac) {
  TelnetClient client = Started();
  Feed(client, "FF FD 2C FF FB 00 FF FD 00");
  // An all-on status reply: 22 01 13 00 00 FF FF 36 with each FF doubled on the wire, a
  // negotiation and a COM port answer in the middle of it.
  const Fed fed = Feed(client, "22 01 13 FF FA 2C 70 03 FF F0 00 00 FF FF FF FB 03 FF FF 36");
  EXPECT_EQ(fed.data, "22 01 13 00 00 FF FF 36");
  EXPECT_EQ(fed.answers, "FF FD 03");
  EXPECT_EQ(client.Server().purges, 1);
}

TEST(TelnetClient, RecordsTheServersAnswers) {
  TelnetClient client = Started();
  const Fed fed = Feed(client,
                       "FF FA 2C 65 00 00 25 80 FF F0"  // baud 9600
                       "FF FA 2C 66 08 FF F0"           // 8 data bits
                       "FF FA 2C 67 01 FF F0"           // no parity
                       "FF FA 2C 68 01 FF F0"           // 1 stop bit
                       "FF FA 2C 69 01 FF F0"           // no flow control
                       "FF FA 2C 69 0B FF F0"           // RTS on
                       "FF FA 2C 6B FF FF FF F0"        // modem state 255, IAC doubled
                       "FF FA 2C 6C FF F0"              // suspend
                       "FF FA 2C 64 73 65 72 FF F0");   // the server's signature "ser"
  EXPECT_EQ(fed.data, "");
  EXPECT_EQ(fed.answers, "");
  const auto& s = client.Server();
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.datasize, 8);
  EXPECT_EQ(s.parity, telnet::PARITY_NONE);
  EXPECT_EQ(s.stopsize, telnet::STOPSIZE_1);
  EXPECT_EQ(s.control, (Bytes{telnet::CONTROL_NO_FLOW, telnet::CONTROL_RTS_ON}));
  EXPECT_EQ(s.modemstate, 0xFF);
  EXPECT_TRUE(s.flow_suspended);
  EXPECT_EQ(s.signature, "ser");
  EXPECT_EQ(s.answers, 9);
  Feed(client, "FF FA 2C 6D FF F0");
  EXPECT_FALSE(client.Server().flow_suspended);
}

// A server may answer SET-CONTROL as often as it likes for as long as the connection lasts: the
// record stays small, and the answer a line setting waits for (the first one since the settings
// were last forgotten) is kept.
TEST(TelnetClient, TheRecordOfControlAnswersStaysSmallOnALongConnection) {
  TelnetClient client = Started();
  TelnetClient::Bytes answers;
  std::uint8_t d = 0;
  const Bytes one = BytesFromHex("FF FA 2C 69 0B FF F0");  // RTS on
  for (int i = 0; i < 100000; ++i) {
    for (std::uint8_t b : one) client.Receive(b, &d, &answers);
  }
  EXPECT_LE(client.Server().control.size(), 64u);
  EXPECT_EQ(client.Server().answers, 100000);
  client.ForgetLineSettings();
  Feed(client, "FF FA 2C 69 01 FF F0");  // no flow control: the answer to a new request
  for (int i = 0; i < 1000; ++i) {
    for (std::uint8_t b : one) client.Receive(b, &d, &answers);
  }
  ASSERT_FALSE(client.Server().control.empty());
  EXPECT_EQ(client.Server().control.front(), telnet::CONTROL_NO_FLOW);
  EXPECT_LE(client.Server().control.size(), 64u);
  EXPECT_TRUE(answers.empty());
}

TEST(TelnetClient, GivesItsSignatureWhenAsked) {
  TelnetClient client = Started();
  // 72 65 6C 61 79 62 6F 61 72 64 = "relayboard"
  EXPECT_EQ(Feed(client, "FF FA 2C 64 FF F0").answers, "FF FA 2C 00 72 65 6C 61 79 62 6F 61 72 64 FF F0");
}

TEST(TelnetClient, SubnegotiationsOfOtherOptionsAndOverlongOnesChangeNothing) {
  TelnetClient client = Started();
  EXPECT_EQ(Feed(client, "FF FA 18 01 FF F0 41").data, "41");
  std::string longer = "FF FA 2C 65";
  for (int i = 0; i < 300; ++i) longer += " 01";
  longer += " FF F0 42";
  EXPECT_EQ(Feed(client, longer).data, "42");
  EXPECT_FALSE(client.Server().baud.has_value());
  // A subnegotiation cut short by another command: the command still counts.
  EXPECT_EQ(Feed(client, "FF FA 2C 67 01 FF FD 18 43").answers, "FF FC 18");
  EXPECT_EQ(client.Server().parity, telnet::PARITY_NONE);
}

TEST(TelnetClient, CrNulOnlyOutsideBinaryMode) {
  TelnetClient plain;  // nothing agreed: network virtual terminal rules
  EXPECT_EQ(Feed(plain, "0D 00 41 0D 0A 00").data, "0D 41 0D 0A 00");
  Bytes out;
  const std::uint8_t cr[] = {0x0D, 0x41};
  plain.EncodeData(cr, 2, &out);
  EXPECT_EQ(HexBytes(out), "0D 00 41");

  TelnetClient binary = Started();
  Feed(binary, "FF FD 00 FF FB 00");
  EXPECT_EQ(Feed(binary, "0D 00 41").data, "0D 00 41");
  out.clear();
  binary.EncodeData(cr, 2, &out);
  EXPECT_EQ(HexBytes(out), "0D 41");
}

TEST(TelnetClient, EncodingDoublesIacInDataAndInCommandValues) {
  TelnetClient client = Started();
  Feed(client, "FF FD 00 FF FB 00");
  const std::uint8_t all_on[] = {0x55, 0x01, 0x13, 0x00, 0x00, 0xFF, 0xFF, 0x67};
  Bytes out;
  client.EncodeData(all_on, sizeof all_on, &out);
  EXPECT_EQ(HexBytes(out), "55 01 13 00 00 FF FF FF FF 67");
  out.clear();
  TelnetClient::EncodeComPort(telnet::CPC_SET_MODEMSTATE_MASK, {0xFF}, &out);
  EXPECT_EQ(HexBytes(out), "FF FA 2C 0B FF FF FF F0");
  out.clear();
  TelnetClient::EncodeComPort(telnet::CPC_SET_BAUDRATE, {0x00, 0x00, 0x25, 0x80}, &out);
  EXPECT_EQ(HexBytes(out), "FF FA 2C 01 00 00 25 80 FF F0");
}

TEST(NetAddress, ParsesTheThreeSchemes) {
  struct Case {
    const char* text;
    bool ok;
    NetProtocol protocol;
    const char* host;
    unsigned port;
    const char* canonical;
  } cases[] = {
      {"tcp://10.0.0.5:4001", true, NetProtocol::RawTcp, "10.0.0.5", 4001, "tcp://10.0.0.5:4001"},
      {"socket://board-room.lan:4001", true, NetProtocol::RawTcp, "board-room.lan", 4001, "tcp://board-room.lan:4001"},
      {"RFC2217://127.0.0.1:2217/", true, NetProtocol::Rfc2217, "127.0.0.1", 2217, "rfc2217://127.0.0.1:2217"},
      {"rfc2217://[::1]:7000", true, NetProtocol::Rfc2217, "::1", 7000, "rfc2217://[::1]:7000"},
      // A link-local address with its zone, the way device servers are often found.
      {"rfc2217://[fe80::1%eth0]:4001", true, NetProtocol::Rfc2217, "fe80::1%eth0", 4001,
       "rfc2217://[fe80::1%eth0]:4001"},
      {"tcp://[FE80::A:2%enp0s31f6.10]:4000", true, NetProtocol::RawTcp, "FE80::A:2%enp0s31f6.10", 4000,
       "tcp://[FE80::A:2%enp0s31f6.10]:4000"},
      {"tcp://[fe80::1%]:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://[fe80::1%eth 0]:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://[fe80::1%eth0%1]:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://[%eth0]:4001", false, NetProtocol::RawTcp, "", 0, ""},
      // Brackets without a colon hold no IPv6 address; written back they would read otherwise.
      {"rfc2217://[10D%DD1]:22", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://[10.0.0.5]:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://fe80::1%eth0:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://10.0.0.5", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://host:0", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://host:65536", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://host:40x1", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://ho st:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"tcp://user@host:4001", false, NetProtocol::RawTcp, "", 0, ""},
      {"rfc2217://[::1:7000", false, NetProtocol::RawTcp, "", 0, ""},
      {"udp://host:4001", false, NetProtocol::RawTcp, "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string why;
    auto a = ParseNetAddress(c.text, &why);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(a->protocol, c.protocol) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->Text(), c.canonical) << c.text;
  }
  EXPECT_TRUE(LooksLikeNetAddress("Tcp://x"));
  EXPECT_FALSE(LooksLikeNetAddress("/dev/ttyUSB0"));
}

}  // namespace
}  // namespace relay
