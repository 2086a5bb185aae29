#include "grid_link.h"

#include "relay_frame.h"

namespace brisolt {

GridLink::GridLink(SerialControl& port, GridView& view) : module1(port), port_(port), view_(view) {
  port_.set_comm_handler([this](int reason) { comm_event(reason); });
  port_.set_lost_handler([this](const std::string& why) { port_lost(why); });
}

GridLink::~GridLink() {
  port_.set_comm_handler(nullptr);
  port_.set_lost_handler(nullptr);
}

void GridLink::queue_command(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  pending_cmd = {address, cmd, d3, d4};
  pending_flag = 1;
}

void GridLink::lamp_click(int n) {
  if (n < 1 || n > kLamps) return;
  const QColor colour = view_.lamp_colour(n);
  const auto board = static_cast<std::uint8_t>(lamp_board(n));
  const auto channel = static_cast<std::uint8_t>(lamp_channel(n));
  // Only a reported state can be switched; unknown and port-closed lamps send nothing.
  if (colour == kLampOn) {
    queue_command(board, relay::CMD_CHANNEL_OFF, 0, channel);
  } else if (colour == kLampOff) {
    queue_command(board, relay::CMD_CHANNEL_ON, 0, channel);
  }
}

void GridLink::openall_click(int board) {
  queue_command(static_cast<std::uint8_t>(board), relay::CMD_SET_ALL, 0xFF, 0xFF);
}

void GridLink::closeall_click(int board) {
  queue_command(static_cast<std::uint8_t>(board), relay::CMD_SET_ALL, 0x00, 0x00);
}

void GridLink::timer1_tick() {
  for (int a = 0; a < kBoards; ++a) {
    if (board_countdown[a] > 0) {
      --board_countdown[a];
    } else {
      paint_board(a, kLampUnknown);
    }
  }
  if (link_countdown > 0) {
    --link_countdown;
  } else {
    paint_all(kLampUnknown);
  }
  send_tick();
}

void GridLink::send_tick() {
  if (pending_flag == 1) {
    pending_flag = 0;
    module1.send_frame(pending_cmd[0], pending_cmd[1], pending_cmd[2], pending_cmd[3]);
    return;
  }
  module1.send_frame(poll_address, relay::CMD_QUERY_STATUS, 0, 0);
  ++poll_address;
  if (poll_address >= kBoards) poll_address = 0;
}

void GridLink::comm_event(int reason) {
  if (reason != kCommEventReceive) return;
  // Read into a scratch record first: a read that comes up short (the device went away, or the
  // buffer was emptied under us) drops the frame and leaves the record, lamps and counters alone.
  relay::RelayFrame frame{};
  for (auto& byte : frame) {
    const std::optional<std::uint8_t> got = port_.input();
    if (!got) return;
    byte = *got;
  }
  for (int i = 0; i < 8; ++i) reply_buf[i] = frame[i];
  if (frame[0] != relay::FRAME_START_REPLY || !relay::ChecksumMatches(frame)) return;
  apply_reply();
  link_countdown = kFreshTicks;
}

void GridLink::port_lost(const std::string& why) {
  // The port stays open until the operator closes it; the boards' rows turn unknown as their
  // replies stop, and this says why.
  view_.show_port_problem(QStringLiteral("串口已断开：%1").arg(QString::fromStdString(why)));
}

void GridLink::apply_reply() {
  const int a = reply_buf[1];
  if (a > kBoards - 1) return;
  for (int b = 0; b < 8; ++b) {
    view_.paint_lamp(16 * a + 9 + b, Module1::get_bit(reply_buf[5], b) == 1 ? kLampOn : kLampOff);
    view_.paint_lamp(16 * a + 1 + b, Module1::get_bit(reply_buf[6], b) == 1 ? kLampOn : kLampOff);
  }
  board_countdown[a] = kFreshTicks;
}

void GridLink::open_comm_click() {
  // A command clicked before this press was meant for the line as it was then: never send it
  // on the line that opens now, possibly another one, long after the click.
  pending_flag = 0;
  if (!port_.port_open()) {
    std::string why;
    bool number_ok = false;
    const int n = view_.port_box_text().trimmed().toInt(&number_ok);
    if (!number_ok) {
      why = "the port number box holds no number";
    } else if (port_.open_port(n, &why)) {
      port_.set_rthreshold(8);
      view_.show_port_problem(QString());
      show_port_opened();
      return;
    }
    // Stay in the closed state; the window keeps ticking and tells the operator why.
    view_.show_port_problem(QStringLiteral("打开串口失败：%1").arg(QString::fromStdString(why)));
    return;
  }
  port_.close_port();
  show_port_closed();
}

void GridLink::show_port_opened() {
  paint_all(kLampUnknown);
  view_.set_timer1_enabled(true);
  view_.set_port_box_enabled(false);
  view_.set_open_comm_caption(QStringLiteral("关闭串口"));
}

void GridLink::show_port_closed() {
  paint_all(view_.grey_text_colour());
  view_.set_timer1_enabled(false);
  view_.set_port_box_enabled(true);
  view_.set_open_comm_caption(QStringLiteral("打开串口"));
}

void GridLink::paint_board(int board, const QColor& colour) {
  for (int c = 1; c <= kChannelsPerBoard; ++c) view_.paint_lamp(lamp_number(board, c), colour);
}

void GridLink::paint_all(const QColor& colour) {
  for (int n = 1; n <= kLamps; ++n) view_.paint_lamp(n, colour);
}

}  // namespace brisolt
