// Simulated relay boards on a pseudo-terminal or a TCP port.
//
// The simulator owns the master side of a pseudo-terminal; programs open the slave side as
// their serial port (optionally through a COM<n> entry in the port map directory). With a
// listen address it serves a network client instead (tcp://HOST:PORT or rfc2217://HOST:PORT),
// one at a time, with the same pacing, faults and log. Boards answer command frames as real
// boards do, with 9600-baud pacing and an answer delay, and can be told to misbehave. Every frame in both directions is logged with a timestamp.
//
// How the boards behave where real boards leave a choice:
// - Bytes take their time on the line both ways (9600 8N1, about 1.04 ms a byte): a command
//   counts as received when its last byte would have arrived, and the answer delay counts
//   from there.
// - A board hunts for the start byte 0x55, takes eight bytes and drops them when the checksum
//   is wrong, looking for the next start byte inside what it dropped. A frame left incomplete
//   for 20 ms of silence on the line is forgotten. Silence is what the simulator saw on the
//   line, never how long its own thread went without running: on a busy machine the rest of a
//   frame may wait unread for a while, and the frame is still whole. Unknown commands,
//   channels outside 1..16 and address commands sent to anything but 0xF5 change nothing; the
//   channel commands still answer with the status.
// - Status replies echo the command byte: 22 addr cmd 00 00 d3 d4 sum.
// - The address commands (0x40, 0x41 to 0xF5) reach every board on the line, so they are
//   meant for a line with one board, as with real boards. Replies of several boards that
//   overlap in time collide (Collision::Garble, the default) or follow each other (Queue).
// - A silent board (from the start, or after N frames it took) neither answers nor acts.
// - A board finishes a reply before it starts its next one.
// - A jog closes the relay for jog_ms and then opens it, whatever its state was before; a
//   later on, off or set-all command on that channel ends the jog.
// - The simulator does not hold the device open itself: when the last program closes it (or
//   dies) the device is free again, as real hardware is.
//
// All public member functions are thread-safe; the line is served by one thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_frame.h"
#include "telnet_server.h"

namespace relaysim {

struct BoardConfig {
  std::uint8_t address = 1;
  std::uint16_t mask = 0;        // bit 0 = channel 1; a set bit is a closed relay
  int silent_after_frames = -1;  // stop answering after this many frames addressed to it; -1 never
  bool silent = false;           // silent from the start
  int delay_ms = -1;             // this board's answer delay; -1: the line's
  double drop_ratio = 0.0;       // share of this board's replies not sent, on top of the line's
  double corrupt_ratio = 0.0;    // share of this board's replies sent with a wrong checksum
};

// What the line does with replies of several boards that overlap in time.
enum class Collision {
  Garble,  // as on a real line: bytes sent within one byte time combine (a low bit wins)
  Queue,   // each reply waits until the line is free
};

struct Faults {
  double drop_reply_ratio = 0.0;     // share of replies not sent at all
  double corrupt_reply_ratio = 0.0;  // share of replies sent with a wrong checksum
  double split_reply_ratio = 0.0;    // share of replies sent in two parts with a pause between
  int split_pause_ms = 20;
  int noise_bytes = 0;               // random bytes sent before every reply
  int unplug_after_ms = -1;          // close the line this long after Start; -1 never
  std::uint32_t seed = 1;            // for the random choices above
};

struct Options {
  std::vector<BoardConfig> boards{BoardConfig{}};
  int answer_delay_ms = 3;            // from the last byte of a command to the first reply byte
  bool pace = true;                   // bytes take 9600-baud time both ways (about 1.04 ms a byte)
  Collision collision = Collision::Garble;
  int jog_ms = 500;                   // how long a jog keeps its relay closed
  unsigned com_port = 0;              // if not 0, put COM<n> for the line into map_dir
  std::string map_dir;                // empty: the port map directory of port_names.h
  std::string log_path;               // if set, one JSON object per frame per line
  // If set ("HOST:PORT", port 0 for a free one), the boards are played for one network client
  // at a time on this TCP address instead of on a pseudo-terminal; raw bytes, or RFC 2217.
  std::string listen;
  bool rfc2217 = false;
  Faults faults;
  // Keep at most this many frames in memory (oldest go first); 0 keeps all. Long runs of the
  // program set it so memory stays bounded; Summarize() then covers the frames kept.
  std::size_t log_limit = 0;
};

enum class Direction { ToBoard, FromBoard };

struct FrameRecord {
  std::chrono::steady_clock::time_point time;
  Direction direction = Direction::ToBoard;
  relay::RelayFrame bytes{};
  bool valid = false;  // start byte and checksum as the receiver expects them
};

struct Summary {
  struct PerAddress {
    std::uint8_t address = 0;
    int frames = 0;
  };
  int frames_to_boards = 0;    // valid command frames
  int frames_from_boards = 0;  // replies that went out on the line (corrupted ones included)
  int invalid_frames = 0;      // eight bytes from a start byte whose checksum did not match
  std::vector<PerAddress> frames_per_address;  // valid frames to the boards, by byte 1
  // Intervals between consecutive frames to the boards, in milliseconds.
  double period_median_ms = 0, period_p99_ms = 0, period_max_ms = 0;
  int period_samples = 0;
  struct PerCommand {
    std::uint8_t command = 0;
    int answered = 0;
    double delay_median_ms = 0, delay_max_ms = 0;  // from the command's last byte to the answer's last byte
  };
  std::vector<PerCommand> answer_delay;
  std::string ToText() const;
  std::string ToJson() const;
};

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();  // Stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal, writes the map entry, starts serving. False with *error set on failure.
  bool Start(std::string* error = nullptr);
  // Stops serving, closes the line and removes the map entry. Safe to call twice.
  void Stop();

