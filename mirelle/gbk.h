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
// GBK text as UTF-8; bytes that are not GBK become U+FFFD, one for each byte that
// GbkCharLength() finds no character at.
std::string GbkToUtf8(std::string_view gbk);
// Whether the bytes are GBK text throughout: every byte is part of a GBK character.
bool IsGbk(std::string_view bytes);
// Bytes of the GBK character at pos, paired as GbkToUtf8 pairs them: 2 for a lead byte whose
// next byte makes a character with it, otherwise 1 (an ASCII byte, the euro sign 0x80, or a
// byte that is no character and reads as U+FFFD).
std::size_t GbkCharLength(std::string_view gbk, std::size_t pos);

// Whether the bytes are well-formed UTF-8.
bool IsUtf8(std::string_view bytes);
// Bytes of the well-formed UTF-8 character at pos; 0 when none starts there.
std::size_t Utf8CharLength(std::string_view s, std::size_t pos);
// The text with each byte at which Utf8CharLength() finds no character as U+FFFD.
std::string ValidUtf8(std::string_view bytes);
// The UTF-8 character that starts at pos (empty past the end).
std::string Utf8CharAt(std::string_view s, std::size_t pos);

// The one length rule of values, for writing and reading alike: a text is as long as it is in
// GBK. A character takes its GBK bytes (1 for ASCII and the euro sign, 2 for the rest); one
// without a GBK form counts 2, a byte that is no UTF-8 (read as U+FFFD) 1.
std::size_t GbkWidth(std::string_view utf8_char);
std::size_t GbkLength(std::string_view utf8);

// A GBK lead byte: the byte after it belongs to the same character and may look like ASCII
// ("[", "]", letters), so byte searches in GBK text must step over it.
inline bool IsGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

}  // namespace mirelle::profile
