// BrisoltV1's window against simulated boards on a pseudo-terminal, offscreen: what goes out on
// the wire for each action, how replies paint the grid, and how silent boards turn yellow.
#include "grid_form.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "design_units.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "plain_text.h"
#include "port_device.h"
#include "relay_frame.h"
#include "spin_selector.h"
#include "qt_wait.h"
#include "sim_line.h"

namespace brisolt {
namespace {

using relay::RelayFrame;
using relaysim::Direction;
using relaysim::FrameRecord;
using namespace std::chrono_literals;

// Runs the event loop until pred holds; the grid's waits get longer than the usual deadline.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10000ms) {
  return testsupport::QtWaitUntil(pred, timeout);
}

RelayFrame Frame(std::initializer_list<int> bytes) {
  RelayFrame f{};
  int i = 0;
  for (int b : bytes) f[i++] = static_cast<std::uint8_t>(b);
  return f;
}

const QColor kLampOn = ui::LampColour(LampState::On);
const QColor kLampOff = ui::LampColour(LampState::Off);
const QColor kLampUnknown = ui::LampColour(LampState::Unknown);

// The sixteen lamp colours a board mask should give.
std::vector<QColor> RowFor(std::uint16_t mask) {
  std::vector<QColor> row;
  for (int c = 1; c <= 16; ++c) row.push_back((mask >> (c - 1)) & 1 ? kLampOn : kLampOff);
  return row;
}

class GridWindowTest : public ::testing::Test {
 protected:
  // Eight boards with mixed channels; board b has mask kMasks[b].
  static constexpr std::uint16_t kMasks[8] = {0x0001, 0x0001, 0xF00F, 0x8001, 0x00FF, 0xFF00, 0x5555, 0x7FFF};

  void StartBoards(std::vector<std::uint8_t> addresses) {
    std::vector<relaysim::BoardConfig> boards;
    for (std::uint8_t a : addresses) boards.push_back(testsupport::Board(a, a < 8 ? kMasks[a] : std::uint16_t{0}));
    ASSERT_TRUE(sim.Start(1, boards)) << sim.error();  // the window's port number box starts at 1
    form = std::make_unique<main_form>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }

  void Open(bool keep_ticking = true) {
    QTest::mouseClick(form->open_comm, Qt::LeftButton);
    // Stopped before the event loop runs again: no frame has gone out yet.
    if (!keep_ticking) form->Timer1.stop();
    ASSERT_EQ(form->open_comm->text(), "关闭串口") << form->port_status->text().toStdString();
  }

  std::vector<QColor> Row(int board) const {
    std::vector<QColor> row;
    for (int c = 1; c <= 16; ++c) row.push_back(form->lamp_colour(lamp_number(board, c)));
    return row;
  }
  bool RowIs(int board, const std::vector<QColor>& colours) const { return Row(board) == colours; }
  bool RowIs(int board, const QColor& colour) const { return Row(board) == std::vector<QColor>(16, colour); }

  // One tick by hand, then waits until its frame is on the wire and, when the board it goes to
  // answers, until the reply has been taken (so no reply is still under way at the next write).
  void Tick(bool expect_answer) {
    const std::size_t before = sim.FramesToBoard().size();
    const GridLink& link = form->link();
    const int to = link.pending_flag ? link.pending_cmd[0] : link.poll_address;
    form->link().timer1_tick();
    ASSERT_TRUE(WaitUntil([&] { return sim.FramesToBoard().size() == before + 1; }));
    if (expect_answer) {
      ASSERT_TRUE(WaitUntil([&] { return link.board_countdown[to] == kFreshTicks; })) << "board " << to << " did not answer";
    }
  }

