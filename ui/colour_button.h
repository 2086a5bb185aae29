// A push button that paints itself in colours chosen per state: pointer over it or pressed,
// keyboard focus, and neither. The programs show a relay channel's state this way.
#pragma once

#include <QColor>
#include <QPushButton>
#include <QString>

#include <array>
#include <cstdint>

namespace ui {

class ColourButton : public QPushButton {
  Q_OBJECT

 public:
  // The six colour slots.
  enum Slot : int {
    kBkIn = 0,     // background while the pointer is over the button or it is pressed
    kFgIn = 1,     // text while the pointer is over the button or it is pressed
    kBkOut = 2,    // background otherwise
    kFgOut = 3,    // text otherwise
    kBkFocus = 4,  // background while the button has the keyboard focus
    kFgFocus = 5,  // text while the button has the keyboard focus
  };
  static constexpr int kSlotCount = 6;

  explicit ColourButton(QWidget* parent = nullptr);
  explicit ColourButton(const QString& text, QWidget* parent = nullptr);

  // Flat: no edge until the pointer is over the button. Non-flat: the raised edge of an
  // ordinary push button. Buttons start flat.
  void SetFlat(bool flat, bool repaint);
  bool Flat() const { return m_bFlat; }

  // Sets the tooltip text; with activate the tooltip shows, without it stays silent.
  void SetTooltipText(const QString& text, bool activate);
  QString TooltipText() const { return m_strTooltip; }
  bool TooltipActive() const { return m_bTooltipActive; }

  // Stores a colour in a slot; a slot outside 0..5 changes nothing.
  void SetColor(int slot, const QColor& colour, bool repaint);
  // The colour of a slot; an invalid colour for a slot outside 0..5.
  QColor Color(int slot) const;

  // The slots the button paints with right now (pressed or pointer over it, focus, neither).
  int BackgroundSlotNow() const;

  // Kept by the program that owns the button (a channel's reported state); never read here.
  std::uint8_t m_nState = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::array<QColor, kSlotCount> m_colours;
  QString m_strTooltip;
  bool m_bFlat = true;
  bool m_bTooltipActive = false;
  bool m_bPointerOver = false;
};

}  // namespace ui
