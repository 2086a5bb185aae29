// The earlier console builds (V7.2, V7.21, V6) against the simulator. This source is compiled
// once per build with that build's switches; what differs between them is asked of the switches.
#include <string>

#include "console_fixture.h"

namespace mirelle {
namespace {

using EarlierBuildTest = ConsoleFixture;

constexpr bool kJog = console_switches.switch_on_command == relay::CMD_CHANNEL_JOG;
static_assert(!console_switches.has_address_tools, "these tests are for the builds without the address tools");

TEST_F(EarlierBuildTest, ARedLampQueuesTheBuildsSwitchOnFrameAndAGreenOneSwitchesOff) {
  StartBoards({relaysim::BoardConfig{1, 0x0000, -1, false}, relaysim::BoardConfig{3, 0x0000, -1, false}});
  OpenPort();
  TypeAddress("3");
  ASSERT_EQ(TickAnswered(), "55 03 10 00 00 00 00 68");
  ASSERT_EQ(Looks(), "RRRRRRRRRRRRRRRR");
  ClickLamp(5);
  EXPECT_EQ(TickAnswered(), kJog ? "55 03 21 00 00 FA 05 78" : "55 03 12 00 00 00 05 6F");

  TypeAddress("1");
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ClickLamp(16);
  EXPECT_EQ(TickAnswered(), kJog ? "55 01 21 00 00 FA 10 81" : "55 01 12 00 00 00 10 78");
  // The board's answer shows the channel closed (a jog closes it for a while).
  ASSERT_EQ(Looks(), "RRRRRRRRRRRRRRRG");
  ClickLamp(16);
  EXPECT_EQ(TickAnswered(), "55 01 11 00 00 00 10 77");
}

TEST_F(EarlierBuildTest, AQueuedCommandGoesToTheAddressTheBoxShowsWhenTheFrameIsSent) {
  StartBoards({relaysim::BoardConfig{1, 0x0000, -1, false}, relaysim::BoardConfig{2, 0x0000, -1, false}});
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ClickLamp(1);
  EXPECT_EQ(form->link().pending_cmd(), (PendingCmd{console_switches.switch_on_command, console_switches.switch_on_d3, 1}));
  TypeAddress("2");
  EXPECT_EQ(TickAnswered(), kJog ? "55 02 21 00 00 FA 01 73" : "55 02 12 00 00 00 01 6A");

  // While the box holds no number the command is not sent anywhere, and later ticks do not
  // bring it back.
  QTest::mouseClick(form->closeall(), Qt::LeftButton);
  TypeAddress("abc");
  sim->ClearLog();
  form->link().Timer1_Timer();
  EXPECT_EQ(form->link().pending_flag(), 0);
  TypeAddress("2");
  EXPECT_EQ(TickAnswered(), "55 02 10 00 00 00 00 67");
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(EarlierBuildTest, EveryAcceptedReplyPaintsTheLampsAndTheAddressBoxNeverMoves) {
  EXPECT_EQ(form->Command1(), nullptr);
  EXPECT_EQ(form->Command2(), nullptr);
  StartBoard(1, 0x0001);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ASSERT_EQ(Looks(), "GRRRRRRRRRRRRRRR");
  sim->SetSilent(1, true);

  // A status reply from address 7 while the box shows 1.
  Tick();
  Receive(Reply(7, relay::CMD_QUERY_STATUS, 0x80, 0x01));
  EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRG");
  EXPECT_EQ(Texts(), "GRRRRRRRRRRRRRRG");
  EXPECT_EQ(form->link().link_countdown(), kFreshTicks);

  // An address reply is painted like any other; the address stays.
  Tick();
  Receive({0x22, 0x03, 0x40, 0x00, 0x00, 0x00, 0x00, 0x65});
  EXPECT_EQ(Looks(), "RRRRRRRRRRRRRRRR");
  EXPECT_EQ(form->add()->text(), "1");
  EXPECT_EQ(form->add()->value(), 1);
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
}

TEST_F(EarlierBuildTest, TheLampsTurnUnknownOnTheSixthQuietTickOf50Ms) {
  // Five ticks of 50 ms count the reply down; the sixth, 250 to 300 ms after it, paints.
  EXPECT_EQ(form->Timer1()->interval(), 50);
  EXPECT_EQ(form->Timer1()->timerType(), Qt::PreciseTimer);
  StartBoard(1, 0x00FF);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  sim->SetSilent(1, true);
  ExpectUnknownOnTheSixthQuietTick("GGGGGGGGRRRRRRRR");
}

TEST_F(EarlierBuildTest, TheWindowHasTheBuildsGeometry) {
  const bool v6 = console_switches.form_layout == FormLayout::V6;
  // Twips at 15 to the pixel.
  EXPECT_EQ(form->Picture1(1)->x(), v6 ? 72 : 96);
  EXPECT_EQ(form->Picture1(8)->x(), v6 ? 72 : 96);
  EXPECT_EQ(form->Picture1(9)->x(), 256);
  EXPECT_EQ(form->openall()->x(), v6 ? 88 : 112);
  EXPECT_EQ(form->closeall()->x(), 240);
  struct Caption {
    int n;
    QSize v6, v7;
  } captions[] = {{1, {65, 25}, {89, 41}},   {10, {65, 25}, {89, 41}}, {11, {81, 25}, {89, 41}},
                  {12, {81, 25}, {89, 41}},  {13, {89, 25}, {89, 41}}, {14, {97, 25}, {89, 41}},
                  {16, {89, 25}, {89, 41}}};
  for (const Caption& c : captions) {
    SCOPED_TRACE(c.n);
    const QSize size = form->Label4(c.n)->size();
    if (v6) {
      EXPECT_EQ(size, c.v6);
    } else {
      // Two lines of the caption font, down to the next caption at most.
      EXPECT_EQ(size.width(), c.v7.width());
      EXPECT_GE(size.height(), c.v7.height());
      EXPECT_LE(size.height(), 48);
    }
  }
  EXPECT_EQ(form->Label4(1)->pos(), QPoint(8, 112));
  EXPECT_EQ(form->size(), QSize(448, 531));
}

}  // namespace
}  // namespace mirelle
