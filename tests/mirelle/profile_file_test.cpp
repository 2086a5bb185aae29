// The profile file reader and writer against small fixture files, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console_test_env.h"
#include "profile_file.h"
#include "test_env.h"

namespace mirelle::profile {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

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
      // Not exactly "[name]": no section of that name, and its keys belong to no other section.
      {"地址码3", "第2路名称", ""},
      {"地址码2", "第2路名称", ""},
      {"地址码4", "第1路名称", ""},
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

TEST(ProfileRead, ASectionLineCountsOnlyWhenItIsExactlyTheBracketedName) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "name.txt";
  struct Case {
    const char* content;
    bool found;
  } cases[] = {
      {"[x]\r\n[地址码0]\r\nk=v\r\n", true},
      {"[地址码0]\nk=v\n", true},
      {"[地址码0]", true},
      {" [地址码0]\r\n", false},  // a blank before the bracket
      {"[地址码0] \r\n", false},
      {"[地址码00]\r\n", false},
      {"[地址码0\r\n", false},
      {"k=[地址码0]\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(path, Gbk(c.content));
    EXPECT_EQ(HasSectionLine(path.string(), "地址码0"), c.found);
  }
  Put(path, "[ABC]\r\n");
  EXPECT_FALSE(HasSectionLine(path.string(), "abc"));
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
  // The damaged header is kept with its lines, and address 0 has a section of its own now.
  EXPECT_NE(Slurp(one_pass).find(Gbk(" [地址码0]\r\n第2路名称=泵\r\n备注=x\r\n")), std::string::npos);
  EXPECT_TRUE(HasSectionLine(one_pass.string(), "地址码0"));
  EXPECT_EQ(ReadString(one_pass.string(), "地址码0", "第2路名称"), "第2路");
  EXPECT_EQ(ReadString(one_pass.string(), "其他", "k"), "v");
  EXPECT_EQ(ReadString(one_pass.string(), "地址码1", "第16路名称"), "第16路");
}

using mirelle::testing::FileSizeLimit;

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

}  // namespace
}  // namespace mirelle::profile
