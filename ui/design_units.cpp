/*
 * Turns dialog units into pixels using a font's measured size, and picks the Chinese font to
 * measure. The usual path is ChineseFont(), then BaseUnitsFor() on the result, then DialogRect()
 * with those units.
 */
#include "design_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

#include <cmath>

namespace ui {

namespace {
// The product is 64-bit so it cannot overflow. div must be positive: 7 * 6 / 4 is (42 + 2) / 4 =
// 11, and -7 gives -11.
int MulDiv(int value, int mul, int div) {
  // Rounds half away from zero, like the platform's MulDiv.
  long long p = static_cast<long long>(value) * mul;
  long long half = div / 2;
  return static_cast<int>(p >= 0 ? (p + half) / div : (p - half) / div);
}

QString SongFamily() {
  // Looked up once, on the first call, so fonts installed later go unnoticed; the list runs from
  // most to least preferred.
  static const QString family = [] {
    const QStringList wanted = {QStringLiteral("SimSun"), QStringLiteral("宋体"),
                                QStringLiteral("NSimSun"), QStringLiteral("AR PL UMing CN"),
                                QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
                                QStringLiteral("Noto Serif CJK SC")};
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& w : wanted) {
      if (families.contains(w, Qt::CaseInsensitive)) return w;
    }
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}
}  // namespace

DialogBaseUnits BaseUnitsFor(const QFont& font) {
  QFontMetrics fm(font);
  static const QString alphabet =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  DialogBaseUnits units;
  // Average width of the 52 letters, rounded: an advance of 338 gives 13, then 14 / 2 = 7.
  units.cx = (fm.horizontalAdvance(alphabet) / 26 + 1) / 2;
  // The Song face's cell is exactly its pixel size; substitutes with a taller line spacing
  // would otherwise stretch every dialog by a third and push it off a 768-line screen.
  units.cy = font.pixelSize() > 0 ? font.pixelSize() : fm.height();
  if (units.cx <= 0) units.cx = 1;
  if (units.cy <= 0) units.cy = 1;
  return units;
}

int DialogUnitsX(const DialogBaseUnits& units, int x) { return MulDiv(x, units.cx, 4); }
int DialogUnitsY(const DialogBaseUnits& units, int y) { return MulDiv(y, units.cy, 8); }

QRect DialogRect(const DialogBaseUnits& units, int x, int y, int width, int height) {
  // Sizes are converted apart from positions, so edges can differ by a pixel: with cx 6, x 1 and
  // width 1 both become 2 and end at 4, while 2 units convert to 3.
  return QRect(DialogUnitsX(units, x), DialogUnitsY(units, y), DialogUnitsX(units, width),
               DialogUnitsY(units, height));
}

QFont ChineseFont(double points) {
  QFont font;
  const QString family = SongFamily();
  if (!family.isEmpty()) font.setFamily(family);
  // 9 points become 12 pixels. A pixel size also lets BaseUnitsFor() take its height directly from
  // the font.
  font.setPixelSize(static_cast<int>(std::lround(points * 96.0 / 72.0)));
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace ui
