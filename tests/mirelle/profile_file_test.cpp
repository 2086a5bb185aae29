// The profile file reader and writer against small fixture files, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_bytes.h"
#include "file_size_limit.h"
#include "profile_file.h"
#include "test_env.h"

namespace mirelle::profile {
namespace {

namespace fs = std::filesystem;

using mirelle::testing::Slurp;
// The bytes as they lie on disk.
void Put(const fs::path& p, const std::string& bytes) { mirelle::testing::PutBytes(p, bytes); }

// UTF-8 fixture text as it lies on disk.
std::string Gbk(const std::string& utf8) {
  const auto gbk = Utf8ToGbk(utf8);
  EXPECT_TRUE(gbk.has_value()) << utf8;
  return gbk.value_or("");
}

std::string Crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::vector<std::string> DirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ProfileEncoding, ChineseTextIsGbkOnDiskAndReadsBack) {
  // The bytes code page 936 gives these texts.
  EXPECT_EQ(Utf8ToGbk("软件属性"), "\xC8\xED\xBC\xFE\xCA\xF4\xD0\xD4");
  EXPECT_EQ(Utf8ToGbk("第1路名称"), "\xB5\xDA" "1" "\xC2\xB7\xC3\xFB\xB3\xC6");
  EXPECT_EQ(GbkToUtf8("\xC3\xFB\xB3\xC6"), "名称");
  // Not GBK: each stray byte reads as U+FFFD, the rest as it is.
  EXPECT_EQ(GbkToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(GbkToUtf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(Utf8ToGbk("泵😀").has_value());

  testsupport::TempDir dir;
  const std::string path = (dir.path() / "name.txt").string();
  ASSERT_TRUE(WriteString(path, "软件属性", "名称", "16路串口控制继电器板V7.3"));
  EXPECT_EQ(Slurp(path),
            "[\xC8\xED\xBC\xFE\xCA\xF4\xD0\xD4]\r\n"
            "\xC3\xFB\xB3\xC6=16\xC2\xB7\xB4\xAE\xBF\xDA\xBF\xD8\xD6\xC6\xBC\xCC\xB5\xE7\xC6\xF7\xB0\xE5V7.3\r\n");
  EXPECT_EQ(ReadString(path, "软件属性", "名称"), "16路串口控制继电器板V7.3");
}

// Some GBK text is valid UTF-8 too. A file that is GBK throughout reads as GBK; UTF-8 is taken
// from a byte order mark, or when the file is not GBK but is UTF-8.
TEST(ProfileEncoding, AmbiguousFilesReadAsGbkUnlessTheyAreNotGbk) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string bytes;  // on disk
    const char* value;  // of [s] k
  } cases[] = {
      {"GBK of 值, also UTF-8 for U+05B5", "[s]\r\nk=\xD6\xB5\r\n", "值"},
      {"UTF-8 of é, also GBK of 茅", "[s]\r\nk=\xC3\xA9\r\n", "茅"},
      {"UTF-8 of 其他, also GBK of 鍏朵粬", "[s]\r\nk=其他\r\n", "鍏朵粬"},
      {"the same with a byte order mark", bom + "[s]\r\nk=其他\r\n", "其他"},
      {"é with a byte order mark", bom + "[s]\r\nk=\xC3\xA9\r\n", "é"},
      {"UTF-8 that is not GBK", "[s]\r\nk=第1路\r\n", "第1路"},
      {"not GBK by one line, UTF-8", "[s]\r\nk=值\r\nx=第1路\r\n", "值"},
      {"GBK, and not UTF-8", Gbk("[s]\r\nk=第1路\r\n"), "第1路"},
      {"neither: GBK with a stray byte", "[s]\r\nk=\xD6\xB5\xFF\r\n", "值\xEF\xBF\xBD"},
      {"ASCII", "[s]\r\nk=v\r\n", "v"},
  };
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, c.bytes);
    EXPECT_EQ(ReadString(path.string(), "s", "k"), c.value);
  }
}

TEST(ProfileEncoding, WhatThisProgramWroteInGbkReadsBackAsWritten) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  // Each value alone in an ASCII file, which stays GBK: some are valid UTF-8 in GBK.
  for (const char* value : {"值", "值值", "a值b", "茅", "鍏朵粬", "葨", "€", "值€"}) {
    SCOPED_TRACE(value);
    Put(path, "[s]\r\nk=v\r\n");
    ASSERT_TRUE(WriteString(path.string(), "s", "k", value));
    EXPECT_EQ(Slurp(path), "[s]\r\nk=" + Gbk(value) + "\r\n");
    EXPECT_EQ(ReadString(path.string(), "s", "k"), value);
    ASSERT_TRUE(WriteString(path.string(), "值", "值", value));
    EXPECT_EQ(ReadString(path.string(), "值", "值"), value);
  }
}

