// Command line and control-pipe language of the relaysim program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relaysim.h"

namespace relaysim {

enum class SummaryFormat { None, Text, Json };

struct CliConfig {
  Options options;
  bool help = false;
  bool trace = false;  // print every frame as it passes
  SummaryFormat summary = SummaryFormat::None;
  std::string control_fifo;
};

// Parses the arguments after the program name. False with *error for anything it does not
// understand or a value out of range.
bool ParseCommandLine(const std::vector<std::string>& args, CliConfig* out, std::string* error);

std::string UsageText();

struct ControlResult {
  bool ok = true;
  bool quit = false;
  std::string message;  // for the operator; empty when there is nothing to say
};

// One line from the control pipe: "set ADDR MASK", "on ADDR CH", "off ADDR CH",
// "silent ADDR on|off", "delay [ADDR] MS", "drop ADDR R", "corrupt ADDR R", "unplug", "plug",
// "status", "quit". Blank lines and lines starting with '#' do nothing.
ControlResult ApplyControlLine(Simulator& sim, std::string_view line);

}  // namespace relaysim
