// Which console build this is, chosen when compiling (-DCONSOLE_BUILD=V7_3), and the switches
// that the code reads instead of asking for the build itself.
#pragma once

#include <cstdint>

namespace mirelle {

enum class ConsoleBuild { V7_3, V7_2, V7_21, V6 };

enum class FormLayout {
  V7,                   // the full window with the address buttons
  V7_no_address_tools,  // the same without "写地址" and "读地址"
  V6,
};

struct ConsoleSwitches {
  int poll_interval_ms = 0;
  bool has_address_tools = false;
  // The frame a click on a red lamp queues: command and d3 (d4 is the channel).
  std::uint8_t switch_on_command = 0;
  std::uint8_t switch_on_d3 = 0;
  bool has_name_file = false;
  const char* default_caption = "";  // UTF-8
  FormLayout form_layout = FormLayout::V7;
};

#ifndef CONSOLE_BUILD
#define CONSOLE_BUILD V7_3
#endif
// The maker's shop web address at the end of the V6 caption: a build setting (RELAY_SHOP_URL in CMake).
#ifndef RELAY_SHOP_URL
#error "RELAY_SHOP_URL must be defined as a string literal"
#endif

inline constexpr ConsoleBuild console_build = ConsoleBuild::CONSOLE_BUILD;

constexpr ConsoleSwitches SwitchesFor(ConsoleBuild build) {
  switch (build) {
    case ConsoleBuild::V7_3:
      return ConsoleSwitches{
          .poll_interval_ms = 200,
          .has_address_tools = true,
          .switch_on_command = 0x12,
          .switch_on_d3 = 0x00,
          .has_name_file = true,
          .default_caption = "16路串口控制继电器板V7.3",
          .form_layout = FormLayout::V7,
      };
    case ConsoleBuild::V7_2:
      return ConsoleSwitches{
          .poll_interval_ms = 50,
          .has_address_tools = false,
          .switch_on_command = 0x12,
          .switch_on_d3 = 0x00,
          .has_name_file = true,
          .default_caption = "16路串口控制继电器板V7.2",
          .form_layout = FormLayout::V7_no_address_tools,
      };
    case ConsoleBuild::V7_21:
      // V7.2 with the jog command on a red lamp; it names itself V7.2 as well.
      return ConsoleSwitches{
          .poll_interval_ms = 50,
          .has_address_tools = false,
          .switch_on_command = 0x21,
          .switch_on_d3 = 0xFA,
          .has_name_file = true,
          .default_caption = "16路串口控制继电器板V7.2",
          .form_layout = FormLayout::V7_no_address_tools,
      };
    case ConsoleBuild::V6:
      return ConsoleSwitches{
          .poll_interval_ms = 50,
          .has_address_tools = false,
          .switch_on_command = 0x12,
          .switch_on_d3 = 0x00,
          .has_name_file = false,
          .default_caption = "串口控制继电器板V6  " RELAY_SHOP_URL,
          .form_layout = FormLayout::V6,
      };
  }
  return ConsoleSwitches{};
}

inline constexpr ConsoleSwitches console_switches = SwitchesFor(console_build);

}  // namespace mirelle
