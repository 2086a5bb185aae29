#include "profile_file.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <utility>

namespace mirelle::profile {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Windows' name for the encoding: the same as GBK, with 0x80 as the euro sign.
constexpr const char* kDiskEncoding = "CP936";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---- encoding ---------------------------------------------------------------------------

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

// The UTF-8 character starting at pos.
std::string Utf8CharAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {};
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t len = 1;
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  return std::string(s.substr(pos, len));
}

// ---- lines ------------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A GBK lead byte: the byte after it belongs to the same character and may look like ASCII
// ("[", "]", letters), so byte searches must step over it.
bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

std::size_t FindAtBoundary(std::string_view s, char wanted) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (s[i] == wanted) return i;
    if (IsLeadByte(b)) ++i;
  }
  return std::string_view::npos;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compare with ASCII letters folded; the second byte of a double-byte character is not
// a letter even when its value is one.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (IsLeadByte(static_cast<unsigned char>(out[i]))) {
      ++i;
      continue;
    }
    out[i] = AsciiLower(out[i]);
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (IsLeadByte(static_cast<unsigned char>(a[i]))) {
      if (a[i] != b[i]) return false;
      ++i;
      if (i < a.size() && a[i] != b[i]) return false;
      continue;
    }
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  bool named = false;      // section lines: exactly "[" + name + "]"
  std::string_view name;   // the section's name, or the key trimmed
  std::string_view value;  // key lines, trimmed
};

// One line without its LF.
ParsedLine ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view trimmed = Trim(line);
  if (!trimmed.empty() && trimmed.front() == '[') {
    // Only the exact form names a section, the form the look for a section line accepts;
    // anything else ends the section before it and opens one that no name reaches.
    const std::size_t close = FindAtBoundary(line, ']');
    if (line.front() == '[' && close == line.size() - 1) return {LineKind::kSection, true, line.substr(1, close - 1), {}};
    return {LineKind::kSection, false, {}, {}};
  }
  // "=" is never the second byte of a double-byte character.
  const std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return {};
  return {LineKind::kKey, false, Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1))};
}

// Calls f(line) for every line, LF removed, until f returns false.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    if (!f(line)) return;
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// ---- files ------------------------------------------------------------------------------

std::string ErrnoText(int err) { return std::strerror(err); }

// The whole file; nothing with *err set when it cannot be read (ENOENT when it is absent).
std::optional<std::string> ReadAll(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The mode a newly created file gets from the process's umask.
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
      return static_cast<mode_t>(0666 & ~mask);
    }
  }
  return 0644;
}

bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces the file by content in one step: a temporary file in the same directory is written,
// flushed and renamed over it. On failure the temporary file goes and the old file stays.
WriteResult ReplaceFile(const std::string& path, std::string_view content) {
  // A link keeps pointing at the file: the file it names is the one replaced.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";

  auto fail = [&](const std::string& what, int err) {
    return WriteResult{WriteStatus::kIoError, what + ": " + ErrnoText(err)};
  };

  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(dir, errno);
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
  int err = 0;
  if (::fchmod(fd, mode) != 0 || !WriteFully(fd, content) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(target, err);
  }
  // The rename itself reaches the disk with the directory.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// ---- the file as lines, for writing -----------------------------------------------------

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", "\r" or "" (the last line of a file may have none)
};

