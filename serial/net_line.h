// A serial line reached over TCP: raw (bytes in, bytes out) or RFC 2217 (Telnet with the COM
// port control option). PortDevice uses it for map entries and paths that name a network
// address, so that every caller sees the same operations and results as for a local port.
//
// - Opening resolves the host (a numeric address needs no resolver), takes an exclusive lock per
//   address it stands for and port (lock files, see LockDirectory()), and connects to the first
//   address that answers, within the open limit (kNetOpenTimeoutMs) in all. For RFC 2217 the
//   server must also accept the COM port control option within that time.
// - Nagle's algorithm is off and every write goes out in one send call, so a frame leaves in
//   one segment.
// - ReadByte takes one byte per call, as the port device reads a terminal, so poll() on Fd()
//   stays the truth about waiting line data (the Telnet layer keeps no data of its own); Read
//   takes everything that waits in one receive and keeps none either.
// - Whatever the peer sends, however fast, each call takes a bounded share of it (see
//   kNetReadBudget), so every limit and deadline holds; Telnet answers that the server does not
//   read are capped (kNetAnswerQueueCap).
// - The server closing the connection, a reset and a connection that stops carrying data
//   (about 10 s without acknowledgement or keep-alive answer) are a hang-up.
// - Open, Configure and Write also end when the cancel descriptor turns readable (PortOpener,
//   and the serial channel's stop request for the monitor's write).
// - Nothing waits without a limit: the lock files are opened without blocking and must be
//   regular files (see Lock()), and the name lookup is shared per name (net_connect.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net_address.h"
#include "net_connect.h"
#include "port_device.h"
#include "telnet_client.h"

namespace relay {

// The longest an open may take: name resolution, connection and Telnet negotiation together.
inline constexpr int kNetOpenTimeoutMs = NetLimits{}.open_ms;
// The longest an RFC 2217 server may take to confirm the line settings.
inline constexpr int kNetConfigureTimeoutMs = NetLimits{}.configure_ms;
// What one call takes from a peer that never stops sending, so that every wait keeps its
// deadline: bytes read and dropped per purge or negotiation step, Telnet command bytes a read
// of one byte skips (beyond them it says "no data" and the caller comes back).
inline constexpr std::size_t kNetReadBudget = 64 * 1024;
inline constexpr std::size_t kNetCommandBudget = 512;
// Telnet answers that may wait for a server that does not read them; more ends the line
// (a protocol error).
inline constexpr std::size_t kNetAnswerQueueCap = 4096;

// The lock folder that every program on the machine shares, made at boot by the package
// (tmpfiles.d, mode 1777) and writable inside relayd's unit, whose /tmp is its own.
inline constexpr const char* kSharedLockDirectory = "/run/relayboard";
// Where the lock files of network lines live: $RELAYBOARD_LOCK_DIR, else shared when it is a
// folder, else /tmp (a machine without the package: one /tmp for all users).
std::string LockDirectory(const char* shared = kSharedLockDirectory);

class NetworkLine {
 public:
  // Errors and the hang-up go to the owning device's fields.
  // cancel_fd: readable means give up the open, configure or write under way (-1: none).
  NetworkLine(PortError* error, bool* hung_up, const NetLimits& limits = {}, TraceSink trace = DefaultTrace,
              int cancel_fd = -1);
  ~NetworkLine();
  NetworkLine(const NetworkLine&) = delete;
  NetworkLine& operator=(const NetworkLine&) = delete;

  bool Open(const NetAddress& address);
  void Close();
  int Fd() const { return fd_; }
  const NetAddress& Address() const { return address_; }
  void SetCancelFd(int fd) { cancel_fd_ = fd; }

  // Raw lines take their settings from the server's configuration; RFC 2217 sends them and
  // waits for the server to confirm each one.
  bool Configure(const LineSettings& settings);
  // Drops unread input here; for RFC 2217 also asks the server to purge both of its buffers,
  // or only the one of data from the line (the request travels in front of the next write, in
  // the same segment).
  bool Purge(bool input_only = false);
  int BytesWaiting();
  PortStatus ReadByte(std::uint8_t* out);
  // One receive of up to cap bytes, decoded: the line data in it goes to buf (*got bytes), the
  // Telnet commands to the decoder. NoData when nothing or only commands came.
  PortStatus Read(std::uint8_t* buf, std::size_t cap, std::size_t* got);
  // Acknowledges what was received at once (see PortDevice::ExpectMore).
  void ExpectMore();
  // Waits for the socket to turn readable, without looking at what came.
  PortStatus WaitInput(int timeout_ms);
  // Sends the block within timeout_ms (0: what the socket takes at once, no wait), and ends
  // early with ECANCELED when the cancel descriptor turns readable. A server that takes too
  // little in that time is a stalled line: Error with ETIMEDOUT ("the line is stalled: ..."),
  // *written the line bytes that went; the line stays usable, and a Telnet sequence the cut
  // left open is finished first on the next send, so the stream stays clean.
  PortStatus Write(const std::uint8_t* data, std::size_t length, int timeout_ms, std::size_t* written);
  PortStatus WaitReadable(int timeout_ms);

  // What an RFC 2217 server reported about its port (nothing for raw lines).
  const telnet::ServerPort* Server() const { return telnet_ ? &telnet_->Server() : nullptr; }

 private:
  bool Fail(const std::string& operation, int code, const std::string& message = {});
  // Waits up to timeout_ms for the socket; false when the cancel descriptor ended the wait.
  bool Await(short events, int timeout_ms);
  void Trace(const std::string& line) const;
  PortStatus FailStatus(const std::string& operation, int code);
  PortStatus HangUp(const std::string& operation, int code);
  bool Resolve(long long deadline, std::vector<SocketAddress>* candidates);
  bool Lock(const std::vector<SocketAddress>& candidates);
  bool Connect(const std::vector<SocketAddress>& candidates, long long deadline);
  bool TelnetHandshake(long long deadline);
  enum class Fed { Data, Command, Failed };
  // One byte from the server through Telnet: line data (in *data), part of a command, or the
  // end of the line because the server does not read the answers it asks for.
  Fed Feed(std::uint8_t byte, std::uint8_t* data, const char* operation);
  // Reads what is there, up to kNetReadBudget, and feeds it to Telnet, dropping line data;
  // false on hang-up or error.
  bool Drain(const char* operation);
  // Sends pending Telnet bytes without waiting; false on a failed send (hang-up).
  bool FlushPending(const char* operation);
  // Moves the unsent Telnet answers to the end of *out.
  void TakePending(telnet::TelnetClient::Bytes* out);
  std::size_t PendingSize() const { return pending_.size() - pending_sent_; }
  // Consumes leading Telnet commands; the count of line bytes waiting, or -1.
  int Settle();
  PortStatus SendAll(const std::uint8_t* bytes, std::size_t length, long long deadline, std::size_t* sent,
               const char* operation);

  PortError* error_;
  bool* hung_up_;
  NetLimits limits_;
  TraceSink trace_;
  int cancel_fd_ = -1;
  int fd_ = -1;
  std::vector<int> lock_fds_;  // one lock file per address of the host
  NetAddress address_;
  std::string text_;
  std::unique_ptr<telnet::TelnetClient> telnet_;
  telnet::TelnetClient::Bytes pending_;  // Telnet answers; those from pending_sent_ on are not sent yet
  std::size_t pending_sent_ = 0;
  std::uint8_t purge_pending_ = 0;  // the PURGE-DATA value still to send (1, 2 or 3), or 0
  bool binary_traced_ = false;      // what the server agreed to was traced since the open
};

}  // namespace relay
