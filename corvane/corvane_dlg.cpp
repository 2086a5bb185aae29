#include "corvane_dlg.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QToolTip>

#include "about_dlg.h"
#include "colour_button.h"
#include "design_units.h"
#include "port_names.h"

namespace {

enum class Kind { ColourPush, Push, Combo, Static };

struct ControlEntry {
  int id;
  Kind kind;
  const char* text;  // UTF-8
  int x, y, width, height;
};

// Dialog 102, in tab order. The channels run down the left column from 1 to 8 and up the
// right column from 9 to 16, so channel 16 stands beside channel 1.
constexpr ControlEntry kControls[] = {
    {1003, Kind::ColourPush, "第一路", 39, 67, 68, 22},
    {1004, Kind::ColourPush, "第二路", 39, 101, 68, 22},
    {1005, Kind::ColourPush, "第三路", 39, 135, 68, 22},
    {1006, Kind::ColourPush, "第四路", 39, 169, 68, 22},
    {1007, Kind::ColourPush, "第五路", 39, 203, 68, 22},
    {1008, Kind::ColourPush, "第六路", 39, 237, 68, 22},
    {1009, Kind::ColourPush, "第七路", 39, 271, 68, 22},
    {1010, Kind::ColourPush, "第八路", 39, 305, 68, 22},
    {1011, Kind::ColourPush, "第九路", 151, 306, 68, 22},
    {1012, Kind::ColourPush, "第十路", 151, 272, 68, 22},
    {1013, Kind::ColourPush, "第十一路", 151, 238, 68, 22},
    {1014, Kind::ColourPush, "第十二路", 151, 204, 68, 22},
    {1015, Kind::ColourPush, "第十三路", 151, 170, 68, 22},
    {1016, Kind::ColourPush, "第十四路", 151, 136, 68, 22},
    {1017, Kind::ColourPush, "第十五路", 151, 102, 68, 22},
    {1018, Kind::ColourPush, "第十六路", 151, 68, 68, 22},
    {IDC_ALL_ON, Kind::ColourPush, "全部吸和", 57, 343, 68, 22},
    {IDC_ALL_OFF, Kind::ColourPush, "全部断开", 145, 343, 68, 22},
    {IDC_PORT_BUTTON, Kind::Push, "串口未设置", 155, 15, 46, 14},
    {IDC_READ_ADDRESS, Kind::Push, "读地址", 155, 38, 33, 14},
    {IDC_PORT_SELECT, Kind::Combo, "", 66, 13, 57, 86},
    {IDC_ADDRESS_SELECT, Kind::Combo, "", 65, 38, 57, 99},
    {IDC_STATIC, Kind::Static, "串口号:", 28, 17, 34, 17},
    {IDC_STATIC, Kind::Static, "目标地址:", 20, 40, 44, 17},
    {IDC_WRITE_ADDRESS, Kind::Push, "写地址", 197, 38, 33, 14},
};

constexpr const char* kAboutMenuText = "关于 Corvane(&A)...";  // string 101
constexpr const char* kCloseMenuText = "关闭(&C)\tAlt+F4";

QString Utf8(const char* text) { return QString::fromUtf8(text); }
QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A drop-down combo box's template height is that of its open list; the closed field is as
// tall as its font needs, and the list shows as many entries as the template height holds.
void PlaceCombo(QComboBox* combo, const QRect& rect) {
  const int field = combo->sizeHint().height();
  combo->setGeometry(rect.x(), rect.y(), rect.width(), field);
  const int entry = combo->fontMetrics().height() + 2;
  combo->setMaxVisibleItems(std::max(1, (rect.height() - field) / entry));
}

// Qt takes a tooltip that looks like markup for rich text; text from the port layer (device
// names, system messages) is shown as it is.
QString PlainTooltip(const QString& text) {
  return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CSelectorComboBox::CSelectorComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  // Typed text never becomes an entry nor picks one: only the list's selection counts.
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  lineEdit()->installEventFilter(this);
}

void CSelectorComboBox::ShowSelection() {
  const QString selected = currentIndex() >= 0 ? itemText(currentIndex()) : QString();
  if (lineEdit()->text() != selected) lineEdit()->setText(selected);
}

bool CSelectorComboBox::RevertKey(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter would pick the entry whose text was typed.
      ShowSelection();
      return true;
    case Qt::Key_Escape:
      // Escape first drops typed text; with nothing typed it goes on to the dialog.
      if (currentIndex() >= 0 && lineEdit()->text() == itemText(currentIndex())) return false;
      ShowSelection();
      return true;
    default:
      return false;
  }
}

void CSelectorComboBox::focusOutEvent(QFocusEvent* event) {
  // Before the base class sees the focus go: it would select an entry matching typed text.
  ShowSelection();
  QComboBox::focusOutEvent(event);
}

void CSelectorComboBox::keyPressEvent(QKeyEvent* event) {
  if (RevertKey(event)) return;
  QComboBox::keyPressEvent(event);
}