class Document {
 public:
  explicit Document(std::string_view content) {
    sections_.emplace_back();  // what comes before the first section line
    while (!content.empty()) {
      const std::size_t lf = content.find('\n');
      Line line;
      if (lf == std::string_view::npos) {
        line.text = std::string(content);
        content = {};
      } else {
        line.text = std::string(content.substr(0, lf));
        line.end = "\n";
        content.remove_prefix(lf + 1);
      }
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.end.insert(0, "\r");
      }
      const ParsedLine parsed = ParseLine(line.text);
      if (parsed.kind == LineKind::kSection) {
        if (parsed.named) index_.emplace(Folded(parsed.name), sections_.size());
        sections_.push_back(Section{std::move(line), {}});
      } else {
        sections_.back().body.push_back(std::move(line));
      }
    }
  }

  // Section, key and value in GBK, already checked.
  void Set(std::string_view section, std::string_view key, std::string_view value) {
    std::string text;
    text.reserve(key.size() + 1 + value.size());
    text.append(key).append("=").append(value);

    const auto found = index_.find(Folded(section));
    if (found == index_.end()) {
      if (Line* last = LastLine()) EndLine(*last);
      Section added;
      added.header = Line{"[" + std::string(section) + "]", std::string(kCrLf)};
      added.body.push_back(Line{std::move(text), std::string(kCrLf)});
      index_.emplace(Folded(section), sections_.size());
      sections_.push_back(std::move(added));
      return;
    }
    Section& s = sections_[found->second];
    const std::string_view wanted = Trim(key);
    std::size_t after = 0;  // insert position: after the last key line
    for (std::size_t i = 0; i < s.body.size(); ++i) {
      const ParsedLine parsed = ParseLine(s.body[i].text);
      if (parsed.kind != LineKind::kKey) continue;
      if (SameName(parsed.name, wanted)) {
        s.body[i].text = std::move(text);
        s.body[i].end = kCrLf;
        return;
      }
      after = i + 1;
    }
    EndLine(after == 0 ? s.header : s.body[after - 1]);
    s.body.insert(s.body.begin() + static_cast<std::ptrdiff_t>(after), Line{std::move(text), std::string(kCrLf)});
  }

  std::string Text() const {
    std::size_t size = 0;
    for (const Section& s : sections_) {
      size += s.header.text.size() + s.header.end.size();
      for (const Line& l : s.body) size += l.text.size() + l.end.size();
    }
    std::string out;
    out.reserve(size);
    for (const Section& s : sections_) {
      out.append(s.header.text).append(s.header.end);
      for (const Line& l : s.body) out.append(l.text).append(l.end);
    }
    return out;
  }

 private:
  struct Section {
    Line header;  // empty for the part before the first section
    std::vector<Line> body;
  };

  // Only the last line of a file can lack a full line end; something is about to follow it.
  static void EndLine(Line& line) {
    if (line.end != "\r\n" && line.end != "\n") line.end = kCrLf;
  }
  // Nothing for an empty file. sections_[0] has no header line of its own.
  Line* LastLine() {
    for (std::size_t i = sections_.size(); i-- > 0;) {
      if (!sections_[i].body.empty()) return &sections_[i].body.back();
      if (i > 0) return &sections_[i].header;
    }
    return nullptr;
  }

  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> index_;  // folded name -> first such section
};

bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

std::optional<std::string> Utf8ToGbk(std::string_view utf8) { return ToGbk().Convert(utf8, /*lossy=*/false); }

std::string GbkToUtf8(std::string_view gbk) {
  return FromGbk().Convert(gbk, /*lossy=*/true).value_or(std::string());
}

std::string ReadString(const std::string& path, std::string_view section, std::string_view key,
                       std::size_t buffer_size) {
  if (buffer_size == 0) return {};
  const auto gbk_section = Utf8ToGbk(section);
  const auto gbk_key = Utf8ToGbk(key);
  if (!gbk_section || !gbk_key) return {};  // no such name can be in the file
  int err = 0;
  const auto content = ReadAll(path, &err);
  if (!content) return {};

  const std::string_view want_section = *gbk_section;
  const std::string_view want_key = Trim(*gbk_key);
  bool inside = false;
  bool seen = false;
  std::string_view value;
  bool found = false;
  ForEachLine(*content, [&](std::string_view line) {
    // Outside the wanted section only section lines matter: skip the rest cheaply.
    if (!inside) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos || line[first] != '[') return true;
    }
    const ParsedLine parsed = ParseLine(line);
    if (parsed.kind == LineKind::kSection) {
      if (inside) return false;  // the first such section had no such key
      inside = !seen && parsed.named && SameName(parsed.name, want_section);
      seen = seen || inside;
    } else if (inside && parsed.kind == LineKind::kKey && SameName(parsed.name, want_key)) {
      value = parsed.value;
      found = true;
      return false;
    }
    return true;
  });
  if (!found) return {};
  value = value.substr(0, value.find('\0'));
  if (value.size() > buffer_size - 1) {
    // Whole characters only.
    std::size_t keep = 0;
    while (keep < value.size()) {
      const std::size_t len = IsLeadByte(static_cast<unsigned char>(value[keep])) ? 2 : 1;
      if (keep + len > buffer_size - 1) break;
      keep += len;
    }
    value = value.substr(0, keep);
  }
  return GbkToUtf8(value);
}

