// Corvane's dialog as an operator meets it: real widgets, real serial channel, simulated
// board on a pseudo-terminal behind COM1 of a private port map.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "about_dlg.h"
#include "colour_button.h"
#include "corvane_dlg.h"
#include "design_units.h"
#include "qt_wait.h"
#include "relay_frame.h"
#include "sim_line.h"

// Failure messages show text, not UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using testsupport::QtWaitUntil;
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

// A tooltip as Qt shows it: it takes text that looks like markup for rich text.
QString Shown(const QString& tooltip) {
  return Qt::mightBeRichText(tooltip) ? QTextDocumentFragment::fromHtml(tooltip).toPlainText() : tooltip;
}

// Typing as the keyboard does it, into whatever has the focus.
void Type(const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(QApplication::focusWidget(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(QApplication::focusWidget(), &release);
  }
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
    ASSERT_TRUE(line_.Start(1, {testsupport::Board(address, mask)})) << line_.error();
  }

  // The dialog starts its timer; the tests tick by hand instead, so that a loaded machine
  // can neither let a poll replace a click's frame nor starve a wait of ticks.
  void ShowDialog() {
    dlg_ = std::make_unique<CCorvaneDlg>();
    ASSERT_TRUE(dlg_->Link().TimerRunning());
    dlg_->Link().DriveTicksByHand();
    dlg_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  }

  void Tick() { dlg_->Core().OnTimer(corvane::TIMER_POLL); }

  // One tick, then wait until the frame it wrote is on the line.
  bool TickOnWire() {
    const std::size_t before = line_.FramesToBoard().size();
    Tick();
    return QtWaitUntil([&] { return line_.FramesToBoard().size() > before; });
  }

  // Polls by hand until pred() holds; each poll reaches the line before the next tick.
  bool PollUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 40; ++i) {
      if (pred()) return true;
      if (!TickOnWire()) return false;
      if (QtWaitUntil(pred, 500ms)) return true;
    }
    return pred();
  }

  void OpenPort() {
    QTest::mouseClick(dlg_->PortButton(), Qt::LeftButton);
    Tick();
    ASSERT_EQ(dlg_->PortButton()->text(), QStringLiteral("串口已打开"));
  }

  bool ChannelsShow(std::uint16_t mask) {
    for (int n = 1; n <= 16; ++n) {
      const bool on = (mask >> (n - 1)) & 1;
      if (!Shows(dlg_->ChannelButton(n), on ? kGreen : kRed, on ? kMagenta : kCyan)) return false;
      if (dlg_->ChannelButton(n)->m_nState != (on ? 2 : 1)) return false;
    }
    return true;
  }

  // Waits, keeping the dialog's events going, until the simulator has seen this frame.
  bool BoardGot(const relay::RelayFrame& frame) {
    return QtWaitUntil([&] {
      for (const auto& f : line_.FramesToBoard()) {
        if (f == frame) return true;
      }
      return false;
    });
  }

  testsupport::SimulatedLine line_;
  std::unique_ptr<CCorvaneDlg> dlg_;
};

TEST_F(CorvaneDialog, StartStateBeforeAnyPortIsOpened) {
  StartBoard(1, 0x00FF);
  ShowDialog();
  // Ticks without an open port keep the neutral look and send nothing.
  for (int i = 0; i < 3; ++i) Tick();
  QTest::qWait(50);  // time for a frame to reach the line, were one written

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
  EXPECT_TRUE(com1.contains(QString::fromStdString(line_->DevicePath()))) << com1.toStdString();
  EXPECT_TRUE(Shown(port->itemData(199, Qt::ToolTipRole).toString()).startsWith(QStringLiteral("COM200")));
  port->hidePopup();

  EXPECT_TRUE(line_.FramesToBoard().empty()) << "nothing may be sent before the port is opened";
  // The same ticks with the port open do send: the check above could have failed.
  OpenPort();
  EXPECT_TRUE(TickOnWire());
}

TEST_F(CorvaneDialog, PortButtonOpensCom1AndThePollsStart) {
  StartBoard(1, 0x8001);
  ShowDialog();
  OpenPort();
  EXPECT_FALSE(dlg_->PortSelector()->isEnabled());

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TickOnWire());
  for (const auto& frame : line_.FramesToBoard()) {
    EXPECT_EQ(frame, relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0)) << relay::HexFrame(frame);
  }
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x8001); }));
  // The all-on and all-off buttons keep their white.
  EXPECT_TRUE(Shows(dlg_->AllOnButton(), kWhite, kBlack));
}

