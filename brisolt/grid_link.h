// The link of the combination controller: eight boards (addresses 0 to 7) on one line, one
// frame per 30 ms tick, status queries to the boards in turn, per-board and whole-link
// freshness. The lamps' colours are the channels' states: the link paints them and reads them
// back through the view, and keeps no table of its own.
#pragma once

#include <array>
#include <cstdint>

#include <QColor>
#include <QString>

#include "brisolt_module1.h"
#include "grid_serial.h"

namespace brisolt {

inline constexpr int kBoards = 8;
inline constexpr int kChannelsPerBoard = 16;
inline constexpr int kLamps = kBoards * kChannelsPerBoard;  // lamps 1 to 128
inline constexpr int kTimer1IntervalMs = 30;
inline constexpr int kFreshTicks = 20;

inline const QColor kLampOn{0, 255, 0};
inline const QColor kLampOff{255, 0, 0};
inline const QColor kLampUnknown{255, 255, 0};

// Lamp n of board a, channel c, and back.
constexpr int lamp_number(int board, int channel) { return 16 * board + channel; }
constexpr int lamp_board(int n) { return (n - 1) / 16; }
constexpr int lamp_channel(int n) { return ((n - 1) % 16) + 1; }

// What the link needs of the window.
class GridView {
 public:
  virtual ~GridView() = default;
  // Lamps 1 to 128. Painting a lamp with the colour it already has costs nothing.
  virtual void paint_lamp(int n, const QColor& colour) = 0;
  virtual QColor lamp_colour(int n) const = 0;
  // The system colour for grey text: the look of a lamp while the port is closed.
  virtual QColor grey_text_colour() const = 0;
  virtual void set_timer1_enabled(bool on) = 0;
  virtual void set_port_box_enabled(bool on) = 0;
  virtual QString port_box_text() const = 0;
  virtual void set_open_comm_caption(const QString& text) = 0;
  // Why the last open failed or the open port stopped working; an empty text clears it.
  virtual void show_port_problem(const QString& why) = 0;
};

class GridLink {
 public:
  GridLink(SerialControl& port, GridView& view);
  GridLink(const GridLink&) = delete;
  GridLink& operator=(const GridLink&) = delete;
  ~GridLink();

  // Operator actions.
  void queue_command(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);
  void lamp_click(int n);
  void openall_click(int board);
  void closeall_click(int board);
  void open_comm_click();  // port toggle

  // Timer1's tick and the port's receive notification.
  void timer1_tick();
  void comm_event(int reason);
  void port_lost(const std::string& why);

  void send_tick();
  void apply_reply();
  void show_port_opened();
  void show_port_closed();

  Module1 module1;
  std::array<std::uint8_t, 4> pending_cmd{};  // address, command, d3, d4
  std::uint8_t pending_flag = 0;
  std::uint8_t poll_address = 0;
  std::array<std::int32_t, 100> reply_buf{};
  std::array<std::int16_t, kBoards> board_countdown{};
  std::int32_t link_countdown = 0;

 private:
  void paint_board(int board, const QColor& colour);
  void paint_all(const QColor& colour);

  SerialControl& port_;
  GridView& view_;
};

}  // namespace brisolt
