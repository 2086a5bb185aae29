// The console's message boxes, shown through one place: a program shows them on the screen as
// modal boxes, tests put a hook in their place that records each box and returns at once.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

namespace mirelle {

struct ConsoleMessage {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  QString text;
};

using MessageHook = std::function<void(QWidget* parent, const ConsoleMessage& message)>;

// Every later box goes to the hook instead of the screen; an empty hook restores the screen.
void SetMessageHook(MessageHook hook);

// A box with one OK button; returns when the operator has closed it (or the hook has returned).
void ShowMessage(QWidget* parent, const ConsoleMessage& message);

}  // namespace mirelle
