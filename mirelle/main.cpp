// The relay test console.
#include <QApplication>

#include "main_form.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  mirelle::main_form form;
  form.show();
  return QApplication::exec();
}