TEST_F(CorvaneDialog, ClickOnEachChannelSwitchesItsRelay) {
  StartBoard(1, 0x0000);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(PollUntil([&] { return ChannelsShow(0x0000); }));

  std::uint16_t expected = 0;
  for (int n = 1; n <= 16; ++n) {
    QTest::mouseClick(dlg_->ChannelButton(n), Qt::LeftButton);
    ASSERT_TRUE(TickOnWire()) << "channel " << n;
    expected = static_cast<std::uint16_t>(expected | relay::ChannelBit(n));
    ASSERT_TRUE(QtWaitUntil([&] { return line_->Mask(1) == expected; })) << "channel " << n;
    EXPECT_TRUE(PollUntil([&] { return ChannelsShow(expected); })) << "channel " << n;
  }
  // A green channel switches off again.
  QTest::mouseClick(dlg_->ChannelButton(16), Qt::LeftButton);
  ASSERT_TRUE(TickOnWire());
  ASSERT_TRUE(QtWaitUntil([&] { return line_->Mask(1) == 0x7FFF; }));
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x7FFF); }));
}

TEST_F(CorvaneDialog, AllOnAndAllOff) {
  StartBoard(1, 0x1234);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(PollUntil([&] { return ChannelsShow(0x1234); }));

  QTest::mouseClick(dlg_->AllOnButton(), Qt::LeftButton);
  ASSERT_TRUE(TickOnWire());
  ASSERT_TRUE(QtWaitUntil([&] { return line_->Mask(1) == 0xFFFF; }));
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0xFFFF); }));

  QTest::mouseClick(dlg_->AllOffButton(), Qt::LeftButton);
  ASSERT_TRUE(TickOnWire());
  ASSERT_TRUE(QtWaitUntil([&] { return line_->Mask(1) == 0x0000; }));
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x0000); }));
}

TEST_F(CorvaneDialog, ReadAddressSelectsTheBoardsAddress) {
  StartBoard(7, 0x00F0);
  ShowDialog();
  OpenPort();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(TickOnWire());  // polls to address 1 go unanswered

  QTest::mouseClick(dlg_->Item(IDC_READ_ADDRESS), Qt::LeftButton);
  ASSERT_TRUE(TickOnWire());
  ASSERT_TRUE(BoardGot(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_READ_ADDRESS, 0, 0, 0, 0)));
  ASSERT_TRUE(QtWaitUntil([&] { return dlg_->AddressSelector()->currentIndex() == 7; }));
  EXPECT_EQ(dlg_->AddressSelector()->currentText(), QStringLiteral("地址7"));

  // The following polls go to the board that answered, and its channels show.
  line_->ClearLog();
  ASSERT_TRUE(TickOnWire());
  EXPECT_EQ(line_.FramesToBoard().back(), relay::BuildCommandFrame(7, relay::CMD_QUERY_STATUS, 0, 0, 0, 0));
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x00F0); }));
}

TEST_F(CorvaneDialog, WriteAddressGivesTheBoardTheSelectedAddress) {
  StartBoard(1, 0x0003);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(PollUntil([&] { return ChannelsShow(0x0003); }));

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
  ASSERT_TRUE(TickOnWire());
  ASSERT_TRUE(BoardGot(relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_WRITE_ADDRESS, 0, 0, 0, 9)));
  ASSERT_TRUE(QtWaitUntil([&] { return line_->Addresses() == std::vector<std::uint8_t>{9}; }));
  // Polls to address 9 are answered.
  line_->ClearLog();
  ASSERT_TRUE(TickOnWire());
  EXPECT_EQ(line_.FramesToBoard().back(), relay::BuildCommandFrame(9, relay::CMD_QUERY_STATUS, 0, 0, 0, 0));
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x0003); }));
}

