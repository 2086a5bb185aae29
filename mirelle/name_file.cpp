#include "name_file.h"

#include <cerrno>

#include "atomic_file.h"
#include "name_layout.h"

namespace mirelle::names {

std::string NameFileFolder(const std::string& program_dir, const std::string& program) {
  if (files::FolderWritable(program_dir)) return program_dir;
  if (files::FileWritable(program_dir + "/name.txt")) return program_dir;
  const std::string dir = files::UserConfigFolder() + "/relayboard/" + program;
  files::MakeFolders(dir);
  return dir;
}

CompleteResult CompleteNameFile(const std::string& path, std::string_view caption) {
  CompleteResult out;
  bool complete = false;
  out.result = profile::UpdateFile(path, [&](const profile::Snapshot& found, std::vector<profile::Entry>* entries) {
    out.existed = found.existed;
    if (profile::ContentHasSection(found.content, kFirstAddressSection)) {
      complete = true;
      return profile::WriteResult{};
    }
    if (found.existed) {
      // Never over an earlier copy: each reset keeps its own.
      files::Outcome kept{EEXIST, {}};
      for (int number = 1; number <= 999 && kept.err == EEXIST; ++number) {
        out.kept_copy = KeptCopyName(path, number);
        kept = files::WriteNewFile(out.kept_copy, found.content);
      }
      if (!kept) {
        out.kept_copy.clear();
        return profile::WriteResult{profile::WriteStatus::kNoCopy, kept.Text()};
      }
    }
    *entries = DefaultEntries(caption);
    return profile::WriteResult{};
  });
  if (!out.result) {
    out.kind = CompleteResult::Kind::kFailed;
    // The copy stays: it is the file as it was, and the failed write left that file alone.
  } else {
    out.kind = complete ? CompleteResult::Kind::kComplete : CompleteResult::Kind::kCreated;
  }
  return out;
}

}  // namespace mirelle::names
