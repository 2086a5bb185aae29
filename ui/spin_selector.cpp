/*
 * Keeps a text box and a pair of arrows in step on one number. Typed text passes through
 * OnBoxText, which parses it, moves the arrows, updates the invalid look and then emits
 * textChanged. An arrow step takes the other way round: OnArrows writes the number into the box,
 * and that change runs through OnBoxText as well. There the arrows already hold the number, so
 * setValue returns early and the loop ends.
 */
#include "spin_selector.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QResizeEvent>
#include <QToolButton>

#include <algorithm>

namespace ui {

std::optional<int> ParseSelectorNumber(const QString& text, int maximum) {
  // The bytes need a name: the string_view only points into them and must not outlive them.
  const QByteArray utf8 = text.toUtf8();
  return ParseSelectorNumber(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), maximum);
}

SpinArrows::SpinArrows(int maximum, QWidget* parent)
    : QWidget(parent), maximum_(maximum), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  for (QToolButton* b : {up_, down_}) {
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
  }
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  connect(up_, &QToolButton::clicked, this, [this] { setValue(value_ + 1); });
  connect(down_, &QToolButton::clicked, this, [this] { setValue(value_ - 1); });
}

void SpinArrows::setValue(int value) {
  // At 0 the down arrow asks for -1, which is clamped back to 0, so no signal goes out.
  value = std::clamp(value, 0, maximum_);
  if (value == value_) return;
  value_ = value;
  emit valueChanged(value_);
}

void SpinArrows::resizeEvent(QResizeEvent* event) {
  const int w = event->size().width();
  const int h = event->size().height();
  up_->setGeometry(0, 0, w, h / 2);
  // The lower button takes the odd pixel: a height of 21 gives 10 and 11.
  down_->setGeometry(0, h / 2, w, h - h / 2);
}

SpinSelector::SpinSelector(int maximum, int value, QWidget* parent)
    : QObject(parent), box_(new QLineEdit(parent)), arrows_(new SpinArrows(maximum, parent)) {
  // Done before the connects, so the starting value triggers neither slot; the box gets the
  // clamped value.
  arrows_->setValue(value);
  box_->setText(QString::number(arrows_->value()));
  connect(box_, &QLineEdit::textChanged, this, &SpinSelector::OnBoxText);
  connect(arrows_, &SpinArrows::valueChanged, this, &SpinSelector::OnArrows);
}

QString SpinSelector::text() const { return box_->text(); }

void SpinSelector::setText(const QString& text) { box_->setText(text); }

void SpinSelector::setValue(int value) { arrows_->setValue(value); }

std::optional<int> SpinSelector::number() const {
  // Read from the text, because the arrows keep the last valid number while the box holds
  // something like "abc".
  return ParseSelectorNumber(box_->text(), arrows_->maximum());
}

void SpinSelector::setInvalidToolTip(const QString& tip) {
  invalid_tip_ = tip;
  if (shown_invalid_) box_->setToolTip(tip);
}

void SpinSelector::setKeyboardStepping(bool on) {
  if (on == keyboard_stepping_) return;
  keyboard_stepping_ = on;
  if (on) box_->installEventFilter(this);
  else box_->removeEventFilter(this);
}

bool SpinSelector::eventFilter(QObject* watched, QEvent* event) {
  if (watched == box_ && keyboard_stepping_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys on the keypad carry KeypadModifier; combinations such as Shift+Up go on to the
    // box.
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_PageUp:
          arrows_->setValue(arrows_->value() + 1);
          return true;
        case Qt::Key_Down:
        case Qt::Key_PageDown:
          arrows_->setValue(arrows_->value() - 1);
          return true;
        default:
          break;
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

void SpinSelector::OnBoxText(const QString& text) {
  const auto n = ParseSelectorNumber(text, arrows_->maximum());
  if (n) {
    // No echo back into the box: it keeps the text as typed ("01" stays "01").
    following_box_ = true;
    // Typing "01" moves the arrows to 1; without the flag OnArrows would rewrite the box as "1".
    arrows_->setValue(*n);
    following_box_ = false;
  }
  ShowValidity(n.has_value());
  emit textChanged(text);
}

void SpinSelector::OnArrows(int value) {
  if (following_box_) return;
  box_->setText(QString::number(value));
}

void SpinSelector::ShowValidity(bool valid) {
  if (valid == !shown_invalid_) return;
  shown_invalid_ = !valid;
  if (valid) {
    // An empty palette drops the pink override, so the box inherits its colours again.
    box_->setPalette(QPalette());
    box_->setToolTip(QString());
  } else {
    QPalette p = box_->palette();
    p.setColor(QPalette::Base, QColor(255, 200, 200));
    box_->setPalette(p);
    box_->setToolTip(invalid_tip_);
  }
}

}  // namespace ui
