// What the controller sees of its dialog: the eighteen colour buttons, the two selectors, the
// port button's text and the port selector's enabling. The dialog implements it over its
// widgets; tests implement it with plain members.
#pragma once

#include <cstdint>
#include <string>

#include "lamp_state.h"

namespace corvane {

// Colour buttons by index: 0..15 are channels 1..16, then the all-on and the all-off button.
inline constexpr int kChannelButtons = 16;
inline constexpr int BTN_ALL_ON = 16;
inline constexpr int BTN_ALL_OFF = 17;
inline constexpr int kColourButtons = 18;

// The six colour slots of a colour button.
inline constexpr int kColourSlots = 6;

// The same green, red and yellow as the lamps of the other programs.
using Rgb = ui::Rgb;
inline constexpr Rgb COLOUR_ON = ui::kLampOnRgb;
inline constexpr Rgb COLOUR_OFF = ui::kLampOffRgb;
inline constexpr Rgb COLOUR_UNKNOWN = ui::kLampUnknownRgb;
inline constexpr Rgb COLOUR_WHITE{255, 255, 255};

inline constexpr Rgb Complement(Rgb c) {
  return Rgb{static_cast<std::uint8_t>(255 - c.r), static_cast<std::uint8_t>(255 - c.g),
             static_cast<std::uint8_t>(255 - c.b)};
}

// Texts are UTF-8.
class CCorvaneView {
 public:
  virtual ~CCorvaneView() = default;

  // One colour button (index as above).
  virtual void SetButtonFlat(int button, bool flat, bool repaint) = 0;
  virtual void SetButtonTooltip(int button, const std::string& text, bool activate) = 0;
  virtual void SetButtonColor(int button, int slot, Rgb colour, bool repaint) = 0;
  // The button's one-byte state member (a channel's ChannelState).
  virtual std::uint8_t ButtonState(int button) const = 0;
  virtual void SetButtonState(int button, std::uint8_t state) = 0;

  // Target-address selector: entry n is address n (0..255); -1 when nothing is selected.
  virtual int AddressSelection() const = 0;
  virtual void SelectAddress(int index) = 0;
  // Port selector: entry n is COM(n + 1) (0..254); -1 when nothing is selected.
  virtual int PortSelection() const = 0;
  virtual void SelectPort(int index) = 0;

  virtual void SetPortButtonText(const std::string& text) = 0;
  // Plain text from the port layer (why an open failed); "" removes the tooltip.
  virtual void SetPortButtonTooltip(const std::string& text) = 0;
  virtual void EnablePortSelector(bool enable) = 0;

  // The serial channel's blocking error box (plain text): no owner window, the given caption, a stop
  // icon and an OK button; returns when the operator has closed it.
  virtual void ShowErrorBox(const std::string& caption, const std::string& text) = 0;
};

}  // namespace corvane
