#include "name_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "atomic_file.h"
#include "name_layout.h"

namespace mirelle::names {

namespace {

std::string ConfigHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return std::string(home != nullptr ? home : "") + "/.config";
}

// Every missing folder on the way; the last one's failure shows when the file is written.
void MakeFolders(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0777);
    if (slash == std::string::npos) break;
  }
}

}  // namespace

std::string NameFileFolder(const std::string& program_dir, const std::string& program) {
  if (::access(program_dir.c_str(), W_OK | X_OK) == 0) return program_dir;
  if (::access((program_dir + "/name.txt").c_str(), W_OK) == 0) return program_dir;
  const std::string dir = ConfigHome() + "/relayboard/" + program;
  MakeFolders(dir);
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
