// The console end to end on a simulated board (console_fixture.h).
#include <filesystem>
#include <functional>
#include <string>

#include "console_fixture.h"
#include "plain_text.h"
#include "port_device.h"
#include "profile_file.h"

namespace mirelle {
namespace {

using ConsoleWindowTest = ConsoleFixture;

TEST_F(ConsoleWindowTest, EachOperatorActionWritesItsFrameOnTheNextTick) {
  StartBoard(1, 0x8000);  // channel 16 on, the others off
  OpenPort();
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* frame;
    bool answered;  // by the board at address 1
  } cases[] = {
      {"tick, nothing pending", [] {}, "55 01 10 00 00 00 00 66", true},
      {"tick, selected address 0", [&] { TypeAddress("0"); }, "55 00 10 00 00 00 00 65", false},
      {"lamp 16 green, clicked", [&] { ClickLamp(16); }, "55 01 11 00 00 00 10 77", true},
      {"lamp 1 red, clicked", [&] { ClickLamp(1); }, "55 01 12 00 00 00 01 69", true},
      {"all on", [&] { QTest::mouseClick(form->openall(), Qt::LeftButton); }, "55 01 13 00 00 FF FF 67", true},
      {"all off", [&] { QTest::mouseClick(form->closeall(), Qt::LeftButton); }, "55 01 13 00 00 00 00 69", true},
      {"read address", [&] { QTest::mouseClick(form->Command2(), Qt::LeftButton); }, "55 F5 40 00 00 00 00 8A",
       true},
      {"write address, box 3",
       [&] {
         TypeAddress("3");
         QTest::mouseClick(form->Command1(), Qt::LeftButton);
       },
       "55 F5 41 00 00 00 03 8E", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypeAddress("1");
    sim->SetMask(1, 0x8000);
    ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
    ASSERT_EQ(Looks(), "RRRRRRRRRRRRRRRG");
    c.act();
    // The answer is awaited so that it cannot turn up during the next case.
    EXPECT_EQ(c.answered ? TickAnswered() : Tick(), c.frame);
  }
}

TEST_F(ConsoleWindowTest, RepliesPaintTheLampsOfTheSelectedBoardWhateverTheirCommand) {
  StartBoard(1, 0x8001);
  OpenPort();
  EXPECT_EQ(Looks(), "YYYYYYYYYYYYYYYY");
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRG");
  EXPECT_EQ(Texts(), "GRRRRRRRRRRRRRRG");

  // The write-address reply of a board that keeps address 1 paints like a status reply.
  sim->SetMask(1, 0x0180);
  QTest::mouseClick(form->Command1(), Qt::LeftButton);
  ASSERT_EQ(TickAnswered(), "55 F5 41 00 00 00 01 8C");
  EXPECT_EQ(relaysim::Hex(sim->Log().back().bytes), "22 01 41 00 00 01 80 E5");
  EXPECT_EQ(Looks(), "RRRRRRRGGRRRRRRR");

  // The frame of the worked example, sent as is.
  sim->SetSilent(1, true);
  Tick();
  Receive({0x22, 0x01, 0x41, 0x00, 0x00, 0x80, 0x01, 0xE5});
  EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRG");
  EXPECT_EQ(form->link().link_countdown(), kFreshTicks);
}

TEST_F(ConsoleWindowTest, AReplyFromAnotherAddressPaintsNothingButKeepsTheLampsFresh) {
  StartBoard(1, 0x0001);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ASSERT_EQ(Looks(), "GRRRRRRRRRRRRRRR");
  sim->SetSilent(1, true);
  // Far longer than the six quiet ticks that would turn the lamps yellow.
  for (int tick = 1; tick <= 10; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(Tick(), "55 01 10 00 00 00 00 66");
    Receive(Reply(7, relay::CMD_QUERY_STATUS, 0xFF, 0xFF));
    EXPECT_EQ(form->link().link_countdown(), kFreshTicks);
    EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRR");
  }
}

TEST_F(ConsoleWindowTest, TheAddressReplyMovesTheModuleAddressAndPaintsOnlyWhenTheAddressesMatch) {
  StartBoard(3, 0x8001);
  OpenPort();
  QTest::mouseClick(form->Command2(), Qt::LeftButton);
  ASSERT_EQ(TickAnswered(), "55 F5 40 00 00 00 00 8A");
  EXPECT_EQ(relaysim::Hex(sim->Log().back().bytes), "22 03 40 00 00 00 00 65");
  // Address 1 was selected: nothing painted, but the board's address is now the selected one.
  EXPECT_EQ(Looks(), "YYYYYYYYYYYYYYYY");
  EXPECT_EQ(form->add()->text(), "3");
  EXPECT_EQ(form->add()->value(), 3);

  // The same reply with address 3 selected paints its zero mask.
  QTest::mouseClick(form->Command2(), Qt::LeftButton);
  ASSERT_EQ(TickAnswered(), "55 F5 40 00 00 00 00 8A");
  EXPECT_EQ(Looks(), "RRRRRRRRRRRRRRRR");
  EXPECT_EQ(form->add()->text(), "3");

  // The status queries follow the new address.
  ASSERT_EQ(TickAnswered(), "55 03 10 00 00 00 00 68");
  EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRG");
}

TEST_F(ConsoleWindowTest, OfTwoCommandsBeforeATickOnlyTheSecondIsWritten) {
  StartBoard(1, 0x0000);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  QTest::mouseClick(form->openall(), Qt::LeftButton);
  QTest::mouseClick(form->closeall(), Qt::LeftButton);
  sim->ClearLog();
  EXPECT_EQ(TickAnswered(), "55 01 13 00 00 00 00 69");
  EXPECT_EQ(Commands().size(), 1u);
  EXPECT_EQ(sim->Mask(1), 0x0000);  // the all-on never reached the board
  EXPECT_EQ(Looks(), "RRRRRRRRRRRRRRRR");
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
}

TEST_F(ConsoleWindowTest, TheAddressIsTakenWhenTheCommandIsQueued) {
  StartBoard(1, 0x0000);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ClickLamp(1);
  TypeAddress("2");
  EXPECT_EQ(Tick(), "55 01 12 00 00 00 01 69");
  EXPECT_EQ(Tick(), "55 02 10 00 00 00 00 67");
}

TEST_F(ConsoleWindowTest, ClosingShowsTheClosedLookAndOnlyTheAddressButtonsStillQueue) {
  StartBoard(1, 0x0001);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ASSERT_EQ(Looks(), "GRRRRRRRRRRRRRRR");
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  ASSERT_FALSE(form->MSComm1().IsOpen());
  EXPECT_EQ(Looks(), "----------------");
  EXPECT_FALSE(form->Timer1()->isActive());
  EXPECT_FALSE(form->openall()->isEnabled());
  EXPECT_EQ(form->open_comm()->text(), "打开串口");

  // Grey lamps send nothing; the address buttons still queue.
  ClickLamp(1);
  EXPECT_EQ(form->link().pending_flag(), 0);
  QTest::mouseClick(form->Command2(), Qt::LeftButton);
  EXPECT_EQ(form->link().pending_flag(), 1);

  OpenPort();
  EXPECT_EQ(form->open_comm()->text(), "关闭串口");
  EXPECT_FALSE(form->chuankou_num()->box()->isEnabled());
  EXPECT_TRUE(form->chuankou_num()->arrows()->isEnabled());
}

// A command clicked while no port was open would switch relays on whatever line opens next,
// long after the click: opening and closing forget it, and the first frame is a query.
TEST_F(ConsoleWindowTest, NoCommandQueuedBeforeAnOpenOrCloseReachesTheLine) {
  StartBoard(1, 0x0001);
  relay::PortDevice holder;
  struct Case {
    const char* what;
    std::function<void()> before_open;
  } cases[] = {
      {"all on before the first open", [&] { QTest::mouseClick(form->openall(), Qt::LeftButton); }},
      {"read address while closed after use",
       [&] {
         OpenPort();
         QTest::mouseClick(form->open_comm(), Qt::LeftButton);
         QTest::mouseClick(form->Command2(), Qt::LeftButton);
       }},
      {"write address, then an open that fails",
       [&] {
         QTest::mouseClick(form->Command1(), Qt::LeftButton);
         ASSERT_TRUE(holder.OpenPath(sim->DevicePath()));
         form->chuankou_num()->setText(QString::number(kCom));
         QTest::mouseClick(form->open_comm(), Qt::LeftButton);
         ASSERT_FALSE(form->MSComm1().IsOpen());
         holder.Close();
       }},
      {"all off, then open and close before a tick",
       [&] {
         QTest::mouseClick(form->closeall(), Qt::LeftButton);
         OpenPort();
         QTest::mouseClick(form->open_comm(), Qt::LeftButton);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before_open();
    ASSERT_FALSE(form->MSComm1().IsOpen());
    sim->ClearLog();
    OpenPort();
    EXPECT_EQ(form->link().pending_flag(), 0);
    EXPECT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
    EXPECT_EQ(Commands().size(), 1u);
    EXPECT_EQ(sim->Mask(1), 0x0001);
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  }
}

TEST_F(ConsoleWindowTest, ASilentBoardTurnsTheLampsUnknownOnTheSixthTick) {
  StartBoard(1, 0x00FF);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  ASSERT_EQ(form->link().link_countdown(), kFreshTicks);
  sim->SetSilent(1, true);
  ExpectUnknownOnTheSixthQuietTick("GGGGGGGGRRRRRRRR");
  // A yellow lamp sends nothing.
  ClickLamp(3);
  EXPECT_EQ(form->link().pending_flag(), 0);
  // The board answering again paints at once.
  sim->SetSilent(1, false);
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  EXPECT_EQ(Looks(), "GGGGGGGGRRRRRRRR");
}

TEST_F(ConsoleWindowTest, DamagedOrIncompleteRepliesAreDroppedWhole) {
  StartBoard(1, 0x0001);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  sim->SetSilent(1, true);
  const auto good = Reply(1, relay::CMD_QUERY_STATUS, 0xFF, 0xFF);
  auto wrong_start = good;
  wrong_start[0] = 0x23;
  wrong_start[7] = static_cast<std::uint8_t>(wrong_start[7] + 1);  // checksum still right for it
  auto wrong_sum = good;
  wrong_sum[7] = static_cast<std::uint8_t>(wrong_sum[7] + 1);
  // Noise in front: the first eight bytes fail, and the rest is not searched for a start byte.
  std::vector<std::uint8_t> noisy = {0x00, 0x22, 0x01};
  noisy.insert(noisy.end(), good.begin(), good.end());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{"wrong start byte", wrong_start}, {"wrong checksum", wrong_sum}, {"noise first", noisy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tick();
    const int countdown = form->link().link_countdown();
    Receive(c.bytes);
    EXPECT_EQ(form->link().link_countdown(), countdown);
    EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRR");
  }

  // Fewer than eight bytes when the notification comes: nothing is touched.
  Tick();
  const auto reply_before = form->link().reply_buf();
  const int countdown = form->link().link_countdown();
  sim->Inject({0x22, 0x01, 0x10});
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->MSComm1().InBufferCount() == 3; }, kWaitMs));
  form->link().MSComm1_OnComm(relay::SerialControl::kComEvReceive);
  EXPECT_EQ(form->link().reply_buf(), reply_before);
  EXPECT_EQ(form->link().link_countdown(), countdown);
  EXPECT_EQ(Looks(), "GRRRRRRRRRRRRRRR");
}

TEST_F(ConsoleWindowTest, InvalidAddressTextBuildsNoFrameUntilItIsANumberAgain) {
  StartBoard(1, 0x0000);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  const QColor normal = form->add()->box()->palette().color(QPalette::Base);
  for (const char* text : {"", "abc", "256", "-1"}) {
    SCOPED_TRACE(text);
    TypeAddress(QString::fromUtf8(text));
    EXPECT_NE(form->add()->box()->palette().color(QPalette::Base), normal);
    EXPECT_FALSE(form->add()->box()->toolTip().isEmpty());
    sim->ClearLog();
    form->link().Timer1_Timer();
    QTest::mouseClick(form->openall(), Qt::LeftButton);
    form->link().Timer1_Timer();
    QTest::mouseClick(form->Command1(), Qt::LeftButton);
    EXPECT_EQ(form->link().pending_flag(), 0);
    form->link().Timer1_Timer();
    // Frames go out in order, so the one after the box is valid again is the first one.
    TypeAddress("1");
    EXPECT_EQ(form->add()->box()->palette().color(QPalette::Base), normal);
    EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
    EXPECT_EQ(Commands().size(), 1u);
  }
  // "01" is the number 1.
  TypeAddress("01");
  EXPECT_EQ(Tick(), "55 01 10 00 00 00 00 66");
}

TEST_F(ConsoleWindowTest, APortThatDoesNotOpenLeavesTheWindowAsItWasAndSaysWhy) {
  StartBoard(1, 0x0000);
  relay::PortDevice holder;  // another program on the board's line
  ASSERT_TRUE(holder.OpenPath(sim->DevicePath()));

  struct Look {
    std::string lamps, texts, button;
    bool timer, openall, closeall, box;
    bool operator==(const Look&) const = default;
  };
  auto look = [&] {
    return Look{Looks(), Texts(), form->open_comm()->text().toStdString(), form->Timer1()->isActive(),
                form->openall()->isEnabled(), form->closeall()->isEnabled(),
                form->chuankou_num()->box()->isEnabled()};
  };
  struct Case {
    const char* what;
    const char* port;
  } cases[] = {{"held by another program", "3"}, {"nothing mapped", "200"}, {"port 0", "0"}, {"not a number", "x"}};

  form->Timer1()->start();  // the look after start: timer running
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form->chuankou_num()->setText(QString::fromUtf8(c.port));
    form->show_port_trouble(std::string());
    const Look before = look();
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    EXPECT_FALSE(form->MSComm1().IsOpen());
    EXPECT_TRUE(look() == before);
    EXPECT_FALSE(form->status_text()->text().isEmpty());
    EXPECT_FALSE(form->open_comm()->toolTip().isEmpty());
  }
  // The same after a close: the timer stays off and the lamps grey.
  holder.Close();
  OpenPort();
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  ASSERT_TRUE(holder.OpenPath(sim->DevicePath()));
  const Look closed = look();
  ASSERT_EQ(closed.lamps, "----------------");
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  EXPECT_TRUE(look() == closed);
  EXPECT_NE(form->status_text()->toolTip().toStdString().find("COM3"), std::string::npos);