  testsupport::SimulatedLine sim;
  std::unique_ptr<main_form> form;
};

TEST_F(GridWindowTest, WindowHasTheDesignedCaptionControlsAndTabOrder) {
  StartBoards({0});
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Varnik—串口控制继电器板  " RELAY_SHOP_URL));
  EXPECT_EQ(form->size(), QSize(1138, 477));
  EXPECT_EQ(form->Timer1.interval(), 30);
  EXPECT_EQ(form->Timer1.timerType(), Qt::PreciseTimer);
  EXPECT_TRUE(form->Timer1.isActive());
  EXPECT_TRUE(form->chuankou_num->isReadOnly());
  EXPECT_EQ(form->chuankou_num->text(), "1");

  struct Place {
    int lamp, left, top;
  };
  for (const Place& p : {Place{1, 1080, 1560}, Place{16, 13680, 1560}, Place{17, 1080, 2160}, Place{128, 13680, 5760}}) {
    EXPECT_EQ(form->Picture1[p.lamp]->geometry(), ui::TwipsRect(p.left, p.top, 375, 375)) << "lamp " << p.lamp;
  }
  EXPECT_EQ(form->openall[3]->geometry(), ui::TwipsRect(14160, 3360, 1335, 375));
  EXPECT_EQ(form->closeall[7]->geometry(), ui::TwipsRect(15600, 5760, 1335, 375));

  ASSERT_EQ(form->Label4.size(), 168u);
  EXPECT_EQ(form->Label4.at(0)->text(), "地址");
  EXPECT_EQ(form->Label4.at(151)->text(), "地址");
  EXPECT_EQ(form->Label4.at(151)->geometry().topLeft(), ui::TwipsRect(120, 5760, 0, 0).topLeft());
  EXPECT_EQ(form->Label4.at(24)->text(), "7");
  EXPECT_EQ(form->Label4.at(144)->text(), "7");  // row 7, before channel 16
  EXPECT_EQ(form->Label4.at(144)->geometry().topLeft(), ui::TwipsRect(1560 + 840 * 14, 5760, 0, 0).topLeft());
  EXPECT_EQ(form->Label4.at(16)->text(), "十六");
  EXPECT_EQ(form->Label4.at(167)->geometry().topLeft(), ui::TwipsRect(13680, 6360, 0, 0).topLeft());

  // Tab goes from stop to stop, passing over what takes no keyboard focus.
  auto next_stop = [](QWidget* w) {
    do w = w->nextInFocusChain();
    while (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled());
    return w;
  };
  QWidget* expected[] = {form->chuankou_num, form->open_comm, form->openall[0], form->closeall[0], form->openall[1]};
  for (std::size_t i = 0; i + 1 < std::size(expected); ++i) {
    EXPECT_EQ(next_stop(expected[i]), expected[i + 1]) << "tab stop " << i;
  }
}

TEST_F(GridWindowTest, PollsBoardsZeroToSevenInTurnEveryThirtyMilliseconds) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open();
  ASSERT_TRUE(WaitUntil([&] { return sim.FramesToBoard().size() >= 60; }));
  // The ticks before the port opened walked poll_address too: the turn starts wherever it stood.
  const std::vector<RelayFrame> frames = sim.FramesToBoard();
  const int first = frames[0][1];
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto address = static_cast<std::uint8_t>((first + i) % 8);
    ASSERT_EQ(frames[i], relay::BuildCommandFrame(address, 0x10, 0, 0, 0, 0)) << "frame " << i;
  }
  EXPECT_EQ(frames[(8 - first) % 8], Frame({0x55, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x65}));
  EXPECT_EQ(frames[(15 - first) % 8], Frame({0x55, 0x07, 0x10, 0x00, 0x00, 0x00, 0x00, 0x6C}));
  // One frame per 30 ms tick. Taken over the whole run: on a loaded machine the simulator may
  // read two frames at once, which makes single intervals meaningless but not their sum.
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const FrameRecord& r : sim.RecordsToBoard()) times.push_back(r.time);
  const double mean_ms =
      std::chrono::duration<double, std::milli>(times.back() - times.front()).count() / static_cast<double>(times.size() - 1);
  EXPECT_GT(mean_ms, 24.0);
  EXPECT_LT(mean_ms, 45.0);
  // All eight rows show their boards.
  ASSERT_TRUE(WaitUntil([&] {
    for (int b = 0; b < 8; ++b)
      if (!RowIs(b, RowFor(kMasks[b]))) return false;
    return true;
  }));
}

