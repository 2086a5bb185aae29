// Small helpers shared by the test suites: a private temporary directory and a private
// port map directory per test, so suites can run in parallel.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace testsupport {

// Sets or removes an environment variable of this process.
inline void SetEnv(const char* name, const std::string* value) {
#ifdef _WIN32
  ::_putenv_s(name, value != nullptr ? value->c_str() : "");
#else
  if (value != nullptr) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
#endif
}

class TempDir {
 public:
  TempDir() {
    // A name nobody has: made with create_directory, which fails for one that exists.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("relaytest-" + std::to_string(random() % 1000000000));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    // Private, as mkdtemp makes it.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnv(name, &value);
  }
  ~ScopedEnv() { SetEnv(name_, old_ ? &*old_ : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private port map directory: RELAYBOARD_PORTS points at it while the object lives.
class PortMap {
 public:
  PortMap() : dir_(), env_("RELAYBOARD_PORTS", dir_.str()) {}
  std::string dir() const { return dir_.str(); }
  void Link(unsigned com, const std::string& device) const {
    std::filesystem::create_symlink(device, dir_.path() / ("COM" + std::to_string(com)));
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A port map directory with the given name (which may hold markup or odd characters) whose
// COM<com> entry leads nowhere: opening that port fails with a message naming the directory.
class DeadPortMap {
 public:
  DeadPortMap(const std::string& name, unsigned com)
      : dir_(MakeDir(base_, name, com)), env_("RELAYBOARD_PORTS", dir_.string()) {}

 private:
  static std::filesystem::path MakeDir(const TempDir& base, const std::string& name, unsigned com) {
    const std::filesystem::path dir = base.path() / name;
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(dir / "gone", dir / ("COM" + std::to_string(com)));
    return dir;
  }

  TempDir base_;
  std::filesystem::path dir_;
  ScopedEnv env_;
};

}  // namespace testsupport