TEST(ProfileRead, TableOfReadsFromCrlfAndLfFiles) {
  // 乚 is 81 5D in GBK: its second byte is "]". 丄 (81 41) and 乤 (81 61) differ only in a
  // second byte that looks like the letters A and a.
  const std::string fixture =
      "; 注释\n"
      "[软件属性]\n"
      "名称=控制台\n"
      "[地址码1]\n"
      "第1路名称=水泵\n"
      "第2路名称=\n"
      "  第4路名称 =  阀门  \n"
      "Key=Value\n"
      "第5路名称=a=b[c]\n"
      "[地址码2]\n"
      "第1路名称=二号\n"
      " [地址码3]\n"
      "第2路名称=三号\n"
      "[地址码4] \n"
      "第1路名称=四号\n"
      "[乚]\n"
      "k=trail\n"
      "[丄]\n"
      "k=upper\n"
      "[地址码1]\n"
      "第3路名称=second section\n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"软件属性", "名称", "控制台"},
      {"地址码1", "第1路名称", "水泵"},
      {"地址码1", "第2路名称", ""},           // empty value
      {"地址码1", "第3路名称", ""},           // absent key; a later section of the same name does not count
      {"地址码1", "第4路名称", "阀门"},       // blanks around key and value
      {"地址码1", "key", "Value"},            // ASCII case does not matter
      {"地址码1", "第5路名称", "a=b[c]"},     // the first "=" ends the key
      {"地址码2", "第1路名称", "二号"},
      // Blanks around a section line are ignored, as the Windows reader ignores them; the keys
      // after it are that section's, not the one before.
      {"地址码3", "第2路名称", "三号"},
      {"地址码2", "第2路名称", ""},
      {"地址码4", "第1路名称", "四号"},
      {"地址码9", "第1路名称", ""},           // absent section
      {"地址码01", "第1路名称", ""},          // names are texts, not numbers
      {"乚", "k", "trail"},
      {"丄", "k", "upper"},
      {"乤", "k", ""},
  };
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const bool crlf : {true, false}) {
    Put(path, Gbk(crlf ? Crlf(fixture) : fixture));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(crlf ? "CRLF " : "LF ") + c.section + " / " + c.key);
      EXPECT_EQ(ReadString(path.string(), c.section, c.key), c.value);
    }
  }
  EXPECT_EQ(ReadString((dir.path() / "absent.txt").string(), "软件属性", "名称"), "");
}

TEST(ProfileRead, LongValuesAreCutAt254BytesOfWholeCharacters) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  std::string chinese_127, chinese_200;
  for (int i = 0; i < 127; ++i) chinese_127 += "中";
  for (int i = 0; i < 200; ++i) chinese_200 += "中";
  struct Case {
    const char* what;
    std::string stored, read;
  } cases[] = {
      {"300 letters", std::string(300, 'x'), std::string(254, 'x')},
      {"254 bytes exactly", chinese_127, chinese_127},
      {"400 bytes", chinese_200, chinese_127},
      // 1 + 2 * 126 = 253 bytes: half of the 127th character is not returned.
      {"odd cut", "x" + chinese_200, "x" + chinese_127.substr(0, 126 * 3)},
      {"NUL inside", std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, "[s]\r\nk=" + Gbk(c.stored) + "\r\n");
    EXPECT_EQ(ReadString(path.string(), "s", "k"), c.read);
  }
}

// A read into a short buffer pairs the bytes as the whole read does, so it is the whole read's
// start: AA D6 is no GBK character, so AA reads as U+FFFD and D6 B5 as 值.
TEST(ProfileRead, AShortReadIsTheStartOfTheWholeReadAfterStrayBytes) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  Put(path, "[s]\r\nk=\xAA\xD6\xB5x\r\n");
  const std::string whole = ReadWholeString(path.string(), "s", "k");
  EXPECT_EQ(whole, "\xEF\xBF\xBD值x");
  struct Case {
    std::size_t buffer;
    const char* read;
  } cases[] = {{1, ""}, {2, "\xEF\xBF\xBD"}, {3, "\xEF\xBF\xBD"}, {4, "\xEF\xBF\xBD值"}, {5, "\xEF\xBF\xBD值x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    EXPECT_EQ(ReadString(path.string(), "s", "k", c.buffer), c.read);
  }
  // Stray bytes of every kind, and a read into every buffer size.
  for (const std::string value : {"\xAA\xD6\xB5\xD6\xB5", "\x81\x30\xD6\xB5", "\xD6\xB5\xFF\xB5\xD6\xB5", "\x80\xFE\xFE\xA1",
                                  "\xA1\x40\xAA\xA1\xD6"}) {
    Put(path, "[s]\r\nk=" + value + "\r\n");
    const std::string all = ReadWholeString(path.string(), "s", "k");
    for (std::size_t buffer = 1; buffer <= value.size() + 2; ++buffer) {
      const std::string part = ReadString(path.string(), "s", "k", buffer);
      EXPECT_TRUE(all.starts_with(part)) << "buffer " << buffer << ": " << ::testing::PrintToString(part) << " of "
                                         << ::testing::PrintToString(all);
    }
  }
}

