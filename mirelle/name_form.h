// The rename dialog "更改名称": one text box with the name of one channel of one address text,
// OK stores it in the name file and has the main window reload its captions, Cancel stores
// nothing. Modeless: the main window stays usable while it is open.
//
// The dialog is loaded for one channel at a time. Loading again (another caption clicked while
// it is open) sets the new address text and channel and reads that channel's name into the box,
// whatever the address text, so the text shown always belongs to the channel that OK stores it
// under.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QLineEdit;
class QPushButton;

namespace mirelle {

class name_form : public QDialog {
  Q_OBJECT

 public:
  // after_save runs once a name has been stored (the main window's add_Change). The dialog
  // deletes itself when it is closed.
  name_form(std::function<void()> after_save, QWidget* parent);

  // Sets add (the module address text, unchanged) and xianlu (the channel as decimal text) and
  // fills mingcheng with the whole name stored for them (empty when there is none).
  void load(const QString& add, const QString& xianlu);

  const QString& add() const { return add_; }
  const QString& xianlu() const { return xianlu_; }
  QLineEdit* mingcheng() const { return mingcheng_; }
  QPushButton* Command_ok() const { return Command_ok_; }
  QPushButton* Command_cansel() const { return Command_cansel_; }

  // Stores the text as typed (an empty one included), reloads the captions and closes; when the
  // name cannot be stored the dialog says why and stays open with the text.
  void Command_ok_Click();
  void Command_cansel_Click();

 private:
  QString section() const;
  QString key() const;

  std::function<void()> after_save_;
  QString add_;
  QString xianlu_;
  QLineEdit* mingcheng_ = nullptr;
  QPushButton* Command_ok_ = nullptr;
  QPushButton* Command_cansel_ = nullptr;
};

}  // namespace mirelle
