// The console with its name file, offscreen: creating the file at the first start, the captions
// per address text, the rename dialog, and a file that goes away or cannot be written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "console_test_env.h"
#include "file_bytes.h"
#include "main_form.h"
#include "name_form.h"
#include "profile_file.h"
#include "spin_selector.h"

namespace mirelle {
namespace {

namespace fs = std::filesystem;
constexpr int kWaitMs = 3000;
const char* const kCaption = "16路串口控制继电器板V7.3";

using testing::PutBytes;
using testing::Slurp;

void Put(const fs::path& p, const std::string& utf8) { PutBytes(p, profile::Utf8ToGbk(utf8).value()); }

std::string Gbk(const std::string& utf8) { return profile::Utf8ToGbk(utf8).value(); }

// The content of a new name file, as UTF-8.
std::string DefaultFileText(const std::string& caption) {
  std::string text = "[软件属性]\r\n名称=" + caption + "\r\n";
  for (int a = 0; a <= 255; ++a) {
    text += "[地址码" + std::to_string(a) + "]\r\n";
    for (int n = 1; n <= 16; ++n) text += "第" + std::to_string(n) + "路名称=第" + std::to_string(n) + "路\r\n";
  }
  return text;
}

// The default file with one name changed.
std::string WithName(std::string text, int address, int channel, const std::string& name) {
  const std::size_t section = text.find("[地址码" + std::to_string(address) + "]\r\n");
  const std::string line = "第" + std::to_string(channel) + "路名称=第" + std::to_string(channel) + "路\r\n";
  const std::size_t at = text.find(line, section);
  return text.replace(at, line.size(), "第" + std::to_string(channel) + "路名称=" + name + "\r\n");
}

class NameFileTest : public ::testing::Test {
 protected:
  void TearDown() override { form.reset(); }

  void Start() {
    form = std::make_unique<main_form>();
    form->Timer1()->stop();
    form->show();
  }

  std::string Captions() const {
    std::string out;
    for (int n = 1; n <= 16; ++n) out += (n > 1 ? "|" : "") + form->Label4(n)->text().toStdString();
    return out;
  }
  static std::string DefaultCaptions() {
    std::string out;
    for (int n = 1; n <= 16; ++n) out += (n > 1 ? "|" : "") + ("第" + std::to_string(n) + "路");
    return out;
  }

  void TypeAddress(const QString& text) {
    QLineEdit* box = form->add()->box();
    box->selectAll();
    QTest::keyClicks(box, text);
    ASSERT_EQ(box->text(), text);
  }

  void add_Change() { form->add_Change(); }
  void ClickCaption(int n) { QTest::mouseClick(form->Label4(n), Qt::LeftButton); }
  name_form* Dialog() const { return form->rename_dialog(); }
  // Chinese text comes from an input method, as the operator's does.
  void TypeName(const QString& text) {
    QLineEdit* box = Dialog()->mingcheng();
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    QInputMethodEvent typed;
    typed.setCommitString(text);
    QApplication::sendEvent(box, &typed);
    ASSERT_EQ(box->text(), text);
  }
  // OK that stores: the dialog goes.
  void ClickOkAndWaitForClose() {
    QTest::mouseClick(Dialog()->Command_ok(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Dialog() == nullptr; }, kWaitMs));
  }