bool CSelectorComboBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lineEdit()) {
    if (event->type() == QEvent::FocusOut) ShowSelection();
    if (event->type() == QEvent::KeyPress && RevertKey(static_cast<QKeyEvent*>(event))) return true;
  }
  return QComboBox::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------

CPortComboBox::CPortComboBox(QWidget* parent) : CSelectorComboBox(parent) {}

QString CPortComboBox::DescribeEntry(int index) {
  return Utf8(relay::DescribePort(static_cast<unsigned>(index) + 1));
}

void CPortComboBox::showPopup() {
  for (int i = 0; i < count(); ++i) setItemData(i, PlainTooltip(DescribeEntry(i)), Qt::ToolTipRole);
  QComboBox::showPopup();
}

bool CPortComboBox::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && currentIndex() >= 0) {
    auto* help = static_cast<QHelpEvent*>(event);
    QToolTip::showText(help->globalPos(), PlainTooltip(DescribeEntry(currentIndex())), this);
    return true;
  }
  return QComboBox::event(event);
}

// ---------------------------------------------------------------------------------------------

CCorvaneDlg::CCorvaneDlg(QWidget* parent) : QDialog(parent), m_hIcon(LoadMainIcon()) {
  setWindowTitle(QStringLiteral("16路测试软件V8.1"));
  SetUpDialogFrame(this, 262, 379);
  CreateControls();
  m_pCore = std::make_unique<corvane::CCorvaneCore>(*this);
  m_pLink = std::make_unique<corvane::CCorvaneLink>(*m_pCore);
  OnInitDialog();
}

CCorvaneDlg::~CCorvaneDlg() {
  // The tick and the notifier stop first; then the channel ends its monitor while the
  // controls it may still report to exist.
  m_pLink.reset();
  m_pCore.reset();
}

void CCorvaneDlg::CreateControls() {
  const ui::DialogBaseUnits units = ui::BaseUnitsFor(font());
  QWidget* previous = nullptr;
  for (const ControlEntry& entry : kControls) {
    const QRect rect = ui::DialogRect(units, entry.x, entry.y, entry.width, entry.height);
    QWidget* control = nullptr;
    switch (entry.kind) {
      case Kind::ColourPush: {
        auto* button = new ui::ColourButton(Utf8(entry.text), this);
        button->setGeometry(rect);
        if (entry.id == IDC_ALL_ON) {
          m_btnAllOn = button;
          connect(button, &QPushButton::clicked, this, [this] { m_pCore->OnAllOn(); });
        } else if (entry.id == IDC_ALL_OFF) {
          m_btnAllOff = button;
          connect(button, &QPushButton::clicked, this, [this] { m_pCore->OnAllOff(); });
        } else {
          const int n = entry.id - 1002;
          m_btnChannel[static_cast<std::size_t>(n - 1)] = button;
          connect(button, &QPushButton::clicked, this, [this, n] { m_pCore->OnChannelButton(n); });
        }
        control = button;
        break;
      }
      case Kind::Push: {
        auto* button = new QPushButton(Utf8(entry.text), this);
        button->setGeometry(rect);
        if (entry.id == IDC_PORT_BUTTON) {
          m_pPortButton = button;
          connect(button, &QPushButton::clicked, this, [this] { m_pCore->OnPortButton(); });
        } else if (entry.id == IDC_READ_ADDRESS) {
          connect(button, &QPushButton::clicked, this, [this] { m_pCore->OnReadAddress(); });
        } else {
          connect(button, &QPushButton::clicked, this, [this] { m_pCore->OnWriteAddress(); });
        }
        control = button;
        break;
      }
      case Kind::Combo: {
        CSelectorComboBox* combo = nullptr;
        if (entry.id == IDC_PORT_SELECT) {
          m_pPortSel = new CPortComboBox(this);
          combo = m_pPortSel;
          connect(combo, &QComboBox::currentIndexChanged, this, [this] { m_pCore->OnPortSelChange(); });
        } else {
          m_pAddressSel = new CSelectorComboBox(this);
          combo = m_pAddressSel;
        }
        PlaceCombo(combo, rect);
        control = combo;
        break;
      }
      case Kind::Static: {
        auto* label = new QLabel(Utf8(entry.text), this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);
        label->setGeometry(rect);
        control = label;
        break;
      }
    }
    control->setProperty("controlId", entry.id);
    control->setObjectName(entry.id == IDC_STATIC ? QStringLiteral("static") : QStringLiteral("ctl%1").arg(entry.id));
    if (entry.kind != Kind::Static) {
      control->setFocusPolicy(Qt::StrongFocus);
      if (previous != nullptr) setTabOrder(previous, control);
      previous = control;
    }
  }
}

void CCorvaneDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);

  m_pAddressSel->blockSignals(true);
  m_pPortSel->blockSignals(true);
  for (int i = 0; i <= 255; ++i) {
    m_pAddressSel->addItem(QStringLiteral("地址%1").arg(i));
    if (i >= 1) m_pPortSel->addItem(QStringLiteral("COM%1").arg(i));
  }
  // A fresh combo box selects its first entry by itself; the controller chooses.
  m_pAddressSel->setCurrentIndex(-1);
  m_pPortSel->setCurrentIndex(-1);
  m_pAddressSel->blockSignals(false);
  m_pPortSel->blockSignals(false);

  m_pLink->Start();
  m_btnChannel[0]->setFocus(Qt::OtherFocusReason);
}

QWidget* CCorvaneDlg::Item(int id) const { return GetDlgItem(this, id); }

ui::ColourButton* CCorvaneDlg::Button(int button) const {
  if (button >= 0 && button < corvane::kChannelButtons) return m_btnChannel[static_cast<std::size_t>(button)];
  if (button == corvane::BTN_ALL_ON) return m_btnAllOn;
  if (button == corvane::BTN_ALL_OFF) return m_btnAllOff;
  return nullptr;
}

// --- what the controller sees ----------------------------------------------------------------

void CCorvaneDlg::SetButtonFlat(int button, bool flat, bool repaint) {
  if (auto* b = Button(button)) b->SetFlat(flat, repaint);
}

void CCorvaneDlg::SetButtonTooltip(int button, const std::string& text, bool activate) {
  if (auto* b = Button(button)) b->SetTooltipText(Utf8(text), activate);
}

void CCorvaneDlg::SetButtonColor(int button, int slot, corvane::Rgb colour, bool repaint) {
  if (auto* b = Button(button)) b->SetColor(slot, QColor(colour.r, colour.g, colour.b), repaint);
}

std::uint8_t CCorvaneDlg::ButtonState(int button) const {
  const auto* b = Button(button);
  return b != nullptr ? b->m_nState : 0;
}

void CCorvaneDlg::SetButtonState(int button, std::uint8_t state) {
  if (auto* b = Button(button)) b->m_nState = state;
}

int CCorvaneDlg::AddressSelection() const { return m_pAddressSel->currentIndex(); }
void CCorvaneDlg::SelectAddress(int index) { m_pAddressSel->setCurrentIndex(index); }
int CCorvaneDlg::PortSelection() const { return m_pPortSel->currentIndex(); }

void CCorvaneDlg::SelectPort(int index) {
  // A selection made by the program is no operator's change.
  const QSignalBlocker quiet(m_pPortSel);
  m_pPortSel->setCurrentIndex(index);
}

void CCorvaneDlg::SetPortButtonText(const std::string& text) { m_pPortButton->setText(Utf8(text)); }
void CCorvaneDlg::SetPortButtonTooltip(const std::string& text) { m_pPortButton->setToolTip(PlainTooltip(Utf8(text))); }
void CCorvaneDlg::EnablePortSelector(bool enable) { m_pPortSel->setEnabled(enable); }

void CCorvaneDlg::ShowErrorBox(const std::string& caption, const std::string& text) {
  // No owner window: the box stands on its own, as the channel's reports always have.
  QMessageBox box(QMessageBox::Critical, Utf8(caption), Utf8(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // a system message or a device name, never markup
  box.setWindowIcon(m_hIcon);
  box.exec();
}

// --- window menu ---------------------------------------------------------------------------

void CCorvaneDlg::OnSysCommand(unsigned nID, std::intptr_t /*lParam*/) {
  if ((nID & 0xFFF0u) == IDM_ABOUTBOX) {
    CAboutDlg dlgAbout(this);
    dlgAbout.exec();
    return;
  }
  if ((nID & 0xFFF0u) == SC_CLOSE) close();
}

void CCorvaneDlg::ShowWindowMenu(const QPoint& globalPos) {
  // The title bar's menu belongs to the window manager here, so the dialog's own entries
  // live in its context menu, after the system's close entry as they would in that menu.
  QMenu menu(this);
  QAction* closeAction = menu.addAction(Utf8(kCloseMenuText));
  closeAction->setData(SC_CLOSE);
  menu.addSeparator();
  QAction* about = menu.addAction(Utf8(kAboutMenuText));
  about->setData(IDM_ABOUTBOX);
  menu.setObjectName(QStringLiteral("windowMenu"));
  if (QAction* chosen = menu.exec(globalPos)) OnSysCommand(chosen->data().toUInt(), 0);
}

QPoint CCorvaneDlg::KeyboardMenuPos() const {
  // From the keyboard the menu opens below the control that has the focus.
  const QWidget* focus = focusWidget();
  return focus != nullptr ? focus->mapToGlobal(QPoint(0, focus->height())) : mapToGlobal(QPoint(0, 0));
}

void CCorvaneDlg::contextMenuEvent(QContextMenuEvent* event) {
  ShowWindowMenu(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : KeyboardMenuPos());
}

void CCorvaneDlg::keyPressEvent(QKeyEvent* event) {
  // The Menu key arrives as a context-menu event; Shift+F10 is left to the program.
  if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
    ShowWindowMenu(KeyboardMenuPos());
    return;
  }
  QDialog::keyPressEvent(event);
}
