#include "selector_number.h"

namespace ui {

std::optional<int> ParseSelectorNumber(std::string_view text, int maximum) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stop before the number can overflow; leading zeros keep it small.
    if (value > maximum) return std::nullopt;
  }
  return value;
}

}  // namespace ui
