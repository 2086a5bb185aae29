/*
 * Draws a filled area with clipped text and turns a left press and release into clicked(). Setters
 * store the new look and schedule a repaint of the part it affects; paintEvent() then redraws from
 * the stored fields.
 */
#include "lamp.h"

#include <QMouseEvent>
#include <QPainter>

namespace ui {

Lamp::Lamp(QWidget* parent) : QWidget(parent), text_font_(font()) {
  // The whole area is painted here; nothing of the parent shows through.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void Lamp::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void Lamp::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // The text area is enough because paintEvent() clips the text to it.
  update(TextArea());
}

void Lamp::setTextRect(const QRect& rect) {
  if (rect == text_rect_) return;
  text_rect_ = rect;
  // The whole lamp is repainted, since text at the old place must be erased too.
  update();
}

void Lamp::setTextFont(const QFont& font) {
  text_font_ = font;
  update(TextArea());
}

QRect Lamp::TextArea() const { return text_rect_.isEmpty() ? rect() : text_rect_; }

void Lamp::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // Must come before the early returns: with WA_OpaquePaintEvent Qt does not clear the exposed
  // area first.
  painter.fillRect(event->rect(), color_);
  if (text_.isEmpty()) return;
  const QRect area = TextArea();
  if (!area.intersects(event->rect())) return;
  painter.setFont(text_font_);
  painter.setPen(Qt::black);
  painter.setClipRect(area);
  painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text_);
}

void Lamp::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void Lamp::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && pressed_) {
    // Cleared before the signal, so a slot that runs at once finds the press already finished.
    pressed_ = false;
    event->accept();
    // Like a button: releasing outside the lamp takes the click back.
    if (rect().contains(event->position().toPoint())) emit clicked();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

}  // namespace ui