// Callers get UTF-8, also from a file that says it is UTF-8 and holds stray bytes.
TEST(ProfileRead, StrayBytesInAUtf8FileReadAsReplacementCharacters) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  Put(path, "\xEF\xBB\xBF[s]\nk=\xE6\x97" "a\xFF值\n");
  EXPECT_EQ(ReadString(path.string(), "s", "k"), "\xEF\xBF\xBD\xEF\xBF\xBD" "a\xEF\xBF\xBD值");
  // A stray byte counts one byte, as it stands in the file.
  EXPECT_EQ(ReadString(path.string(), "s", "k", 4), "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
  EXPECT_EQ(ReadString(path.string(), "s", "k", 6), "\xEF\xBF\xBD\xEF\xBF\xBD" "a\xEF\xBF\xBD");
}

TEST(ProfileRead, ASectionIsThereExactlyWhenReadingFindsIt) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  struct Case {
    const char* content;
    bool found;
  } cases[] = {
      {"[x]\r\n[地址码0]\r\nk=v\r\n", true},
      {"[地址码0]\nk=v\n", true},
      {"[地址码0]\nk=v", true},
      {" [地址码0]\r\nk=v\r\n", true},  // blanks around the section line or its name
      {"[地址码0] \r\nk=v\r\n", true},
      {"\t[ 地址码0\t]\r\nk=v\r\n", true},
      {"[地址码00]\r\nk=v\r\n", false},
      {"[地址码0\r\nk=v\r\n", false},
      {"x=[地址码0]\r\nk=v\r\n", false},
      {"; [地址码0]\r\nk=v\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(path, Gbk(c.content));
    EXPECT_EQ(HasSectionLine(path.string(), "地址码0"), c.found);
    EXPECT_EQ(ReadString(path.string(), "地址码0", "k"), c.found ? "v" : "");
  }
  // Names compare as the Windows reader compares them: ASCII letters in either case.
  Put(path, "[ABC]\r\nk=v\r\n");
  EXPECT_TRUE(HasSectionLine(path.string(), "abc"));
  EXPECT_EQ(ReadString(path.string(), "abc", "k"), "v");
  EXPECT_FALSE(HasSectionLine((dir.path() / "absent.txt").string(), "地址码0"));
}

TEST(ProfileWrite, TableOfWritesChangesOneLineAndKeepsEveryOtherByte) {
  // LF and CRLF lines, a comment, a blank line, and a last line without a line end.
  const std::string fixture =
      "; head\n"
      "[a]\n"
      "k1=v1\n"
      "\n"
      "[b]\r\n"
      "k2 = v2\r\n"
      "; tail of b\r\n"
      "[c]\n"
      "k3=v3";
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* value;
    std::string expected;
  } cases[] = {
      {"replace in place", "a", "k1", "new",
       "; head\n[a]\nk1=new\r\n\n[b]\r\nk2 = v2\r\n; tail of b\r\n[c]\nk3=v3"},
      {"replace, key in other case", "B", "K2", "x",
       "; head\n[a]\nk1=v1\n\n[b]\r\nK2=x\r\n; tail of b\r\n[c]\nk3=v3"},
      {"empty value", "a", "k1", "", "; head\n[a]\nk1=\r\n\n[b]\r\nk2 = v2\r\n; tail of b\r\n[c]\nk3=v3"},
      {"new key after the last key line", "a", "k9", "z",
       "; head\n[a]\nk1=v1\nk9=z\r\n\n[b]\r\nk2 = v2\r\n; tail of b\r\n[c]\nk3=v3"},
      {"new key before a trailing comment", "b", "k8", "z",
       "; head\n[a]\nk1=v1\n\n[b]\r\nk2 = v2\r\nk8=z\r\n; tail of b\r\n[c]\nk3=v3"},
      {"new key after an unended last line", "c", "k7", "z",
       "; head\n[a]\nk1=v1\n\n[b]\r\nk2 = v2\r\n; tail of b\r\n[c]\nk3=v3\r\nk7=z\r\n"},
      {"replace a key found with blanks", "b", "k2", "y",
       "; head\n[a]\nk1=v1\n\n[b]\r\nk2=y\r\n; tail of b\r\n[c]\nk3=v3"},
      {"new section at the end", "d", "k", "v",
       "; head\n[a]\nk1=v1\n\n[b]\r\nk2 = v2\r\n; tail of b\r\n[c]\nk3=v3\r\n[d]\r\nk=v\r\n"},
  };
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, fixture);
    ASSERT_TRUE(WriteString(path.string(), c.section, c.key, c.value));
    EXPECT_EQ(Slurp(path), c.expected);
    EXPECT_EQ(ReadString(path.string(), c.section, c.key), c.value);
  }
  // A new file, and a key into a section that has none yet.
  fs::remove(path);
  ASSERT_TRUE(WriteString(path.string(), "s", "k", "v"));
  EXPECT_EQ(Slurp(path), "[s]\r\nk=v\r\n");
  Put(path, "[s]");
  ASSERT_TRUE(WriteString(path.string(), "s", "k", "v"));
  EXPECT_EQ(Slurp(path), "[s]\r\nk=v\r\n");
}

