#include "comm_port.h"

namespace brisolt {

CommPort::CommPort() {
  QObject::connect(&control_, &mirelle::SerialControl::OnComm, &control_, [this](int reason) { notify_comm(reason); });
  QObject::connect(&control_, &mirelle::SerialControl::PortLost, &control_,
                   [this](const QString& why) { notify_lost(why.toStdString()); });
}

bool CommPort::open_port(int n, std::string* why) {
  if (control_.Open(n)) return true;
  *why = control_.LastError().toStdString();
  return false;
}

void CommPort::output(const std::array<std::uint8_t, 8>& bytes) {
  // A frame the line does not take is lost like one built while the port is closed; the next
  // query asks again.
  (void)control_.Output(bytes.data(), bytes.size());
}

}  // namespace brisolt
