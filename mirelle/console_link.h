// The console's link: one pending command, one frame per tick, eight-byte replies shown on the
// sixteen lamps, and a freshness countdown that turns the lamps unknown when replies stop.
//
// No Qt here: the window implements ConsoleView, calls the tick and the control handlers, and
// chooses the colours and texts for the lamp states. The lamp states are the channel states:
// the link sets them, tells the view, and reads them back when a lamp is clicked. Everything
// runs on the window's thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console_build.h"
#include "lamp_state.h"
#include "module1.h"
#include "serial_control.h"

namespace mirelle {

using ui::LampState;

// The reply countdown: ticks for which an accepted reply still counts as fresh.
inline constexpr int kFreshTicks = 5;
inline constexpr int kChannels = 16;

// The pending command slot: address, command, d3, d4 where the address is taken when the
// command is queued; command, d3, d4 in the builds that take the address when the frame goes out.
using PendingCmd = std::array<std::uint8_t, console_switches.has_address_tools ? 4 : 3>;

// What the link needs of the window. Texts are UTF-8.
class ConsoleView {
 public:
  virtual ~ConsoleView() = default;
  // Lamp n, 1 to 16, shows the state.
  virtual void paint_lamp(int n, LampState state) = 0;
  // The raw texts of the module address box and the port number box.
  virtual std::string address_text() const = 0;
  virtual std::string port_text() const = 0;
  // Moves the module address selector as its arrows would, which rewrites the box.
  virtual void move_address_selector(int value) = 0;
  // The rest of the look of an open and a closed port (the link has painted the lamps).
  virtual void show_port_opened() = 0;
  virtual void show_port_closed() = 0;
  // A network line connects (the port button says so, the port box holds its number), or no
  // longer does (both as before the press).
  virtual void show_port_connecting(bool connecting) = 0;
  // Tells the operator why the port could not be opened or stopped working, without
  // stopping anything; an empty text clears it.
  virtual void show_port_trouble(const std::string& text) = 0;
};

class ConsoleLink : public relay::SerialControlEvents {
 public:
  ConsoleLink(relay::SerialControl& comm, ConsoleView& view);
  ~ConsoleLink() override;
  ConsoleLink(const ConsoleLink&) = delete;
  ConsoleLink& operator=(const ConsoleLink&) = delete;

  // The module address box as a number, or nothing while its text is not 0 to 255.
  std::optional<std::uint8_t> selected_address() const;

  // Fills the pending slot. With the address tools the selected address is taken now, and
  // nothing is queued while the address box is invalid (no frame is built from such text);
  // without them the address is read when the frame is sent.
  void queue_command(std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4);
  // Fills the pending slot with a command to the setup address (only with the address tools;
  // the other builds have nothing that calls it, and it queues nothing there).
  void queue_address_command(std::uint8_t cmd, std::uint8_t d4);
  // The pending command if there is one, else a status query to the selected address.
  void send_tick();
  // Shows the accepted reply in reply_buf on the lamps. With the address tools only a reply
  // from the selected address paints, and an address reply moves the address selector;
  // without them every accepted reply paints and nothing moves.
  void apply_reply();
  // Lamp n was clicked: on switches the channel off, off switches it on, other states do nothing.
  void lamp_click(int n);

  // The tick of Timer1: freshness first, then one frame.
  void Timer1_Timer();
  // The receive notification: eight bytes, one read each.
  void MSComm1_OnComm(int comm_event);
  // The port button: opens the port numbered by the port box, or closes it. A network line
  // connects in the background; a press meanwhile does nothing.
  void open_comm_Click();

  // relay::SerialControlEvents
  void OnComm(int comm_event) override { MSComm1_OnComm(comm_event); }
  void OnPortLost(const std::string& reason) override;
  void OnOpened(bool opened) override;

  LampState lamp(int n) const { return lamps_.at(static_cast<std::size_t>(n)); }
  const relay::RelayFrame& send_buf() const { return module1_.send_buf(); }
  const PendingCmd& pending_cmd() const { return pending_cmd_; }
  std::uint8_t pending_flag() const { return pending_flag_; }
  const std::array<std::int32_t, 100>& reply_buf() const { return reply_buf_; }
  std::int32_t link_countdown() const { return link_countdown_; }

 private:
  void paint(int n, LampState state);
  void paint_all(LampState state);
  void show_opened();
  void show_open_failed(int port);

  relay::SerialControl& comm_;
  ConsoleView& view_;
  Module1 module1_;
  std::array<LampState, kChannels + 1> lamps_;
  PendingCmd pending_cmd_{};
  std::uint8_t pending_flag_ = 0;
  std::array<std::int32_t, 100> reply_buf_{};
  std::int32_t link_countdown_ = 0;
};

}  // namespace mirelle