TEST_F(CorvaneDialog, SilentBoardTurnsButtonsYellowAndKeepsTheirStates) {
  StartBoard(1, 0x0001);
  ShowDialog();
  OpenPort();
  ASSERT_TRUE(PollUntil([&] { return ChannelsShow(0x0001); }));

  line_->SetSilent(1, true);
  ASSERT_TRUE(PollUntil([&] {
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
  line_->ClearLog();
  QTest::mouseClick(dlg_->ChannelButton(1), Qt::LeftButton);
  ASSERT_TRUE(TickOnWire());
  EXPECT_EQ(line_.FramesToBoard().back(), relay::BuildCommandFrame(1, relay::CMD_CHANNEL_OFF, 0, 0, 0, 1));
  QTest::mouseClick(dlg_->ChannelButton(2), Qt::LeftButton);
  ASSERT_TRUE(TickOnWire());
  EXPECT_EQ(line_.FramesToBoard().back(), relay::BuildCommandFrame(1, relay::CMD_CHANNEL_ON, 0, 0, 0, 2));

  // When the board speaks again the colours come back.
  line_->SetSilent(1, false);
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x0001); }));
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
  ASSERT_TRUE(TickOnWire());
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
    EXPECT_TRUE(QtWaitUntil([&] { return driver.done(); }, 5s)) << how;
    ASSERT_GE(seen.size(), 2) << how;
    EXPECT_EQ(seen.at(seen.size() - 2), QStringLiteral("-")) << how;
    EXPECT_EQ(seen.last(), aboutEntry) << how;
  }

  // Choose the entry: the about box opens modally while the polls go on.
  bool chose = false;
  bool checked = false;
  std::size_t ticksInBox = 0;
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
      line_->ClearLog();
      return false;
    }
    // Keep it open until a couple of polls went out behind it, then press OK. Each tick
    // waits for the frame of the one before.
    if (line_.FramesToBoard().size() < 2) {
      if (line_.FramesToBoard().size() >= ticksInBox) {
        Tick();
        ++ticksInBox;
      }
      return false;
    }
    QTest::mouseClick(GetDlgItem(about, 1), Qt::LeftButton);
    return true;
  });
  QTest::mouseClick(dlg_->windowHandle(), Qt::RightButton, {}, QPoint(10, 10));
  ASSERT_TRUE(QtWaitUntil([&] { return driver.done(); }, 6s));
  EXPECT_TRUE(QtWaitUntil([&] { return QApplication::activeModalWidget() == nullptr; }));

  EXPECT_TRUE(dlg_->Link().TimerRunning()) << "the timer must run on after the about box closed";
  line_->ClearLog();
  EXPECT_TRUE(TickOnWire());
}

// Only a list selection counts: typed text never selects an entry, and the field shows the
// selected entry again when the focus leaves it or on Enter or Escape. The wire tells.
TEST_F(CorvaneDialog, TypedTextInTheAddressSelectorNeverCounts) {
  StartBoard(1, 0x0003);
  ShowDialog();
  dlg_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
  OpenPort();
  ASSERT_TRUE(PollUntil([&] { return ChannelsShow(0x0003); }));
  QComboBox* address = dlg_->AddressSelector();

  struct Case {
    const char* typed;
    Qt::Key key;  // what ends the typing
  } cases[] = {{"7", Qt::Key_Tab}, {"地址7", Qt::Key_Tab}, {"地址9", Qt::Key_Return},
               {"地址5", Qt::Key_Enter}, {"200", Qt::Key_Escape}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    address->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QtWaitUntil([&] { return IdOf(QApplication::focusWidget()) == IDC_ADDRESS_SELECT; }));
    address->lineEdit()->selectAll();
    Type(QString::fromUtf8(c.typed));
    ASSERT_EQ(address->currentText(), QString::fromUtf8(c.typed)) << "the typing reached the field";
    QTest::keyClick(QApplication::focusWidget(), c.key);

    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_EQ(address->currentIndex(), 1);
    EXPECT_EQ(address->currentText(), QStringLiteral("地址1"));
    if (c.key == Qt::Key_Tab) {
      EXPECT_EQ(IdOf(QApplication::focusWidget()), IDC_WRITE_ADDRESS);
    }
    // Polls and "写地址" go to the address shown.
    line_->ClearLog();
    ASSERT_TRUE(TickOnWire());
    EXPECT_EQ(line_.FramesToBoard().back(), relay::BuildCommandFrame(1, relay::CMD_QUERY_STATUS, 0, 0, 0, 0));
    QTest::mouseClick(dlg_->Item(IDC_WRITE_ADDRESS), Qt::LeftButton);
    ASSERT_TRUE(TickOnWire());
    EXPECT_EQ(line_.FramesToBoard().back(), relay::BuildCommandFrame(relay::SETUP_ADDRESS, relay::CMD_WRITE_ADDRESS, 0, 0, 0, 1));
  }
  // Escape with nothing typed still ends the dialog.
  address->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(QtWaitUntil([&] { return !dlg_->isVisible(); }));
}

