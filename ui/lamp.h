// A lamp: a coloured area that takes clicks, with an optional status text drawn on it.
//
// The colour is the state the program keeps for the channel, so it is stored exactly as set
// and read back unchanged. A click anywhere on the lamp, its text included, is one signal.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>

namespace ui {

class Lamp : public QWidget {
  Q_OBJECT

 public:
  explicit Lamp(QWidget* parent = nullptr);

  QColor color() const { return color_; }
  // Repaints only when the colour really changes.
  void setColor(const QColor& color);

  QString text() const { return text_; }
  void setText(const QString& text);
  // Where the text goes, relative to the lamp; an empty rectangle means the whole lamp.
  void setTextRect(const QRect& rect);
  void setTextFont(const QFont& font);

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRect TextArea() const;

  QColor color_{255, 255, 0};
  QString text_;
  QRect text_rect_;
  QFont text_font_;
  bool pressed_ = false;
};

}  // namespace ui
