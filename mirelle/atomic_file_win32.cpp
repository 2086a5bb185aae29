// The Windows side of the name file's file layer: the same promises as the POSIX side with
// Win32 calls. A file is replaced by ReplaceFileW (or moved into place when it is new), both of
// which keep readers from ever seeing half a file; the folder lock is a named mutex, since a
// folder cannot carry a byte-range lock on Windows.
#include "atomic_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h names ReplaceFileW ReplaceFile as well; ours is the one declared in atomic_file.h.
#undef ReplaceFile

#include <cerrno>
#include <cstring>
#include <cwchar>

namespace mirelle::files {

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(const wchar_t* wide, std::size_t length) {
  if (length == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// The errno value that says the same as a Win32 error, so callers test one set of codes.
int Errno(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

int LastErrno() { return Errno(::GetLastError()); }

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string Folder(const std::string& file) {
  const std::size_t slash = LastSeparator(file);
  if (slash == std::string::npos) return ".";
  // "C:/name.txt" lives in "C:/", not in the drive-relative "C:".
  if (slash == 0 || (slash == 2 && file[1] == ':')) return file.substr(0, slash + 1);
  return file.substr(0, slash);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // False (with the error kept for GetLastError) when closing failed.
  bool Close() {
    if (!ok()) return true;
    const BOOL closed = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return closed != 0;
  }

 private:
  HANDLE h_;
};

bool WriteFully(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// The content from the start of the open file on, the rest cut off, flushed to disk.
int Overwrite(HANDLE h, std::string_view content) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return LastErrno();
  if (!WriteFully(h, content)) return LastErrno();
  if (!::SetEndOfFile(h)) return LastErrno();
  if (!::FlushFileBuffers(h)) return LastErrno();
  return 0;
}

Outcome RewriteInPlace(const std::string& target, std::string_view content, const std::string* previous) {
  Handle h(::CreateFileW(Wide(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return {LastErrno(), target};
  int err = Overwrite(h.get(), content);
  if (err != 0 && previous != nullptr) Overwrite(h.get(), *previous);
  if (!h.Close() && err == 0) err = LastErrno();
  return {err, err == 0 ? std::string() : target};
}

bool IsRegularFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A new file beside the target that nobody else has: the name carries the process and a count.
HANDLE CreateTemporary(const std::string& dir, const std::string& base, std::string* name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = dir + "/." + base + "." + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(::GetTickCount64() % 100000) + "-" + std::to_string(++counter);
    const HANDLE h = ::CreateFileW(Wide(*name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

std::string Outcome::Text() const { return what + ": " + std::strerror(err); }

std::optional<std::string> ReadAll(const std::string& path, int* err) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) {
    *err = LastErrno();
    return std::nullopt;
  }
  std::string content;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30)) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), chunk, sizeof chunk, &got, nullptr)) {
      *err = LastErrno();
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(chunk, got);
  }
  return content;
}

std::string ResolvedTarget(const std::string& path) {
  const std::wstring wide = Wide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  // A link keeps pointing at the file: the file it names is the one replaced.
  Handle h(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return path;
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH * 4) return path;
  const wchar_t* start = buffer;
  if (std::wcsncmp(start, L"\\\\?\\", 4) == 0 && std::wcsncmp(start, L"\\\\?\\UNC\\", 8) != 0) start += 4;
  return Utf8(start, n - static_cast<std::size_t>(start - buffer));
}

Outcome ReplaceFile(const std::string& path, std::string_view content, const std::string* previous) {
  const std::string target = ResolvedTarget(path);
  const std::wstring wide_target = Wide(target);
  const std::string dir = Folder(target);
  const std::size_t slash = LastSeparator(target);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string temp;
  Handle h(CreateTemporary(dir, base, &temp));
  if (!h.ok()) {
    const int temp_err = LastErrno();
    // No room for a second file beside it: an existing file can still take its new content.
    if (IsRegularFile(wide_target)) return RewriteInPlace(target, content, previous);
    return {temp_err, dir};
  }
  int err = 0;
  if (!WriteFully(h.get(), content) || !::FlushFileBuffers(h.get())) err = LastErrno();
  if (!h.Close() && err == 0) err = LastErrno();
  const std::wstring wide_temp = Wide(temp);
  if (err == 0) {
    // ReplaceFileW keeps the old file's attributes and security, as the POSIX side keeps its mode.
    const bool replaced = IsRegularFile(wide_target)
                              ? ::ReplaceFileW(wide_target.c_str(), wide_temp.c_str(), nullptr,
                                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                              : ::MoveFileExW(wide_temp.c_str(), wide_target.c_str(),
                                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!replaced) err = LastErrno();
  }
  if (err != 0) {
    ::DeleteFileW(wide_temp.c_str());
    return {err, target};
  }
  return {};
}

Outcome WriteNewFile(const std::string& path, std::string_view content) {
  const std::wstring wide = Wide(path);
  Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return {LastErrno(), path};
  int err = 0;
  if (!WriteFully(h.get(), content) || !::FlushFileBuffers(h.get())) err = LastErrno();
  if (!h.Close() && err == 0) err = LastErrno();
  if (err != 0) {
    ::DeleteFileW(wide.c_str());
    return {err, path};
  }
  return {};
}

FolderLock::FolderLock(const std::string& path, Mode) {
  // One name per folder, whatever the spelling: the full path, lower case, one separator.
  const std::wstring folder = Wide(Folder(ResolvedTarget(path)));
  wchar_t full[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameW(folder.c_str(), MAX_PATH * 4, full, nullptr);
  std::wstring key = (n > 0 && n < MAX_PATH * 4) ? std::wstring(full, n) : folder;
  for (wchar_t& c : key) c = c == L'\\' ? L'/' : static_cast<wchar_t>(::towlower(c));
  while (key.size() > 1 && key.back() == L'/') key.pop_back();
  // FNV-1a keeps the name short and free of the path's characters.
  std::uint64_t hash = 1469598103934665603ull;
  for (wchar_t c : key) hash = (hash ^ static_cast<std::uint64_t>(c)) * 1099511628211ull;
  wchar_t name[64];
  std::swprintf(name, 64, L"Global\\relayboard-folder-%016llx", static_cast<unsigned long long>(hash));
  // A mutex has no shared mode: readers take it exclusively too, for the moment of one read.
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return;
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  // An owner that died while holding it left the file whole (it is replaced in one step).
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return;
  }
  native_ = reinterpret_cast<std::intptr_t>(mutex);
}

FolderLock::~FolderLock() {
  if (native_ == -1) return;
  const HANDLE mutex = reinterpret_cast<HANDLE>(native_);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

std::string UserConfigFolder() {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  if (appdata == nullptr || appdata[0] == L'\0') return ".";
  std::string folder = Utf8(appdata, std::wcslen(appdata));
  for (char& c : folder) c = c == '\\' ? '/' : c;
  return folder;
}

bool FolderWritable(const std::string& dir) {
  // Permissions on Windows are ACLs that only an attempt tells: make a file and let it go.
  const std::string probe = dir + "/.relayboard-probe-" + std::to_string(::GetCurrentProcessId());
  const HANDLE h = ::CreateFileW(Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

bool FileWritable(const std::string& path) {
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

void MakeFolders(const std::string& dir) {
  // Past the root: "C:/", "//server/share/" or "/".
  std::size_t from = 0;
  if (dir.size() >= 2 && dir[1] == ':') from = 3;
  else if (dir.rfind("//", 0) == 0 || dir.rfind("\\\\", 0) == 0) from = dir.find_first_of("/\\", dir.find_first_of("/\\", 2) + 1);
  else from = 1;
  if (from == std::string::npos) return;
  for (std::size_t slash = dir.find_first_of("/\\", from); ; slash = dir.find_first_of("/\\", slash + 1)) {
    ::CreateDirectoryW(Wide(dir.substr(0, slash)).c_str(), nullptr);
    if (slash == std::string::npos) break;
  }
}

}  // namespace mirelle::files
