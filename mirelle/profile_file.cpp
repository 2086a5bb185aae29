#include "profile_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "atomic_file.h"

namespace mirelle::profile {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// ---- encoding of a file -----------------------------------------------------------------

// How the bytes of a file are to be read. Some GBK text is valid UTF-8 as well ("值" is D6 B5,
// which is also U+05B5): a file that reads as GBK is GBK, so that what this program wrote in
// GBK reads back as written. UTF-8 is taken when the file says so with a byte order mark, or
// when it is not GBK but is UTF-8 (an editor's UTF-8 Chinese text hardly ever pairs up into
// GBK characters). A file that is neither reads as GBK, its stray bytes as U+FFFD.
struct Form {
  bool utf8 = false;
  std::size_t bom = 0;  // bytes of the byte order mark at the start

  static Form Of(std::string_view content) {
    if (content.substr(0, kUtf8Bom.size()) == kUtf8Bom) return {true, kUtf8Bom.size()};
    // IsUtf8 first: it stops at the first GBK character of a Chinese file, cheaply.
    return {IsUtf8(content) && !IsGbk(content), 0};
  }
  bool gbk() const { return !utf8; }

  // Names and values for this file, from UTF-8; nothing when they have no form in it.
  std::optional<std::string> Encode(std::string_view utf8_text, std::size_t* bad_at = nullptr) const {
    if (utf8) return std::string(utf8_text);
    return Utf8ToGbk(utf8_text, bad_at);
  }
  // Callers get UTF-8 even from a file with a byte order mark and stray bytes after it.
  std::string Decode(std::string_view bytes) const {
    if (utf8) return ValidUtf8(bytes);
    return GbkToUtf8(bytes);
  }
};

// ---- lines ------------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// In GBK the byte after a lead byte may look like ASCII; in UTF-8 no byte of a multi-byte
// character does.
bool StepsOver(unsigned char c, bool gbk) { return gbk && IsGbkLeadByte(c); }

std::size_t FindAtBoundary(std::string_view s, char wanted, bool gbk) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == wanted) return i;
    if (StepsOver(static_cast<unsigned char>(s[i]), gbk)) ++i;
  }
  return std::string_view::npos;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compare with ASCII letters folded; the second byte of a double-byte character is not
// a letter even when its value is one.
std::string Folded(std::string_view s, bool gbk) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (StepsOver(static_cast<unsigned char>(out[i]), gbk)) {
      ++i;
      continue;
    }
    out[i] = AsciiLower(out[i]);
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b, bool gbk) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (StepsOver(static_cast<unsigned char>(a[i]), gbk)) {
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
  bool named = false;      // section lines: a name between brackets
  std::string_view name;   // the section's name or the key, trimmed
  std::string_view value;  // key lines, trimmed
};

// One line without its LF.
ParsedLine ParseLine(std::string_view line, bool gbk) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view trimmed = Trim(line);
  if (!trimmed.empty() && trimmed.front() == '[') {
    const std::size_t close = FindAtBoundary(trimmed, ']', gbk);
    if (close == std::string_view::npos) return {LineKind::kSection, false, {}, {}};
    return {LineKind::kSection, true, Trim(trimmed.substr(1, close - 1)), {}};
  }
  // "=" is never the second byte of a double-byte character.
  const std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return {};
  return {LineKind::kKey, false, Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1))};
}

bool IsQuoted(std::string_view v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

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

// The value of the key in the first section of that name; section and key in the file's form.
std::optional<std::string_view> FindValue(std::string_view body, std::string_view section, std::string_view key,
                                          bool gbk) {
  bool inside = false;
  bool seen = false;
  std::optional<std::string_view> value;
  ForEachLine(body, [&](std::string_view line) {
    // Outside the wanted section only section lines matter: skip the rest cheaply.
    if (!inside) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos || line[first] != '[') return true;
    }
    const ParsedLine parsed = ParseLine(line, gbk);
    if (parsed.kind == LineKind::kSection) {
      if (inside) return false;  // the first such section had no such key
      inside = !seen && parsed.named && SameName(parsed.name, section, gbk);
      seen = seen || inside;
    } else if (inside && parsed.kind == LineKind::kKey && SameName(parsed.name, key, gbk)) {
      value = parsed.value;
      return false;
    }
    return true;
  });
  return value;
}

