#include "console_link.h"

#include "selector_number.h"

namespace mirelle {

namespace {
constexpr int kReplyThreshold = 8;
}  // namespace

ConsoleLink::ConsoleLink(relay::SerialControl& comm, ConsoleView& view)
    : comm_(comm), view_(view), module1_(comm, [this] { return selected_address(); }) {
  // The design look: every lamp unknown until the first reply.
  lamps_.fill(LampState::Unknown);
  comm_.SetEvents(this);
}

ConsoleLink::~ConsoleLink() { comm_.SetEvents(nullptr); }

std::optional<std::uint8_t> ConsoleLink::selected_address() const {
  const auto n = ui::ParseSelectorNumber(view_.address_text(), 255);
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

void ConsoleLink::queue_command(std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  if constexpr (console_switches.has_address_tools) {
    const auto address = selected_address();
    if (!address) return;
    // Element by element: the slot is three bytes long in the other builds, where this
    // branch is compiled but never part of the program.
    pending_cmd_[0] = *address;
    pending_cmd_[1] = cmd;
    pending_cmd_[2] = d3;
    pending_cmd_[3] = d4;
  } else {
    pending_cmd_[0] = cmd;
    pending_cmd_[1] = d3;
    pending_cmd_[2] = d4;
  }
  pending_flag_ = 1;
}

void ConsoleLink::queue_address_command(std::uint8_t cmd, std::uint8_t d4) {
  if constexpr (console_switches.has_address_tools) {
    pending_cmd_[0] = relay::SETUP_ADDRESS;
    pending_cmd_[1] = cmd;
    pending_cmd_[2] = 0;
    pending_cmd_[3] = d4;
    pending_flag_ = 1;
  }
}

void ConsoleLink::send_tick() {
  if constexpr (console_switches.has_address_tools) {
    if (pending_flag_ == 1) {
      pending_flag_ = 0;
      module1_.send_frame(pending_cmd_[0], pending_cmd_[1], pending_cmd_[2], pending_cmd_[3]);
      return;
    }
    const auto address = selected_address();
    if (!address) return;
    module1_.send_frame(*address, relay::CMD_QUERY_STATUS, 0, 0);
  } else {
    // The address is read as the frame goes out, for a queued command as for a query.
    if (pending_flag_ == 1) {
      pending_flag_ = 0;
      module1_.send_frame(pending_cmd_[0], pending_cmd_[1], pending_cmd_[2]);
      return;
    }
    module1_.send_frame(relay::CMD_QUERY_STATUS, 0, 0);
  }
}

void ConsoleLink::paint(int n, LampState state) {
  lamps_.at(static_cast<std::size_t>(n)) = state;
  view_.paint_lamp(n, state);
}

void ConsoleLink::paint_all(LampState state) {
  for (int n = 1; n <= kChannels; ++n) paint(n, state);
}

void ConsoleLink::Timer1_Timer() {
  if (link_countdown_ > 0) {
    --link_countdown_;
  } else {
    paint_all(LampState::Unknown);
  }
  send_tick();
}

void ConsoleLink::MSComm1_OnComm(int comm_event) {
  if (comm_event != relay::SerialControl::kComEvReceive) return;
  // Fewer than eight bytes: drop them and leave everything as it was.
  const std::optional<relay::RelayFrame> got = comm_.InputFrame();
  if (!got) return;
  for (std::size_t i = 0; i < got->size(); ++i) reply_buf_[i] = (*got)[i];
  // Eight bytes that fail are dropped whole: the bytes after them are not searched.
  if (!relay::IsValidReply(*got)) return;
  apply_reply();
  link_countdown_ = kFreshTicks;
}

void ConsoleLink::apply_reply() {
  bool show = true;
  if constexpr (console_switches.has_address_tools) {
    const auto address = selected_address();
    show = address && reply_buf_[1] == *address;
  }
  if (show) {
    const std::uint16_t mask =
        relay::MaskFromBytes(static_cast<std::uint8_t>(reply_buf_[5]), static_cast<std::uint8_t>(reply_buf_[6]));
    for (int b = 0; b < 8; ++b) {
      paint(b + 9, relay::ChannelOn(mask, b + 9) ? LampState::On : LampState::Off);
      paint(b + 1, relay::ChannelOn(mask, b + 1) ? LampState::On : LampState::Off);
    }
  }
  if constexpr (console_switches.has_address_tools) {
    if (reply_buf_[2] == relay::CMD_READ_ADDRESS) view_.move_address_selector(reply_buf_[1]);
  }
}

void ConsoleLink::lamp_click(int n) {
  if (n < 1 || n > kChannels) return;
  const auto channel = static_cast<std::uint8_t>(n);
  switch (lamp(n)) {
    case LampState::On:
      queue_command(relay::CMD_CHANNEL_OFF, 0, channel);
      break;
    case LampState::Off:
      queue_command(console_switches.switch_on_command, console_switches.switch_on_d3, channel);
      break;
    case LampState::Unknown:
    case LampState::Closed:
      break;
  }
}

void ConsoleLink::open_comm_Click() {
  // The connect under way decides; the press is not kept for later.
  if (comm_.IsConnecting()) return;
  // A command clicked before this press was meant for the line as it was then: never send it
  // on the line that opens now, possibly another one, long after the click.
  pending_flag_ = 0;
  if (comm_.IsOpen()) {
    comm_.Close();
    view_.show_port_trouble(std::string());
    paint_all(LampState::Closed);
    view_.show_port_closed();
    return;
  }
  const auto port = ui::ParseSelectorNumber(view_.port_text(), 255);
  if (!port) {
    view_.show_port_trouble("串口号无效：请输入 0 到 255 的整数");
    return;
  }
  switch (comm_.BeginOpen(*port)) {
    case relay::OpenState::Opened:
      show_opened();
      break;
    case relay::OpenState::Failed:
      show_open_failed(*port);
      break;
    case relay::OpenState::Connecting:
      view_.show_port_trouble(std::string());
      view_.show_port_connecting(true);
      break;
  }
}

void ConsoleLink::OnOpened(bool opened) {
  // Clicked while the line connected: meant for no board the operator could see.
  pending_flag_ = 0;
  view_.show_port_connecting(false);
  if (opened) show_opened();
  else show_open_failed(comm_.CommPort());
}

void ConsoleLink::show_opened() {
  comm_.SetRThreshold(kReplyThreshold);
  view_.show_port_trouble(std::string());
  paint_all(LampState::Unknown);
  view_.show_port_opened();
}

void ConsoleLink::show_open_failed(int port) {
  view_.show_port_trouble("COM" + std::to_string(port) + " 打开失败：" + comm_.LastError());
}

void ConsoleLink::OnPortLost(const std::string& reason) {
  view_.show_port_trouble("COM" + std::to_string(comm_.CommPort()) + " 已断开：" + reason);
}

}  // namespace mirelle