TEST_F(GridWindowTest, EveryActionWritesItsFrame) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open(/*keep_ticking=*/false);
  for (int i = 0; i < 8; ++i) Tick(true);
  ASSERT_TRUE(RowIs(1, RowFor(kMasks[1])) && RowIs(7, RowFor(kMasks[7])));
  struct Case {
    const char* action;
    std::function<void()> act;
    RelayFrame frame;
  };
  const Case cases[] = {
      {"lamp 17 green", [&] { QTest::mouseClick(form->Picture1[17], Qt::LeftButton); },
       Frame({0x55, 0x01, 0x11, 0x00, 0x00, 0x00, 0x01, 0x68})},
      {"lamp 128 red", [&] { QTest::mouseClick(form->Picture1[128], Qt::LeftButton); },
       Frame({0x55, 0x07, 0x12, 0x00, 0x00, 0x00, 0x10, 0x7E})},
      {"吸合所有 of row 0", [&] { QTest::mouseClick(form->openall[0], Qt::LeftButton); },
       Frame({0x55, 0x00, 0x13, 0x00, 0x00, 0xFF, 0xFF, 0x66})},
      {"吸合所有 of row 3", [&] { QTest::mouseClick(form->openall[3], Qt::LeftButton); },
       Frame({0x55, 0x03, 0x13, 0x00, 0x00, 0xFF, 0xFF, 0x69})},
      {"断开所有 of row 7", [&] { QTest::mouseClick(form->closeall[7], Qt::LeftButton); },
       Frame({0x55, 0x07, 0x13, 0x00, 0x00, 0x00, 0x00, 0x6F})},
  };
  for (const Case& c : cases) {
    sim->ClearLog();
    c.act();
    Tick(true);  // the board the command goes to answers it
    EXPECT_EQ(sim.FramesToBoard(), std::vector<RelayFrame>{c.frame}) << c.action;
  }
  // The boards did what they were told, and their rows show it.
  EXPECT_EQ(form->lamp_colour(17), kLampOff);
  EXPECT_TRUE(RowIs(0, kLampOn));
  EXPECT_TRUE(RowIs(3, kLampOn));
  EXPECT_TRUE(RowIs(7, kLampOff));
}

TEST_F(GridWindowTest, RepliesPaintTheRowOfTheirAddress) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open(/*keep_ticking=*/false);
  GridLink& link = form->link();
  struct Case {
    const char* name;
    RelayFrame reply;
    std::vector<QColor> row3;  // empty: no row changes
  };
  std::vector<QColor> ends(16, kLampOff);
  ends.front() = ends.back() = kLampOn;
  const Case cases[] = {
      {"status of board 3", Frame({0x22, 0x03, 0x10, 0x00, 0x00, 0x80, 0x01, 0xB6}), ends},
      {"address 8", Frame({0x22, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x3A}), {}},
      {"set-all answer of board 3", Frame({0x22, 0x03, 0x13, 0x00, 0x00, 0xFF, 0xFF, 0x36}), std::vector<QColor>(16, kLampOn)},
  };
  for (const Case& c : cases) {
    link.link_countdown = 0;
    link.board_countdown.fill(3);
    const std::vector<QColor> before3 = Row(3);
    sim->Inject({c.reply.begin(), c.reply.end()});
    ASSERT_TRUE(WaitUntil([&] { return link.link_countdown == kFreshTicks; })) << c.name;
    EXPECT_EQ(Row(3), c.row3.empty() ? before3 : c.row3) << c.name;
    for (int b = 0; b < 8; ++b) {
      if (b != 3) {
        EXPECT_TRUE(RowIs(b, kLampUnknown)) << c.name << " row " << b;
      }
      EXPECT_EQ(link.board_countdown[b], b == 3 && !c.row3.empty() ? kFreshTicks : 3) << c.name << " board " << b;
    }
  }
}

