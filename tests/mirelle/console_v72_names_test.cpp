// The name file in V7.2 and V7.21: as in V7.3, under the V7.2 caption.
#include <filesystem>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "profile_file.h"

namespace mirelle {
namespace {

using EarlierBuildTest = ConsoleFixture;
static_assert(console_switches.has_name_file && !console_switches.has_address_tools);

TEST_F(EarlierBuildTest, TheNameFileWorksAsInV73UnderTheV72Caption) {
  // The window of SetUp found no file and created it.
  EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{(names.qfile() + " not found.").toStdString(), "名称文件被创建。"}));
  EXPECT_EQ(form->windowTitle(), "16路串口控制继电器板V7.2");
  EXPECT_EQ(profile::ReadString(names.file().string(), "软件属性", "名称"), "16路串口控制继电器板V7.2");
  EXPECT_EQ(form->Label4(16)->text(), "第16路");

  QTest::mouseClick(form->Label4(3), Qt::LeftButton);
  ASSERT_NE(form->rename_dialog(), nullptr);
  EXPECT_EQ(form->rename_dialog()->mingcheng()->text(), "第3路");
  form->rename_dialog()->mingcheng()->setText(QStringLiteral("泵"));
  QTest::mouseClick(form->rename_dialog()->Command_ok(), Qt::LeftButton);
  EXPECT_EQ(form->Label4(3)->text(), "泵");

  // A file that V7.3 created keeps its caption here.
  ASSERT_TRUE(profile::WriteString(names.file().string(), "软件属性", "名称", "16路串口控制继电器板V7.3"));
  form.reset();
  boxes.boxes.clear();
  form = std::make_unique<main_form>();
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(form->windowTitle(), "16路串口控制继电器板V7.3");
  EXPECT_EQ(form->Label4(3)->text(), "泵");
}

}  // namespace
}  // namespace mirelle
