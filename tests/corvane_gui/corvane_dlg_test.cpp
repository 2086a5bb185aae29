// Corvane's dialog as an operator meets it: real widgets, real serial channel, simulated
// board on a pseudo-terminal behind COM1 of a private port map.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "about_dlg.h"
#include "colour_button.h"
#include "corvane_dlg.h"
#include "design_units.h"
#include "relay_frame.h"
#include "relaysim.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;

const QColor kGreen(0, 255, 0), kMagenta(255, 0, 255);
const QColor kRed(255, 0, 0), kCyan(0, 255, 255);
const QColor kYellow(255, 255, 0), kBlue(0, 0, 255);
const QColor kWhite(255, 255, 255), kBlack(0, 0, 0);
const QString kTooltip = QStringLiteral("点击按钮改变继电器状态");

// The colour the button really paints its face with (inside the edge, left of the text).
QColor Painted(ui::ColourButton* button) {
  return button->grab().toImage().pixelColor(6, button->height() / 2);
}

// True when all six slots show background `face` with text `ink`, and the face is painted.
::testing::AssertionResult Shows(ui::ColourButton* button, const QColor& face, const QColor& ink) {
  for (int slot = 0; slot < ui::ColourButton::kSlotCount; ++slot) {
    const QColor want = (slot % 2 == 0) ? face : ink;
    if (button->Color(slot) != want) {
      return ::testing::AssertionFailure() << button->text().toStdString() << " slot " << slot << " is "
                                           << button->Color(slot).name().toStdString() << ", want "
                                           << want.name().toStdString();
    }
  }
  if (Painted(button) != face) {
    return ::testing::AssertionFailure() << button->text().toStdString() << " paints "
                                         << Painted(button).name().toStdString();
  }
  return ::testing::AssertionSuccess();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 3s) {
  return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
}

int IdOf(const QWidget* w) {
  for (; w != nullptr; w = w->parentWidget()) {
    const QVariant id = w->property("controlId");
    if (id.isValid()) return id.toInt();
  }
  return 0;
}