  // Once the line is free the port opens and the trouble text goes.
  holder.Close();
  OpenPort();
  EXPECT_TRUE(form->status_text()->text().isEmpty());
  EXPECT_TRUE(form->open_comm()->toolTip().isEmpty());
}

TEST_F(ConsoleWindowTest, APulledAdapterIsToldOnceAndThePortCanBeClosed) {
  StartBoard(1, 0x0001);
  OpenPort();
  ASSERT_EQ(TickAnswered(), "55 01 10 00 00 00 00 66");
  sim->Unplug();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->status_text()->text().isEmpty(); }, kWaitMs));
  const QString told = form->status_text()->toolTip();
  EXPECT_TRUE(told.contains("COM3"));
  // Ticks go on without a device: the lamps turn unknown as for a silent board.
  for (int i = 0; i < 6; ++i) form->link().Timer1_Timer();
  EXPECT_EQ(Looks(), "YYYYYYYYYYYYYYYY");
  EXPECT_EQ(form->open_comm()->text(), "关闭串口");
  QTest::mouseClick(form->open_comm(), Qt::LeftButton);
  EXPECT_FALSE(form->MSComm1().IsOpen());
  EXPECT_EQ(Looks(), "----------------");
}

// Names come from the file and the operator, messages from the port layer: whatever they
// hold is shown as typed, never as markup.
const char* const kMarkup[] = {"泵<b>1</b>", "A<br>B", "温度&lt;50"};

