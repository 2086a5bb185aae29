#include "message_box.h"

#include <utility>

namespace mirelle {

namespace {
MessageHook& Hook() {
  static MessageHook hook;
  return hook;
}
}  // namespace

void SetMessageHook(MessageHook hook) { Hook() = std::move(hook); }

void ShowMessage(QWidget* parent, const ConsoleMessage& message) {
  // A copy: the hook may replace itself while it runs.
  if (const MessageHook hook = Hook()) {
    hook(parent, message);
    return;
  }
  QMessageBox box(message.icon, message.title, message.text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace mirelle
