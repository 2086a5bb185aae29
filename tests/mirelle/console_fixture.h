// The console window on a simulated board: the real window (offscreen) with a board behind a
// pseudo-terminal mapped as COM3 in a private port map, its name file in a directory of its own
// and its message boxes recorded. Ticks are driven by the test (Timer1 stopped) wherever the
// count of ticks matters; the real timer runs where the test is about it.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console_link.h"
#include "console_test_env.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "main_form.h"
#include "relay_frame.h"
#include "spin_selector.h"
#include "sim_line.h"

namespace mirelle {

inline constexpr unsigned kCom = 3;
inline constexpr int kWaitMs = 3000;

inline std::vector<std::uint8_t> Reply(std::uint8_t address, std::uint8_t cmd, std::uint8_t d3, std::uint8_t d4) {
  const relay::RelayFrame f = relay::BuildReplyFrame(address, cmd, 0, 0, d3, d4);
  return {f.begin(), f.end()};
}

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<main_form>();
    form->Timer1()->stop();
    QObject::connect(&form->MSComm1(), &relay::QtSerialControl::OnComm, [this] { ++notifications; });
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }

  void TearDown() override {
    form.reset();
    sim.Stop();
  }

  void StartBoard(std::uint8_t address, std::uint16_t mask) { StartBoards({relaysim::BoardConfig{address, mask, -1, false}}); }

  void StartBoards(std::vector<relaysim::BoardConfig> boards) {
    ASSERT_TRUE(sim.Start(kCom, std::move(boards))) << sim.error();
  }

  // Opens COM3 with the port button; the test drives the ticks unless told otherwise.
  void OpenPort(bool real_timer = false) {
    form->chuankou_num()->setText(QString::number(kCom));
    QTest::mouseClick(form->open_comm(), Qt::LeftButton);
    ASSERT_TRUE(form->MSComm1().IsOpen()) << form->status_text()->toolTip().toStdString();
    if (!real_timer) form->Timer1()->stop();
  }

  void TypeAddress(const QString& text) {
    QLineEdit* box = form->add()->box();
    box->selectAll();
    if (text.isEmpty()) QTest::keyClick(box, Qt::Key_Delete);
    else QTest::keyClicks(box, text);
    ASSERT_EQ(box->text(), text);
  }

  void ClickLamp(int n) {
    // On the status text drawn inside the lamp.
    QTest::mouseClick(form->Picture1(n), Qt::LeftButton, {}, QPoint(30, 16));
  }

  // Frames the board side received, oldest first.
  std::vector<std::string> Commands() const { return sim.HexToBoard(); }

  // One tick; returns the frame it wrote.
  std::string Tick() {
    const std::size_t before = Commands().size();
    form->link().Timer1_Timer();
    if (!QTest::qWaitFor([&] { return Commands().size() > before; }, kWaitMs)) return "no frame";
    return Commands().back();
  }

  // One tick whose frame the board answers; waits until the console has taken the answer.
  std::string TickAnswered() {
    const int before = notifications;
    std::string frame = Tick();
    if (!QTest::qWaitFor([&] { return notifications > before; }, kWaitMs)) return "no answer to " + frame;
    return frame;
  }

  // With the board silent: five ticks count the freshness down and keep the lamps as they
  // are, the sixth paints them unknown.
  void ExpectUnknownOnTheSixthQuietTick(const std::string& looks) {
    for (int tick = 1; tick <= 5; ++tick) {
      SCOPED_TRACE(tick);
      Tick();
      EXPECT_EQ(form->link().link_countdown(), kFreshTicks - tick);
      EXPECT_EQ(Looks(), looks);
    }
    Tick();
    EXPECT_EQ(Looks(), "YYYYYYYYYYYYYYYY");
    EXPECT_EQ(Texts(), "YYYYYYYYYYYYYYYY");
  }

  // Bytes sent to the console as if from a board, after the frame of a tick went out.
  void Receive(const std::vector<std::uint8_t>& bytes) {
    const int before = notifications;
    sim->Inject(bytes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications > before; }, kWaitMs));
  }

  // The sixteen lamps as letters: G green, R red, Y yellow, - grey, ? anything else.
  std::string Looks() const {
    std::string out;
    for (int n = 1; n <= kChannels; ++n) {
      const QColor c = form->Picture1(n)->color();
      out += c == ui::LampColour(LampState::On)        ? 'G'
             : c == ui::LampColour(LampState::Off)     ? 'R'
             : c == ui::LampColour(LampState::Unknown) ? 'Y'
             : c == ui::LampColour(LampState::Closed)  ? '-'
                                                       : '?';
    }
    return out;
  }
  std::string Texts() const {
    std::string out;
    for (int n = 1; n <= kChannels; ++n) {
      const QString t = form->Picture1(n)->text();
      out += t == LampText(LampState::On)        ? 'G'
             : t == LampText(LampState::Off)     ? 'R'
             : t == LampText(LampState::Unknown) ? 'Y'
                                                 : '?';
    }
    return out;
  }

  // Declared first so that they outlive the window.
  testing::NameDir names;
  testing::BoxRecorder boxes;
  testsupport::SimulatedLine sim;
  std::unique_ptr<main_form> form;
  int notifications = 0;
};

}  // namespace mirelle
