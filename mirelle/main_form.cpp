#include "main_form.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "design_units.h"
#include "lamp.h"
#include "lamp_looks.h"
#include "message_box.h"
#include "module2.h"
#include "name_form.h"
#include "name_layout.h"
#include "plain_text.h"
#include "relay_frame.h"
#include "spin_selector.h"

namespace mirelle {

namespace {

using ui::TwipsRect;

// Client area and control rectangles in twips (left, top, width, height).
constexpr int kClientWidth = 6720;
constexpr int kClientHeight = 7965;

struct Twips {
  int left, top, width, height;
};
QRect Px(const Twips& t) { return TwipsRect(t.left, t.top, t.width, t.height); }

constexpr Twips kLabel3{120, 120, 1335, 375};
constexpr Twips kChuankouNum{1680, 120, 615, 375};
constexpr Twips kVScroll2{2280, 120, 375, 375};
constexpr Twips kOpenComm{3840, 120, 1455, 375};
constexpr Twips kLabel5{120, 840, 1335, 375};
constexpr Twips kAdd{1680, 840, 690, 375};
constexpr Twips kVScroll1{2310, 840, 375, 375};
constexpr Twips kCommand1{3840, 840, 1095, 375};
constexpr Twips kCommand2{5040, 840, 1095, 375};
constexpr bool kV6Layout = console_switches.form_layout == FormLayout::V6;
constexpr Twips kOpenAll{kV6Layout ? 1320 : 1680, 7440, 1455, 375};
constexpr Twips kCloseAll{3600, 7440, 1455, 375};
// Inside each lamp.
constexpr Twips kLabel2{0, 120, 1215, 375};
// Not in the design: the one place that tells why the port is not working, in the free space
// right of the bottom buttons.
constexpr Twips kStatusText{5160, 7440, 1500, 375};

constexpr int kLampWidth = 1335;
constexpr int kLampHeight = 615;

// Channels 1 to 8 run down the left column, 9 to 16 back up the right one.
Twips LampRect(int n) {
  if (n <= 8) return {kV6Layout ? 1080 : 1440, 1560 + 720 * (n - 1), kLampWidth, kLampHeight};
  return {3840, 1560 + 720 * (16 - n), kLampWidth, kLampHeight};
}
// The V6 captions are one line high and as wide as their design texts.
QSize CaptionSize(int n) {
  if constexpr (kV6Layout) {
    if (n <= 10) return {975, 375};
    if (n <= 12) return {1215, 375};
    if (n == 14) return {1455, 375};
    return {1335, 375};
  }
  return {1335, 615};
}
Twips CaptionRect(int n) {
  const QSize size = CaptionSize(n);
  if (n <= 8) return {120, 1680 + 720 * (n - 1), size.width(), size.height()};
  return {5280, 1680 + 720 * (16 - n), size.width(), size.height()};
}

// "第一路" to "第十六路".
QString DesignCaption(int n) {
  return QStringLiteral("第") + QString::fromUtf8(ui::kChannelNumerals[n]) + QStringLiteral("路");
}

constexpr double kButtonPoints = 15.75;
constexpr double kTextPoints = 15;
constexpr double kStatusPoints = 9;

QIcon ProgramIcon() {
  // Four lamps in the console's colours.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(Qt::black);
  const QColor on = ui::LampColour(LampState::On);
  const QColor off = ui::LampColour(LampState::Off);
  const QColor colours[4] = {on, off, off, on};
  for (int i = 0; i < 4; ++i) {
    p.setBrush(colours[i]);
    p.drawRect(2 + (i % 2) * 15, 2 + (i / 2) * 15, 12, 12);
  }
  p.end();
  return QIcon(pixmap);
}

QLabel* MakeLabel(QWidget* parent, const QString& text, const Twips& where, double points) {
  auto* label = new QLabel(text, parent);
  // Captions come from the name file and messages from the port layer: shown as written.
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(Px(where));
  label->setFont(ui::ChineseFont(points));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const QString& text, const Twips& where) {
  auto* button = new QPushButton(text, parent);
  button->setGeometry(Px(where));
  button->setFont(ui::ChineseFont(kButtonPoints));
  button->setAutoDefault(false);
  return button;
}

void PlaceSelector(ui::SpinSelector* selector, const Twips& box, const Twips& arrows) {
  selector->box()->setGeometry(Px(box));
  selector->box()->setFont(ui::ChineseFont(kTextPoints));
  // The design box is barely taller than its text: no room for inner margins.
  selector->box()->setTextMargins(0, 0, 0, 0);
  selector->box()->setStyleSheet(QStringLiteral("QLineEdit { padding: 0px; }"));
  selector->arrows()->setGeometry(Px(arrows));
  selector->setInvalidToolTip(QStringLiteral("请输入 0 到 255 的整数"));
}

}  // namespace

QString LampText(LampState state) {
  switch (state) {
    case LampState::On:
      return QStringLiteral("  吸合");
    case LampState::Off:
      return QStringLiteral("  断开");
    case LampState::Unknown:
    case LampState::Closed:
      break;
  }
  return QStringLiteral("状态未知");
}

main_form::main_form(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      MSComm1_(std::make_unique<relay::QtSerialControl>()),
      link_(std::make_unique<ConsoleLink>(*MSComm1_, *this)) {
  setWindowTitle(QString::fromUtf8(console_switches.default_caption));
  setWindowIcon(ProgramIcon());
  setFixedSize(ui::TwipsToPixels(kClientWidth), ui::TwipsToPixels(kClientHeight));
  BuildControls();

  Timer1_ = new QTimer(this);
  Timer1_->setTimerType(Qt::PreciseTimer);
  Timer1_->setInterval(console_switches.poll_interval_ms);
  connect(Timer1_, &QTimer::timeout, this, [this] { link_->Timer1_Timer(); });
  Timer1_->start();

  if constexpr (console_switches.has_name_file) {
    init_name_file();
    load_channel_names(add_->text());
  }

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

main_form::~main_form() = default;

void main_form::BuildControls() {
  Label3_ = MakeLabel(this, QStringLiteral("串口号"), kLabel3, kButtonPoints);
  chuankou_num_ = new ui::SpinSelector(255, 1, this);
  PlaceSelector(chuankou_num_, kChuankouNum, kVScroll2);
  open_comm_ = MakeButton(this, QStringLiteral("打开串口"), kOpenComm);

  Label5_ = MakeLabel(this, QStringLiteral("模块地址"), kLabel5, kButtonPoints);
  add_ = new ui::SpinSelector(255, 1, this);
  PlaceSelector(add_, kAdd, kVScroll1);
  if constexpr (console_switches.has_address_tools) {
    Command1_ = MakeButton(this, QStringLiteral("写地址"), kCommand1);
    Command2_ = MakeButton(this, QStringLiteral("读地址"), kCommand2);
  }

  for (int n = 1; n <= kChannels; ++n) {
    auto* lamp = new ui::Lamp(this);
    lamp->setGeometry(Px(LampRect(n)));
    lamp->setColor(ui::LampColour(LampState::Unknown));
    lamp->setText(LampText(LampState::Unknown));
    lamp->setTextRect(Px(kLabel2));
    lamp->setTextFont(ui::ChineseFont(kTextPoints));
    connect(lamp, &ui::Lamp::clicked, this, [this, n] { link_->lamp_click(n); });
    Picture1_[static_cast<std::size_t>(n)] = lamp;

    QLabel* caption = MakeLabel(this, DesignCaption(n), CaptionRect(n), kTextPoints);
    // A name longer than the caption is wide goes on into a second line. The designed height
    // holds two lines of the designed Song face; a face with wider line spacing gets the room
    // down to the next caption, so that the second line is not cut.
    caption->setWordWrap(true);
    if constexpr (!kV6Layout) {
      const int two_lines = 2 * QFontMetrics(caption->font()).lineSpacing();
      const int pitch = ui::TwipsToPixels(720);
      caption->resize(caption->width(), std::clamp(two_lines, caption->height(), pitch));
    }
    // A click on a caption opens the rename dialog for its channel.
    if constexpr (console_switches.has_name_file) caption->installEventFilter(this);
    Label4_[static_cast<std::size_t>(n)] = caption;
  }

  openall_ = MakeButton(this, QStringLiteral("吸合所有"), kOpenAll);
  closeall_ = MakeButton(this, QStringLiteral("断开所有"), kCloseAll);

  status_text_ = MakeLabel(this, QString(), kStatusText, kStatusPoints);
  status_text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_text_->setStyleSheet(QStringLiteral("QLabel { color: rgb(160, 0, 0); }"));

  // The keyboard reaches the controls in the designed order.
  QWidget* chain[] = {chuankou_num_->box(), open_comm_, add_->box(), Command1_, Command2_, openall_, closeall_};
  QWidget* previous = nullptr;
  for (QWidget* w : chain) {
    if (w == nullptr) continue;
    w->setFocusPolicy(Qt::StrongFocus);
    if (previous != nullptr) setTabOrder(previous, w);
    previous = w;
  }
  chuankou_num_->box()->setFocus();

  connect(open_comm_, &QPushButton::clicked, this, [this] { link_->open_comm_Click(); });
  connect(add_, &ui::SpinSelector::textChanged, this, [this] { add_Change(); });
  connect(openall_, &QPushButton::clicked, this,
          [this] { link_->queue_command(relay::CMD_SET_ALL, 0xFF, 0xFF); });
  connect(closeall_, &QPushButton::clicked, this,
          [this] { link_->queue_command(relay::CMD_SET_ALL, 0x00, 0x00); });
  if constexpr (console_switches.has_address_tools) {
    connect(Command1_, &QPushButton::clicked, this, [this] {
      // The new address is the selected one; no frame while the box holds no valid number.
      if (const auto address = link_->selected_address()) {
        link_->queue_address_command(relay::CMD_WRITE_ADDRESS, *address);
      }
    });
    connect(Command2_, &QPushButton::clicked, this,
            [this] { link_->queue_address_command(relay::CMD_READ_ADDRESS, 0); });
  }
}

void main_form::add_Change() {
  // The arrows have already followed the box (SpinSelector does that before telling).
  if constexpr (console_switches.has_name_file) load_channel_names(add_->text());
}

void main_form::init_name_file() {
  if constexpr (console_switches.has_name_file) {
    Module2 module2(this);
    module2.complete_name_file(name_file_path(), QString::fromUtf8(console_switches.default_caption),
                               [this](const QString& caption) { setWindowTitle(caption); });
  }
}

void main_form::load_channel_names(const QString& address_text) {
  if constexpr (console_switches.has_name_file) {
    const QString file = name_file_path();
    const QString section = QString::fromStdString(names::AddressSection(address_text.toStdString()));
    Module2 module2(this);
    for (int n = 1; n <= kChannels; ++n) {
      Label4(n)->setText(module2.read_ini(file, section, QString::fromStdString(names::ChannelKey(n))));
    }
  }
}

void main_form::Label4_Click(int n) {
  if constexpr (console_switches.has_name_file) {
    // One dialog: a further click loads it again for the newly clicked channel, so what it
    // shows is always the name of the channel its OK stores.
    if (name_form_ == nullptr) name_form_ = new name_form([this] { add_Change(); }, this);
    name_form_->load(add_->text(), QString::number(n));
    name_form_->show();
    name_form_->raise();
    name_form_->activateWindow();
  } else {
    (void)n;
  }
}

bool main_form::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    for (int n = 1; n <= kChannels; ++n) {
      if (watched != Label4(n) || mouse->button() != Qt::LeftButton) continue;
      if (event->type() == QEvent::MouseButtonPress) {
        pressed_caption_ = n;
      } else if (pressed_caption_ == n) {
        pressed_caption_ = 0;
        // A click is a press and a release on the same caption.
        if (Label4(n)->rect().contains(mouse->position().toPoint())) Label4_Click(n);
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void main_form::paint_lamp(int n, LampState state) {
  ui::Lamp* lamp = Picture1(n);
  lamp->setColor(ui::LampColour(state));
  lamp->setText(LampText(state));
}

std::string main_form::address_text() const { return add_->text().toStdString(); }
std::string main_form::port_text() const { return chuankou_num_->text().toStdString(); }

void main_form::move_address_selector(int value) {
  add_->setValue(value);
  // The box shows the number even when the arrows were already there (after "01" or "abc").
  add_->setText(QString::number(add_->value()));
}

void main_form::show_port_opened() {
  openall_->setEnabled(true);
  closeall_->setEnabled(true);
  if (!Timer1_->isActive()) Timer1_->start();
  chuankou_num_->box()->setEnabled(false);
  open_comm_->setText(QStringLiteral("关闭串口"));
}

void main_form::show_port_closed() {
  openall_->setEnabled(false);
  closeall_->setEnabled(false);
  Timer1_->stop();
  chuankou_num_->box()->setEnabled(true);
  open_comm_->setText(QStringLiteral("打开串口"));
}

void main_form::show_port_connecting(bool connecting) {
  chuankou_num_->box()->setEnabled(!connecting);
  open_comm_->setText(connecting ? QStringLiteral("正在连接…") : QStringLiteral("打开串口"));
}

void main_form::show_port_trouble(const std::string& message) {
  const QString text = QString::fromStdString(message);
  const QFontMetrics metrics(status_text_->font());
  status_text_->setText(metrics.elidedText(text, Qt::ElideRight, status_text_->width()));
  status_text_->setToolTip(ui::PlainToolTip(text));
  open_comm_->setToolTip(ui::PlainToolTip(text));
}

}  // namespace mirelle