TEST_F(GridWindowTest, SilentBoardTurnsYellowOnTheTwentyFirstTickWhileOthersKeepTheirColours) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open(/*keep_ticking=*/false);
  while (form->link().poll_address != 3) Tick(true);
  Tick(true);  // board 3's last reply
  sim->SetSilent(3, true);
  ASSERT_TRUE(RowIs(3, RowFor(kMasks[3])));
  for (int tick = 1; tick <= 20; ++tick) {
    Tick(form->link().poll_address != 3);
    ASSERT_TRUE(RowIs(3, RowFor(kMasks[3]))) << "tick " << tick;
  }
  EXPECT_EQ(form->link().board_countdown[3], 0);
  Tick(true);  // the 21st
  EXPECT_TRUE(RowIs(3, kLampUnknown));
  for (int b = 0; b < 8; ++b) {
    if (b != 3) {
      EXPECT_TRUE(RowIs(b, RowFor(kMasks[b]))) << "row " << b;
    }
  }
}

TEST_F(GridWindowTest, OnlyBoardZeroOnTheLine) {
  StartBoards({0});
  Open();
  ASSERT_TRUE(WaitUntil([&] { return sim.FramesToBoard().size() >= 24; }));
  ASSERT_TRUE(WaitUntil([&] { return RowIs(0, RowFor(kMasks[0])); }));
  const std::vector<RelayFrame> frames = sim.FramesToBoard();
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i][1], (frames[0][1] + i) % 8) << "frame " << i;
  for (const FrameRecord& r : sim->Log()) {
    if (r.direction == Direction::FromBoard) {
      EXPECT_EQ(r.bytes[1], 0);
    }
  }
  for (int b = 1; b < 8; ++b) EXPECT_TRUE(RowIs(b, kLampUnknown)) << "row " << b;
}

TEST_F(GridWindowTest, CommandTakesOneQuerysPlaceWithoutSkippingABoard) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open(/*keep_ticking=*/false);
  const int p = form->link().poll_address;
  const auto board = [p](int k) { return static_cast<std::uint8_t>((p + k) % 8); };
  Tick(true);
  Tick(true);
  // Two commands before one tick: only the second goes out.
  QTest::mouseClick(form->openall[board(2)], Qt::LeftButton);
  QTest::mouseClick(form->closeall[board(5)], Qt::LeftButton);
  Tick(true);
  Tick(true);  // the board after the last one asked, none skipped
  const std::vector<RelayFrame> frames = sim.FramesToBoard();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], relay::BuildCommandFrame(board(1), 0x10, 0, 0, 0, 0));
  EXPECT_EQ(frames[2], relay::BuildCommandFrame(board(5), 0x13, 0, 0, 0x00, 0x00));
  EXPECT_EQ(frames[3], relay::BuildCommandFrame(board(2), 0x10, 0, 0, 0, 0));
  EXPECT_EQ(sim->Mask(board(2)), kMasks[board(2)]);
  EXPECT_EQ(sim->Mask(board(5)), 0);
}

// Counts paint events per lamp.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(const main_form& form) {
    for (int n = 1; n <= kLamps; ++n) {
      form.Picture1[n]->installEventFilter(this);
      lamp_of_[form.Picture1[n]] = n;
    }
  }
  std::map<int, int> paints;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints[lamp_of_.at(watched)];
    return false;
  }

 private:
  std::map<QObject*, int> lamp_of_;
};