TEST_F(CorvaneDialog, TypedTextInThePortSelectorNeverChoosesThePort) {
  StartBoard(1, 0x0005);
  ShowDialog();
  dlg_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
  QComboBox* port = dlg_->PortSelector();
  port->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QtWaitUntil([&] { return IdOf(QApplication::focusWidget()) == IDC_PORT_SELECT; }));
  port->lineEdit()->selectAll();
  Type(QStringLiteral("COM9"));
  ASSERT_EQ(port->currentText(), QStringLiteral("COM9"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(port->currentIndex(), 0);
  EXPECT_EQ(port->currentText(), QStringLiteral("COM1"));
  // The port button opens the port shown, COM1, where the board is.
  OpenPort();
  EXPECT_TRUE(PollUntil([&] { return ChannelsShow(0x0005); }));
}

// Why an open failed, from the port layer, on the port button's tooltip, shown as the text it
// is even where it looks like markup; the port list's tooltips likewise.
TEST_F(CorvaneDialog, AnOpenFailureShowsItsReasonAsPlainTextOnThePortButton) {
  StartBoard(1, 0x0000);
  line_.map().Link(2, "/nonexistent/<b>tty</b>");
  ShowDialog();
  QComboBox* port = dlg_->PortSelector();
  port->showPopup();
  EXPECT_EQ(Shown(port->itemData(1, Qt::ToolTipRole).toString()).contains(QStringLiteral("/nonexistent/<b>tty</b>")),
            true)
      << port->itemData(1, Qt::ToolTipRole).toString().toStdString();
  port->hidePopup();
  port->setCurrentIndex(1);  // COM2, chosen in the list
  {
    // A port map folder whose name looks like markup, and no entry for COM2 in it.
    testsupport::TempDir dir;
    const std::string odd = dir.str() + "/<b>ports&amp;";
    std::filesystem::create_directory(odd);
    testsupport::ScopedEnv env("RELAYBOARD_PORTS", odd);
    std::filesystem::create_symlink("/nonexistent/tty", odd + "/COM2");
    QTest::mouseClick(dlg_->PortButton(), Qt::LeftButton);
    Tick();
    EXPECT_EQ(dlg_->PortButton()->text(), QStringLiteral("串口未连接"));
    EXPECT_EQ(Shown(dlg_->PortButton()->toolTip()),
              QString::fromStdString("open " + odd + "/COM2: No such file or directory"))
        << dlg_->PortButton()->toolTip().toStdString();
  }

  // The next good open takes the reason away.
  port->setCurrentIndex(0);
  OpenPort();
  EXPECT_TRUE(dlg_->PortButton()->toolTip().isEmpty());
}

TEST_F(CorvaneDialog, TheChannelsErrorBoxShowsItsTextAsPlainText) {
  StartBoard(1, 0x0000);
  ShowDialog();
  const QString text = QStringLiteral("WARNING:  ReadFile() Failed with the following error: \n"
                                      "The device of COM1 (/dev/<b>x</b>) has gone away\nPort: 1\n");
  QString shown;
  Qt::TextFormat format = Qt::AutoText;
  ModalDriver driver([&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return false;
    shown = box->text();
    format = box->textFormat();
    box->accept();
    return true;
  });
  dlg_->ShowErrorBox("Application Error", text.toStdString());
  ASSERT_TRUE(driver.done());
  EXPECT_EQ(shown, text);
  EXPECT_EQ(format, Qt::PlainText);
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
  EXPECT_TRUE(QtWaitUntil([&] { return !dlg_->isVisible(); }));
  EXPECT_EQ(dlg_->result(), QDialog::Rejected);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