TEST(ProfileWrite, ManyValuesInOneReplaceGiveTheFileThatSingleWritesGive) {
  // A hand-edited file: a section line with a blank before it, a changed name, a key of its own.
  const std::string fixture = Gbk(
      "[软件属性]\r\n名称=旧\r\n\r\n [地址码0]\r\n第2路名称=泵\r\n备注=x\r\n[其他]\nk=v\n[地址码1]\r\n第16路名称=阀");
  std::vector<Entry> entries = {{"软件属性", "名称", "16路串口控制继电器板V7.3"}};
  for (int a = 0; a <= 1; ++a) {
    for (int n = 1; n <= 16; ++n) {
      entries.push_back({"地址码" + std::to_string(a), "第" + std::to_string(n) + "路名称", "第" + std::to_string(n) + "路"});
    }
  }
  testsupport::TempDir dir;
  const fs::path one_pass = dir.path() / "one.txt";
  const fs::path single = dir.path() / "single.txt";
  Put(one_pass, fixture);
  Put(single, fixture);
  ASSERT_TRUE(WriteStrings(one_pass.string(), entries));
  for (const Entry& e : entries) ASSERT_TRUE(WriteString(single.string(), e.section, e.key, e.value));
  EXPECT_EQ(Slurp(one_pass), Slurp(single));
  // The header with a blank before it is address 0's section: its keys are replaced there.
  EXPECT_NE(Slurp(one_pass).find(Gbk(" [地址码0]\r\n第2路名称=第2路\r\n备注=x\r\n第1路名称=第1路\r\n")),
            std::string::npos);
  EXPECT_EQ(Slurp(one_pass).find(Gbk("\n[地址码0]")), std::string::npos);
  EXPECT_EQ(ReadString(one_pass.string(), "地址码0", "备注"), "x");
  EXPECT_TRUE(HasSectionLine(one_pass.string(), "地址码0"));
  EXPECT_EQ(ReadString(one_pass.string(), "地址码0", "第2路名称"), "第2路");
  EXPECT_EQ(ReadString(one_pass.string(), "其他", "k"), "v");
  EXPECT_EQ(ReadString(one_pass.string(), "地址码1", "第16路名称"), "第16路");
}

using mirelle::testing::FileSizeLimit;
using mirelle::testing::Spawn;
using mirelle::testing::Wait;

TEST(ProfileWrite, AFailedWriteLeavesTheOldFileAsItWasAndNothingElse) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  const std::string old = Gbk("[地址码0]\r\n第1路名称=水泵\r\n") + std::string(500, ';') + "\r\n";
  Put(path, old);
  {
    // Like a full disk: the new content does not fit.
    FileSizeLimit limit(old.size() + 10);
    const WriteResult r = WriteString(path.string(), "地址码0", "第2路名称", std::string(100, 'x'));
    EXPECT_EQ(r.status, WriteStatus::kIoError);
    EXPECT_NE(r.detail.find(dir.str()), std::string::npos) << r.detail;
  }
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"name.txt"});

  // A directory that is not there, and a directory where the file should be.
  EXPECT_EQ(WriteString((dir.path() / "gone" / "name.txt").string(), "s", "k", "v").status, WriteStatus::kIoError);
  fs::create_directory(dir.path() / "folder.txt");
  EXPECT_EQ(WriteString((dir.path() / "folder.txt").string(), "s", "k", "v").status, WriteStatus::kIoError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.txt"));
}

