// The simulated line for a network client: a TCP listener that serves one client at a time,
// either raw (bytes in, bytes out, as a serial device server's raw mode) or as an RFC 2217
// server (Telnet with the COM port control option). A client that connects while another is
// served is closed at once, as a busy device server does; when the served one goes, the next
// may connect. Plain TCP: no authentication, no encryption.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line.h"
#include "telnet_server.h"

namespace relaysim {

// "HOST:PORT" ("[::1]:PORT" for an IPv6 address); PORT 0 takes a free port. False with *error.
bool ParseListenAddress(std::string_view text, std::string* host, std::uint16_t* port, std::string* error);

class TcpLine final : public Line {
 public:
  TcpLine(std::string host, std::uint16_t port, bool rfc2217)
      : host_(std::move(host)), port_(port), rfc2217_(rfc2217) {}
  ~TcpLine() override { Close(); }
  TcpLine(const TcpLine&) = delete;
  TcpLine& operator=(const TcpLine&) = delete;

  // Listens; after the first open the port stays the one taken then, so a line that was
  // closed comes back at the same address.
  bool Open(std::string* error) override;
  void Close() override;
  bool IsOpen() const override { return listener_ >= 0; }
  // "tcp://127.0.0.1:4001" or "rfc2217://127.0.0.1:4001", with the port actually taken.
  const std::string& Device() const override { return device_; }

  // The client while one is connected, else the listener (Read() then accepts).
  int MasterFd() const override { return client_ >= 0 ? client_ : Listener(); }
  // The listener while a client is served (Watch() turns newcomers away).
  int WatchFd() const override { return client_ >= 0 ? Listener() : -1; }
  std::size_t Read(std::uint8_t* buf, std::size_t size) override;
  void Watch() override;
  bool Listening() override { return client_ >= 0; }
  std::size_t Write(const std::uint8_t* data, std::size_t n) override;
  std::vector<LineEvent> TakeEvents() override;
  // After a connection could not be taken for want of descriptors or memory, the listener
  // rests for a moment instead of waking the serving thread at once again.
  std::optional<std::chrono::steady_clock::time_point> PollAgainAt() const override;

  // The COM port settings of the client served now or last (RFC 2217 only).
  std::optional<ComPortSettings> ComPort() const;

 private:
  static constexpr std::chrono::milliseconds kAcceptRest{100};

  // The listener, or -1 while it rests.
  int Listener() const;
  // accept4() on the listener; a failure for want of resources lets it rest.
  int AcceptOne(sockaddr_storage* peer, socklen_t* len, int flags);
  void Accept();
  void DropClient(const char* kind);
  // Sends all of it unless the client stops reading for a while; how many bytes went.
  std::size_t SendAll(const std::uint8_t* data, std::size_t n);
  void NoteRequests();

  std::string host_;
  std::uint16_t port_;
  bool rfc2217_;
  int listener_ = -1;
  int client_ = -1;
  bool served_ = false;  // a client has connected since the line opened
  std::string device_;
  std::string peer_;
  TelnetServer telnet_;
  std::size_t requests_noted_ = 0;
  std::vector<LineEvent> events_;
  std::chrono::steady_clock::time_point rest_until_{};
};

}  // namespace relaysim