TEST_F(GridWindowTest, SteadyPollingRepaintsOnlyLampsThatChange) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open(/*keep_ticking=*/false);
  // Ticks by hand, each answered before the next: the same replies however loaded the machine.
  for (int i = 0; i < 8; ++i) Tick(true);
  for (int b = 0; b < 8; ++b) ASSERT_TRUE(RowIs(b, RowFor(kMasks[b]))) << "row " << b;
  QCoreApplication::processEvents();  // the first paints of the grid
  PaintCounter counter(*form);
  for (int i = 0; i < 16; ++i) Tick(true);  // every board answers twice with what it said before
  QCoreApplication::processEvents();  // any paint those replies asked for happens now
  EXPECT_TRUE(counter.paints.empty()) << counter.paints.size() << " lamps repainted with their own colour";

  ASSERT_TRUE(sim->SetChannel(2, 5, true));
  for (int i = 0; i < 8; ++i) Tick(true);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->lamp_colour(lamp_number(2, 5)), kLampOn);
  EXPECT_EQ(counter.paints, (std::map<int, int>{{lamp_number(2, 5), 1}}));
}

TEST_F(GridWindowTest, PulledAdapterIsReportedAndTheRowsTurnYellow) {
  StartBoards({0, 1, 2, 3, 4, 5, 6, 7});
  Open();
  ASSERT_TRUE(WaitUntil([&] { return RowIs(6, RowFor(kMasks[6])); }));
  sim->Unplug();
  EXPECT_TRUE(WaitUntil([&] { return form->port_status->text().startsWith("串口已断开"); }));
  EXPECT_TRUE(WaitUntil([&] {
    for (int b = 0; b < 8; ++b)
      if (!RowIs(b, kLampUnknown)) return false;
    return true;
  }));
  QTest::mouseClick(form->open_comm, Qt::LeftButton);
  EXPECT_EQ(form->open_comm->text(), "打开串口");
  EXPECT_EQ(form->lamp_colour(1), ui::LampColour(LampState::Closed));
}

TEST_F(GridWindowTest, YellowAndGreyLampsQueueNothing) {
  StartBoards({0});
  // Never opened: yellow.
  QTest::mouseClick(form->Picture1[1], Qt::LeftButton);
  EXPECT_EQ(form->link().pending_flag, 0);
  Open(/*keep_ticking=*/false);
  ASSERT_EQ(form->lamp_colour(1), kLampUnknown);
  QTest::mouseClick(form->Picture1[1], Qt::LeftButton);
  EXPECT_EQ(form->link().pending_flag, 0);
  QTest::mouseClick(form->open_comm, Qt::LeftButton);  // close: grey
  ASSERT_EQ(form->open_comm->text(), "打开串口");
  ASSERT_EQ(form->lamp_colour(1), ui::LampColour(LampState::Closed));
  ASSERT_NE(form->lamp_colour(1), kLampUnknown);
  QTest::mouseClick(form->Picture1[1], Qt::LeftButton);
  EXPECT_EQ(form->link().pending_flag, 0);
  EXPECT_FALSE(form->Timer1.isActive());
  EXPECT_TRUE(sim.FramesToBoard().empty());
}

