// Text conversion between UTF-8 (what the program works in) and GBK, code page 936 (what the
// Windows builds keep on disk).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirelle::profile {

// The text converted to GBK, or nothing when a character has no GBK form. *bad_at, when given,
// then tells the byte offset of that character in the UTF-8 text.
std::optional<std::string> Utf8ToGbk(std::string_view utf8, std::size_t* bad_at = nullptr);
// GBK text as UTF-8; bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

// Whether the bytes are well-formed UTF-8.
bool IsUtf8(std::string_view bytes);
// The UTF-8 character that starts at pos (empty past the end).
std::string Utf8CharAt(std::string_view s, std::size_t pos);

// A GBK lead byte: the byte after it belongs to the same character and may look like ASCII
// ("[", "]", letters), so byte searches in GBK text must step over it.
inline bool IsGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

}  // namespace mirelle::profile