TEST(ProfileWrite, ReplacingKeepsTheFilesModeAndALinkToIt) {
  testsupport::TempDir dir;
  const fs::path real = dir.path() / "real.txt";
  const fs::path link = dir.path() / "name.txt";
  Put(real, "[s]\r\nk=v\r\n");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(real, link);
  ASSERT_TRUE(WriteString(link.string(), "s", "k", "w"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(real), "[s]\r\nk=w\r\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ProfileWrite, TextThatWouldAddSectionsOrKeysIsRefusedAndTheFileStaysAsItWas) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  const std::string fixture = Gbk("[地址码1]\r\n第1路名称=泵\r\n[地址码2]\r\n第1路名称=阀\r\n");
  struct Case {
    const char* what;
    Entry entry;
    WriteStatus status;
  } cases[] = {
      {"line break in a value", {"地址码1", "第1路名称", "泵\r\n[地址码2]\r\n第1路名称=x"}, WriteStatus::kBadValue},
      {"LF in a value", {"地址码1", "第1路名称", "a\nb=c"}, WriteStatus::kBadValue},
      {"CR in a value", {"地址码1", "第1路名称", "a\rb"}, WriteStatus::kBadValue},
      {"bracket closing a section name early", {"地址码2]x", "第1路名称", "x"}, WriteStatus::kBadSection},
      {"line break in a section name", {"地址码1]\r\n[地址码2", "第1路名称", "x"}, WriteStatus::kBadSection},
      {"empty section name", {"", "k", "v"}, WriteStatus::kBadSection},
      {"section name of blanks", {" \t ", "k", "v"}, WriteStatus::kBadSection},
      {"equals sign in a key", {"地址码1", "第1路名称=x", "y"}, WriteStatus::kBadKey},
      {"key that is a section line", {"地址码1", "[地址码2]", "y"}, WriteStatus::kBadKey},
      {"line break in a key", {"地址码1", "a\nb", "y"}, WriteStatus::kBadKey},
      {"empty key", {"地址码1", "  ", "y"}, WriteStatus::kBadKey},
      {"character without a GBK form", {"地址码1", "第1路名称", "泵😀"}, WriteStatus::kNotGbk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, fixture);
    const WriteResult r = WriteString(path.string(), c.entry.section, c.entry.key, c.entry.value);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(CheckEntry(c.entry).status, c.status);
    EXPECT_EQ(Slurp(path), fixture);
  }
  EXPECT_EQ(CheckEntry({"地址码1", "第1路名称", "泵😀"}).detail, "😀");

  // One refused entry stops the whole batch.
  Put(path, fixture);
  EXPECT_FALSE(WriteStrings(path.string(), {{"地址码1", "第1路名称", "ok"}, {"地址码1", "第2路名称", "a\nb"}}));
  EXPECT_EQ(Slurp(path), fixture);

  // Brackets and equals signs inside a value are stored and read back as typed.
  for (const char* value : {"[地址码2]", "第1路名称=x", "]", "a=b=c", " [x] "}) {
    SCOPED_TRACE(value);
    Put(path, fixture);
    ASSERT_TRUE(WriteString(path.string(), "地址码1", "第1路名称", value));
    EXPECT_EQ(ReadString(path.string(), "地址码1", "第1路名称"), std::string(value) == " [x] " ? "[x]" : value);
    // Still the first line of address 2's own section.
    EXPECT_EQ(ReadString(path.string(), "地址码2", "第1路名称"), "阀");
  }
}

// The console builds section names from the address text as typed, blanks and all: reading
// ignores blanks around a section name, so finding the section to write into and writing its
// line do too, and the same section written twice is still one section.
TEST(ProfileWrite, BlanksAroundASectionNameNameTheSameSectionInEveryStep) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const char* section : {"地址码5 ", " 地址码5", "\t地址码5  "}) {
    SCOPED_TRACE(section);
    for (const bool existing : {false, true}) {
      const std::string before = existing ? Gbk("[地址码5]\r\n第1路名称=旧\r\n") : Gbk("[软件属性]\r\n");
      Put(path, before);
      ASSERT_TRUE(WriteString(path.string(), section, "第1路名称", "水泵"));
      ASSERT_TRUE(WriteString(path.string(), section, "第2路名称", "阀门"));
      ASSERT_TRUE(WriteString(path.string(), section, "第1路名称", "进水泵"));
      EXPECT_EQ(Slurp(path), existing ? Gbk("[地址码5]\r\n第1路名称=进水泵\r\n第2路名称=阀门\r\n")
                                      : Gbk("[软件属性]\r\n[地址码5]\r\n第1路名称=进水泵\r\n第2路名称=阀门\r\n"));
      for (const char* name : {section, "地址码5"}) {
        EXPECT_EQ(ReadString(path.string(), name, "第1路名称"), "进水泵");
        EXPECT_EQ(ReadString(path.string(), name, "第2路名称"), "阀门");
        EXPECT_TRUE(HasSectionLine(path.string(), name));
      }
    }
  }
}

