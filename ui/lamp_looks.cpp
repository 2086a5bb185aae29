/*
 * Maps a lamp state to a colour: fixed values for three states, the application palette for the
 * rest.
 */
#include "lamp_looks.h"

#include <QGuiApplication>
#include <QPalette>

namespace ui {

QColor ToQColor(Rgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

QColor LampColour(LampState state) {
  switch (state) {
    case LampState::On:
      return ToQColor(kLampOnRgb);
    case LampState::Off:
      return ToQColor(kLampOffRgb);
    case LampState::Unknown:
      return ToQColor(kLampUnknownRgb);
    case LampState::Closed:
      break;
  }
  // Read on each call, so a changed palette takes effect the next time.
  return QGuiApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}

}  // namespace ui