bool ShowsLiterally(const QLabel* label, const QString& text) {
  return label->text() == text && label->textFormat() == Qt::PlainText;
}

TEST_F(ConsoleWindowTest, CaptionsAndPortMessagesShowMarkupAsTyped) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(profile::WriteString(names.file().string(), "地址码1", "第" + std::to_string(i + 1) + "路名称", kMarkup[i]));
  }
  form->load_channel_names(QStringLiteral("1"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kMarkup[i]);
    EXPECT_TRUE(ShowsLiterally(form->Label4(i + 1), QString::fromUtf8(kMarkup[i])));
  }

  for (const char* name : kMarkup) {
    SCOPED_TRACE(name);
    // A port map folder whose name holds markup: the port layer's message names it.
    testsupport::DeadPortMap map(name, 5);
    form->chuankou_num()->setText(QStringLiteral("5"));
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    ASSERT_FALSE(form->MSComm1().IsOpen());
    EXPECT_EQ(form->status_text()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(ui::ToolTipShows(form->status_text()->toolTip()).contains(QString::fromUtf8(name)));
    EXPECT_TRUE(ui::ToolTipShows(form->open_comm()->toolTip()).contains(QString::fromUtf8(name)));
  }
}

TEST(ConsoleWindow, Timer1TicksFromCreationAndPaintsTheLampsUnknown) {
  testing::NameDir names;
  main_form form;
  EXPECT_TRUE(form.Timer1()->isActive());
  EXPECT_EQ(form.Timer1()->timerType(), Qt::PreciseTimer);
  EXPECT_EQ(form.Timer1()->interval(), 200);
  form.paint_lamp(5, LampState::Off);
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.Picture1(5)->color() == ui::LampColour(LampState::Unknown); }, kWaitMs));
  EXPECT_EQ(form.Picture1(5)->text(), LampText(LampState::Unknown));
  EXPECT_EQ(form.windowTitle(), "16路串口控制继电器板V7.3");
  // The names of a new name file.
  EXPECT_EQ(form.Label4(1)->text(), "第1路");
  EXPECT_EQ(form.Label4(16)->text(), "第16路");
}

}  // namespace
}  // namespace mirelle
