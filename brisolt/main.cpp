// BrisoltV1: the combination controller. Its window is the program: closing it ends the run.
#include <QApplication>

#include "grid_form.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("BrisoltV1"));
  brisolt::main_form form;
  form.show();
  return QApplication::exec();
}