class CorvaneDialog : public ::testing::Test {
 protected:
  // One board at `address` with relays `mask` closed, as COM1 of this test's port map.
  void StartBoard(std::uint8_t address, std::uint16_t mask) {
    relaysim::Options options;
    options.boards = {relaysim::BoardConfig{address, mask, -1, false}};
    options.com_port = 1;
    options.map_dir = ports_.dir();
    sim_ = std::make_unique<relaysim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  void ShowDialog() {
    dlg_ = std::make_unique<CCorvaneDlg>();
    dlg_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  }

  void OpenPort() {
    QTest::mouseClick(dlg_->PortButton(), Qt::LeftButton);
    ASSERT_TRUE(Eventually([&] { return dlg_->PortButton()->text() == QStringLiteral("串口已打开"); }))
        << dlg_->PortButton()->text().toStdString();
  }

  bool ChannelsShow(std::uint16_t mask) {
    for (int n = 1; n <= 16; ++n) {
      const bool on = (mask >> (n - 1)) & 1;
      if (!Shows(dlg_->ChannelButton(n), on ? kGreen : kRed, on ? kMagenta : kCyan)) return false;
      if (dlg_->ChannelButton(n)->m_nState != (on ? 2 : 1)) return false;
    }
    return true;
  }

  // Frames the simulator received since its log was last cleared.
  std::vector<relay::RelayFrame> FramesToBoard() const {
    std::vector<relay::RelayFrame> frames;
    for (const auto& record : sim_->Log()) {
      if (record.direction == relaysim::Direction::ToBoard) frames.push_back(record.bytes);
    }
    return frames;
  }

  // Waits, keeping the dialog's events going, until the simulator has seen this frame.
  bool BoardGot(const relay::RelayFrame& frame) {
    return Eventually([&] {
      for (const auto& f : FramesToBoard()) {
        if (f == frame) return true;
      }
      return false;
    });
  }

  // Waits, keeping the dialog's events going, until the simulator has seen n frames.
  bool PollsArrive(std::size_t n) {
    return Eventually([&] { return FramesToBoard().size() >= n; });
  }

  testsupport::PortMap ports_;
  std::unique_ptr<relaysim::Simulator> sim_;
  std::unique_ptr<CCorvaneDlg> dlg_;
};

TEST_F(CorvaneDialog, StartStateBeforeAnyPortIsOpened) {
  StartBoard(1, 0x00FF);
  ShowDialog();
  // Absence cannot be waited for: let a few ticks pass, which must keep the neutral look
  // and send nothing while no port is open.
  QTest::qWait(350);

  EXPECT_EQ(dlg_->windowTitle(), QStringLiteral("16路测试软件V8.1"));
  EXPECT_FALSE(dlg_->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(dlg_->windowIcon().isNull());

  for (int n = 1; n <= 16; ++n) {
    ui::ColourButton* b = dlg_->ChannelButton(n);
    EXPECT_TRUE(Shows(b, kYellow, kBlue));
    EXPECT_EQ(b->m_nState, 0) << n;
    EXPECT_FALSE(b->Flat()) << n;
    EXPECT_EQ(b->toolTip(), kTooltip) << n;
  }
  for (ui::ColourButton* b : {dlg_->AllOnButton(), dlg_->AllOffButton()}) {
    EXPECT_TRUE(Shows(b, kWhite, kBlack));
    EXPECT_FALSE(b->Flat());
    EXPECT_EQ(b->toolTip(), kTooltip);
  }
  EXPECT_EQ(dlg_->AllOnButton()->text(), QStringLiteral("全部吸和"));
  EXPECT_EQ(dlg_->AllOffButton()->text(), QStringLiteral("全部断开"));

  QComboBox* address = dlg_->AddressSelector();
  ASSERT_EQ(address->count(), 256);
  EXPECT_EQ(address->itemText(0), QStringLiteral("地址0"));
  EXPECT_EQ(address->itemText(255), QStringLiteral("地址255"));
  EXPECT_EQ(address->currentIndex(), 1);
  EXPECT_EQ(address->currentText(), QStringLiteral("地址1"));

  QComboBox* port = dlg_->PortSelector();
  ASSERT_EQ(port->count(), 255);
  EXPECT_EQ(port->itemText(0), QStringLiteral("COM1"));
  EXPECT_EQ(port->itemText(254), QStringLiteral("COM255"));
  EXPECT_EQ(port->currentIndex(), 0);
  EXPECT_TRUE(port->isEnabled());
  EXPECT_EQ(dlg_->PortButton()->text(), QStringLiteral("串口未设置"));

  // Each port entry names the device it opens: COM1 is the simulator's line here.
  port->showPopup();
  const QString com1 = port->itemData(0, Qt::ToolTipRole).toString();
  EXPECT_TRUE(com1.contains(QString::fromStdString(sim_->DevicePath()))) << com1.toStdString();
  EXPECT_TRUE(port->itemData(199, Qt::ToolTipRole).toString().startsWith(QStringLiteral("COM200")));
  port->hidePopup();

  EXPECT_TRUE(dlg_->Link().TimerRunning());
  EXPECT_TRUE(FramesToBoard().empty()) << "nothing may be sent before the port is opened";
}

TEST_F(CorvaneDialog, PortButtonOpensCom1AndThePollsStart) {
  StartBoard(1, 0x8001);
  ShowDialog();
  OpenPort();
  EXPECT_FALSE(dlg_->PortSelector()->isEnabled());

  ASSERT_TRUE(PollsArrive(3));
  for (const auto& frame : FramesToBoard()) {
    EXPECT_EQ(frame, relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0)) << relaysim::Hex(frame);
  }
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0x8001); }));
  // The all-on and all-off buttons keep their white.
  EXPECT_TRUE(Shows(dlg_->AllOnButton(), kWhite, kBlack));
}