// Every form a person or a Windows build may have left: read as the Windows reader reads it,
// and a write replaces the key where reading finds it, in the file's own encoding.
TEST(ProfileWrite, WritingKeepsWorkingInEveryFileForm) {
  struct Case {
    const char* what;
    std::string before;  // bytes on disk
    std::string after;   // after writing 第1路名称=新 into 地址码1
  } cases[] = {
      {"blanks", Gbk(" [地址码1] \r\n  第1路名称 =  旧  \r\n第2路名称 = 二\r\n"),
       Gbk(" [地址码1] \r\n第1路名称=新\r\n第2路名称 = 二\r\n")},
      {"quotes", Gbk("[地址码1]\r\n第1路名称=\"旧\"\r\n第2路名称=\"二\"\r\n"),
       Gbk("[地址码1]\r\n第1路名称=新\r\n第2路名称=\"二\"\r\n")},
      {"comments", Gbk("; 注释\r\n[地址码1]\r\n; 第1路名称=注释\r\n第1路名称=旧\r\n第2路名称=二\r\n"),
       Gbk("; 注释\r\n[地址码1]\r\n; 第1路名称=注释\r\n第1路名称=新\r\n第2路名称=二\r\n")},
      {"LF", Gbk("[地址码1]\n第1路名称=旧\n第2路名称=二\n"), Gbk("[地址码1]\n第1路名称=新\r\n第2路名称=二\n")},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[地址码1]\r\n第1路名称=旧\r\n第2路名称=二\r\n",
       "\xEF\xBB\xBF[地址码1]\r\n第1路名称=新\r\n第2路名称=二\r\n"},
      {"UTF-8 without BOM", "[地址码1]\n第1路名称=旧\n第2路名称=二\n", "[地址码1]\n第1路名称=新\r\n第2路名称=二\n"},
      {"empty file", "", Gbk("[地址码1]\r\n第1路名称=新\r\n")},
  };
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, c.before);
    if (!c.before.empty()) {
      EXPECT_EQ(ReadString(path.string(), "地址码1", "第1路名称"), "旧");
      EXPECT_EQ(ReadString(path.string(), "地址码1", "第2路名称"), "二");
      EXPECT_TRUE(HasSectionLine(path.string(), "地址码1"));
    }
    ASSERT_TRUE(WriteString(path.string(), "地址码1", "第1路名称", "新"));
    EXPECT_EQ(Slurp(path), c.after);
    EXPECT_EQ(ReadString(path.string(), "地址码1", "第1路名称"), "新");
  }
  // Binary junk: read without harm, and a write adds its section and leaves the junk as it was.
  static constexpr char kJunk[] = "\x00\xFF\xFE[\x81]\x00\r\x80\n=\xC3\xEF\xBB";
  const std::string junk(kJunk, sizeof kJunk - 1);
  Put(path, junk);
  EXPECT_EQ(ReadString(path.string(), "地址码1", "第1路名称"), "");
  EXPECT_FALSE(HasSectionLine(path.string(), "地址码1"));
  ASSERT_TRUE(WriteString(path.string(), "地址码1", "第1路名称", "新"));
  EXPECT_EQ(Slurp(path).substr(0, junk.size()), junk);
  EXPECT_EQ(ReadString(path.string(), "地址码1", "第1路名称"), "新");
}

