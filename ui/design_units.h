// Converting the windows' design units (twips, dialog units) to pixels, and the fonts they use.
#pragma once

#include <QFont>
#include <QRect>

namespace ui {

// Design screens have 96 dots per inch: 15 twips to a pixel.
inline constexpr int kTwipsPerPixel = 15;

inline int TwipsToPixels(int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; }
inline QRect TwipsRect(int left, int top, int width, int height) {
  return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width), TwipsToPixels(height));
}

// A dialog's base units: average character width and the height of its font, in pixels.
struct DialogBaseUnits {
  int cx = 6;
  int cy = 12;
};
DialogBaseUnits BaseUnitsFor(const QFont& font);

// Horizontal units are cx / 4 pixels, vertical units cy / 8 pixels (rounded as the platform does).
int DialogUnitsX(const DialogBaseUnits& units, int x);
int DialogUnitsY(const DialogBaseUnits& units, int y);
QRect DialogRect(const DialogBaseUnits& units, int x, int y, int width, int height);

// The Song typeface where installed (宋体, SimSun, NSimSun), else the installed font with
// Chinese glyphs; sized in points at 96 dpi so layouts do not depend on the screen's dpi.
QFont ChineseFont(double points);

}  // namespace ui