bool HasSectionLine(const std::string& path, std::string_view section) {
  const auto gbk_section = Utf8ToGbk(section);
  if (!gbk_section) return false;
  int err = 0;
  const auto content = ReadAll(path, &err);
  if (!content) return false;
  const std::string wanted = "[" + *gbk_section + "]";
  bool found = false;
  ForEachLine(*content, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    found = line == wanted;
    return !found;
  });
  return found;
}

namespace {

// The rules that keep an entry to its own line, section and key.
WriteResult CheckLayout(const Entry& entry) {
  const std::string_view section = entry.section;
  const std::string_view key = Trim(entry.key);
  if (section.empty() || HasLineBreak(section) || section.find(']') != section.npos) {
    return {WriteStatus::kBadSection, {}};
  }
  if (key.empty() || HasLineBreak(key) || key.find('=') != key.npos || key.front() == '[') {
    return {WriteStatus::kBadKey, {}};
  }
  if (HasLineBreak(entry.value)) return {WriteStatus::kBadValue, {}};
  return {};
}

WriteResult Encode(Converter& to_gbk, const std::string& text, std::string* out) {
  std::size_t bad_at = 0;
  auto converted = to_gbk.Convert(text, /*lossy=*/false, &bad_at);
  if (!converted) return {WriteStatus::kNotGbk, Utf8CharAt(text, bad_at)};
  *out = std::move(*converted);
  return {};
}

}  // namespace

WriteResult CheckEntry(const Entry& entry) {
  if (WriteResult layout = CheckLayout(entry); !layout) return layout;
  std::string ignored;
  for (const std::string* text : {&entry.section, &entry.key, &entry.value}) {
    if (WriteResult r = Encode(ToGbk(), *text, &ignored); !r) return r;
  }
  return {};
}

WriteResult WriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
  return WriteStrings(path, {Entry{std::string(section), std::string(key), std::string(value)}});
}

WriteResult WriteStrings(const std::string& path, const std::vector<Entry>& entries) {
  Converter& to_gbk = ToGbk();
  if (!to_gbk.ok()) return {WriteStatus::kIoError, std::string("iconv ") + kDiskEncoding + ": " + ErrnoText(errno)};
  struct Encoded {
    std::string section, key, value;
  };
  std::vector<Encoded> encoded;
  encoded.reserve(entries.size());
  for (const Entry& e : entries) {
    if (WriteResult r = CheckLayout(e); !r) return r;
    Encoded& out = encoded.emplace_back();
    const std::pair<const std::string*, std::string*> parts[] = {
        {&e.section, &out.section}, {&e.key, &out.key}, {&e.value, &out.value}};
    for (const auto& [text, into] : parts) {
      if (WriteResult r = Encode(to_gbk, *text, into); !r) return r;
    }
  }

  int err = 0;
  std::optional<std::string> content = ReadAll(path, &err);
  if (!content) {
    if (err != ENOENT) return {WriteStatus::kIoError, path + ": " + ErrnoText(err)};
    content.emplace();
  }
  Document doc(*content);
  for (const Encoded& e : encoded) doc.Set(e.section, e.key, e.value);
  return ReplaceFile(path, doc.Text());
}

}  // namespace mirelle::profile