  std::string File() const { return Slurp(names.file()); }
  // The files beside name.txt: the copies kept before a reset.
  std::vector<std::string> Copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(names.path())) {
      if (e.path().filename() != "name.txt") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Name(const char* section, const char* key) const {
    return profile::ReadString(names.file().string(), section, key);
  }

  testing::NameDir names;
  testing::BoxRecorder boxes;
  std::unique_ptr<main_form> form;
};

TEST_F(NameFileTest, FirstStartWithoutAFileTellsItIsMissingCreatesItAndShowsTheDefaultNames) {
  boxes.on_box = [this](QWidget* parent) {
    const auto* window = qobject_cast<main_form*>(parent);
    return std::string(fs::exists(names.file()) ? "file" : "no file") + " | " +
           (window ? window->windowTitle().toStdString() + " | " + window->Label4(1)->text().toStdString() : "?");
  };
  Start();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  const ConsoleMessage& missing = boxes.boxes[0].message;
  EXPECT_EQ(missing.icon, QMessageBox::Critical);
  EXPECT_EQ(missing.title, "File Not Found");
  EXPECT_EQ(missing.text, names.qfile() + " not found.");
  EXPECT_EQ(boxes.boxes[0].note, "no file | 16路串口控制继电器板V7.3 | 第一路");
  const ConsoleMessage& created = boxes.boxes[1].message;
  EXPECT_EQ(created.icon, QMessageBox::NoIcon);
  EXPECT_EQ(created.title, QCoreApplication::applicationName());
  EXPECT_EQ(created.text, "名称文件被创建。");
  // Created with the caption set, and the captions are loaded only after the box.
  EXPECT_EQ(boxes.boxes[1].note, "file | 16路串口控制继电器板V7.3 | 第一路");

  EXPECT_EQ(form->windowTitle(), kCaption);
  EXPECT_EQ(Captions(), DefaultCaptions());
  // All 4097 values in the order of the table, GBK with CRLF.
  EXPECT_EQ(File(), profile::Utf8ToGbk(DefaultFileText(kCaption)).value());
}

TEST_F(NameFileTest, AnExistingFileGivesTheCaptionAndTheNamesWithoutABoxAndIsNotWritten) {
  struct Case {
    const char* what;
    const char* file;
    const char* caption;
  } cases[] = {
      {"caption stored",
       "[软件属性]\r\n名称=我的控制台\r\n[地址码0]\r\n第1路名称=零\r\n[地址码1]\r\n第1路名称=进水泵\r\n第2路名称=\r\n"
       "第16路名称=排风扇\r\n",
       "我的控制台"},
      {"no caption key, LF lines",
       "[软件属性]\n[地址码0]\n第1路名称=零\n[地址码1]\n第1路名称=进水泵\n第16路名称=排风扇\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(names.file(), c.file);
    const std::string before = File();
    boxes.boxes.clear();
    Start();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(form->windowTitle(), c.caption);
    EXPECT_EQ(Captions(), "进水泵|||||||||||||||排风扇");
    EXPECT_EQ(File(), before);
    form.reset();
  }
}

// Files a person or a Windows build may have written: every form reads as a Windows build
// reads it, so none of them loses its names at the start.
TEST_F(NameFileTest, FileFormsThatAWindowsBuildReadsKeepTheirNamesAtTheStart) {
  const std::string names_part = "第1路名称=进水泵\r\n第16路名称=排风扇\r\n";
  struct Case {
    const char* what;
    std::string bytes;  // as it lies on disk
    const char* caption;
  } cases[] = {
      {"blanks around section names, keys and values",
       Gbk(" [软件属性] \r\n  名称 =  我的控制台 \r\n\t[ 地址码0 ]\r\n[地址码1]  \r\n 第1路名称 = 进水泵\r\n"
           "第16路名称=\t排风扇 \r\n"),
       "我的控制台"},
      {"values in double quotes", Gbk("[软件属性]\r\n名称=\"我的控制台\"\r\n[地址码0]\r\n[地址码1]\r\n"
                                     "第1路名称=\"进水泵\"\r\n第16路名称= \"排风扇\" \r\n"),
       "我的控制台"},
      {"comments and blank lines", Gbk("; 名称文件\r\n\r\n[软件属性]\r\n# 标题\r\n名称=我的控制台\r\n\r\n[地址码0]\r\n"
                                      "; 地址 1\r\n[地址码1]\r\n; 第1路名称=旧\r\n" + std::string(names_part)),
       "我的控制台"},
      {"LF line ends", Gbk("[软件属性]\n名称=我的控制台\n[地址码0]\n[地址码1]\n第1路名称=进水泵\n第16路名称=排风扇\n"),
       "我的控制台"},
      {"UTF-8 with BOM",
       "\xEF\xBB\xBF[软件属性]\r\n名称=我的控制台\r\n[地址码0]\r\n[地址码1]\r\n" + names_part, "我的控制台"},
      {"UTF-8 without BOM", "[软件属性]\n名称=我的控制台\n[地址码0]\n[地址码1]\n第1路名称=进水泵\n第16路名称=排风扇\n",
       "我的控制台"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutBytes(names.file(), c.bytes);
    boxes.boxes.clear();
    Start();
    EXPECT_TRUE(boxes.boxes.empty()) << (boxes.boxes.empty() ? "" : boxes.Texts().front());
    EXPECT_EQ(form->windowTitle(), c.caption);
    EXPECT_EQ(Captions(), "进水泵|||||||||||||||排风扇");
    EXPECT_TRUE(File() == c.bytes) << "the file was rewritten";
    EXPECT_EQ(Copies(), std::vector<std::string>{});
    form.reset();
  }
}

// A file without the section of address 0 gets the defaults, but only once the old file is
// kept beside it under a name of its own, which the box names.
TEST_F(NameFileTest, AFileWithoutAddressZeroIsResetOnlyAfterKeepingACopyThatTheBoxNames) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"binary junk", std::string("\x00\xFF\xFE[\x81]\x00\r\x80\n=\xC3", 12) + std::string(300, '\xA5')},
      {"other sections only", Gbk("[软件属性]\r\n名称=旧\r\n[地址码1]\r\n第1路名称=旧一\r\n[其他]\r\n备注=留\r\n")},
      {"address 0 only inside a comment", Gbk("; [地址码0]\r\n[地址码1]\r\n第1路名称=旧一\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& copy : Copies()) fs::remove(names.path() / copy);
    PutBytes(names.file(), c.bytes);
    boxes.boxes.clear();
    Start();
    ASSERT_EQ(Copies().size(), 1u);
    const fs::path kept = names.path() / Copies().front();
    EXPECT_EQ(Slurp(kept), c.bytes);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    const QString text = boxes.boxes[0].message.text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("名称文件被创建。\n"))) << text.toStdString();
    EXPECT_NE(text.indexOf(QString::fromStdString(kept.string())), -1) << text.toStdString();
    EXPECT_EQ(form->windowTitle(), kCaption);
    EXPECT_EQ(Captions(), DefaultCaptions());
    EXPECT_EQ(Name("地址码0", "第1路名称"), "第1路");
    EXPECT_EQ(Name("地址码1", "第1路名称"), "第1路");
    form.reset();
  }
  // Sections that are not defaults stay in the reset file.
  EXPECT_EQ(Name("地址码1", "第1路名称"), "第1路");

