// The name file's layout, where the file lives, and completing a file that lacks its first
// address section without losing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_bytes.h"
#include "name_file.h"
#include "name_layout.h"
#include "profile_file.h"
#include "test_env.h"

namespace mirelle::names {
namespace {

namespace fs = std::filesystem;
using mirelle::testing::Spawn;
using mirelle::testing::Wait;

using mirelle::testing::Slurp;
// The bytes as they lie on disk.
void Put(const fs::path& p, const std::string& bytes) { mirelle::testing::PutBytes(p, bytes); }

constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;

TEST(NameLayout, TheDefaultTableHoldsTheCaptionAndSixteenNamesPerAddressInOrder) {
  const std::vector<profile::Entry> entries = DefaultEntries("标题");
  ASSERT_EQ(entries.size(), 4097u);
  EXPECT_EQ(entries[0].section, "软件属性");
  EXPECT_EQ(entries[0].key, "名称");
  EXPECT_EQ(entries[0].value, "标题");
  EXPECT_EQ(entries[1].section, "地址码0");
  EXPECT_EQ(entries[1].key, "第1路名称");
  EXPECT_EQ(entries[1].value, "第1路");
  EXPECT_EQ(entries[4096].section, "地址码255");
  EXPECT_EQ(entries[4096].key, "第16路名称");
  EXPECT_EQ(entries[4096].value, "第16路");
  EXPECT_EQ(AddressSection("01"), "地址码01");
  EXPECT_EQ(KeptCopyName("/a/name.txt", 1), "/a/name.before-reset.txt");
  EXPECT_EQ(KeptCopyName("/a/name.txt", 2), "/a/name.before-reset-2.txt");
  EXPECT_EQ(KeptCopyName("/a.b/name", 1), "/a.b/name.before-reset");
}

// The program's folder is used when it may be written, or when the name file in it may be;
// otherwise the user's configuration folder. Checked as a user that permission bits bind.
TEST(NameFilePlace, BesideTheProgramWhenWritableOtherwiseInTheUsersConfigurationFolder) {
  testsupport::TempDir dir;
  fs::permissions(dir.path(), kOpenToAll);
  const fs::path open_folder = dir.path() / "open";
  const fs::path closed_folder = dir.path() / "closed";
  const fs::path closed_with_file = dir.path() / "closed-with-file";
  const fs::path config = dir.path() / "config";
  for (const fs::path& p : {open_folder, closed_folder, closed_with_file, config}) {
    fs::create_directory(p);
    fs::permissions(p, kOpenToAll);
  }
  Put(closed_with_file / "name.txt", "");
  fs::permissions(closed_with_file / "name.txt", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  fs::permissions(closed_folder, kReadOnly);
  fs::permissions(closed_with_file, kReadOnly);

  struct Case {
    const char* what;
    fs::path program_dir;
    const char* xdg;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"writable folder", open_folder, config.c_str(), open_folder.string()},
      {"read-only folder", closed_folder, config.c_str(), (config / "relayboard" / "MirelleV7.3").string()},
      {"read-only folder, writable name file", closed_with_file, config.c_str(), closed_with_file.string()},
      {"read-only folder, no XDG_CONFIG_HOME", closed_folder, nullptr,
       (config / "home" / ".config" / "relayboard" / "MirelleV7.3").string()},
      {"read-only folder, relative XDG_CONFIG_HOME", closed_folder, "relative/dir",
       (config / "home" / ".config" / "relayboard" / "MirelleV7.3").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = Wait(Spawn(true, [&] {
      if (c.xdg != nullptr) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
      else ::unsetenv("XDG_CONFIG_HOME");
      ::setenv("HOME", (config / "home").c_str(), 1);
      const std::string chosen = NameFileFolder(c.program_dir.string(), "MirelleV7.3");
      if (chosen != c.expected) return 1;
      // The folder chosen is there and takes the file.
      return profile::WriteString(chosen + "/name.txt", "s", "k", "v") ? 0 : 2;
    }));
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(fs::exists(config / "relayboard" / "MirelleV7.3" / "name.txt"));
  EXPECT_TRUE(fs::exists(config / "home" / ".config" / "relayboard" / "MirelleV7.3" / "name.txt"));
  EXPECT_FALSE(fs::exists(closed_folder / "name.txt"));
  fs::permissions(closed_folder, kOpenToAll);
  fs::permissions(closed_with_file, kOpenToAll);
}

TEST(CompleteNameFile, KeepsEachOldFileUnderANewNameBeforeWritingTheDefaults) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";

  // No file: created, nothing to keep.
  CompleteResult r = CompleteNameFile(path.string(), "标题");
  EXPECT_EQ(r.kind, CompleteResult::Kind::kCreated);
  EXPECT_FALSE(r.existed);
  EXPECT_EQ(r.kept_copy, "");
  // Complete now: left alone.
  const std::string complete = Slurp(path);
  r = CompleteNameFile(path.string(), "别的");
  EXPECT_EQ(r.kind, CompleteResult::Kind::kComplete);
  EXPECT_EQ(Slurp(path), complete);

  // Two resets, two copies; the first is not overwritten.
  for (const std::string value : {"1", "2"}) {
    const std::string old = profile::Utf8ToGbk("[其他]\r\nk=" + value + "\r\n").value();
    Put(path, old);
    r = CompleteNameFile(path.string(), "标题");
    EXPECT_EQ(r.kind, CompleteResult::Kind::kCreated);
    EXPECT_TRUE(r.existed);
    EXPECT_EQ(Slurp(r.kept_copy), old);
    EXPECT_EQ(profile::ReadString(path.string(), "其他", "k"), value);
    EXPECT_EQ(profile::ReadString(path.string(), "地址码0", "第1路名称"), "第1路");
  }
  EXPECT_EQ(r.kept_copy, (dir.path() / "name.before-reset-2.txt").string());
  EXPECT_EQ(Slurp(dir.path() / "name.before-reset.txt"), profile::Utf8ToGbk("[其他]\r\nk=1\r\n").value());
}

TEST(CompleteNameFile, WithoutRoomForTheCopyTheFileIsLeftAsItWas) {
  testsupport::TempDir dir;
  fs::permissions(dir.path(), kOpenToAll);
  const fs::path folder = dir.path() / "program";
  fs::create_directory(folder);
  const fs::path path = folder / "name.txt";
  const std::string old = "[地址码1]\r\n第1路名称=泵\r\n";
  Put(path, old);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  fs::permissions(folder, kReadOnly);
  const int code = Wait(Spawn(true, [&] {
    const CompleteResult r = CompleteNameFile(path.string(), "标题");
    return r.kind == CompleteResult::Kind::kFailed && r.result.status == profile::WriteStatus::kNoCopy ? 0 : 1;
  }));
  fs::permissions(folder, kOpenToAll);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace mirelle::names
