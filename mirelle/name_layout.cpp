#include "name_layout.h"

namespace mirelle::names {

std::string AddressSection(std::string_view address_text) { return "地址码" + std::string(address_text); }

std::string ChannelKey(std::string_view channel_text) { return "第" + std::string(channel_text) + "路名称"; }

std::string ChannelKey(int channel) { return ChannelKey(std::to_string(channel)); }

std::string DefaultChannelName(int channel) { return "第" + std::to_string(channel) + "路"; }

std::vector<profile::Entry> DefaultEntries(std::string_view caption) {
  std::vector<profile::Entry> entries;
  entries.reserve(1 + kAddresses * kChannels);
  entries.push_back({std::string(kPropertiesSection), std::string(kCaptionKey), std::string(caption)});
  for (int a = 0; a < kAddresses; ++a) {
    const std::string section = AddressSection(std::to_string(a));
    for (int n = 1; n <= kChannels; ++n) entries.push_back({section, ChannelKey(n), DefaultChannelName(n)});
  }
  return entries;
}

std::string KeptCopyName(const std::string& file, int number) {
  const std::size_t slash = file.rfind('/');
  const std::size_t dot = file.rfind('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_extension ? file.substr(0, dot) : file;
  const std::string extension = has_extension ? file.substr(dot) : std::string();
  return stem + ".before-reset" + (number > 1 ? "-" + std::to_string(number) : std::string()) + extension;
}

}  // namespace mirelle::names
