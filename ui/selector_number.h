// The number in a selector box (port number, module address) as the programs read it.
#pragma once

#include <optional>
#include <string_view>

namespace ui {

// A whole number from 0 to maximum written with decimal digits only (leading zeros allowed);
// text is UTF-8.
std::optional<int> ParseSelectorNumber(std::string_view text, int maximum);

}  // namespace ui