// The file's encoding is decided from all of its bytes, so a write could change it for every
// other line: a UTF-8 file whose only bytes that are not GBK the write replaces would read as
// GBK, and a file read as GBK because of bytes that are no UTF-8 would read as UTF-8 once the
// write replaces them. Neither may happen: the rest reads as before and the value as written.
TEST(ProfileWrite, AWriteNeverChangesHowTheRestOfTheFileReads) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string before;  // bytes on disk
    Entry write;
    std::vector<std::string> others;  // keys of [S] not written: they read after as before
    std::string after;                // bytes on disk after the write; empty: refused, the file stays
  } cases[] = {
      // 旧 in UTF-8 ends in a byte no GBK character takes; 洓蒌 in UTF-8 is GBK of 娲撹寶.
      {"UTF-8 whose only non-GBK bytes are replaced", "[S]\r\nk=旧\r\n", {"S", "K", "\"quot洓蒌"}, {},
       bom + "[S]\r\nK=\"quot洓蒌\r\n"},
      // 其他 in UTF-8 is GBK of 鍏朵粬.
      {"the same with a line that is GBK too", "[S]\r\nk=旧\nx=其他\n", {"S", "k", "洓蒌"}, {"x"},
       bom + "[S]\r\nk=洓蒌\r\nx=其他\n"},
      {"the same in another section", "[S]\r\nx=其他\r\n[T]\r\nk=旧\r\n", {"T", "k", "v"}, {"x"},
       bom + "[S]\r\nx=其他\r\n[T]\r\nk=v\r\n"},
      // Read as GBK because of the stray FF; without it, the UTF-8 of 第1路 would read as UTF-8.
      {"GBK by a stray byte that is replaced, UTF-8 elsewhere", "[S]\r\nk=\xFF\r\nx=第1路\r\n", {"S", "k", "v"},
       {"x"}, ""},
      // Still read as they were: no byte order mark, no refusal.
      {"UTF-8 that stays UTF-8", "[S]\r\nk=旧\r\nx=第1路\r\n", {"S", "k", "新"}, {"x"},
       "[S]\r\nk=新\r\nx=第1路\r\n"},
      {"GBK with a stray byte that stays", Gbk("[S]\r\nk=旧\r\n") + "x=\xFF\r\n", {"S", "k", "新"}, {"x"},
       Gbk("[S]\r\nk=新\r\n") + "x=\xFF\r\n"},
  };
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, c.before);
    std::vector<std::string> others_before;
    for (const std::string& key : c.others) others_before.push_back(ReadWholeString(path.string(), "S", key));
    const WriteResult r = WriteStrings(path.string(), {c.write});
    if (c.after.empty()) {
      EXPECT_EQ(r.status, WriteStatus::kMixedEncoding);
      EXPECT_NE(r.detail.find(path.string()), std::string::npos) << r.detail;
      EXPECT_EQ(Slurp(path), c.before);
    } else {
      ASSERT_TRUE(r) << r.detail;
      EXPECT_EQ(Slurp(path), c.after);
      EXPECT_EQ(ReadWholeString(path.string(), c.write.section, c.write.key), c.write.value);
    }
    for (std::size_t i = 0; i < c.others.size(); ++i) {
      EXPECT_EQ(ReadWholeString(path.string(), "S", c.others[i]), others_before[i]) << c.others[i];
    }
  }
  // What the fixtures stand on: the second line of the UTF-8 ones reads as UTF-8 before.
  Put(path, "[S]\r\nk=旧\nx=其他\n");
  EXPECT_EQ(ReadWholeString(path.string(), "S", "x"), "其他");
  Put(path, "[S]\r\nk=\xFF\r\nx=第1路\r\n");
  EXPECT_NE(ReadWholeString(path.string(), "S", "x"), "第1路");
}

TEST(ProfileWrite, AValueInDoubleQuotesReadsBackAsWritten) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "name.txt").string();
  for (const char* value : {"\"泵\"", "\" a \"", "\"", "\"\"", "a\"b\"", "\"a\" \"b\""}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(WriteString(path, "s", "k", value));
    EXPECT_EQ(ReadString(path, "s", "k"), value);
  }
}

TEST(ProfileWrite, AValueLongerThanTheReadBufferHoldsIsRefused) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  std::string chinese_127;
  for (int i = 0; i < 127; ++i) chinese_127 += "中";
  struct Case {
    const char* what;
    std::string value;
    bool stored;
  } cases[] = {
      {"254 letters", std::string(254, 'x'), true},
      {"255 letters", std::string(255, 'x'), false},
      {"127 characters, 254 bytes in GBK", chinese_127, true},
      {"one letter more", chinese_127 + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Gbk("[s]\r\nk=v\r\n");
    Put(path, before);
    const Entry entry{"s", "k", c.value};
    EXPECT_EQ(static_cast<bool>(CheckEntry(entry)), c.stored);
    EXPECT_EQ(static_cast<bool>(WriteString(path.string(), "s", "k", c.value)), c.stored);
    EXPECT_EQ(ReadString(path.string(), "s", "k"), c.stored ? c.value : "v");
    if (!c.stored) {
      EXPECT_EQ(Slurp(path), before);
    }
  }
}

