#include "corvane_core.h"

#include <utility>

namespace corvane {

namespace {

constexpr std::uint8_t LowByte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

}  // namespace

CCorvaneCore::CCorvaneCore(CCorvaneView& view) : CCorvaneCore(view, std::make_unique<CCorvaneSerialPort>()) {}

CCorvaneCore::CCorvaneCore(CCorvaneView& view, std::unique_ptr<CCorvanePort> port)
    : m_Port(std::move(port)), m_View(view) {}

CCorvaneCore::~CCorvaneCore() {
  // The channel ends first, while every member it may still notify is alive.
  m_bClosing = true;
  m_Port.reset();
}

void CCorvaneCore::InitController() {
  for (int i = 0; i < kChannelButtons; ++i) ShowNeutral(i, COLOUR_UNKNOWN);
  ShowNeutral(BTN_ALL_ON, COLOUR_WHITE);
  ShowNeutral(BTN_ALL_OFF, COLOUR_WHITE);
  m_nPortIndex = 0;
  m_bTxPending = 0;
  m_bPortOpen = 0;
  m_bOpenRequest = 0;
  m_View.SelectAddress(1);
  m_View.SelectPort(m_nPortIndex);
  m_nLinkCountdown = 0;
}

void CCorvaneCore::QueueCommand(std::uint8_t command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3,
                                std::uint8_t d4) {
  if (m_bPortOpen != 1) return;
  m_TxFrame = relay::BuildCommandFrame(LowByte(m_View.AddressSelection()), command, d1, d2, d3, d4);
  m_bTxPending = 1;
}

void CCorvaneCore::QueueAddressCommand(std::uint8_t command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3,
                                       std::uint8_t d4) {
  if (m_bPortOpen != 1) return;
  m_TxFrame = relay::BuildCommandFrame(relay::SETUP_ADDRESS, command, d1, d2, d3, d4);
  m_bTxPending = 1;
}

void CCorvaneCore::FlushCommand() {
  if (m_bPortOpen != 1) return;
  m_Rx.Reset();
  m_Port->Write(m_TxFrame.data(), static_cast<unsigned>(m_TxFrame.size()));
  m_bTxPending = 0;
}

void CCorvaneCore::ShowChannelState(int button, Rgb colour, std::uint8_t state) {
  PaintButton(button, colour);
  m_View.SetButtonState(button, state);
}

void CCorvaneCore::ShowNeutral(int button, Rgb colour) {
  m_View.SetButtonFlat(button, false, true);
  m_View.SetButtonTooltip(button, TEXT_BUTTON_TOOLTIP, true);
  PaintButton(button, colour);
}

void CCorvaneCore::PaintButton(int button, Rgb colour) {
  // Text slots first, then backgrounds: the same look whether hot, pressed or focused.
  const Rgb text = Complement(colour);
  for (int slot : {5, 1, 3}) m_View.SetButtonColor(button, slot, text, true);
  for (int slot : {0, 2, 4}) m_View.SetButtonColor(button, slot, colour, true);
}

void CCorvaneCore::OnTimer(unsigned nIDEvent) {
  if (nIDEvent != TIMER_POLL) return;
  // A tick from inside the open's error box waits until the open is done.
  if (m_bInInit) return;
  if (m_nLinkCountdown > 0) --m_nLinkCountdown;
  if (m_bOpenRequest == 1) {
    m_bOpenRequest = 0;
    OpenPort();
  } else if (m_bTxPending == 1) {
    FlushCommand();
  } else {
    QueueCommand(relay::CMD_QUERY_STATUS, 0, 0, 0, 0);
    FlushCommand();
  }
  if (m_nLinkCountdown == 0) {
    for (int i = 0; i < kChannelButtons; ++i) ShowNeutral(i, COLOUR_UNKNOWN);
    ShowNeutral(BTN_ALL_ON, COLOUR_WHITE);
    ShowNeutral(BTN_ALL_OFF, COLOUR_WHITE);
  }
}

void CCorvaneCore::OpenPort() {
  // A command queued for the port as it was must never be the first frame on the port as it
  // will be (another line, perhaps), and nothing is queued while the port is being set up.
  m_bTxPending = 0;
  m_bPortOpen = 0;
  m_bInInit = true;
  const relay::InitResult result = m_Port->BeginInit(this, static_cast<unsigned>(m_nPortIndex + 1), 9600, 'N', 8,
                                                     1, relay::EV_RXCHAR | relay::EV_CTS, 512);
  m_bInInit = false;
  if (result == relay::InitResult::Pending) {
    m_bConnecting = true;
    m_View.SetPortButtonText(TEXT_PORT_CONNECTING);
    m_View.SetPortButtonTooltip("");
    m_View.EnablePortSelector(false);
    return;
  }
  ShowOpenResult(result == relay::InitResult::Opened);
}

void CCorvaneCore::ShowOpenResult(bool opened) {
  m_bTxPending = 0;
  m_Rx.Reset();
  if (opened) {
    m_Port->StartMonitor();
    m_bPortOpen = 1;
    m_View.SetPortButtonText(TEXT_PORT_OPEN);
    m_View.SetPortButtonTooltip("");
    m_View.EnablePortSelector(false);
  } else {
    m_View.SetPortButtonText(TEXT_PORT_NOT_CONNECTED);
    m_View.SetPortButtonTooltip(m_Port->OpenFailure());
    m_View.EnablePortSelector(true);
  }
}

long CCorvaneCore::OnPortReceived(std::uintptr_t wParam, std::uintptr_t /*lParam: the port number*/) {
  if (!m_Rx.Push(static_cast<std::uint8_t>(wParam & 0xFF))) return 0;
  // Only a frame that passed its checksum is a sign of life; noise and broken frames are not.
  m_nLinkCountdown = kLinkTicks;
  const relay::RelayFrame& reply = m_Rx.Frame();
  if (relay::IsStatusReply(reply)) {
    ShowStatusReply(reply);
  } else if (reply[2] == relay::CMD_READ_ADDRESS) {
    m_View.SelectAddress(reply[1]);
  }
  return 0;
}

void CCorvaneCore::ShowStatusReply(const relay::RelayFrame& reply) {
  const std::uint16_t mask = relay::MaskFromBytes(reply[5], reply[6]);
  for (int i = 0; i < kChannelButtons; ++i) {
    if (relay::ChannelOn(mask, i + 1)) ShowChannelState(i, COLOUR_ON, relay::CHANNEL_ON);
    else ShowChannelState(i, COLOUR_OFF, relay::CHANNEL_OFF);
  }
}

void CCorvaneCore::OnChannelButton(int n) {
  if (n < 1 || n > kChannelButtons) return;
  const std::uint8_t command =
      m_View.ButtonState(n - 1) == relay::CHANNEL_OFF ? relay::CMD_CHANNEL_ON : relay::CMD_CHANNEL_OFF;
  QueueCommand(command, 0, 0, 0, static_cast<std::uint8_t>(n));
}

void CCorvaneCore::OnAllOn() { QueueCommand(relay::CMD_SET_ALL, 0, 0, 0xFF, 0xFF); }

void CCorvaneCore::OnAllOff() { QueueCommand(relay::CMD_SET_ALL, 0, 0, 0, 0); }

void CCorvaneCore::OnReadAddress() { QueueAddressCommand(relay::CMD_READ_ADDRESS, 0, 0, 0, 0); }

void CCorvaneCore::OnWriteAddress() {
  QueueAddressCommand(relay::CMD_WRITE_ADDRESS, 0, 0, 0, LowByte(m_View.AddressSelection()));
}

void CCorvaneCore::OnPortButton() {
  // The open under way decides; a press meanwhile is not kept for later.
  if (m_bConnecting) return;
  m_bOpenRequest = 1;
}

void CCorvaneCore::OnPortSelChange() {
  const int index = m_View.PortSelection();
  if (index >= 0) m_nPortIndex = index;
}

long CCorvaneCore::OnPortMessage(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam) {
  if (m_bClosing) return 0;
  // Everything but received bytes and the end of an open takes the default handling, which
  // does nothing.
  if (message == relay::WM_PORT_RXCHAR) return OnPortReceived(wParam, lParam);
  if (message == relay::WM_PORT_OPENED && m_bConnecting) {
    m_bConnecting = false;
    ShowOpenResult(wParam == 1);
  }
  return 0;
}

void CCorvaneCore::ShowPortError(const std::string& text) {
  if (m_bClosing) return;
  m_View.ShowErrorBox(relay::kErrorBoxCaption, text);
}

}  // namespace corvane
