// The program's port: the link's serial operations on the console's shared serial control.
#pragma once

#include "grid_serial.h"
#include "serial_control.h"  // the console's shared serial control

namespace brisolt {

class CommPort : public SerialControl {
 public:
  CommPort();

  bool port_open() const override { return control_.IsOpen(); }
  bool open_port(int n, std::string* why) override;
  void close_port() override { control_.Close(); }
  void set_rthreshold(int bytes) override { control_.SetRThreshold(bytes); }
  void clear_input() override { control_.ClearInBuffer(); }
  void output(const std::array<std::uint8_t, 8>& bytes) override;
  std::optional<std::uint8_t> input() override { return control_.Input(); }

  mirelle::SerialControl& control() { return control_; }

 private:
  mirelle::SerialControl control_;
};

}  // namespace brisolt
