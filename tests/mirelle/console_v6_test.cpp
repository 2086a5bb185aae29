// V6 keeps no name file: no file, no boxes, the design captions.
#include <filesystem>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace mirelle {
namespace {

using EarlierBuildTest = ConsoleFixture;
namespace fs = std::filesystem;
static_assert(!console_switches.has_name_file);

TEST_F(EarlierBuildTest, V6KeepsNoFileAndItsDesignCaptions) {
  EXPECT_TRUE(fs::is_empty(names.path()));
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(form->windowTitle(), QStringLiteral("串口控制继电器板V6  ") + QStringLiteral(RELAY_SHOP_URL));
  EXPECT_EQ(form->Label4(1)->text(), "第一路");
  EXPECT_EQ(form->Label4(16)->text(), "第十六路");

  QTest::mouseClick(form->Label4(3), Qt::LeftButton);
  EXPECT_EQ(form->rename_dialog(), nullptr);
  TypeAddress("7");
  EXPECT_EQ(form->add()->value(), 7);
  EXPECT_EQ(form->Label4(3)->text(), "第三路");
  form->add()->setValue(9);
  EXPECT_EQ(form->add()->text(), "9");
  EXPECT_TRUE(fs::is_empty(names.path()));
  EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace
}  // namespace mirelle
