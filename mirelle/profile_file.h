// Profile (INI) files as the console keeps its channel names: "[section]" lines open sections,
// "key=value" lines follow. Callers give and get UTF-8. Nothing is kept open: every call opens
// the file, does its work and closes it again.
//
// Reading follows the Windows profile functions, so that a file a person or a Windows build
// wrote reads here as it reads there; finding a section and finding the place of a write
// follow the same rules:
// - A line ends at LF; a CR before the LF is dropped, so CRLF and LF files read alike.
// - A line starting with "[" (blanks before it allowed) is a section line; the section's name
//   is what stands between the brackets, blanks around it ignored. A "[" line without "]"
//   ends the section before it and opens one that no name reaches.
// - Any other line holding "=" is a key line: the key before the first "=", the value after
//   it, blanks (space, tab) around each ignored; a value in matching double quotes loses them.
//   Other lines (empty, comments, junk) hold no key and are kept as they are.
// - Section and key names compare without regard to the case of ASCII letters; the first
//   matching section and, inside it, the first matching key count. Blanks around a name that
//   a caller gives are ignored as those in the file are: " 地址码5" is section "地址码5" when
//   reading, finding and writing, and its line is written "[地址码5]".
// - The text is GBK (code page 936) as the Windows builds write it, or UTF-8 when an editor
//   saved it so: with a byte order mark, or without one when the file is not GBK throughout
//   but is valid UTF-8. A file that is GBK throughout is GBK, even when it is valid UTF-8 too.
// - A value is as long as it is in GBK (see GbkLength()), in a UTF-8 file too; stray bytes
//   read as U+FFFD.
//
// Writing keeps every line it does not change byte for byte, in the file's own encoding. A
// changed key line is rewritten in place; a new key goes after the last key line of its
// section; a new section goes at the end. Lines written end in CRLF. A write never changes how
// the rest of the file reads: a UTF-8 file without a byte order mark that would be GBK
// throughout after it gets one, and a write that would leave a file read as GBK valid UTF-8 and
// not GBK (it replaces the only bytes that are no UTF-8) is refused. The file is replaced as a
// whole (see atomic_file.h), under a lock on its folder that readers share.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gbk.h"

namespace mirelle::profile {

// The Windows builds read values into a buffer of 255 characters: a value has at most 254
// bytes in GBK; a longer one is cut on reading and refused on writing.
inline constexpr std::size_t kReadBuffer = 255;
inline constexpr std::size_t kMaxValueBytes = kReadBuffer - 1;

// Reads a value: the empty text when the file, the section or the key is absent, or the file
// cannot be read. At most buffer_size - 1 bytes of the value in GBK are returned (a double-byte
// character that would be cut in half is left out), and nothing after a NUL byte.
std::string ReadString(const std::string& path, std::string_view section, std::string_view key,
                       std::size_t buffer_size = kReadBuffer);
// The whole value, however long.
std::string ReadWholeString(const std::string& path, std::string_view section, std::string_view key);

// Whether the file has a section of that name, as reading finds sections.
bool HasSectionLine(const std::string& path, std::string_view section);
// The same for file content in hand.
bool ContentHasSection(std::string_view content, std::string_view section);

struct Entry {
  std::string section;
  std::string key;
  std::string value;
};

enum class WriteStatus {
  kOk,
  kBadSection,  // empty or blank, or holds "]" or a line break: it would name or open another section
  kBadKey,      // empty, holds "=" or a line break, or starts with "[": it would be another key or section
  kBadValue,    // holds a line break: the rest would become a line of its own
  kNotGbk,      // a character has no GBK form
  kTooLong,     // the value has more than kMaxValueBytes bytes in GBK: reading would cut it
  kIoError,     // the file could not be read or replaced
  kNoCopy,      // a copy the caller asked for could not be kept: nothing was written
  kMixedEncoding,  // the file is read as GBK only for bytes this write replaces, and its other
                   // lines are UTF-8: the write would make them read otherwise
};

struct WriteResult {
  WriteStatus status = WriteStatus::kOk;
  // kNotGbk: the first character without a GBK form (UTF-8); kTooLong: the value's length in
  // GBK bytes; kIoError, kNoCopy, kMixedEncoding: what failed and why.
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

// The file as found under the exclusive lock of an update.
struct Snapshot {
  bool existed = false;
  std::string content;  // bytes on disk
};
// Under one exclusive lock: reads the file, lets decide choose the entries to write (none:
// nothing is written) and writes them. A refusal from decide is returned as it is. decide must
// not read or write the file through this library: the lock is not taken twice.
using Decide = std::function<WriteResult(const Snapshot& found, std::vector<Entry>* entries)>;
WriteResult UpdateFile(const std::string& path, const Decide& decide);

}  // namespace mirelle::profile
