// The GBK conversion through the system's code page 936, for the Windows builds. Character by
// character where it must be, so that a byte that is no GBK character is replaced on its own
// and the bytes after it are read on, as iconv does on POSIX.
#include "gbk_codec.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace mirelle::profile::codec {

namespace {

constexpr UINT kGbk = 936;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::wstring Wide(UINT code_page, std::string_view bytes, bool* ok) {
  *ok = true;
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0);
  if (n <= 0) {
    *ok = false;
    return {};
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

// UTF-16 to GBK; false when a character has no GBK form (no best fit, no default character).
bool Narrow(const std::wstring& wide, std::string* out) {
  out->clear();
  if (wide.empty()) return true;
  BOOL defaulted = FALSE;
  const int n = ::WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                      0, nullptr, &defaulted);
  if (n <= 0 || defaulted) return false;
  out->resize(static_cast<std::size_t>(n));
  ::WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out->data(), n,
                        nullptr, &defaulted);
  return !defaulted;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Bytes of the UTF-8 character at pos: 1 to 4, or 1 for a byte that starts none.
std::size_t Utf8Step(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return pos + len <= s.size() ? len : 1;
}

bool Converts(std::string_view gbk) {
  bool ok = false;
  Wide(kGbk, gbk, &ok);
  return ok;
}

}  // namespace

std::optional<std::string> ToGbk(std::string_view utf8, std::size_t* bad_at) {
  bool ok = false;
  std::string out;
  if (Narrow(Wide(CP_UTF8, utf8, &ok), &out) && ok) return out;
  // Where it fails: the first character that does not convert on its own.
  if (bad_at != nullptr) {
    for (std::size_t pos = 0; pos < utf8.size();) {
      const std::size_t len = Utf8Step(utf8, pos);
      std::string one;
      bool char_ok = false;
      const std::wstring wide = Wide(CP_UTF8, utf8.substr(pos, len), &char_ok);
      if (!char_ok || !Narrow(wide, &one)) {
        *bad_at = pos;
        break;
      }
      pos += len;
    }
  }
  return std::nullopt;
}

std::string FromGbk(std::string_view gbk) {
  bool ok = false;
  const std::wstring whole = Wide(kGbk, gbk, &ok);
  if (ok) return Utf8(whole);
  std::string out;
  for (std::size_t pos = 0; pos < gbk.size();) {
    const auto byte = static_cast<unsigned char>(gbk[pos]);
    // A lead byte and the next make one character when they convert together.
    if (byte >= 0x81 && byte <= 0xFE && pos + 1 < gbk.size() && Converts(gbk.substr(pos, 2))) {
      out += Utf8(Wide(kGbk, gbk.substr(pos, 2), &ok));
      pos += 2;
      continue;
    }
    if (Converts(gbk.substr(pos, 1))) out += Utf8(Wide(kGbk, gbk.substr(pos, 1), &ok));
    else out.append(kReplacement);
    ++pos;
  }
  return out;
}

bool IsGbkText(std::string_view gbk) { return gbk.empty() || Converts(gbk); }

}  // namespace mirelle::profile::codec
