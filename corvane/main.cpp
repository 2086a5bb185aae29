// Corvane: switches and watches the sixteen relays of one board on a serial line.
#include <QApplication>

#include "about_dlg.h"
#include "corvane_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationVersion(QString::fromLatin1(kCorvaneVersion));
  QApplication::setWindowIcon(LoadMainIcon());
  QGuiApplication::setDesktopFileName(QStringLiteral("corvane"));
  theApp.InitInstance();
  return 0;
}
