// The console's main window: sixteen lamps with status texts and channel captions, the port
// and module address selectors, the address buttons and all-on/all-off. It holds the controls
// and hands every event to the link; closing it ends the program and releases the port.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>

#include "console_build.h"
#include "console_link.h"
#include "name_form.h"
#include "qt_serial_control.h"

class QLabel;
class QPushButton;
class QTimer;

namespace ui {
class Lamp;
class SpinSelector;
}  // namespace ui

namespace mirelle {

// The status text on a lamp: "  吸合", "  断开", or "状态未知" while unknown or closed.
QString LampText(LampState state);

class main_form : public QWidget, public ConsoleView {
  Q_OBJECT

 public:
  explicit main_form(QWidget* parent = nullptr);
  ~main_form() override;

  // Module address box change: the arrows have followed; the captions follow the text (in the
  // builds with the name file). The rename dialog calls it after storing a name.
  void add_Change();
  // Takes the window caption from the name file, or creates the file with the default names.
  // Run once at start (builds with the name file).
  void init_name_file();
  // Fills the sixteen channel captions with the names stored for the address text.
  void load_channel_names(const QString& address_text);
  // A click on the caption of channel n: the rename dialog for it (builds with the name file).
  void Label4_Click(int n);
  // The rename dialog while it is open.
  name_form* rename_dialog() const { return name_form_; }

  // ConsoleView
  void paint_lamp(int n, LampState state) override;
  std::string address_text() const override;
  std::string port_text() const override;
  void move_address_selector(int value) override;
  void show_port_opened() override;
  void show_port_closed() override;
  void show_port_connecting(bool connecting) override;
  void show_port_trouble(const std::string& text) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:

  // The controls by their design names; arrays are indexed by channel from 1.
  ui::Lamp* Picture1(int n) const { return Picture1_.at(static_cast<std::size_t>(n)); }
  QLabel* Label4(int n) const { return Label4_.at(static_cast<std::size_t>(n)); }
  QLabel* Label3() const { return Label3_; }
  QLabel* Label5() const { return Label5_; }
  ui::SpinSelector* chuankou_num() const { return chuankou_num_; }  // with VScroll2
  ui::SpinSelector* add() const { return add_; }                    // with VScroll1
  QPushButton* open_comm() const { return open_comm_; }
  QPushButton* Command1() const { return Command1_; }  // "写地址"
  QPushButton* Command2() const { return Command2_; }  // "读地址"
  QPushButton* openall() const { return openall_; }
  QPushButton* closeall() const { return closeall_; }
  QLabel* status_text() const { return status_text_; }
  QTimer* Timer1() const { return Timer1_; }
  relay::QtSerialControl& MSComm1() { return *MSComm1_; }
  ConsoleLink& link() { return *link_; }

 private:
  void BuildControls();

  std::unique_ptr<relay::QtSerialControl> MSComm1_;
  std::unique_ptr<ConsoleLink> link_;
  std::array<ui::Lamp*, kChannels + 1> Picture1_{};
  std::array<QLabel*, kChannels + 1> Label4_{};
  QLabel* Label3_ = nullptr;
  QLabel* Label5_ = nullptr;
  ui::SpinSelector* chuankou_num_ = nullptr;
  ui::SpinSelector* add_ = nullptr;
  QPushButton* open_comm_ = nullptr;
  QPushButton* Command1_ = nullptr;
  QPushButton* Command2_ = nullptr;
  QPushButton* openall_ = nullptr;
  QPushButton* closeall_ = nullptr;
  QLabel* status_text_ = nullptr;
  QTimer* Timer1_ = nullptr;
  QPointer<name_form> name_form_;
  int pressed_caption_ = 0;  // the caption a left press went down on, 0 for none
};

}  // namespace mirelle
