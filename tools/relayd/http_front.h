// The HTTP front: the web page, the JSON API under /api/v1/, its event stream (Server-Sent
// Events), /metrics and a health check, on libmicrohttpd.
//
// One event loop (the library's polling thread, epoll) serves every connection: at most
// max_connections of them (max_connections_per_client from one address, an IPv6 /64 counting
// as one), each closed after idle_timeout_s without traffic and, while its request is still
// arriving, at a deadline however slowly it trickles; each with a fixed memory budget for its
// request line and headers. Everything the headers decide (Host, credentials, route, method,
// length) is answered before a byte of the body is read.
// The two long waits hold no thread: a switching request waiting for the board's confirmation
// and an event stream with nothing to send are suspended, and resumed when their answer or
// their next event is there. Events go into one bounded ring, appended once by the line's
// thread whatever the number of streams; each stream keeps its place in it. One timer thread
// (the ticker) resumes the streams an event is for, pings quiet streams, ends the ones that
// fell behind the ring (a client that stopped reading loses its stream, never the line's
// time), gives a switch that waits too long its 202 and cuts requests past their deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "hub.h"
#include "log.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace relayd {

struct Route;

class HttpFront : public HubListener {
 public:
  static constexpr int kHeartbeatS = 15;  // a comment on a quiet stream at most this far apart
  // Failed logins from one address (an IPv6 /64) before it waits kBackoffS, whatever it sends.
  static constexpr int kFailuresBeforeBackoff = 5;
  static constexpr int kFailureWindowS = 60;
  static constexpr int kBackoffS = 30;
  static constexpr int kFailureLogEveryS = 10;  // at most one log line per address this often
  static constexpr std::size_t kFailureTableSize = 4096;

  HttpFront(const Config& config, Hub* hub, Logger* log);
  ~HttpFront() override;  // Stop()

  // Binds and starts serving. False with *error when the address cannot be bound or the TLS
  // files cannot be read.
  bool Start(std::string* error);
  void Stop();
  // The port bound (the configured one, or the one the system chose for port 0).
  int Port() const { return port_.load(); }
  std::string Url() const;

  // HubListener
  void OnHubEvent(const HubEvent& event) override;

  // For the metrics and tests.
  int OpenConnections() const;
  int EventStreams() const { return streams_.load(); }

 private:
  struct Stream;
  struct Request;
  struct Conn;
  struct Waiter;
  struct PendingSwitch;
  friend struct HttpCallbacks;
  using SteadyTime = std::chrono::steady_clock::time_point;

  int Handle(MHD_Connection* c, const char* url, const char* method, const char* upload, std::size_t* upload_size,
             void** context);
  int Reply(MHD_Connection* c, unsigned status, const std::string& body, const char* type, bool page = false,
            const char* allow = nullptr);
  int ReplyError(MHD_Connection* c, unsigned status, const std::string& why, const std::string& method,
                 const std::string& url);
  int Switch(MHD_Connection* c, Request* req, const std::string& method);
  // The answer of a switch accepted by the hub: its outcome, or 202 while it is still pending.
  int SwitchAnswer(MHD_Connection* c, const PendingSwitch& p);
  int First(MHD_Connection* c, Request* req, const std::string& method);
  int Answer(MHD_Connection* c, const Route& route, const std::string& who, Role role,
             const std::string& method, const std::string& url);
  int OpenStream(MHD_Connection* c, const std::string& who, Role role);
  int History(MHD_Connection* c, const std::string& method, const std::string& url);  // GET /api/v1/history
  std::vector<LineView> State();  // a copy, taken under the hub's lock, read without it
  // Failed logins: true when the address must wait (*retry_s: how long).
  bool BackingOff(const std::string& key, int* retry_s);
  void LoginFailed(const std::string& key, const std::string& peer);
  void Ticker();
  void CutLateRequests();  // conns_mutex_ not held
  std::chrono::milliseconds Heartbeat() const;
  std::string StateJson(const std::string& who, Role role);
  std::string BoardJson(const std::string& line, std::uint8_t address);
  std::string Metrics();
  void Push(std::string message);  // into the ring, for every stream; hub's event lock held

  Config config_;
  HttpSettings http_;
  Hub* hub_;
  Logger* log_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<int> port_{0};  // set once bound; the settings stay as read
  std::string cert_, key_;

  // Guards the streams, the ring, the waiting switches and the ticker's wake-up.
  std::mutex streams_mutex_;
  std::set<Stream*> stream_set_;
  std::map<std::string, int> streams_by_name_, streams_by_address_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dropped_streams_{0};
  // The last stream_queue_cap event messages; ring_.front() is event number ring_first_ of
  // this front, and ring_end_ the number the next one gets.
  std::deque<std::string> ring_;
  std::uint64_t ring_first_ = 0, ring_end_ = 0;
  // A snapshot's text up to its per-client part, and the state it was made from: streams
  // opened while the state stays the same send this one copy, none of their own.
  std::vector<LineView> snapshot_state_;
  std::shared_ptr<const std::string> snapshot_head_;
  std::set<std::shared_ptr<Waiter>> waiters_;  // suspended switches, for their 202 and Stop
  bool tick_pending_ = false;  // an event or a new waiter for the ticker
  std::condition_variable tick_;
  std::thread ticker_;

  // Connections by address, and the deadline of each request still arriving.
  std::mutex conns_mutex_;
  std::set<Conn*> conns_;
  std::map<std::string, int> conns_by_address_;

  struct Failures {
    int count = 0;
    SteadyTime first{}, blocked_until{}, logged{}, last{};
  };
  std::mutex failures_mutex_;
  std::map<std::string, Failures> failures_;
};

}  // namespace relayd
