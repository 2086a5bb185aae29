// Profile (INI) files as the console keeps its channel names: "[section]" lines open sections,
// "key=value" lines follow, text is GBK (code page 936) on disk. Callers give and get UTF-8.
// Nothing is kept open: every call opens the file, does its work and closes it again.
//
// Reading rules (the same for every read and for finding the place of a write):
// - A line ends at LF; a CR before the LF is dropped, so CRLF and LF files read alike.
// - A line starting with "[" (blanks before it allowed) is a section line. It opens the section
//   of that name only when it is exactly "[" + name + "]": the same lines that HasSectionLine
//   finds. Any other section line ("  [a]", "[a] ; x", "[a") ends the section before it and
//   opens one that no name reaches, so a damaged header never lends its keys to a neighbour.
// - Any other line holding "=" is a key line: the key before the first "=", the value after it,
//   blanks (space, tab) around each ignored. Other lines (empty, comments, junk) hold no key and
//   are kept as they are.
// - Section and key names compare without regard to the case of ASCII letters; the first
//   matching section and, inside it, the first matching key count.
//
// Writing keeps every line it does not change byte for byte. A changed key line is rewritten in
// place; a new key goes after the last key line of its section; a new section goes at the end.
// Lines written end in CRLF. The file is replaced as a whole: the new content goes into a
// temporary file in the same directory, is flushed to disk and renamed over the old file, so a
// failing write (full disk, no permission) leaves the old file exactly as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelle::profile {

// The text converted to GBK, or nothing when a character has no GBK form.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);
// GBK text as UTF-8; bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

// Reads a value: the empty text when the file, the section or the key is absent, or the file
// cannot be read. At most buffer_size - 1 bytes of the value on disk are returned (a double-byte
// character that would be cut in half is left out), and nothing after a NUL byte.
std::string ReadString(const std::string& path, std::string_view section, std::string_view key,
                       std::size_t buffer_size = 255);

// Whether some line of the file is exactly "[" + section + "]" (no blanks, same case; CRLF or LF).
bool HasSectionLine(const std::string& path, std::string_view section);

struct Entry {
  std::string section;
  std::string key;
  std::string value;
};

enum class WriteStatus {
  kOk,
  kBadSection,  // empty, or holds "]" or a line break: it would name or open another section
  kBadKey,      // empty, holds "=" or a line break, or starts with "[": it would be another key or section
  kBadValue,    // holds a line break: the rest would become a line of its own
  kNotGbk,      // a character has no GBK form
  kIoError,     // the file could not be read or replaced
};

struct WriteResult {
  WriteStatus status = WriteStatus::kOk;
  // kNotGbk: the first character without a GBK form (UTF-8); kIoError: what failed and why.
  std::string detail;
  explicit operator bool() const { return status == WriteStatus::kOk; }
};

// Whether the entry can be stored so that it reads back as given (blanks around keys and values
// excepted, which reading ignores).
WriteResult CheckEntry(const Entry& entry);

// Writes one value, creating the file, the section or the key as needed.
WriteResult WriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);
// Writes the values in their order with one replace of the file: the result is the same as
// writing them one by one. Nothing is written when any entry is refused.
WriteResult WriteStrings(const std::string& path, const std::vector<Entry>& entries);

}  // namespace mirelle::profile