  // A second reset keeps a second copy and leaves the first as it was.
  for (const std::string& copy : Copies()) fs::remove(names.path() / copy);
  PutBytes(names.file(), Gbk("[地址码1]\r\n第1路名称=第一次\r\n"));
  Start();
  form.reset();
  ASSERT_EQ(Copies().size(), 1u);
  const std::string first_copy = Copies().front();
  PutBytes(names.file(), Gbk("[地址码1]\r\n第1路名称=第二次\r\n"));
  boxes.boxes.clear();
  Start();
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(Slurp(names.path() / first_copy), Gbk("[地址码1]\r\n第1路名称=第一次\r\n"));
  const std::string second_copy = copies[0] == first_copy ? copies[1] : copies[0];
  EXPECT_EQ(Slurp(names.path() / second_copy), Gbk("[地址码1]\r\n第1路名称=第二次\r\n"));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_NE(boxes.boxes[0].message.text.indexOf(QString::fromStdString(second_copy)), -1);

  // A rename after the reset survives the next start: the file counts as complete now.
  ClickCaption(1);
  TypeName("新一");
  ClickOkAndWaitForClose();
  form.reset();
  boxes.boxes.clear();
  Start();
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(form->Label4(1)->text(), "新一");
  EXPECT_EQ(Copies().size(), 2u);
}

