// The about box: program icon, name and version, and an OK button.
#pragma once

#include <QDialog>
#include <QIcon>

class QWidget;

// The program icon, 32x32 and 16x16 pictures.
QIcon LoadMainIcon();

// Sizes, fonts and flags every Corvane dialog shares: the 9-point dialog font, a title bar
// with a close box and no minimise or maximise box, a fixed size in dialog units.
void SetUpDialogFrame(QDialog* dialog, int widthDlu, int heightDlu);

// The control with the given id among the dialog's children, or null.
QWidget* GetDlgItem(const QWidget* dialog, int id);

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  enum { IDD = 100 };
  explicit CAboutDlg(QWidget* parent = nullptr);
};
