// Numbers as the tools read them from command lines and control lines.
#pragma once

#include <optional>
#include <string_view>

namespace tools {

// "0x1F" as hex, anything else as decimal; nothing for an empty text, a sign, trailing junk
// or a value above max.
std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long max);

// A share from 0 to 1, e.g. "0.25".
std::optional<double> ParseRatio(std::string_view text);

}  // namespace tools