bool HasSection(std::string_view body, std::string_view section, bool gbk) {
  bool found = false;
  ForEachLine(body, [&](std::string_view line) {
    const ParsedLine parsed = ParseLine(line, gbk);
    found = parsed.kind == LineKind::kSection && parsed.named && SameName(parsed.name, section, gbk);
    return !found;
  });
  return found;
}

// How many bytes of value (in its file's form) fit into limit bytes of GBK, whole characters
// only, by the length rule of GbkLength(). In a GBK file a character is as long as its bytes,
// paired as decoding pairs them; a UTF-8 file's character counts its GBK bytes.
std::size_t FittingPrefix(std::string_view value, std::size_t limit, bool gbk) {
  // No character is longer in GBK than in its file.
  if (value.size() <= limit) return value.size();
  std::size_t keep = 0;
  std::size_t used = 0;
  while (keep < value.size()) {
    std::size_t len = 0;
    std::size_t width = 0;
    if (gbk) {
      len = width = GbkCharLength(value, keep);
    } else {
      len = Utf8CharLength(value, keep);
      width = len == 0 ? 1 : GbkWidth(value.substr(keep, len));
      if (len == 0) len = 1;
    }
    if (used + width > limit) break;
    keep += len;
    used += width;
  }
  return keep;
}

std::string Read(const std::string& path, std::string_view section, std::string_view key, std::size_t limit) {
  int err = 0;
  std::optional<std::string> content;
  {
    files::FolderLock lock(path, files::FolderLock::Mode::kShared);
    content = files::ReadAll(path, &err);
  }
  if (!content) return {};
  const Form form = Form::Of(*content);
  const auto file_section = form.Encode(Trim(section));
  const auto file_key = form.Encode(Trim(key));
  if (!file_section || !file_key) return {};  // no such name can be in the file
  std::string_view body(*content);
  body.remove_prefix(form.bom);
  const auto found = FindValue(body, *file_section, *file_key, form.gbk());
  if (!found) return {};
  std::string_view value = *found;
  if (IsQuoted(value)) value = value.substr(1, value.size() - 2);
  value = value.substr(0, value.find('\0'));
  value = value.substr(0, FittingPrefix(value, limit, form.gbk()));
  return form.Decode(value);
}

// ---- the file as lines, for writing -----------------------------------------------------

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", "\r" or "" (the last line of a file may have none)
};

