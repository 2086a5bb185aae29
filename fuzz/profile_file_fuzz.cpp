// The profile file: any bytes on disk (with or without a UTF-8 byte order mark), then up to four
// writes in one batch, their texts given as UTF-8 or as GBK bytes turned into UTF-8 (so that
// Chinese text, the euro sign and odd characters come often). Promises:
// - reading gives UTF-8, and a read into a short buffer is the start of the whole value;
// - a refused batch names the first refused entry's fault and leaves the file byte for byte;
// - an accepted batch reads back as written (blanks around values aside), whole, through the
//   usual read buffer; its sections are found; every line it did not write stays; or it is
//   refused as mixed, only for a file read as GBK, and leaves the file byte for byte;
// - writing the same batch again changes nothing.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "gbk.h"
#include "profile_file.h"

namespace {

using namespace mirelle::profile;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Names compare with blanks around them ignored and ASCII letters in either case; in UTF-8 no
// byte of a multi-byte character is a letter.
std::string NameKey(std::string_view name) {
  std::string out(Trim(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Text(std::string_view raw, bool from_gbk) { return from_gbk ? GbkToUtf8(raw) : std::string(raw); }

// The file's lines without their line ends, and without a byte order mark: a write adds one
// to a UTF-8 file that would otherwise pass for GBK, which changes no line.
std::vector<std::string> Lines(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::vector<std::string> lines;
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    std::string line(content.substr(0, lf));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Where(const Entry& e) { return "[" + fuzz::Show(e.section) + "] " + fuzz::Show(e.key); }

// Whatever the file holds: UTF-8 out, and a short read is the whole read's start.
void CheckReads(const std::string& path, const Entry& e, std::size_t short_buffer) {
  const std::string whole = ReadWholeString(path, e.section, e.key);
  FUZZ_CHECK(IsUtf8(whole), Where(e) + " reads as " + fuzz::Show(whole));
  for (const std::size_t buffer : {std::size_t{1}, std::size_t{2}, std::size_t{3}, short_buffer, kReadBuffer}) {
    const std::string part = ReadString(path, e.section, e.key, buffer);
    FUZZ_CHECK(IsUtf8(part), Where(e) + " reads as " + fuzz::Show(part) + " from buffer " + std::to_string(buffer));
    FUZZ_CHECK(whole.starts_with(part), Where(e) + " reads as " + fuzz::Show(part) + " from buffer " +
                                            std::to_string(buffer) + " but as " + fuzz::Show(whole) + " whole");
  }
}

}  // namespace

FUZZ_TARGET(profile_file) {
  fuzz::Input in(data, size);
  const std::uint8_t how = in.Byte();
  std::string before(in.Field());
  if ((how & 1) != 0) before.insert(0, "\xEF\xBB\xBF");
  const std::size_t short_buffer = 4 + (how >> 1);
  std::vector<Entry> entries;
  while (!in.empty() && entries.size() < 4) {
    const std::uint8_t forms = in.Byte();
    Entry e;
    e.section = Text(in.Field(), (forms & 1) != 0);
    e.key = Text(in.Field(), (forms & 2) != 0);
    e.value = Text(in.Field(), (forms & 4) != 0);
    entries.push_back(std::move(e));
  }

  const std::string path = fuzz::ScratchDir() + "/name.txt";
  fuzz::PutFile(path, before);
  for (const Entry& e : entries) CheckReads(path, e, short_buffer);

  const auto refused = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return !CheckEntry(e); });
  const WriteResult written = WriteStrings(path, entries);
  if (refused != entries.end()) {
    FUZZ_CHECK(written.status == CheckEntry(*refused).status, "a refused batch: " + Where(*refused));
    FUZZ_CHECK(fuzz::FileBytes(path) == before, "a refused batch changed the file");
    return;
  }
  if (written.status == WriteStatus::kMixedEncoding) {
    // Only a file read as GBK can be turned into one read as UTF-8 by the bytes a write replaces.
    FUZZ_CHECK(!before.starts_with("\xEF\xBB\xBF") && !(IsUtf8(before) && !IsGbk(before)),
               "refused as mixed, but the file reads as UTF-8: " + fuzz::Show(before));
    FUZZ_CHECK(fuzz::FileBytes(path) == before, "a batch refused as mixed changed the file");
    return;
  }
  FUZZ_CHECK(written, "an accepted batch failed: " + written.detail);
  const std::string after = fuzz::FileBytes(path);

  // The last write of a section and key is what reads back.
  std::map<std::pair<std::string, std::string>, const Entry*> last;
  for (const Entry& e : entries) last[{NameKey(e.section), NameKey(e.key)}] = &e;
  for (const auto& [names, e] : last) {
    const std::string whole = ReadWholeString(path, e->section, e->key);
    FUZZ_CHECK(Trim(whole) == Trim(e->value), Where(*e) + " was written as " + fuzz::Show(e->value) +
                                                  " and reads back as " + fuzz::Show(whole));
    const std::string read = ReadString(path, e->section, e->key);
    FUZZ_CHECK(read == whole, Where(*e) + " reads as " + fuzz::Show(read) + " through the read buffer, " +
                                  fuzz::Show(whole) + " whole");
    FUZZ_CHECK(HasSectionLine(path, e->section), Where(*e) + ": its section is not found after the write");
    CheckReads(path, *e, short_buffer);
  }

  // A write changes one line per entry at most and keeps the others.
  const std::vector<std::string> old_lines = Lines(before);
  const std::vector<std::string> new_lines = Lines(after);
  std::vector<std::string> lost;
  std::set_difference(old_lines.begin(), old_lines.end(), new_lines.begin(), new_lines.end(), std::back_inserter(lost));
  FUZZ_CHECK(lost.size() <= entries.size(), std::to_string(lost.size()) + " lines lost, the first " +
                                                 fuzz::Show(lost.empty() ? std::string() : lost.front()));

  FUZZ_CHECK(WriteStrings(path, entries), "the same batch again failed");
  const std::string again = fuzz::FileBytes(path);
  FUZZ_CHECK(again == after, "the same batch again changed the file from " + fuzz::Show(after) + " to " +
                                 fuzz::Show(again));
}
