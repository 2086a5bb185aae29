// A view over plain members and a port that records what the controller asks of it.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane_core.h"
#include "corvane_port.h"
#include "corvane_view.h"
#include "relay_frame.h"

namespace corvane {
// Test failure messages name colours, not bytes.
inline void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "rgb(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}
}  // namespace corvane

namespace corvanetest {

using corvane::Rgb;

struct FakeButton {
  bool flat = true;
  std::string tooltip;
  bool tooltip_active = false;
  std::array<Rgb, corvane::kColourSlots> colour{};
  std::uint8_t state = 0;
  int neutral_paints = 0;  // SetButtonFlat calls: only the neutral look sets it
};

class FakeView : public corvane::CCorvaneView {
 public:
  void SetButtonFlat(int button, bool flat, bool) override {
    At(button).flat = flat;
    ++At(button).neutral_paints;
  }
  void SetButtonTooltip(int button, const std::string& text, bool activate) override {
    At(button).tooltip = text;
    At(button).tooltip_active = activate;
  }
  void SetButtonColor(int button, int slot, Rgb colour, bool) override {
    if (slot >= 0 && slot < corvane::kColourSlots) At(button).colour[static_cast<std::size_t>(slot)] = colour;
    slot_order.push_back(slot);
  }
  std::uint8_t ButtonState(int button) const override { return buttons.at(static_cast<std::size_t>(button)).state; }
  void SetButtonState(int button, std::uint8_t state) override { At(button).state = state; }
  int AddressSelection() const override { return address; }
  void SelectAddress(int index) override { address = index; }
  int PortSelection() const override { return port; }
  void SelectPort(int index) override { port = index; }
  void SetPortButtonText(const std::string& text) override { port_text = text; }
  void SetPortButtonTooltip(const std::string& text) override { port_tooltip = text; }
  void EnablePortSelector(bool enable) override { port_selector_enabled = enable; }
  void ShowErrorBox(const std::string& caption, const std::string& text) override {
    boxes.push_back(caption + "|" + text);
    // The box's own event loop: whatever the operator or a timer does while it is open.
    if (on_box) on_box();
  }

  FakeButton& At(int button) { return buttons.at(static_cast<std::size_t>(button)); }
  Rgb Background(int button) const { return buttons.at(static_cast<std::size_t>(button)).colour[2]; }

  std::array<FakeButton, corvane::kColourButtons> buttons{};
  std::vector<int> slot_order;
  int address = -1;
  int port = -1;
  std::string port_text = "串口未设置";
  std::string port_tooltip;
  bool port_selector_enabled = true;
  std::vector<std::string> boxes;
  std::function<void()> on_box;
};

struct InitCall {
  relay::CPortOwner* owner;
  unsigned portnr, baud;
  char parity;
  unsigned databits, stopbits;
  std::uint32_t events;
  int buffer;
};

class FakePort : public corvane::CCorvanePort {
 public:
  relay::InitResult BeginInit(relay::CPortOwner* owner, unsigned portnr, unsigned baud, char parity,
                              unsigned databits, unsigned stopbits, std::uint32_t events, int buffer) override {
    inits.push_back({owner, portnr, baud, parity, databits, stopbits, events, buffer});
    if (connects) return relay::InitResult::Pending;
    ++init_depth;
    max_init_depth = std::max(max_init_depth, init_depth);
    const std::size_t written = writes.size();
    // A refused line setting is reported from inside Init, as the real channel does.
    if (!init_box.empty()) owner->ShowPortError(init_box);
    writes_during_init += writes.size() - written;
    --init_depth;
    return opens ? relay::InitResult::Opened : relay::InitResult::Failed;
  }
  // The end of a pending open, as the channel reports it on the owner's thread: a refused line
  // setting in the box first, then the result.
  void Connected(bool ok) {
    relay::CPortOwner* owner = inits.back().owner;
    opens = ok;
    if (!init_box.empty()) owner->ShowPortError(init_box);
    owner->OnPortMessage(relay::WM_PORT_OPENED, ok ? 1 : 0, inits.back().portnr);
  }
  bool StartMonitor() override {
    ++monitors;
    return true;
  }
  void Write(const std::uint8_t* data, unsigned length) override {
    relay::RelayFrame f{};
    if (length == f.size()) std::copy(data, data + length, f.begin());
    writes.push_back(f);
    lengths.push_back(length);
  }
  std::string OpenFailure() const override { return opens ? std::string() : failure; }
  relay::WaitHandle NotifyHandle() const override { return relay::kNoWaitHandle; }
  bool ServeNotifications() override { return false; }

  bool opens = true;
  bool connects = false;  // BeginInit leaves the open pending (a network line) until Connected()
  std::string failure = "open /dev/ttyUSB0: Device or resource busy (the port is held by another program)";
  std::string init_box;  // when set, Init reports it through the owner's error box
  std::vector<InitCall> inits;
  int init_depth = 0;
  int max_init_depth = 0;
  std::size_t writes_during_init = 0;
  int monitors = 0;
  std::vector<relay::RelayFrame> writes;
  std::vector<unsigned> lengths;
};

}  // namespace corvanetest