TEST_F(CorvaneDialog, ClickOnEachChannelSwitchesItsRelay) {
  StartBoard(1, 0x0000);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(Eventually([&] { return ChannelsShow(0x0000); }));

  std::uint16_t expected = 0;
  for (int n = 1; n <= 16; ++n) {
    QTest::mouseClick(dlg_->ChannelButton(n), Qt::LeftButton);
    expected = static_cast<std::uint16_t>(expected | (1u << (n - 1)));
    ASSERT_TRUE(Eventually([&] { return sim_->Mask(1) == expected; })) << "channel " << n;
    EXPECT_TRUE(Eventually([&] { return ChannelsShow(expected); })) << "channel " << n;
  }
  // A green channel switches off again.
  QTest::mouseClick(dlg_->ChannelButton(16), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return sim_->Mask(1) == 0x7FFF; }));
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0x7FFF); }));
}

TEST_F(CorvaneDialog, AllOnAndAllOff) {
  StartBoard(1, 0x1234);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(Eventually([&] { return ChannelsShow(0x1234); }));

  QTest::mouseClick(dlg_->AllOnButton(), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return sim_->Mask(1) == 0xFFFF; }));
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0xFFFF); }));

  QTest::mouseClick(dlg_->AllOffButton(), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return sim_->Mask(1) == 0x0000; }));
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0x0000); }));
}

TEST_F(CorvaneDialog, ReadAddressSelectsTheBoardsAddress) {
  StartBoard(7, 0x00F0);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(PollsArrive(2));  // polls to address 1 go unanswered

  QTest::mouseClick(dlg_->Item(IDC_READ_ADDRESS), Qt::LeftButton);
  ASSERT_TRUE(BoardGot(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_READ_ADDRESS, 0, 0, 0, 0)));
  ASSERT_TRUE(Eventually([&] { return dlg_->AddressSelector()->currentIndex() == 7; }));
  EXPECT_EQ(dlg_->AddressSelector()->currentText(), QStringLiteral("地址7"));

  // The following polls go to the board that answered, and its channels show.
  sim_->ClearLog();
  EXPECT_TRUE(BoardGot(relay::BuildCommandFrame(7, relay::CMD_QUERY_STATUS, 0, 0, 0, 0)));
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0x00F0); }));
}

TEST_F(CorvaneDialog, WriteAddressGivesTheBoardTheSelectedAddress) {
  StartBoard(1, 0x0003);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(Eventually([&] { return ChannelsShow(0x0003); }));

  // Text typed into the field is not an address; only the list's selection is.
  QComboBox* address = dlg_->AddressSelector();
  address->lineEdit()->selectAll();
  for (QChar c : QStringLiteral("地址200")) {
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(address->lineEdit(), &typed);
  }
  ASSERT_EQ(address->currentText(), QStringLiteral("地址200"));
  QTest::keyClick(address->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(address->currentIndex(), 1);

  // Choose entry 9 in the list with the keyboard.
  address->setFocus();
  for (int i = 0; i < 8; ++i) QTest::keyClick(address, Qt::Key_Down);
  ASSERT_EQ(address->currentIndex(), 9);

  QTest::mouseClick(dlg_->Item(IDC_WRITE_ADDRESS), Qt::LeftButton);
  ASSERT_TRUE(BoardGot(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_WRITE_ADDRESS, 0, 0, 0, 9)));
  ASSERT_TRUE(Eventually([&] { return sim_->Addresses() == std::vector<std::uint8_t>{9}; }));
  // Polls to address 9 are answered.
  sim_->ClearLog();
  EXPECT_TRUE(BoardGot(relay::BuildCommandFrame(9, relay::CMD_QUERY_STATUS, 0, 0, 0, 0)));
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0x0003); }));
}

