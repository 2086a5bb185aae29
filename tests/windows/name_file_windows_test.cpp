// The name file's Windows side: the file layer's promises through Win32 calls, where the file
// lives, and GBK through code page 936 giving the bytes the POSIX build gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "atomic_file.h"
#include "gbk.h"
#include "name_file.h"
#include "profile_file.h"
#include "test_env.h"

namespace {

using mirelle::files::FolderLock;

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Utf8Path(const std::filesystem::path& p) {
  const auto u8 = p.generic_u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(WindowsFileLayer, ReplacesReadsAndRefusesToCreateTwice) {
  testsupport::TempDir dir;
  const std::string file = Utf8Path(dir.path() / "name.txt");
  int err = 0;
  EXPECT_FALSE(mirelle::files::ReadAll(file, &err).has_value());
  EXPECT_EQ(err, ENOENT);

  ASSERT_TRUE(mirelle::files::WriteNewFile(file, "[a]\r\nb=1\r\n"));
  EXPECT_EQ(mirelle::files::WriteNewFile(file, "x").err, EEXIST);
  ASSERT_TRUE(mirelle::files::ReplaceFile(file, "[a]\r\nb=2\r\n"));
  EXPECT_EQ(Bytes(dir.path() / "name.txt"), "[a]\r\nb=2\r\n");
  EXPECT_EQ(mirelle::files::ReadAll(file, &err).value_or(""), "[a]\r\nb=2\r\n");
  // Nothing of the replacement stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WindowsFileLayer, ANameInChineseIsAPathLikeAnyOther) {
  testsupport::TempDir dir;
  const std::filesystem::path folder = dir.path() / std::filesystem::u8path("继电器 测试");
  // Narrow literals would take the local code page here: every name is UTF-8 on purpose.
  const std::filesystem::path deep = folder / std::filesystem::u8path("深") / std::filesystem::u8path("处");
  mirelle::files::MakeFolders(Utf8Path(deep));
  ASSERT_TRUE(std::filesystem::is_directory(deep));
  const std::string file = Utf8Path(folder / "name.txt");
  ASSERT_TRUE(mirelle::files::ReplaceFile(file, "x"));
  EXPECT_EQ(Bytes(folder / "name.txt"), "x");
}

TEST(WindowsFileLayer, TheFolderLockHoldsOffASecondHolderUntilReleased) {
  testsupport::TempDir dir;
  const std::string file = Utf8Path(dir.path() / "name.txt");
  std::atomic<bool> trying{false};
  std::atomic<bool> got{false};
  std::thread second;
  {
    FolderLock first(file, FolderLock::Mode::kExclusive);
    ASSERT_TRUE(first.locked());
    second = std::thread([&] {
      trying = true;
      // The same folder, spelt with the other separator.
      std::string other = file;
      for (char& c : other) c = c == '/' ? '\\' : c;
      FolderLock lock(other, FolderLock::Mode::kShared);
      got = lock.locked();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!trying && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Held off for as long as the first holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got.load());
  }
  second.join();
  EXPECT_TRUE(got.load());
}

TEST(WindowsNamePlace, BesideTheProgramWhenItsFolderIsWritableElseInAppData) {
  testsupport::TempDir program;
  EXPECT_EQ(mirelle::names::NameFileFolder(Utf8Path(program.path()), "MirelleV7.3"), Utf8Path(program.path()));

  testsupport::TempDir appdata;
  testsupport::ScopedEnv env("APPDATA", appdata.str());
  // A program folder that cannot take a file (here: one that is not there).
  const std::string unwritable = Utf8Path(program.path() / "gone" / "bin");
  const std::string folder = mirelle::names::NameFileFolder(unwritable, "MirelleV7.3");
  EXPECT_EQ(std::filesystem::u8path(folder), std::filesystem::u8path(Utf8Path(appdata.path())) / "relayboard" / "MirelleV7.3");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(folder)));
}

struct GbkCase {
  const char* utf8;
  const char* gbk;
};

TEST(WindowsGbk, CodePage936GivesTheBytesOfTheOtherBuilds) {
  const GbkCase cases[] = {
      {"ABC", "ABC"},
      {"\xE5\x80\xBC", "\xD6\xB5"},              // 值
      {"\xE6\xB3\xB5", "\xB1\xC3"},              // 泵
      {"\xE2\x82\xAC", "\x80"},                  // € is one byte in code page 936
      {"\xE5\x9C\xB0\xE5\x9D\x80\xE7\xA0\x81" "5", "\xB5\xD8\xD6\xB7\xC2\xEB" "5"},  // 地址码5
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirelle::profile::Utf8ToGbk(c.utf8).value_or("?"), c.gbk) << c.utf8;
    EXPECT_EQ(mirelle::profile::GbkToUtf8(c.gbk), c.utf8) << c.utf8;
  }
  // No GBK form: refused, and where.
  std::size_t bad_at = 99;
  EXPECT_FALSE(mirelle::profile::Utf8ToGbk("ab\xF0\x9F\x98\x80", &bad_at).has_value());  // an emoji
  EXPECT_EQ(bad_at, 2u);
  // A byte that starts no character reads as U+FFFD, and what follows reads on.
  EXPECT_EQ(mirelle::profile::GbkToUtf8("\x81" " x"), "\xEF\xBF\xBD x");
  EXPECT_EQ(mirelle::profile::GbkToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(WindowsGbk, ANameWrittenInChineseIsStoredAsGbkAndReadsBack) {
  testsupport::TempDir dir;
  const std::string file = Utf8Path(dir.path() / "name.txt");
  ASSERT_TRUE(mirelle::files::WriteNewFile(file, ""));
  const std::string section = "\xE5\x9C\xB0\xE5\x9D\x80\xE7\xA0\x81" "1";  // 地址码1
  const std::string value = "\xE6\xB3\xB5 \xE2\x82\xAC";                     // 泵 €
  ASSERT_TRUE(mirelle::profile::WriteString(file, section, "1", value));
  EXPECT_EQ(Bytes(dir.path() / "name.txt"), "[\xB5\xD8\xD6\xB7\xC2\xEB" "1]\r\n1=\xB1\xC3 \x80\r\n");
  EXPECT_EQ(mirelle::profile::ReadString(file, section, "1"), value);
}

}  // namespace
