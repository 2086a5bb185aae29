#include "gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace mirelle::profile {

namespace {

// Windows' name for the encoding: the same as GBK, with 0x80 as the euro sign.
constexpr const char* kDiskEncoding = "CP936";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1)); }

  // Whether the whole text converts, without keeping what it converts to.
  bool Converts(std::string_view in) {
    if (!ok()) return false;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    while (src_left > 0) {
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      if (::iconv(cd_, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1)) return true;
      if (errno != E2BIG) return false;
    }
    return true;
  }

  // Strict: nothing when a sequence cannot be converted, *bad_at then tells where it starts.
  // Lossy: such a sequence's first byte becomes U+FFFD and the conversion goes on.
  std::optional<std::string> Convert(std::string_view in, bool lossy, std::size_t* bad_at = nullptr) {
    if (!ok()) return std::nullopt;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.resize(in.size() * 2 + 8);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    std::size_t used = 0;
    while (src_left > 0) {
      char* dst = out.data() + used;
      std::size_t dst_left = out.size() - used;
      const std::size_t r = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      used = out.size() - dst_left;
      if (r != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ, or EINVAL for a sequence cut off at the end.
      if (!lossy) {
        if (bad_at != nullptr) *bad_at = static_cast<std::size_t>(src - in.data());
        return std::nullopt;
      }
      out.resize(used);
      out.append(kReplacement);
      used = out.size();
      out.resize(used + src_left * 2 + 8);
      ++src;
      --src_left;
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

// One of each per thread, kept: opening a converter loads the conversion module, which costs
// far more than converting a name.
Converter& ToGbk() {
  thread_local Converter converter(kDiskEncoding, "UTF-8");
  return converter;
}
Converter& FromGbk() {
  thread_local Converter converter("UTF-8", kDiskEncoding);
  return converter;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Utf8ToGbk(std::string_view utf8, std::size_t* bad_at) {
  if (IsAscii(utf8)) return std::string(utf8);
  return ToGbk().Convert(utf8, /*lossy=*/false, bad_at);
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  return FromGbk().Convert(gbk, /*lossy=*/true).value_or(std::string());
}

bool IsGbk(std::string_view bytes) { return IsAscii(bytes) || FromGbk().Converts(bytes); }

std::size_t GbkCharLength(std::string_view gbk, std::size_t pos) {
  if (pos + 1 >= gbk.size() || !IsGbkLeadByte(static_cast<unsigned char>(gbk[pos]))) return 1;
  // No lead byte is a character of its own: the pair converts exactly when it is one character.
  return FromGbk().Converts(gbk.substr(pos, 2)) ? 2 : 1;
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
