// Small helpers shared by the test suites: a private temporary directory and a private
// port map directory per test, so suites can run in parallel.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relaytest-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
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
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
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
