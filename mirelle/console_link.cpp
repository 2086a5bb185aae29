#include "console_link.h"

#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

#include "serial_control.h"
#include "spin_selector.h"

namespace mirelle {

QColor LampOnColor() { return QColor(0, 255, 0); }
QColor LampOffColor() { return QColor(255, 0, 0); }
QColor LampUnknownColor() { return QColor(255, 255, 0); }
QColor LampClosedColor() { return QGuiApplication::palette().color(QPalette::Disabled, QPalette::WindowText); }
QString LampOnText() { return QStringLiteral("  吸合"); }
QString LampOffText() { return QStringLiteral("  断开"); }
QString LampUnknownText() { return QStringLiteral("状态未知"); }

namespace {
constexpr int kReplyThreshold = 8;
constexpr int kReplyLength = 8;
}  // namespace

ConsoleLink::ConsoleLink(SerialControl& comm, ConsoleFace& face, QObject* parent)
    : QObject(parent), comm_(comm), face_(face), module1_(comm, [this] { return selected_address(); }) {
  connect(&comm_, &SerialControl::OnComm, this, &ConsoleLink::MSComm1_OnComm);
  connect(&comm_, &SerialControl::PortLost, this, &ConsoleLink::OnPortLost);
}

std::optional<std::uint8_t> ConsoleLink::selected_address() const {
  const auto n = ui::ParseSelectorNumber(face_.address_text(), 255);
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

void ConsoleLink::paint_all(const QColor& color, const QString& text) {
  for (int n = 1; n <= kChannels; ++n) face_.paint_lamp(n, color, text);
}

void ConsoleLink::Timer1_Timer() {
  if (link_countdown_ > 0) {
    --link_countdown_;
  } else {
    paint_all(LampUnknownColor(), LampUnknownText());
  }
  send_tick();
}

void ConsoleLink::MSComm1_OnComm(int comm_event) {
  if (comm_event != SerialControl::kComEvReceive) return;
  std::array<std::int32_t, kReplyLength> got{};
  for (auto& slot : got) {
    const auto b = comm_.Input();
    // Fewer than eight bytes: drop them and leave everything as it was.
    if (!b) return;
    slot = *b;
  }
  std::copy(got.begin(), got.end(), reply_buf_.begin());
  int sum = 0;
  for (int i = 0; i < 7; ++i) sum += reply_buf_[i];
  if (reply_buf_[0] != relay::FRAME_START_REPLY || (sum & 0xFF) != reply_buf_[7]) return;
  apply_reply();
  link_countdown_ = kFreshTicks;
}

void ConsoleLink::apply_reply() {
  bool paint = true;
  if constexpr (console_switches.has_address_tools) {
    const auto address = selected_address();
    paint = address && reply_buf_[1] == *address;
  }
  if (paint) {
    const auto d3 = static_cast<std::uint8_t>(reply_buf_[5]);
    const auto d4 = static_cast<std::uint8_t>(reply_buf_[6]);
    for (int b = 0; b < 8; ++b) {
      const bool high_on = Module1::get_bit(d3, b) == 1;
      const bool low_on = Module1::get_bit(d4, b) == 1;
      face_.paint_lamp(b + 9, high_on ? LampOnColor() : LampOffColor(), high_on ? LampOnText() : LampOffText());
      face_.paint_lamp(b + 1, low_on ? LampOnColor() : LampOffColor(), low_on ? LampOnText() : LampOffText());
    }
  }
  if constexpr (console_switches.has_address_tools) {
    if (reply_buf_[2] == relay::CMD_READ_ADDRESS) face_.move_address_selector(reply_buf_[1]);
  }
}

void ConsoleLink::lamp_click(int n) {
  if (n < 1 || n > kChannels) return;
  const QColor color = face_.lamp_color(n);
  const auto channel = static_cast<std::uint8_t>(n);
  if (color == LampOnColor()) {
    queue_command(relay::CMD_CHANNEL_OFF, 0, channel);
  } else if (color == LampOffColor()) {
    queue_command(console_switches.switch_on_command, console_switches.switch_on_d3, channel);
  }
}

void ConsoleLink::open_comm_Click() {
  // A command clicked before this press was meant for the line as it was then: never send it
  // on the line that opens now, possibly another one, long after the click.
  pending_flag_ = 0;
  if (comm_.IsOpen()) {
    comm_.Close();
    face_.show_port_trouble(QString());
    face_.show_port_closed();
    return;
  }
  const auto port = ui::ParseSelectorNumber(face_.port_text(), 255);
  if (!port) {
    face_.show_port_trouble(QStringLiteral("串口号无效：请输入 0 到 255 的整数"));
    return;
  }
  if (!comm_.Open(*port)) {
    face_.show_port_trouble(QStringLiteral("COM%1 打开失败：%2").arg(*port).arg(comm_.LastError()));
    return;
  }
  comm_.SetRThreshold(kReplyThreshold);
  face_.show_port_trouble(QString());
  face_.show_port_opened();
}

void ConsoleLink::OnPortLost(const QString& reason) {
  face_.show_port_trouble(QStringLiteral("COM%1 已断开：%2").arg(comm_.CommPort()).arg(reason));
}

}  // namespace mirelle
