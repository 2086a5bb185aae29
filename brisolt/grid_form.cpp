#include "grid_form.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include "design_units.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "plain_text.h"
#include "qt_serial_control.h"
#include "spin_selector.h"

#ifndef RELAY_SHOP_URL
#error "RELAY_SHOP_URL must be defined as a string literal"
#endif

namespace brisolt {

namespace {

constexpr int kClientWidthTwips = 17070;
constexpr int kClientHeightTwips = 7155;
constexpr int kRowHeightTwips = 375;

int row_top(int board) { return 1560 + 600 * board; }

constexpr int kNumeralLeft[16] = {1080, 2040, 2760, 3600, 4440, 5280, 6120, 6960,
                                  7800, 8640, 9480, 10320, 11160, 12000, 12840, 13680};

// Sixteen lamps in the program's three colours.
QIcon program_icon() {
  QPixmap pm(32, 32);
  pm.fill(QColor(64, 64, 64));
  QPainter p(&pm);
  for (int i = 0; i < 16; ++i) {
    const int row = i / 4, col = i % 4;
    const LampState state =
        (i == 5 || i == 10) ? LampState::Unknown : ((i * 7 + row) % 3 == 0 ? LampState::Off : LampState::On);
    const QColor c = ui::LampColour(state);
    p.fillRect(2 + col * 7 + 1, 2 + row * 7 + 1, 5, 5, c);
  }
  p.end();
  return QIcon(pm);
}

}  // namespace

QString main_form::caption() {
  return QStringLiteral("Varnik—串口控制继电器板") + QStringLiteral("  ") + QStringLiteral(RELAY_SHOP_URL);
}

main_form::main_form(std::unique_ptr<relay::SerialControl> port, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      port_(port ? std::move(port) : std::make_unique<relay::QtSerialControl>()) {
  setWindowTitle(caption());
  setWindowIcon(program_icon());
  setFixedSize(ui::TwipsToPixels(kClientWidthTwips), ui::TwipsToPixels(kClientHeightTwips));

  Label3 = new QLabel(QStringLiteral("串口号"), this);
  Label3->setTextFormat(Qt::PlainText);
  Label3->setFont(ui::ChineseFont(15.75));
  Label3->setGeometry(ui::TwipsRect(120, 120, 1335, 375));

  // Port numbers 0 to 15; the box only shows what the arrows choose.
  port_selector = new ui::SpinSelector(15, 1, this);
  chuankou_num = port_selector->box();
  chuankou_num->setReadOnly(true);
  // Read-only and with arrows that take no focus: the keyboard steps the number instead.
  port_selector->setKeyboardStepping(true);
  chuankou_num->setFont(ui::ChineseFont(15));
  chuankou_num->setGeometry(ui::TwipsRect(1680, 120, 495, 375));
  VScroll2 = port_selector->arrows();
  VScroll2->setGeometry(ui::TwipsRect(2160, 120, 375, 375));

  open_comm = new QPushButton(QStringLiteral("打开串口"), this);
  open_comm->setFont(ui::ChineseFont(15.75));
  open_comm->setGeometry(ui::TwipsRect(3840, 120, 1455, 375));

  // Not in the design: where a refused open is explained without stopping the polling.
  port_status = new QLabel(this);
  // The port layer's message is shown as written, whatever a device path holds.
  port_status->setTextFormat(Qt::PlainText);
  port_status->setFont(ui::ChineseFont(12));
  port_status->setGeometry(ui::TwipsRect(5520, 120, 11400, 375));
  port_status->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0);"));
  port_status->setTextInteractionFlags(Qt::NoTextInteraction);

  for (int n = 1; n <= kLamps; ++n) {
    const int board = lamp_board(n), channel = lamp_channel(n);
    auto* lamp = new ui::Lamp(this);
    lamp->setGeometry(ui::TwipsRect(1080 + 840 * (channel - 1), row_top(board), 375, 375));
    connect(lamp, &ui::Lamp::clicked, this, [this, n] { link_->lamp_click(n); });
    Picture1[n] = lamp;
  }

  for (int a = 0; a < kBoards; ++a) {
    openall[a] = new QPushButton(QStringLiteral("吸合所有"), this);
    openall[a]->setFont(ui::ChineseFont(14.25));
    openall[a]->setGeometry(ui::TwipsRect(14160, row_top(a), 1335, 375));
    connect(openall[a], &QPushButton::clicked, this, [this, a] { link_->openall_click(a); });
    closeall[a] = new QPushButton(QStringLiteral("断开所有"), this);
    closeall[a]->setFont(ui::ChineseFont(14.25));
    closeall[a]->setGeometry(ui::TwipsRect(15600, row_top(a), 1335, 375));
    connect(closeall[a], &QPushButton::clicked, this, [this, a] { link_->closeall_click(a); });
  }

  // Label4: channel numerals above (1..16) and below (152..167), "地址" row headers (0, 145..151),
  // the row's address digit before the first lamp (17..24) and before every other lamp (25..144).
  for (int i = 0; i < 16; ++i) {
    const QString text = QString::fromUtf8(ui::kChannelNumerals[i + 1]);
    const int width = text.size() == 1 ? 375 : 615;
    add_label4(1 + i, text, kNumeralLeft[i], 1080, width);
    add_label4(152 + i, text, kNumeralLeft[i], 6360, width);
  }
  for (int a = 0; a < kBoards; ++a) {
    const QString digit = QString::number(a);
    add_label4(a == 0 ? 0 : 144 + a, QStringLiteral("地址"), 120, row_top(a), 735);
    add_label4(17 + a, digit, 600, row_top(a), 375);
    for (int c = 2; c <= kChannelsPerBoard; ++c) {
      add_label4(25 + 15 * a + (c - 2), digit, 1560 + 840 * (c - 2), row_top(a), 375);
    }
  }
  // Labels lie under the lamps where they touch.
  for (auto& [index, label] : Label4) label->lower();

  setTabOrder(chuankou_num, open_comm);
  QWidget* previous = open_comm;
  for (int a = 0; a < kBoards; ++a) {
    setTabOrder(previous, openall[a]);
    setTabOrder(openall[a], closeall[a]);
    previous = closeall[a];
  }
  chuankou_num->setFocus();

  link_ = std::make_unique<GridLink>(*port_, *this);
  connect(open_comm, &QPushButton::clicked, this, [this] { link_->open_comm_click(); });

  // Enabled from creation on: until the port opens each tick repaints the lamps unknown.
  Timer1.setTimerType(Qt::PreciseTimer);
  Timer1.setInterval(kTimer1IntervalMs);
  connect(&Timer1, &QTimer::timeout, this, [this] { link_->timer1_tick(); });
  Timer1.start();
}

main_form::~main_form() {
  Timer1.stop();
  link_.reset();
}

QLabel* main_form::add_label4(int index, const QString& text, int left, int top, int width) {
  auto* label = new QLabel(text, this);
  label->setTextFormat(Qt::PlainText);
  label->setFont(ui::ChineseFont(12));
  label->setGeometry(ui::TwipsRect(left, top, width, kRowHeightTwips));
  label->setAttribute(Qt::WA_TranslucentBackground);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label4[index] = label;
  return label;
}

void main_form::paint_lamp(int n, LampState state) { Picture1.at(n)->setColor(ui::LampColour(state)); }

QColor main_form::lamp_colour(int n) const { return Picture1.at(n)->color(); }

void main_form::set_timer1_enabled(bool on) {
  if (on && !Timer1.isActive()) Timer1.start();
  if (!on) Timer1.stop();
}

void main_form::set_port_box_enabled(bool on) { chuankou_num->setEnabled(on); }

std::string main_form::port_box_text() const { return chuankou_num->text().toStdString(); }

void main_form::set_open_comm_caption(const std::string& text) { open_comm->setText(QString::fromStdString(text)); }

void main_form::show_port_problem(const std::string& message) {
  const QString why = QString::fromStdString(message);
  port_status->setText(why);
  open_comm->setToolTip(ui::PlainToolTip(why));
}

void main_form::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  if (const QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

}  // namespace brisolt