  // The device programs open (e.g. /dev/pts/7, or tcp://127.0.0.1:4001 when listening), and
  // the map entry (empty without com_port).
  std::string DevicePath() const;
  std::string MapEntryPath() const;
  // The serial settings the RFC 2217 client served now or last asked for; nothing on other lines.
  std::optional<ComPortSettings> ComPort() const;

  // Control of the boards while running.
  std::optional<std::uint16_t> Mask(std::uint8_t address) const;  // nothing: no board there
  void SetMask(std::uint8_t address, std::uint16_t mask);
  // Switches one channel (1..16) of the board(s) at the address; false without such a board or channel.
  bool SetChannel(std::uint8_t address, int channel, bool on);
  void SetSilent(std::uint8_t address, bool silent);
  // Faults of the board(s) at one address; false without such a board. A delay of -1 goes
  // back to the line's delay.
  bool SetBoardDelay(std::uint8_t address, int ms);
  bool SetBoardDrop(std::uint8_t address, double ratio);
  bool SetBoardCorrupt(std::uint8_t address, double ratio);
  std::vector<std::uint8_t> Addresses() const;  // board addresses now (they change by 0x41)
  void SetAnswerDelay(int ms);
  void SetFaults(const Faults& faults);
  // Closes the line as a pulled USB adapter would: the program's side sees a hang-up.
  void Unplug();
  bool Unplugged() const;
  // Brings an unplugged line back: a new device, and the map entry points at it again, so a
  // program that opens the port by its COM name finds it under the same name. False with
  // *error when the line cannot be set up; true at once when it is not unplugged.
  bool Plug(std::string* error = nullptr);
  // Sends raw bytes to the program's side now (noise, hand-made replies).
  void Inject(const std::vector<std::uint8_t>& bytes);

  // Everything seen so far, oldest first.
  std::vector<FrameRecord> Log() const;
  void ClearLog();
  // Waits until pred(log) holds or the time-out passes; returns whether it held. The predicate
  // sees a copy of the log, so it may call the simulator itself.
  bool WaitFor(const std::function<bool(const std::vector<FrameRecord>&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits until at least n frames to the boards have been logged since the last ClearLog().
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const;
  Summary Summarize() const;
  // The instant Start() began serving; log times in the JSON file count from here.
  std::chrono::steady_clock::time_point StartTime() const;
  // Called on the line's thread for every frame as it is logged (no lock held). Set before Start().
  void SetFrameObserver(std::function<void(const FrameRecord&)> observer);
  // Called on the line's thread each time it wakes from waiting on the line, before it serves
  // what woke it (no lock held); readable: the line has bytes for it. Tests hold the thread
  // here to play a busy machine. Set before Start().
  void SetWakeHook(std::function<void(bool readable)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The frame as "55 01 10 00 00 00 00 66".
inline std::string Hex(const relay::RelayFrame& frame) { return relay::HexFrame(frame); }

}  // namespace relaysim