TEST_F(CorvaneDialog, SilentBoardTurnsButtonsYellowAndKeepsTheirStates) {
  StartBoard(1, 0x0001);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(Eventually([&] { return ChannelsShow(0x0001); }));

  sim_->SetSilent(1, true);
  ASSERT_TRUE(Eventually([&] {
    for (int n = 1; n <= 16; ++n) {
      if (!Shows(dlg_->ChannelButton(n), kYellow, kBlue)) return false;
    }
    return true;
  }));
  EXPECT_TRUE(Shows(dlg_->AllOnButton(), kWhite, kBlack));
  EXPECT_EQ(dlg_->ChannelButton(1)->m_nState, 2);
  for (int n = 2; n <= 16; ++n) EXPECT_EQ(dlg_->ChannelButton(n)->m_nState, 1) << n;
  EXPECT_EQ(dlg_->ChannelButton(1)->toolTip(), kTooltip);

  // A click during the outage still goes by the last reported state: channel 1 was on.
  sim_->ClearLog();
  QTest::mouseClick(dlg_->ChannelButton(1), Qt::LeftButton);
  EXPECT_TRUE(BoardGot(relay::BuildCommandFrame(1, relay::CMD_CHANNEL_OFF, 0, 0, 0, 1)));
  QTest::mouseClick(dlg_->ChannelButton(2), Qt::LeftButton);
  EXPECT_TRUE(BoardGot(relay::BuildCommandFrame(1, relay::CMD_CHANNEL_ON, 0, 0, 0, 2)));

  // When the board speaks again the colours come back.
  sim_->SetSilent(1, false);
  EXPECT_TRUE(Eventually([&] { return ChannelsShow(0x0001); }));
}

// Runs `step` every 20 ms while the calling code sits in a modal loop (menu, dialog) until it
// reports done; past the deadline it closes whatever popup or modal window is open.
class ModalDriver {
 public:
  explicit ModalDriver(std::function<bool()> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (done_) return;
      if (step_()) {
        done_ = true;
      } else if (std::chrono::steady_clock::now() > deadline_) {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) modal->reject();
      }
    });
    timer_.start(20);
  }
  bool done() const { return done_; }

 private:
  std::function<bool()> step_;
  QTimer timer_;
  bool done_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 5s;
};

// The window menu's entries, as the open popup shows them; empty when none is open.
QStringList OpenMenuEntries() {
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QStringList entries;
  if (menu == nullptr) return entries;
  for (QAction* a : menu->actions()) entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return entries;
}

TEST_F(CorvaneDialog, AboutBoxOpensFromTheContextMenuAndTheTimerRunsOn) {
  StartBoard(1, 0x0000);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(PollsArrive(1));
  const QString aboutEntry = QStringLiteral("关于 Corvane(&A)...");

  // Right click, the Menu key and Shift+F10 all offer the entry after a separator.
  const std::vector<std::pair<const char*, std::function<void()>>> openers = {
      {"right click", [&] { QTest::mouseClick(dlg_->windowHandle(), Qt::RightButton, {}, QPoint(10, 10)); }},
      // What the platform delivers for the Menu key: a keyboard context-menu event to the focus.
      {"Menu key", [&] {
         QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(2, 2),
                                   dlg_->ChannelButton(1)->mapToGlobal(QPoint(2, 2)));
         QApplication::sendEvent(dlg_->ChannelButton(1), &menuKey);
       }},
      {"Shift+F10", [&] { QTest::keyClick(dlg_->ChannelButton(1), Qt::Key_F10, Qt::ShiftModifier); }},
  };
  for (const auto& [how, open] : openers) {
    QStringList seen;
    ModalDriver driver([&] {
      seen = OpenMenuEntries();
      if (seen.isEmpty()) return false;
      QApplication::activePopupWidget()->close();
      return true;
    });
    dlg_->ChannelButton(1)->setFocus();
    open();
    EXPECT_TRUE(Eventually([&] { return driver.done(); }, 5s)) << how;
    ASSERT_GE(seen.size(), 2) << how;
    EXPECT_EQ(seen.at(seen.size() - 2), QStringLiteral("-")) << how;
    EXPECT_EQ(seen.last(), aboutEntry) << how;
  }

  // Choose the entry: the about box opens modally while the polls go on.
  bool chose = false;
  bool checked = false;
  std::size_t pollsBefore = 0;
  ModalDriver driver([&] {
    if (!chose) {
      if (OpenMenuEntries().isEmpty()) return false;
      QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_A);
      chose = true;
      return false;
    }
    auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
    if (about == nullptr) return false;
    if (!checked) {
      checked = true;
      EXPECT_EQ(about->windowTitle(), QStringLiteral("关于本软件"));
      QStringList texts;
      for (auto* label : about->findChildren<QLabel*>()) texts << label->text();
      EXPECT_TRUE(texts.contains(QStringLiteral("16路测试软件V8.0（C++版）"))) << texts.join('|').toStdString();
      auto* ok = qobject_cast<QPushButton*>(GetDlgItem(about, 1));
      EXPECT_TRUE(ok != nullptr && ok->text() == QStringLiteral("确定") && ok->isDefault());
      auto* icon = about->findChild<QLabel*>(QStringLiteral("icon"));
      EXPECT_TRUE(icon != nullptr && !icon->pixmap().isNull());
      sim_->ClearLog();
      pollsBefore = 0;
      return false;
    }
    // Keep it open until a couple of polls went out behind it, then press OK.
    if (FramesToBoard().size() < pollsBefore + 2) return false;
    QTest::mouseClick(GetDlgItem(about, 1), Qt::LeftButton);
    return true;
  });
  QTest::mouseClick(dlg_->windowHandle(), Qt::RightButton, {}, QPoint(10, 10));
  ASSERT_TRUE(Eventually([&] { return driver.done(); }, 6s));
  EXPECT_TRUE(Eventually([&] { return QApplication::activeModalWidget() == nullptr; }));

  EXPECT_TRUE(dlg_->Link().TimerRunning());
  sim_->ClearLog();
  EXPECT_TRUE(PollsArrive(3)) << "the timer must run on after the about box closed";
}

