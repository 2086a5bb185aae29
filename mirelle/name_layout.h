// The layout of the console's name file: the caption in section "软件属性", key "名称", and for
// every board address a section "地址码<a>" with the keys "第<n>路名称" of its sixteen channels.
// Section names are built from the address text as the operator typed it ("01" is not "1").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profile_file.h"

namespace mirelle::names {

inline constexpr std::string_view kPropertiesSection = "软件属性";
inline constexpr std::string_view kCaptionKey = "名称";
inline constexpr int kAddresses = 256;
inline constexpr int kChannels = 16;
// A file holding this section counts as complete; one without it gets the defaults.
inline constexpr std::string_view kFirstAddressSection = "地址码0";

std::string AddressSection(std::string_view address_text);
std::string ChannelKey(std::string_view channel_text);
std::string ChannelKey(int channel);
// "第<n>路", the name a channel has until the operator gives it one.
std::string DefaultChannelName(int channel);

// The whole table in its order: the caption, then addresses 0 to 255 with channels 1 to 16.
std::vector<profile::Entry> DefaultEntries(std::string_view caption);

// The name under which a file about to be reset is kept beside it: "name.before-reset.txt",
// then "name.before-reset-2.txt" and so on; the first that does not exist is used.
std::string KeptCopyName(const std::string& file, int number);

}  // namespace mirelle::names
