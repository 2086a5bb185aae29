// The GBK conversion through iconv (glibc's CP936), for the POSIX builds.
#include "gbk_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace mirelle::profile::codec {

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
Converter& ToGbkConverter() {
  thread_local Converter converter(kDiskEncoding, "UTF-8");
  return converter;
}
Converter& FromGbkConverter() {
  thread_local Converter converter("UTF-8", kDiskEncoding);
  return converter;
}

}  // namespace

std::optional<std::string> ToGbk(std::string_view utf8, std::size_t* bad_at) {
  return ToGbkConverter().Convert(utf8, /*lossy=*/false, bad_at);
}

std::string FromGbk(std::string_view gbk) {
  return FromGbkConverter().Convert(gbk, /*lossy=*/true).value_or(std::string());
}

bool IsGbkText(std::string_view gbk) { return FromGbkConverter().Converts(gbk); }

}  // namespace mirelle::profile::codec
