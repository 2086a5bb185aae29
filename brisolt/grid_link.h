// The link of the combination controller: eight boards (addresses 0 to 7) on one line, one
// frame per 30 ms tick, status queries to the boards in turn, per-board and whole-link
// freshness. No Qt here: the window implements GridView and chooses the colours. The lamp
// states are the channels' states: the link sets them, tells the view, and reads them back
// when a lamp is clicked.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "brisolt_module1.h"
#include "lamp_state.h"
#include "serial_control.h"

namespace brisolt {

using ui::LampState;

inline constexpr int kBoards = 8;
inline constexpr int kChannelsPerBoard = 16;
inline constexpr int kLamps = kBoards * kChannelsPerBoard;  // lamps 1 to 128
inline constexpr int kTimer1IntervalMs = 30;
inline constexpr int kFreshTicks = 20;

// Lamp n of board a, channel c, and back.
constexpr int lamp_number(int board, int channel) { return 16 * board + channel; }
constexpr int lamp_board(int n) { return (n - 1) / 16; }
constexpr int lamp_channel(int n) { return ((n - 1) % 16) + 1; }

// What the link needs of the window. Texts are UTF-8.
class GridView {
 public:
  virtual ~GridView() = default;
  // Lamps 1 to 128. Painting a lamp with the state it already shows costs nothing.
  virtual void paint_lamp(int n, LampState state) = 0;
  virtual void set_timer1_enabled(bool on) = 0;
  virtual void set_port_box_enabled(bool on) = 0;
  virtual std::string port_box_text() const = 0;
  virtual void set_open_comm_caption(const std::string& text) = 0;
  // Why the last open failed or the open port stopped working; an empty text clears it.
  virtual void show_port_problem(const std::string& why) = 0;
};

class GridLink : public relay::SerialControlEvents {
 public:
  GridLink(relay::SerialControl& port, GridView& view);
  GridLink(const GridLink&) = delete;
  GridLink& operator=(const GridLink&) = delete;
  ~GridLink() override;

  // Operator actions.
  void queue_command(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);
  void lamp_click(int n);
  void openall_click(int board);
  void closeall_click(int board);
  // Port toggle; a network line connects in the background, and a press meanwhile does nothing.
  void open_comm_click();

  // Timer1's tick and the port's receive notification.
  void timer1_tick();
  void comm_event(int reason);
  void port_lost(const std::string& why);

  // relay::SerialControlEvents
  void OnComm(int comm_event_reason) override { comm_event(comm_event_reason); }
  void OnPortLost(const std::string& reason) override { port_lost(reason); }
  void OnOpened(bool opened) override;

  void send_tick();
  void apply_reply();
  void show_port_opened();
  void show_port_closed();

  LampState lamp(int n) const { return lamps_.at(static_cast<std::size_t>(n)); }

  Module1 module1;
  std::array<std::uint8_t, 4> pending_cmd{};  // address, command, d3, d4
  std::uint8_t pending_flag = 0;
  std::uint8_t poll_address = 0;
  std::array<std::int32_t, 100> reply_buf{};
  std::array<std::int16_t, kBoards> board_countdown{};
  std::int32_t link_countdown = 0;

 private:
  void show_opened_now();
  void show_open_failed(const std::string& why);
  void paint(int n, LampState state);
  void paint_board(int board, LampState state);
  void paint_all(LampState state);

  relay::SerialControl& port_;
  GridView& view_;
  std::array<LampState, kLamps + 1> lamps_;
};

}  // namespace brisolt
