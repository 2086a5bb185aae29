#include "grid_link.h"

#include "selector_number.h"

namespace brisolt {

namespace {
constexpr int kReplyThreshold = 8;
}  // namespace

GridLink::GridLink(relay::SerialControl& port, GridView& view) : module1(port), port_(port), view_(view) {
  // The design look: every lamp unknown until its board answers.
  lamps_.fill(LampState::Unknown);
  port_.SetEvents(this);
}

GridLink::~GridLink() { port_.SetEvents(nullptr); }

void GridLink::queue_command(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  pending_cmd = {address, cmd, d3, d4};
  pending_flag = 1;
}

void GridLink::lamp_click(int n) {
  if (n < 1 || n > kLamps) return;
  const auto board = static_cast<std::uint8_t>(lamp_board(n));
  const auto channel = static_cast<std::uint8_t>(lamp_channel(n));
  // Only a reported state can be switched; unknown and port-closed lamps send nothing.
  switch (lamp(n)) {
    case LampState::On:
      queue_command(board, relay::CMD_CHANNEL_OFF, 0, channel);
      break;
    case LampState::Off:
      queue_command(board, relay::CMD_CHANNEL_ON, 0, channel);
      break;
    case LampState::Unknown:
    case LampState::Closed:
      break;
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
      paint_board(a, LampState::Unknown);
    }
  }
  if (link_countdown > 0) {
    --link_countdown;
  } else {
    paint_all(LampState::Unknown);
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
  if (reason != relay::SerialControl::kComEvReceive) return;
  // Read into a scratch record first: a read that comes up short (the device went away, or the
  // buffer was emptied under us) drops the frame and leaves the record, lamps and counters alone.
  const std::optional<relay::RelayFrame> frame = port_.InputFrame();
  if (!frame) return;
  for (std::size_t i = 0; i < frame->size(); ++i) reply_buf[i] = (*frame)[i];
  // Eight bytes that fail are dropped whole: the bytes after them are not searched.
  if (!relay::IsValidReply(*frame)) return;
  apply_reply();
  link_countdown = kFreshTicks;
}

void GridLink::port_lost(const std::string& why) {
  // The port stays open until the operator closes it; the boards' rows turn unknown as their
  // replies stop, and this says why.
  view_.show_port_problem("串口已断开：" + why);
}

void GridLink::apply_reply() {
  const int a = reply_buf[1];
  if (a > kBoards - 1) return;
  const std::uint16_t mask =
      relay::MaskFromBytes(static_cast<std::uint8_t>(reply_buf[5]), static_cast<std::uint8_t>(reply_buf[6]));
  for (int b = 0; b < 8; ++b) {
    paint(16 * a + 9 + b, relay::ChannelOn(mask, 9 + b) ? LampState::On : LampState::Off);
    paint(16 * a + 1 + b, relay::ChannelOn(mask, 1 + b) ? LampState::On : LampState::Off);
  }
  board_countdown[a] = kFreshTicks;
}

void GridLink::open_comm_click() {
  // The connect under way decides; the press is not kept for later.
  if (port_.IsConnecting()) return;
  // A command clicked before this press was meant for the line as it was then: never send it
  // on the line that opens now, possibly another one, long after the click.
  pending_flag = 0;
  if (!port_.IsOpen()) {
    const auto n = ui::ParseSelectorNumber(view_.port_box_text(), 255);
    if (!n) {
      show_open_failed("the port number box holds no number");
      return;
    }
    switch (port_.BeginOpen(*n)) {
      case relay::OpenState::Opened:
        show_opened_now();
        break;
      case relay::OpenState::Failed:
        show_open_failed(port_.LastError());
        break;
      case relay::OpenState::Connecting:
        view_.show_port_problem(std::string());
        view_.set_port_box_enabled(false);
        view_.set_open_comm_caption("正在连接…");
        break;
    }
    return;
  }
  port_.Close();
  show_port_closed();
}

void GridLink::OnOpened(bool opened) {
  // Clicked while the line connected: meant for no board the operator could see.
  pending_flag = 0;
  if (opened) {
    show_opened_now();
    return;
  }
  view_.set_port_box_enabled(true);
  view_.set_open_comm_caption("打开串口");
  show_open_failed(port_.LastError());
}

void GridLink::show_opened_now() {
  port_.SetRThreshold(kReplyThreshold);
  view_.show_port_problem(std::string());
  show_port_opened();
}

void GridLink::show_open_failed(const std::string& why) {
  // Stay in the closed state; the window keeps ticking and tells the operator why.
  view_.show_port_problem("打开串口失败：" + why);
}

void GridLink::show_port_opened() {
  paint_all(LampState::Unknown);
  view_.set_timer1_enabled(true);
  view_.set_port_box_enabled(false);
  view_.set_open_comm_caption("关闭串口");
}

void GridLink::show_port_closed() {
  paint_all(LampState::Closed);
  view_.set_timer1_enabled(false);
  view_.set_port_box_enabled(true);
  view_.set_open_comm_caption("打开串口");
}

void GridLink::paint(int n, LampState state) {
  lamps_.at(static_cast<std::size_t>(n)) = state;
  view_.paint_lamp(n, state);
}

void GridLink::paint_board(int board, LampState state) {
  for (int c = 1; c <= kChannelsPerBoard; ++c) paint(lamp_number(board, c), state);
}

void GridLink::paint_all(LampState state) {
  for (int n = 1; n <= kLamps; ++n) paint(n, state);
}

}  // namespace brisolt