// One length rule for checking and reading: a value counts its GBK bytes, the euro sign one
// (code page 936 byte 0x80), in a UTF-8 file too; what the check accepts reads back whole.
TEST(ProfileWrite, AValueTheCheckAcceptsReadsBackWholeInEveryEncoding) {
  std::string euros_254, euros_255, chinese_126;
  for (int i = 0; i < 254; ++i) euros_254 += "€";
  euros_255 = euros_254 + "€";
  for (int i = 0; i < 126; ++i) chinese_126 += "中";
  EXPECT_EQ(GbkLength("€"), 1u);
  EXPECT_EQ(GbkLength("中a"), 3u);
  EXPECT_EQ(GbkLength("😀"), 2u);  // no GBK form
  struct Value {
    const char* what;
    std::string value;
    bool accepted;
  } values[] = {
      {"254 euro signs", euros_254, true},
      {"251 euro signs and 中", euros_254.substr(0, 251 * 3) + "中", true},
      {"126 x 中 and two euro signs", chinese_126 + "€€", true},
      {"255 euro signs", euros_255, false},
  };
  struct Form {
    const char* what;
    std::string before;  // on disk
  } forms[] = {
      {"GBK", Gbk("[s]\r\nk=旧\r\n")},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[s]\r\nk=旧\r\n"},
      {"UTF-8 without BOM", "[s]\r\nk=旧\r\nx=第1路\r\n"},
  };
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  for (const Form& f : forms) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(f.what) + ", " + v.what);
      EXPECT_EQ(static_cast<bool>(CheckEntry({"s", "k", v.value})), v.accepted);
      Put(path, f.before);
      EXPECT_EQ(static_cast<bool>(WriteString(path.string(), "s", "k", v.value)), v.accepted);
      EXPECT_EQ(ReadString(path.string(), "s", "k"), v.accepted ? v.value : "旧");
      if (!v.accepted) {
        EXPECT_EQ(Slurp(path), f.before);
      }
    }
  }
}

TEST(ProfileWrite, AFolderThatCannotBeWrittenWithAWritableFileIsRewrittenInPlace) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "program";
  fs::create_directory(folder);
  const fs::path path = folder / "name.txt";
  Put(path, Gbk("[地址码1]\r\n第1路名称=旧\r\n"));
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                            fs::perms::others_read | fs::perms::others_write);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const int code = Wait(Spawn(true, [&] {
    if (::access(folder.c_str(), W_OK) == 0) return 2;  // the folder must really be closed to us
    const WriteResult r = WriteString(path.string(), "地址码1", "第1路名称", "新");
    return r ? 0 : 1;
  }));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Slurp(path), Gbk("[地址码1]\r\n第1路名称=新\r\n"));
  EXPECT_EQ(DirEntries(folder), std::vector<std::string>{"name.txt"});

  // A rewrite in place that fails half way (as on a full disk) puts the old content back.
  const int half_way = Wait(Spawn(true, [&] {
    FileSizeLimit limit(100);
    const WriteResult r = WriteString(path.string(), "地址码1", "第2路名称", std::string(200, 'x'));
    return r.status == WriteStatus::kIoError ? 0 : 1;
  }));
  EXPECT_EQ(half_way, 0);
  EXPECT_EQ(Slurp(path), Gbk("[地址码1]\r\n第1路名称=新\r\n"));

  // When the file cannot be written either, the write says so and the file stays.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int refused = Wait(Spawn(true, [&] {
    const WriteResult r = WriteString(path.string(), "地址码1", "第1路名称", "再新");
    return r.status == WriteStatus::kIoError && r.detail.find(path.string()) != std::string::npos ? 0 : 1;
  }));
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(Slurp(path), Gbk("[地址码1]\r\n第1路名称=新\r\n"));
  EXPECT_EQ(DirEntries(folder), std::vector<std::string>{"name.txt"});
}

TEST(ProfileWrite, TwoProcessesWritingAtOnceLoseNoneOfTheirValues) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "name.txt").string();
  constexpr int kWrites = 150;
  auto writer = [&](const std::string& section) {
    return [&, section] {
      for (int i = 0; i < kWrites; ++i) {
        if (!WriteString(path, section, "k" + std::to_string(i), std::to_string(i))) return 1;
      }
      return 0;
    };
  };
  // Both children start together and write at the same time.
  const pid_t first = Spawn(false, writer("a"));
  const pid_t second = Spawn(false, writer("b"));
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
  int missing = 0;
  for (const char* section : {"a", "b"}) {
    for (int i = 0; i < kWrites; ++i) {
      if (ReadString(path, section, "k" + std::to_string(i)) != std::to_string(i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace mirelle::profile