TEST_F(NameFileTest, AFileWithoutAddressZeroStaysAsItWasWhenNoCopyCanBeKept) {
  const std::string old = Gbk("[软件属性]\r\n名称=旧标题\r\n[地址码1]\r\n第1路名称=旧一\r\n") + std::string(200, ';');
  PutBytes(names.file(), old);
  {
    // As on a full disk: the copy cannot be written.
    testing::FileSizeLimit limit(100);
    Start();
  }
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].message.icon, QMessageBox::Critical);
  EXPECT_NE(boxes.boxes[0].message.text.indexOf(QStringLiteral("副本")), -1) << boxes.boxes[0].message.text.toStdString();
  EXPECT_TRUE(File() == old) << "the file was changed";
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  EXPECT_EQ(form->windowTitle(), "旧标题");
  EXPECT_EQ(form->Label4(1)->text(), "旧一");
}

TEST_F(NameFileTest, RenamingChannel3OfAddress5StoresThatNameAndShowsItAtOnce) {
  Start();
  TypeAddress("5");
  EXPECT_EQ(Captions(), DefaultCaptions());
  ClickCaption(3);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_TRUE(Dialog()->isVisible());
  EXPECT_FALSE(Dialog()->isModal());
  EXPECT_EQ(Dialog()->windowTitle(), "更改名称");
  EXPECT_EQ(Dialog()->add(), "5");
  EXPECT_EQ(Dialog()->xianlu(), "3");
  EXPECT_EQ(Dialog()->mingcheng()->text(), "第3路");
  // The main window stays usable meanwhile.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  TypeName("冷却泵");
  ClickOkAndWaitForClose();
  EXPECT_EQ(form->Label4(3)->text(), "冷却泵");
  EXPECT_EQ(File(), profile::Utf8ToGbk(WithName(DefaultFileText(kCaption), 5, 3, "冷却泵")).value());
  TypeAddress("4");
  EXPECT_EQ(Captions(), DefaultCaptions());
  // Only the two boxes of the first start.
  EXPECT_EQ(boxes.boxes.size(), 2u);
}

TEST_F(NameFileTest, AnEmptyNameEmptiesTheCaptionWhichStillOpensTheDialog) {
  Start();
  ClickCaption(3);
  TypeName("");
  ClickOkAndWaitForClose();
  EXPECT_EQ(form->Label4(3)->text(), "");
  EXPECT_EQ(File(), profile::Utf8ToGbk(WithName(DefaultFileText(kCaption), 1, 3, "")).value());
  ClickCaption(3);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->mingcheng()->text(), "");
}

TEST_F(NameFileTest, AnAddressTextWithALeadingZeroFindsNoNames) {
  Start();
  boxes.boxes.clear();
  TypeAddress("01");
  EXPECT_EQ(Captions(), "|||||||||||||||");
  EXPECT_TRUE(boxes.boxes.empty());
  // The dialog reads the same section; Cancel writes nothing.
  const std::string before = File();
  ClickCaption(2);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->add(), "01");
  EXPECT_EQ(Dialog()->mingcheng()->text(), "");
  QTest::mouseClick(Dialog()->Command_cansel(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Dialog() == nullptr; }, kWaitMs));
  EXPECT_EQ(File(), before);
}

TEST_F(NameFileTest, AboveAddress255TheDialogShowsWhatIsStoredForTheClickedChannelAtEveryClick) {
  Start();
  ASSERT_TRUE(profile::WriteString(names.file().string(), "地址码300", "第7路名称", "三百七"));
  TypeAddress("300");
  EXPECT_EQ(form->Label4(7)->text(), "三百七");
  ClickCaption(3);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->mingcheng()->text(), "");
  TypeName("甲");
  // A click on another caption while the dialog is open: that channel's name, not the typed text.
  ClickCaption(7);
  EXPECT_EQ(Dialog()->xianlu(), "7");
  EXPECT_EQ(Dialog()->mingcheng()->text(), "三百七");
  ClickCaption(3);
  EXPECT_EQ(Dialog()->mingcheng()->text(), "");
  ClickOkAndWaitForClose();
  EXPECT_EQ(Name("地址码300", "第7路名称"), "三百七");
  EXPECT_EQ(Name("地址码300", "第3路名称"), "");
}

