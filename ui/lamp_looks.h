// The colour a lamp shows for its state, in the windows of the console and BrisoltV1.
#pragma once

#include <QColor>

#include "lamp_state.h"

namespace ui {

QColor ToQColor(Rgb rgb);
// Green, red, yellow, or the system's grey-text colour for a closed port.
QColor LampColour(LampState state);

}  // namespace ui
