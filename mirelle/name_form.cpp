#include "name_form.h"

#include <QLineEdit>
#include <QPushButton>

#include <utility>

#include "design_units.h"
#include "message_box.h"
#include "module2.h"
#include "name_layout.h"

namespace mirelle {

namespace {

constexpr int kClientWidth = 4740;
constexpr int kClientHeight = 1890;
constexpr double kNamePoints = 24;

}  // namespace

name_form::name_form(std::function<void()> after_save, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      after_save_(std::move(after_save)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("更改名称"));
  setFixedSize(ui::TwipsToPixels(kClientWidth), ui::TwipsToPixels(kClientHeight));

  mingcheng_ = new QLineEdit(QStringLiteral("Text1"), this);
  mingcheng_->setGeometry(ui::TwipsRect(960, 360, 3135, 615));
  mingcheng_->setFont(ui::ChineseFont(kNamePoints));
  mingcheng_->setTextMargins(0, 0, 0, 0);

  Command_ok_ = new QPushButton(QStringLiteral("确 定"), this);
  Command_ok_->setGeometry(ui::TwipsRect(1200, 1320, 975, 375));
  Command_cansel_ = new QPushButton(QStringLiteral("取 消"), this);
  Command_cansel_->setGeometry(ui::TwipsRect(2640, 1320, 975, 375));
  // Enter in the name box stores it, Escape cancels.
  Command_ok_->setDefault(true);

  setTabOrder(mingcheng_, Command_ok_);
  setTabOrder(Command_ok_, Command_cansel_);
  mingcheng_->setFocus();

  connect(Command_ok_, &QPushButton::clicked, this, &name_form::Command_ok_Click);
  connect(Command_cansel_, &QPushButton::clicked, this, &name_form::Command_cansel_Click);
}

QString name_form::section() const { return QString::fromStdString(names::AddressSection(add_.toStdString())); }
QString name_form::key() const { return QString::fromStdString(names::ChannelKey(xianlu_.toStdString())); }

void name_form::load(const QString& add, const QString& xianlu) {
  add_ = add;
  xianlu_ = xianlu;
  // Whatever the address text, the box shows what is stored under the section and key that OK
  // writes to, so no typed text moves to another channel. The whole value: a longer one than
  // the file holds is then refused at OK instead of being stored cut.
  Module2 module2(this);
  mingcheng_->setText(module2.read_ini_whole(name_file_path(), section(), key()));
  mingcheng_->selectAll();
}

void name_form::Command_ok_Click() {
  Module2 module2(this);
  if (module2.write_ini(name_file_path(), section(), key(), mingcheng_->text()) == 0) {
    // A missing file has had its box already; anything else is said here. The text stays.
    const QString why = module2.last_write_error();
    if (!why.isEmpty()) {
      ShowMessage(this, {QMessageBox::Warning, windowTitle(), QStringLiteral("名称没有保存。\n") + why});
    }
    return;
  }
  if (after_save_) after_save_();
  accept();
}

void name_form::Command_cansel_Click() { reject(); }

}  // namespace mirelle
