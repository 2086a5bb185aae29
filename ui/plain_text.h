// Text from outside the program (names from the name file, the port layer's messages) shown
// as it is written: Qt guesses rich text in labels and tooltips, so "<b>" would turn bold.
#pragma once

#include <QString>

namespace ui {

// A tooltip that shows text exactly as written; empty for an empty text (no tooltip).
QString PlainToolTip(const QString& text);

// What a tooltip shows, read the way Qt reads it (rich text when it looks like rich text).
QString ToolTipShows(const QString& tooltip);

}  // namespace ui
