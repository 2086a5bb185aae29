// A number selector: a text box with a pair of up/down arrows beside it.
//
// The arrows hold a value from 0 to a maximum: the top arrow raises it by one, the bottom
// arrow lowers it, and a value change writes the number into the box. Typing into the box
// moves the arrows to the typed number when it is one; the box keeps whatever was typed
// ("01", "abc"), since the program reads the raw text. Text that is not a number in range
// is shown as invalid. Box and arrows are separate children of the parent so that each can
// be placed where the window's design puts it.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <optional>

#include "selector_number.h"

class QLineEdit;
class QToolButton;

namespace ui {

// The same for the text of a box.
std::optional<int> ParseSelectorNumber(const QString& text, int maximum);

// The up/down arrows: the top half raises the value, the bottom half lowers it.
class SpinArrows : public QWidget {
  Q_OBJECT

 public:
  SpinArrows(int maximum, QWidget* parent);

  int value() const { return value_; }
  int maximum() const { return maximum_; }
  // Clamped to 0..maximum; valueChanged only when the value really changes.
  void setValue(int value);
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

 signals:
  void valueChanged(int value);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int maximum_;
  int value_ = 0;
  QToolButton* up_;
  QToolButton* down_;
};

class SpinSelector : public QObject {
  Q_OBJECT

 public:
  // Creates the box and the arrows as children of parent, starting at value.
  SpinSelector(int maximum, int value, QWidget* parent);

  QLineEdit* box() const { return box_; }
  SpinArrows* arrows() const { return arrows_; }

  QString text() const;
  // As if typed: the arrows follow when the text is a number in range.
  void setText(const QString& text);
  int value() const { return arrows_->value(); }
  // As if the arrows were moved: the number is written into the box.
  void setValue(int value);
  // The number in the box, or nothing when the text is not a whole number from 0 to maximum.
  std::optional<int> number() const;
  bool valid() const { return number().has_value(); }
  // The tooltip the box shows while its text is invalid.
  void setInvalidToolTip(const QString& tip);
  // Up and PageUp on the focused box raise the value by one, Down and PageDown lower it, as on
  // a focused scroll bar whose small and large change are one. For a box that takes no typing.
  void setKeyboardStepping(bool on);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  // Every change of the box text, after the arrows have followed it.
  void textChanged(const QString& text);

 private:
  void OnBoxText(const QString& text);
  void OnArrows(int value);
  void ShowValidity(bool valid);

  QLineEdit* box_;
  SpinArrows* arrows_;
  QString invalid_tip_;
  bool shown_invalid_ = false;
  bool following_box_ = false;
  bool keyboard_stepping_ = false;
};

}  // namespace ui
