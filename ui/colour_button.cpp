/*
 * Paints a push button from three background and text colour pairs. Pointer events and the base
 * class's down and focus states decide which pair BackgroundSlotNow() picks, and paintEvent()
 * draws everything from it without calling the base class. The setters store a value and schedule
 * a repaint only if it changed and the caller asked for one.
 */
#include "colour_button.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPalette>
#include <qdrawutil.h>

namespace ui {

ColourButton::ColourButton(QWidget* parent) : ColourButton(QString(), parent) {}

ColourButton::ColourButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  // The system's button face and text until the owner says otherwise.
  const QPalette pal = palette();
  const QColor face = pal.color(QPalette::Active, QPalette::Button);
  const QColor ink = pal.color(QPalette::Active, QPalette::ButtonText);
  // Even slots are backgrounds and odd slots texts, the layout paintEvent() relies on.
  for (std::size_t slot = 0; slot < m_colours.size(); ++slot) m_colours[slot] = (slot % 2 == 0) ? face : ink;
}

void ColourButton::SetFlat(bool flat, bool repaint) {
  // Owners set the same look again on every tick; drawing the same picture again is skipped.
  if (flat == m_bFlat) return;
  m_bFlat = flat;
  if (repaint) update();
}

void ColourButton::SetTooltipText(const QString& text, bool activate) {
  if (text == m_strTooltip && activate == m_bTooltipActive) return;
  m_strTooltip = text;
  m_bTooltipActive = activate;
  // An empty string removes Qt's tooltip, while TooltipText() still returns the stored text.
  setToolTip(activate ? text : QString());
}

void ColourButton::SetColor(int slot, const QColor& colour, bool repaint) {
  if (slot < 0 || slot >= kSlotCount) return;
  QColor& stored = m_colours[static_cast<std::size_t>(slot)];
  // Because equal colours return here, repeating a call with repaint true does not paint a colour
  // stored earlier with repaint false.
  if (stored == colour) return;
  stored = colour;
  if (repaint) update();
}

QColor ColourButton::Color(int slot) const {
  if (slot < 0 || slot >= kSlotCount) return QColor();
  return m_colours[static_cast<std::size_t>(slot)];
}

int ColourButton::BackgroundSlotNow() const {
  // Pressed or hovered wins over focus; a checked button changes its edge and text offset but not
  // its colours.
  if (isDown() || m_bPointerOver) return kBkIn;
  if (hasFocus()) return kBkFocus;
  return kBkOut;
}

void ColourButton::enterEvent(QEnterEvent* event) {
  m_bPointerOver = true;
  update();
  QPushButton::enterEvent(event);
}

void ColourButton::leaveEvent(QEvent* event) {
  m_bPointerOver = false;
  update();
  QPushButton::leaveEvent(event);
}

void ColourButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  const QRect r = rect();
  const bool pressed = isDown() || isChecked();
  const int bkSlot = BackgroundSlotNow();
  const QBrush fill(Color(bkSlot));
  // The text slot directly follows its background: kBkFocus 4 gives kFgFocus 5.
  const QColor ink = Color(bkSlot + 1);

  if (!m_bFlat) {
    qDrawWinButton(&p, r, palette(), pressed, &fill);
  } else {
    p.fillRect(r, fill);
    // A flat button shows a thin edge only while the pointer is over it or it is pressed.
    if (pressed || m_bPointerOver) qDrawShadeRect(&p, r, palette(), pressed, 1);
  }

  QRect textRect = r.adjusted(3, 3, -3, -3);
  if (pressed) textRect.translate(1, 1);
  p.setFont(font());
  p.setPen(isEnabled() ? ink : palette().color(QPalette::Disabled, QPalette::ButtonText));
  p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, text());

  if (hasFocus()) {
    QPen dots(ink, 1, Qt::DotLine);
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    // A one-pixel pen draws one pixel beyond the rectangle's width and height, hence -4 to match
    // the -3 inset of the text.
    p.drawRect(r.adjusted(3, 3, -4, -4));
  }
}

}  // namespace ui
