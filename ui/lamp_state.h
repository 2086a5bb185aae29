// What a channel lamp of the console and BrisoltV1 shows, decided by the program cores without
// Qt; the windows choose the colours (lamp_looks.h). Also the facts the windows, tests and
// benchmarks share about lamps and channels.
#pragma once

#include <cstdint>

namespace ui {

enum class LampState : std::uint8_t {
  On,       // green: relay closed
  Off,      // red: relay open
  Unknown,  // yellow: no fresh reply
  Closed,   // the system's grey-text colour: port closed
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The fixed lamp colours; a closed port's grey comes from the system palette.
inline constexpr Rgb kLampOnRgb{0, 255, 0};
inline constexpr Rgb kLampOffRgb{255, 0, 0};
inline constexpr Rgb kLampUnknownRgb{255, 255, 0};

// The Chinese numerals of channels 1 to 16 (UTF-8), index = channel; index 0 is empty.
inline constexpr const char* kChannelNumerals[17] = {
    "",   "一", "二", "三", "四", "五", "六", "七", "八",
    "九", "十", "十一", "十二", "十三", "十四", "十五", "十六"};

}  // namespace ui
