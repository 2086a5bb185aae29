// The conversion between UTF-8 and GBK (code page 936, with 0x80 as the euro sign) that gbk.cpp
// builds on: iconv on POSIX (gbk_codec_iconv.cpp), the system's code page 936 on Windows
// (gbk_codec_win32.cpp). Both give the same text for the same bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirelle::profile::codec {

// UTF-8 as GBK; nothing when a character has no GBK form or the UTF-8 is broken, *bad_at (when
// given) then tells the byte offset where that character starts.
std::optional<std::string> ToGbk(std::string_view utf8, std::size_t* bad_at);
// GBK as UTF-8; a byte at which no GBK character starts becomes U+FFFD, and the bytes after it
// are read on.
std::string FromGbk(std::string_view gbk);
// Whether every byte belongs to a GBK character.
bool IsGbkText(std::string_view gbk);

}  // namespace mirelle::profile::codec
