#include "port_trace.h"

#include <cstdio>
#include <cstdlib>

namespace relay {

void DefaultTrace(std::string_view line) {
  static const bool enabled = std::getenv("RELAYBOARD_TRACE") != nullptr;
  if (enabled) std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace relay
