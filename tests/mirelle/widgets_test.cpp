// The shared lamp and spin selector.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include "lamp.h"
#include "plain_text.h"
#include "spin_selector.h"

namespace ui {
namespace {

TEST(ParseSelectorNumber, TakesDecimalDigitsInRangeOnly) {
  struct Case {
    const char* text;
    int maximum;
    std::optional<int> want;
  } cases[] = {
      {"0", 255, 0},          {"255", 255, 255},      {"01", 255, 1},          {"007", 255, 7},
      {"256", 255, {}},       {"", 255, {}},          {"abc", 255, {}},        {"-1", 255, {}},
      {" 7", 255, {}},        {"7 ", 255, {}},        {"1e2", 255, {}},        {"+3", 255, {}},
      {"99999999999999", 255, {}},                    {"15", 15, 15},          {"16", 15, {}},
      {"٣", 255, {}},  // a digit of another script is not a port or board number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSelectorNumber(QString::fromUtf8(c.text), c.maximum), c.want) << '"' << c.text << '"';
  }
}

class SpinSelectorTest : public ::testing::Test {
 protected:
  QWidget parent;
  SpinSelector selector{255, 1, &parent};
  QSignalSpy changes{&selector, &SpinSelector::textChanged};

  void Up() { QTest::mouseClick(selector.arrows()->upButton(), Qt::LeftButton); }
  void Down() { QTest::mouseClick(selector.arrows()->downButton(), Qt::LeftButton); }
  void Type(const QString& text) {
    selector.box()->selectAll();
    QTest::keyClicks(selector.box(), text);
  }
};

TEST_F(SpinSelectorTest, ArrowsWriteTheNumberIntoTheBoxAndStopAtTheEnds) {
  EXPECT_EQ(selector.text(), "1");
  Up();
  EXPECT_EQ(selector.text(), "2");
  Down();
  Down();
  EXPECT_EQ(selector.text(), "0");
  const int before = changes.count();
  Down();  // nothing below 0
  EXPECT_EQ(selector.text(), "0");
  EXPECT_EQ(changes.count(), before);

  selector.setValue(255);
  EXPECT_EQ(selector.text(), "255");
  Up();  // nothing above the maximum
  EXPECT_EQ(selector.value(), 255);
  EXPECT_EQ(selector.text(), "255");
}

TEST_F(SpinSelectorTest, TypedTextStaysAsTypedAndMovesTheArrowsWhenItIsANumber) {
  Type("01");
  EXPECT_EQ(selector.text(), "01");
  EXPECT_EQ(selector.value(), 1);
  EXPECT_TRUE(selector.valid());
  Type("7");
  EXPECT_EQ(selector.value(), 7);
  EXPECT_EQ(changes.last().at(0).toString(), "7");
  Up();  // the arrows go on from the typed number
  EXPECT_EQ(selector.text(), "8");
}

TEST_F(SpinSelectorTest, InvalidTextIsKeptAndShownUntilANumberComesBack) {
  selector.setInvalidToolTip("0..255");
  const QColor normal = selector.box()->palette().color(QPalette::Base);
  for (const char* text : {"abc", "", "300"}) {
    SCOPED_TRACE(text);
    selector.setText("5");
    selector.setText(text);
    EXPECT_EQ(selector.text(), text);
    EXPECT_FALSE(selector.number().has_value());
    EXPECT_EQ(selector.value(), 5);  // the arrows stay where they were
    EXPECT_NE(selector.box()->palette().color(QPalette::Base), normal);
    EXPECT_EQ(selector.box()->toolTip(), "0..255");
  }
  Up();
  EXPECT_EQ(selector.text(), "6");
  EXPECT_EQ(selector.box()->palette().color(QPalette::Base), normal);
  EXPECT_TRUE(selector.box()->toolTip().isEmpty());
}

TEST(Lamp, AClickAnywhereOnItIsOneSignalAndTheColourReadsBackExactly) {
  Lamp lamp;
  lamp.resize(89, 41);
  lamp.setTextRect(QRect(0, 8, 81, 25));
  lamp.setText("  吸合");
  QSignalSpy clicks(&lamp, &Lamp::clicked);
  QTest::mouseClick(&lamp, Qt::LeftButton, {}, QPoint(20, 20));  // on the text
  QTest::mouseClick(&lamp, Qt::LeftButton, {}, QPoint(86, 2));   // beside it
  EXPECT_EQ(clicks.count(), 2);
  // Pressed on the lamp, released off it: no click, as with a button.
  QTest::mousePress(&lamp, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(&lamp, Qt::LeftButton, {}, QPoint(200, 5));
  EXPECT_EQ(clicks.count(), 2);

  lamp.setColor(QColor(0, 255, 0));
  EXPECT_EQ(lamp.color(), QColor(0, 255, 0));
  EXPECT_NE(lamp.color(), QColor(0, 254, 0));
  EXPECT_EQ(lamp.text(), "  吸合");
}

TEST(PlainToolTip, ShowsTheTextAsWritten) {
  for (const char* text : {"泵<b>1</b>", "A<br>B", "温度&lt;50", "<qt>x</qt>", "a  b\nc", "COM3 打开失败：busy"}) {
    SCOPED_TRACE(text);
    const QString plain = QString::fromUtf8(text);
    EXPECT_EQ(ToolTipShows(PlainToolTip(plain)), plain);
  }
  EXPECT_TRUE(PlainToolTip(QString()).isEmpty());
  // The check itself reads markup as Qt does.
  EXPECT_EQ(ToolTipShows(QStringLiteral("泵<b>1</b>")), "泵1");
}

}  // namespace
}  // namespace ui