TEST_F(NameFileTest, DeletingTheFileWhileRunningEmptiesTheCaptionsWithABoxPerNameAndDoesNotCreateIt) {
  Start();
  fs::remove(names.file());
  boxes.boxes.clear();
  TypeAddress("2");
  EXPECT_EQ(Captions(), "|||||||||||||||");
  ASSERT_EQ(boxes.boxes.size(), 16u);
  for (const testing::RecordedBox& box : boxes.boxes) {
    EXPECT_EQ(box.message.title, "File Not Found");
    EXPECT_EQ(box.message.text, names.qfile() + " not found.");
  }
  // Loading the dialog reads once, OK writes once: a box each, and the typed name stays.
  boxes.boxes.clear();
  ClickCaption(4);
  TypeName("泵");
  QTest::mouseClick(Dialog()->Command_ok(), Qt::LeftButton);
  EXPECT_EQ(boxes.boxes.size(), 2u);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_TRUE(Dialog()->isVisible());
  EXPECT_EQ(Dialog()->mingcheng()->text(), "泵");
  EXPECT_FALSE(fs::exists(names.file()));

  // The next start creates it again.
  form.reset();
  boxes.boxes.clear();
  Start();
  EXPECT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(Captions(), DefaultCaptions());
}

TEST_F(NameFileTest, OkStoresUnderTheChannelAndAddressTheDialogShows) {
  Start();
  ClickCaption(3);
  name_form* const dialog = Dialog();
  TypeName("甲");
  // Another caption while the dialog is open: the same dialog, loaded for that channel.
  ClickCaption(7);
  EXPECT_EQ(Dialog(), dialog);
  EXPECT_EQ(Dialog()->xianlu(), "7");
  EXPECT_EQ(Dialog()->mingcheng()->text(), "第7路");
  TypeName("乙");
  // The address box changing under the open dialog does not move the name elsewhere.
  TypeAddress("9");
  ClickOkAndWaitForClose();
  EXPECT_EQ(Name("地址码1", "第7路名称"), "乙");
  EXPECT_EQ(Name("地址码1", "第3路名称"), "第3路");
  EXPECT_EQ(Name("地址码9", "第7路名称"), "第7路");
  EXPECT_EQ(form->Label4(7)->text(), "第7路");  // the captions of address 9
}

TEST_F(NameFileTest, TextThatWouldChangeTheFilesLayoutIsRefusedWithAReasonAndKeptInTheDialog) {
  Start();
  struct Case {
    const char* what;
    const char* address;
    QString name;
    const char* reason;  // part of the box text
  } cases[] = {
      {"bracket in the address text", "5]", QStringLiteral("泵"), "]"},
      {"line break in the name", "5", QStringLiteral("泵\n[地址码6]"), "换行"},
      {"character without a GBK form", "5", QStringLiteral("泵😀"), "😀"},
  };
  const std::string before = File();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypeAddress(QString::fromUtf8(c.address));
    ClickCaption(1);
    Dialog()->mingcheng()->setText(c.name);
    boxes.boxes.clear();
    QTest::mouseClick(Dialog()->Command_ok(), Qt::LeftButton);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].message.icon, QMessageBox::Warning);
    EXPECT_NE(boxes.boxes[0].message.text.toStdString().find(c.reason), std::string::npos)
        << boxes.boxes[0].message.text.toStdString();
    ASSERT_NE(Dialog(), nullptr);
    EXPECT_EQ(Dialog()->mingcheng()->text(), c.name);
    EXPECT_EQ(File(), before);
  }
  // Brackets and equals signs in a name are stored and come back as typed.
  TypeAddress("5");
  ClickCaption(1);
  TypeName("[地址码6]=x");
  ClickOkAndWaitForClose();
  EXPECT_EQ(form->Label4(1)->text(), "[地址码6]=x");
  EXPECT_EQ(Name("地址码6", "第1路名称"), "第1路");
}

