// The controller behind Corvane's dialog: opens the chosen port on request, polls the
// selected board every tick, sends the operator's commands in place of a poll, assembles
// replies out of the received bytes and shows each channel's state on its button.
//
// Everything runs on the user-interface thread, which never waits for a network line: such a
// port opens in the background while the ticks go on. The dialog implements CCorvaneView, calls
// InitController() during its initialisation, OnTimer(TIMER_POLL) every 100 ms and the On...
// handlers from its controls; CCorvaneLink (corvane_link.h) does the timer and the port's
// notifications for a Qt dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane_port.h"
#include "corvane_view.h"
#include "relay_frame.h"
#include "reply_assembler.h"
#include "serial_port.h"

namespace corvane {

inline constexpr unsigned TIMER_POLL = 1;
inline constexpr int kPollPeriodMs = 100;
inline constexpr std::uint8_t kLinkTicks = 5;

inline constexpr const char* TEXT_PORT_NOT_SET = "串口未设置";
inline constexpr const char* TEXT_PORT_OPEN = "串口已打开";
inline constexpr const char* TEXT_PORT_NOT_CONNECTED = "串口未连接";
// While a network line connects (a local port opens at once and never shows it).
inline constexpr const char* TEXT_PORT_CONNECTING = "正在连接…";
inline constexpr const char* TEXT_BUTTON_TOOLTIP = "点击按钮改变继电器状态";

class CCorvaneCore : public relay::CPortOwner {
 public:
  // The real serial channel.
  explicit CCorvaneCore(CCorvaneView& view);
  // Another channel (tests).
  CCorvaneCore(CCorvaneView& view, std::unique_ptr<CCorvanePort> port);
  ~CCorvaneCore() override;
  CCorvaneCore(const CCorvaneCore&) = delete;
  CCorvaneCore& operator=(const CCorvaneCore&) = delete;

  // The controller's part of the dialog's initialisation (the caller starts the timer).
  void InitController();

  void QueueCommand(std::uint8_t command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3, std::uint8_t d4);
  void QueueAddressCommand(std::uint8_t command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3,
                           std::uint8_t d4);
  void FlushCommand();
  void ShowChannelState(int button, Rgb colour, std::uint8_t state);
  void ShowNeutral(int button, Rgb colour);

  void OnTimer(unsigned nIDEvent);
  long OnPortReceived(std::uintptr_t wParam, std::uintptr_t lParam);

  // Control handlers.
  void OnChannelButton(int n);  // n = 1..16
  void OnAllOn();
  void OnAllOff();
  void OnReadAddress();
  void OnWriteAddress();
  void OnPortButton();
  void OnPortSelChange();

  // relay::CPortOwner
  long OnPortMessage(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam) override;
  void ShowPortError(const std::string& text) override;

  CCorvanePort& Port() { return *m_Port; }

  // State, read by the dialog's tests and the controller's own.
  std::unique_ptr<CCorvanePort> m_Port;
  int m_bPortOpen = 0;
  int m_nPortIndex = 0;
  relay::RelayFrame m_TxFrame{};
  std::uint8_t m_bTxPending = 0;
  std::uint8_t m_bOpenRequest = 0;
  // The reply being assembled; a write starts it afresh (the channel purges unread input
  // before each write anyway).
  relay::ReplyAssembler m_Rx{relay::FRAME_START_REPLY};
  std::uint8_t m_nLinkCountdown = 0;
  // Set while CCorvanePort::BeginInit runs: its error box runs an event loop of its own.
  bool m_bInInit = false;
  // Set while a network line connects in the background: the window goes on, the port button
  // says so, and a press of it starts nothing until the result (WM_PORT_OPENED) is in.
  bool m_bConnecting = false;

 private:
  void OpenPort();
  // What the window shows once an open has ended, at once or in the background.
  void ShowOpenResult(bool opened);
  // Colours all six slots: the colour as background, its complement as text.
  void PaintButton(int button, Rgb colour);
  void ShowStatusReply(const relay::RelayFrame& reply);

  CCorvaneView& m_View;
  // Set while the controller is being destroyed: the channel's last notifications reach no widget.
  bool m_bClosing = false;
};

}  // namespace corvane
