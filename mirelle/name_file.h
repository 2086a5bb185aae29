// Where the console keeps its name file, and the one step that makes an incomplete file
// complete without losing it. No Qt here: tests and benchmarks use it as the window does.
#pragma once

#include <string>
#include <string_view>

#include "profile_file.h"

namespace mirelle::names {

// The folder of the name file for a program in program_dir: that folder when the program may
// write there, as the original Windows programs keep it, or when a name.txt there is writable;
// otherwise <user config>/relayboard/<program>, made when it is missing: $XDG_CONFIG_HOME
// (~/.config when the variable is unset or not an absolute path), %APPDATA% on Windows.
std::string NameFileFolder(const std::string& program_dir, const std::string& program);

struct CompleteResult {
  enum class Kind {
    kComplete,  // the file has the first address section: nothing written
    kCreated,   // the defaults were written
    kFailed,    // nothing was written (result tells why)
  };
  Kind kind = Kind::kFailed;
  bool existed = false;   // the file was there before
  std::string kept_copy;  // kCreated over an existing file: where the old file is kept
  profile::WriteResult result;
};

// Under one lock on the file: when it lacks the first address section, the old file (if there
// was one) is kept beside it under a new name, and the default names and caption are written
// into it; sections and keys that are not defaults stay. Without a kept copy nothing is written.
CompleteResult CompleteNameFile(const std::string& path, std::string_view caption);

}  // namespace mirelle::names
