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

bool IsUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      ++i;
      continue;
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
      return false;
    }
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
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