TEST_F(NameFileTest, ANameLongerThanTheFileHoldsIsRefusedAtOkAndStaysInTheDialog) {
  Start();
  const std::string before = File();
  QString longest, too_long;
  for (int i = 0; i < 127; ++i) longest += QStringLiteral("泵");  // 254 bytes in GBK
  too_long = longest + QStringLiteral("x");
  ClickCaption(2);
  TypeName(too_long);
  boxes.boxes.clear();
  QTest::mouseClick(Dialog()->Command_ok(), Qt::LeftButton);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].message.icon, QMessageBox::Warning);
  EXPECT_NE(boxes.boxes[0].message.text.indexOf(QStringLiteral("254")), -1) << boxes.boxes[0].message.text.toStdString();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->mingcheng()->text(), too_long);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(form->Label4(2)->text(), "第2路");

  // The longest name that fits is stored and shown whole.
  TypeName(longest);
  ClickOkAndWaitForClose();
  EXPECT_EQ(form->Label4(2)->text(), longest);
  EXPECT_EQ(QString::fromStdString(Name("地址码1", "第2路名称")), longest);

  // A longer name put into the file by hand: the caption shows what fits, the dialog all of it,
  // and OK does not cut it silently.
  std::string text = File();
  const std::string gbk_longest = Gbk(longest.toStdString());
  text.replace(text.find(gbk_longest), gbk_longest.size(), gbk_longest + "yz");
  PutBytes(names.file(), text);
  add_Change();
  EXPECT_EQ(form->Label4(2)->text(), longest);
  ClickCaption(2);
  EXPECT_EQ(Dialog()->mingcheng()->text(), longest + QStringLiteral("yz"));
  boxes.boxes.clear();
  QTest::mouseClick(Dialog()->Command_ok(), Qt::LeftButton);
  EXPECT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(File(), text);
}

TEST_F(NameFileTest, AFileThatCannotBeWrittenIsReportedNeverAnnouncedAndTheNameStaysInTheDialog) {
  {
    // No directory to create the file in.
    const QString missing_dir = QString::fromStdString((names.path() / "gone").string());
    SetNameFileDir(missing_dir);
    Start();
    const std::vector<std::string> texts = boxes.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], (missing_dir + "/name.txt not found.").toStdString());
    EXPECT_EQ(boxes.boxes[1].message.icon, QMessageBox::Critical);
    EXPECT_NE(texts[1].find("名称文件没有创建"), std::string::npos) << texts[1];
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "名称文件被创建。"), 0);
    // The captions then read a missing file, one box each.
    EXPECT_EQ(texts.size(), 2u + 16u);
    EXPECT_EQ(Captions(), "|||||||||||||||");
    EXPECT_FALSE(fs::exists(names.path() / "gone"));
    form.reset();
    SetNameFileDir(QString::fromStdString(names.path().string()));
  }
  boxes.boxes.clear();
  Start();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  const std::string before = File();
  ClickCaption(3);
  TypeName("冷却泵");
  boxes.boxes.clear();
  {
    // As on a full disk.
    testing::FileSizeLimit limit(1000);
    QTest::mouseClick(Dialog()->Command_ok(), Qt::LeftButton);
  }
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_NE(boxes.boxes[0].message.text.indexOf("无法写入名称文件"), -1) << boxes.boxes[0].message.text.toStdString();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->mingcheng()->text(), "冷却泵");
  EXPECT_EQ(File(), before);
  EXPECT_EQ(form->Label4(3)->text(), "第3路");
  // Once there is room again the same OK stores it.
  ClickOkAndWaitForClose();
  EXPECT_EQ(form->Label4(3)->text(), "冷却泵");
}

}  // namespace
}  // namespace mirelle
