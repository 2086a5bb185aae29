// Whole-file reads and writes for small files that several processes may change: a file is
// replaced in one step (a temporary file renamed over it) so that nobody sees it half written,
// and a lock on its folder orders the read-change-replace cycles of cooperating processes.
// This is the name file's one contact with the operating system: atomic_file_posix.cpp and
// atomic_file_win32.cpp implement it. Paths are UTF-8 and may use '/' on both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelle::files {

struct Outcome {
  int err = 0;       // errno value of the step that failed (Windows errors mapped), 0 on success
  std::string what;  // the file or folder that step was about
  explicit operator bool() const { return err == 0; }
  // "<what>: <reason>" for the operator.
  std::string Text() const;
};

// The whole file; nothing with *err set when it cannot be read (ENOENT when it is absent).
std::optional<std::string> ReadAll(const std::string& path, int* err);

// The file a path names, with a symbolic link followed: the file that is really replaced.
std::string ResolvedTarget(const std::string& path);

// Replaces the file by content. Normally a temporary file in the same folder is written,
// flushed and renamed over it, so a failing write leaves the old file as it was. When the
// folder does not let us make that temporary file (a program folder that is read-only while
// the file itself is writable), the file is rewritten in place and flushed instead; should
// that fail too, previous (the content it had) is written back as far as possible.
Outcome ReplaceFile(const std::string& path, std::string_view content, const std::string* previous = nullptr);

// Creates a file that must not exist yet and writes content into it; EEXIST when it exists.
Outcome WriteNewFile(const std::string& path, std::string_view content);

// A lock on the folder of a file, held while the object lives: shared for reading, exclusive
// for a read-change-replace cycle. The folder stays the same object when the file is replaced
// (the file's own lock would go with the old file). Without access to the folder nothing is
// locked and the work goes on unlocked, as it would without other processes.
class FolderLock {
 public:
  enum class Mode { kShared, kExclusive };
  FolderLock(const std::string& path, Mode mode);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return native_ != -1; }

 private:
  std::intptr_t native_ = -1;  // a descriptor, or a mutex handle on Windows
};

// Where a user's own settings go: $XDG_CONFIG_HOME, else ~/.config; %APPDATA% on Windows.
std::string UserConfigFolder();
// Whether this process may create files in the folder, or write the existing file.
bool FolderWritable(const std::string& dir);
bool FileWritable(const std::string& path);
// Makes every missing folder on the way; a failure shows when a file there is written.
void MakeFolders(const std::string& dir);

}  // namespace mirelle::files
