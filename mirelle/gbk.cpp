#include "gbk.h"

#include <cstdint>

#include "gbk_codec.h"

namespace mirelle::profile {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Utf8ToGbk(std::string_view utf8, std::size_t* bad_at) {
  if (IsAscii(utf8)) return std::string(utf8);
  return codec::ToGbk(utf8, bad_at);
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  return codec::FromGbk(gbk);
}

bool IsGbk(std::string_view bytes) { return IsAscii(bytes) || codec::IsGbkText(bytes); }

std::size_t GbkCharLength(std::string_view gbk, std::size_t pos) {
  if (pos + 1 >= gbk.size() || !IsGbkLeadByte(static_cast<unsigned char>(gbk[pos]))) return 1;
  // No lead byte is a character of its own: the pair converts exactly when it is one character.
  return codec::IsGbkText(gbk.substr(pos, 2)) ? 2 : 1;
}

std::size_t Utf8CharLength(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool IsUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = Utf8CharLength(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ValidUtf8(std::string_view bytes) {
  if (IsUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = Utf8CharLength(bytes, i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t GbkWidth(std::string_view utf8_char) {
  if (utf8_char.size() == 1 && static_cast<unsigned char>(utf8_char[0]) < 0x80) return 1;
  const auto gbk = Utf8ToGbk(utf8_char);
  return gbk ? gbk->size() : 2;
}

std::size_t GbkLength(std::string_view utf8) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t len = Utf8CharLength(utf8, i);
    length += len == 0 ? 1 : GbkWidth(utf8.substr(i, len));
    i += len == 0 ? 1 : len;
  }
  return length;
}

std::string Utf8CharAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {};
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t len = 1;
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  return std::string(s.substr(pos, len));
}

}  // namespace mirelle::profile