TEST_F(GridWindowTest, RefusedOpenKeepsTheClosedLookAndSaysWhy) {
  StartBoards({0});
  relay::PortDevice holder;  // another program holds COM1
  ASSERT_TRUE(holder.OpenPath(sim->DevicePath()));
  sim.map().Link(5, sim.map().dir() + "/no-such-device");
  struct Case {
    const char* name;
    int clicks_down;  // from 1
    int clicks_up;
  };
  for (const Case& c : {Case{"held by another program", 0, 0}, Case{"port 0", 1, 0}, Case{"no device", 0, 5}}) {
    form->port_selector->setValue(1);
    for (int i = 0; i < c.clicks_down; ++i) QTest::mouseClick(form->VScroll2->downButton(), Qt::LeftButton);
    for (int i = 0; i < c.clicks_up; ++i) QTest::mouseClick(form->VScroll2->upButton(), Qt::LeftButton);
    QTest::mouseClick(form->open_comm, Qt::LeftButton);
    EXPECT_EQ(form->open_comm->text(), "打开串口") << c.name;
    EXPECT_TRUE(form->chuankou_num->isEnabled()) << c.name;
    EXPECT_TRUE(form->Timer1.isActive()) << c.name;
    EXPECT_FALSE(form->port_status->text().isEmpty()) << c.name;
    EXPECT_EQ(ui::ToolTipShows(form->open_comm->toolTip()), form->port_status->text()) << c.name;
    EXPECT_EQ(form->lamp_colour(1), kLampUnknown) << c.name;
  }
  // The arrows stop at 0 and at 15.
  form->port_selector->setValue(0);
  QTest::mouseClick(form->VScroll2->downButton(), Qt::LeftButton);
  EXPECT_EQ(form->chuankou_num->text(), "0");
  form->port_selector->setValue(15);
  QTest::mouseClick(form->VScroll2->upButton(), Qt::LeftButton);
  EXPECT_EQ(form->chuankou_num->text(), "15");

  // Once the port is free, it opens and the report goes away.
  holder.Close();
  form->port_selector->setValue(1);
  Open();
  EXPECT_TRUE(form->port_status->text().isEmpty());
  EXPECT_FALSE(form->chuankou_num->isEnabled());
  EXPECT_TRUE(WaitUntil([&] { return RowIs(0, RowFor(kMasks[0])); }));
}

TEST_F(GridWindowTest, APortMessageWithMarkupShowsAsWritten) {
  StartBoards({0});
  for (const char* name : {"泵<b>1</b>", "A<br>B", "温度&lt;50"}) {
    SCOPED_TRACE(name);
    // A port map folder whose name holds markup: the port layer's message names it.
    testsupport::DeadPortMap map(name, 5);
    form->port_selector->setValue(5);
    QTest::mouseClick(form->open_comm, Qt::LeftButton);
    ASSERT_EQ(form->open_comm->text(), "打开串口");
    EXPECT_EQ(form->port_status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(form->port_status->text().contains(QString::fromUtf8(name)));
    EXPECT_EQ(ui::ToolTipShows(form->open_comm->toolTip()), form->port_status->text());
  }
  for (const auto& [index, label] : form->Label4) EXPECT_EQ(label->textFormat(), Qt::PlainText) << index;
}

TEST_F(GridWindowTest, ThePortNumberStepsByKeyboardWithinZeroToFifteen) {
  StartBoards({0});
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  ASSERT_EQ(QApplication::focusWidget(), form->chuankou_num);
  struct Case {
    int from;
    Qt::Key key;
    const char* shown;
  } cases[] = {
      {1, Qt::Key_Up, "2"},        {1, Qt::Key_Down, "0"},     {0, Qt::Key_Down, "0"},
      {15, Qt::Key_Up, "15"},      {14, Qt::Key_Up, "15"},     {7, Qt::Key_PageUp, "8"},
      {7, Qt::Key_PageDown, "6"},  {15, Qt::Key_PageUp, "15"}, {0, Qt::Key_PageDown, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " key " << c.key);
    form->port_selector->setValue(c.from);
    QTest::keyClick(QApplication::focusWidget(), c.key);
    EXPECT_EQ(form->chuankou_num->text(), c.shown);
    EXPECT_EQ(form->VScroll2->value(), QString::fromUtf8(c.shown).toInt());
  }
  // The number the keys chose is the port that opens.
  for (int i = 0; i < 4; ++i) QTest::keyClick(form->chuankou_num, Qt::Key_Down);
  QTest::keyClick(form->chuankou_num, Qt::Key_Up);
  ASSERT_EQ(form->chuankou_num->text(), "1");
  Open();
}

}  // namespace
}  // namespace brisolt

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
