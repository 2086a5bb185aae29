#include "plain_text.h"

#include <QTextDocument>

namespace ui {

QString PlainToolTip(const QString& text) {
  // Rich text that says the same as the plain text: escaped, blanks and line breaks kept.
  if (text.isEmpty()) return text;
  return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

QString ToolTipShows(const QString& tooltip) {
  if (!Qt::mightBeRichText(tooltip)) return tooltip;
  QTextDocument document;
  document.setHtml(tooltip);
  return document.toPlainText();
}

}  // namespace ui
