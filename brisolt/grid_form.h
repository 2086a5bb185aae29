// The combination controller's only window: eight boards of sixteen channels as a grid of 128
// lamps, all-on and all-off per board row, the port number selector and the open/close button.
// The window is thin: every action goes to the link, which paints the lamps back through it.
#pragma once

#include <array>
#include <map>
#include <memory>

#include <QColor>
#include <QTimer>
#include <QWidget>

#include "grid_link.h"
#include "serial_control.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {
class Lamp;
class SpinArrows;
class SpinSelector;
}  // namespace ui

namespace brisolt {

class main_form : public QWidget, public GridView {
  Q_OBJECT

 public:
  // The window owns its serial control; without one it makes the program's own (the Qt one).
  explicit main_form(std::unique_ptr<relay::SerialControl> port = nullptr, QWidget* parent = nullptr);
  ~main_form() override;

  static QString caption();

  GridLink& link() { return *link_; }
  relay::SerialControl& MSComm1() { return *port_; }

  // GridView
  void paint_lamp(int n, LampState state) override;
  void set_timer1_enabled(bool on) override;
  void set_port_box_enabled(bool on) override;
  std::string port_box_text() const override;
  void set_open_comm_caption(const std::string& text) override;
  void show_port_problem(const std::string& why) override;

  // The colour lamp n shows.
  QColor lamp_colour(int n) const;

  // Controls, by their design names; arrays are indexed as designed (lamps from 1).
  QLabel* Label3 = nullptr;
  ui::SpinSelector* port_selector = nullptr;  // keeps chuankou_num and VScroll2 together
  QLineEdit* chuankou_num = nullptr;
  ui::SpinArrows* VScroll2 = nullptr;
  QPushButton* open_comm = nullptr;
  std::array<ui::Lamp*, kLamps + 1> Picture1{};
  std::array<QPushButton*, kBoards> openall{};
  std::array<QPushButton*, kBoards> closeall{};
  std::map<int, QLabel*> Label4;
  QLabel* port_status = nullptr;  // why the last open failed
  QTimer Timer1;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* add_label4(int index, const QString& text, int left, int top, int width);

  std::unique_ptr<relay::SerialControl> port_;
  std::unique_ptr<GridLink> link_;
  bool centred_ = false;
};

}  // namespace brisolt
