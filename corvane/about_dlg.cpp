#include "about_dlg.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVariant>

#include "design_units.h"
#include "res/resource.h"

static void InitResources() { Q_INIT_RESOURCE(corvane); }

QIcon LoadMainIcon() {
  static const bool loaded = (InitResources(), true);
  (void)loaded;
  QIcon icon;
  icon.addFile(QStringLiteral(":/corvane/corvane-32.png"), QSize(32, 32));
  icon.addFile(QStringLiteral(":/corvane/corvane-16.png"), QSize(16, 16));
  return icon;
}

void SetUpDialogFrame(QDialog* dialog, int widthDlu, int heightDlu) {
  dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog->setFont(ui::ChineseFont(9));
  const ui::DialogBaseUnits units = ui::BaseUnitsFor(dialog->font());
  dialog->setFixedSize(ui::DialogUnitsX(units, widthDlu), ui::DialogUnitsY(units, heightDlu));
}

QWidget* GetDlgItem(const QWidget* dialog, int id) {
  const auto children = dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    if (child->property("controlId").toInt() == id) return child;
  }
  return nullptr;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("关于本软件"));
  SetUpDialogFrame(this, 235, 55);
  const ui::DialogBaseUnits units = ui::BaseUnitsFor(font());
  const QIcon icon = LoadMainIcon();
  setWindowIcon(icon);

  // An icon control takes the size of its icon, wherever the layout puts its corner.
  auto* picture = new QLabel(this);
  picture->setProperty("controlId", IDC_STATIC);
  picture->setObjectName(QStringLiteral("icon"));
  picture->setPixmap(icon.pixmap(32, 32));
  picture->setGeometry(QRect(ui::DialogRect(units, 11, 17, 20, 20).topLeft(), QSize(32, 32)));

  auto* name = new QLabel(QStringLiteral("16路测试软件V8.0（C++版）"), this);
  name->setProperty("controlId", IDC_STATIC);
  name->setObjectName(QStringLiteral("name"));
  name->setTextFormat(Qt::PlainText);
  name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  name->setGeometry(ui::DialogRect(units, 40, 10, 119, 8));

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setProperty("controlId", IDOK);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  ok->setGeometry(ui::DialogRect(units, 178, 7, 50, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ok->setFocus();
}