TEST_F(CorvaneDialog, LayoutFollowsTheDialogTable) {
  StartBoard(1, 0);
  ShowDialog();
  const ui::DialogBaseUnits units = ui::BaseUnitsFor(ui::ChineseFont(9));
  EXPECT_EQ(dlg_->size(), QSize(ui::DialogUnitsX(units, 262), ui::DialogUnitsY(units, 379)));

  // Channel 16 stands at the top right beside channel 1, channel 9 at the bottom right beside 8.
  auto geo = [&](int n) { return dlg_->ChannelButton(n)->geometry(); };
  const int rowTolerance = ui::DialogUnitsY(units, 2);
  for (int n = 1; n <= 8; ++n) {
    const QRect left = geo(n), right = geo(17 - n);
    EXPECT_LT(left.right(), right.left()) << n;
    EXPECT_LE(std::abs(left.top() - right.top()), rowTolerance) << n << " beside " << 17 - n;
    if (n > 1) {
      EXPECT_GT(left.top(), geo(n - 1).bottom()) << "channel " << n << " below " << n - 1;
    }
  }
  EXPECT_EQ(geo(1), ui::DialogRect(units, 39, 67, 68, 22));
  EXPECT_EQ(geo(16), ui::DialogRect(units, 151, 68, 68, 22));

  // Every control lies inside the dialog and none covers another.
  const QList<QWidget*> controls = dlg_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* a : controls) {
    EXPECT_TRUE(dlg_->rect().contains(a->geometry())) << a->objectName().toStdString();
    for (QWidget* b : controls) {
      if (a != b && !a->isWindow() && !b->isWindow()) {
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->objectName().toStdString() << " covers " << b->objectName().toStdString();
      }
    }
  }
  // Every button's text fits it.
  for (QWidget* w : controls) {
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->width() - 4) << IdOf(b);
    }
  }
}

TEST_F(CorvaneDialog, KeyboardFollowsTheTabOrderAndEscapeEndsTheDialog) {
  StartBoard(1, 0);
  ShowDialog();
  dlg_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
  ASSERT_EQ(IdOf(QApplication::focusWidget()), 1003) << "channel 1 has the focus at start";

  const std::vector<int> order = {1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015,
                                  1016, 1017, 1018, 1019, 1020, 1022, 1028, 1030, 1031, 1032, 1003};
  for (int id : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(IdOf(QApplication::focusWidget()), id);
  }

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(Eventually([&] { return !dlg_->isVisible(); }));
  EXPECT_EQ(dlg_->result(), QDialog::Rejected);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