class Document {
 public:
  explicit Document(std::string_view content) : form_(Form::Of(content)) {
    bom_ = std::string(content.substr(0, form_.bom));
    content.remove_prefix(form_.bom);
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
      const ParsedLine parsed = ParseLine(line.text, form_.gbk());
      if (parsed.kind == LineKind::kSection) {
        if (parsed.named) index_.emplace(Folded(parsed.name, form_.gbk()), sections_.size());
        sections_.push_back(Section{std::move(line), {}});
      } else {
        sections_.back().body.push_back(std::move(line));
      }
    }
  }

  const Form& form() const { return form_; }

  // Section, key and value in the file's form, already checked. Blanks around the section's
  // name and the key are dropped, as reading drops them.
  void Set(std::string_view section, std::string_view key, std::string_view value) {
    section = Trim(section);
    std::string text;
    text.reserve(key.size() + 3 + value.size());
    text.append(Trim(key)).append("=");
    // Reading takes one pair of quotes off: a value that is quoted itself gets a second pair.
    if (IsQuoted(Trim(value))) text.append("\"").append(value).append("\"");
    else text.append(value);

    const bool gbk = form_.gbk();
    const auto found = index_.find(Folded(section, gbk));
    if (found == index_.end()) {
      if (Line* last = LastLine()) EndLine(*last);
      Section added;
      added.header = Line{"[" + std::string(section) + "]", std::string(kCrLf)};
      added.body.push_back(Line{std::move(text), std::string(kCrLf)});
      index_.emplace(Folded(section, gbk), sections_.size());
      sections_.push_back(std::move(added));
      return;
    }
    Section& s = sections_[found->second];
    const std::string_view wanted = Trim(key);
    std::size_t after = 0;  // insert position: after the last key line
    for (std::size_t i = 0; i < s.body.size(); ++i) {
      const ParsedLine parsed = ParseLine(s.body[i].text, gbk);
      if (parsed.kind != LineKind::kKey) continue;
      if (SameName(parsed.name, wanted, gbk)) {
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
    std::size_t size = bom_.size();
    for (const Section& s : sections_) {
      size += s.header.text.size() + s.header.end.size();
      for (const Line& l : s.body) size += l.text.size() + l.end.size();
    }
    std::string out;
    out.reserve(size);
    out.append(bom_);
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

  Form form_;
  std::string bom_;
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> index_;  // folded name -> first such section
};

bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The rules that keep an entry to its own line, section and key, and to what reading returns.
WriteResult CheckLayout(const Entry& entry) {
  const std::string_view section = Trim(entry.section);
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

WriteResult CheckGbk(const std::string& text) {
  std::size_t bad_at = 0;
  if (!Utf8ToGbk(text, &bad_at)) return {WriteStatus::kNotGbk, Utf8CharAt(text, bad_at)};
  return {};
}

}  // namespace

std::string ReadString(const std::string& path, std::string_view section, std::string_view key,
                       std::size_t buffer_size) {
  if (buffer_size == 0) return {};
  return Read(path, section, key, buffer_size - 1);
}

std::string ReadWholeString(const std::string& path, std::string_view section, std::string_view key) {
  return Read(path, section, key, SIZE_MAX);
}

bool ContentHasSection(std::string_view content, std::string_view section) {
  const Form form = Form::Of(content);
  const auto file_section = form.Encode(Trim(section));
  if (!file_section) return false;
  content.remove_prefix(form.bom);
  return HasSection(content, *file_section, form.gbk());
}

bool HasSectionLine(const std::string& path, std::string_view section) {
  int err = 0;
  std::optional<std::string> content;
  {
    files::FolderLock lock(path, files::FolderLock::Mode::kShared);
    content = files::ReadAll(path, &err);
  }
  return content && ContentHasSection(*content, section);
}

WriteResult CheckEntry(const Entry& entry) {
  if (WriteResult layout = CheckLayout(entry); !layout) return layout;
  // Every name must be readable by the Windows builds too, whatever this file's encoding.
  for (const std::string* text : {&entry.section, &entry.key}) {
    if (WriteResult r = CheckGbk(*text); !r) return r;
  }
  if (WriteResult r = CheckGbk(entry.value); !r) return r;
  // The rule reading cuts values by, whatever the file's encoding.
  const std::size_t length = GbkLength(entry.value);
  if (length > kMaxValueBytes) return {WriteStatus::kTooLong, std::to_string(length)};
  return {};
}

WriteResult WriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
  return WriteStrings(path, {Entry{std::string(section), std::string(key), std::string(value)}});
}

WriteResult WriteStrings(const std::string& path, const std::vector<Entry>& entries) {
  return UpdateFile(path, [&](const Snapshot&, std::vector<Entry>* out) {
    *out = entries;
    return WriteResult{};
  });
}

WriteResult UpdateFile(const std::string& path, const Decide& decide) {
  // The read, the change and the replace are one step for every process that locks alike.
  files::FolderLock lock(path, files::FolderLock::Mode::kExclusive);
  Snapshot found;
  int err = 0;
  if (std::optional<std::string> content = files::ReadAll(path, &err)) {
    found.existed = true;
    found.content = std::move(*content);
  } else if (err != ENOENT) {
    return {WriteStatus::kIoError, path + ": " + std::strerror(err)};
  }
  std::vector<Entry> entries;
  if (WriteResult r = decide(found, &entries); !r) return r;
  if (entries.empty()) return {};

  Document doc(found.content);
  for (const Entry& e : entries) {
    if (WriteResult r = CheckEntry(e); !r) return r;
    const auto section = doc.form().Encode(e.section);
    const auto key = doc.form().Encode(e.key);
    const auto value = doc.form().Encode(e.value);
    if (!section || !key || !value) return {WriteStatus::kNotGbk, {}};
    doc.Set(*section, *key, *value);
  }
  // The encoding is decided from all of the file's bytes, so the lines written could change how
  // every other line reads. A UTF-8 file that would now pass for GBK says what it is with a
  // byte order mark; a file read as GBK only for the bytes just replaced, that would now read
  // as UTF-8, cannot be kept as it read, and is not written.
  std::string text = doc.Text();
  if (Form::Of(text).utf8 != doc.form().utf8) {
    if (!doc.form().utf8) {
      return {WriteStatus::kMixedEncoding,
              path + ": its text is partly GBK, partly UTF-8; this change would make the rest of it read otherwise"};
    }
    text.insert(0, kUtf8Bom);
  }
  const files::Outcome replaced = files::ReplaceFile(path, text, found.existed ? &found.content : nullptr);
  if (!replaced) return {WriteStatus::kIoError, replaced.Text()};
  return {};
}

}  // namespace mirelle::profile
