// Diagnostic trace lines of the port layer: what the port device, a network line and the
// serial channel did that an operator chasing a problem wants to know (which low-latency
// setting a driver took, what a Telnet server agreed to, ...). Not an error channel: nothing
// that must reach the operator goes only here.
#pragma once

#include <functional>
#include <string_view>

namespace relay {

// Receives the trace lines (each ends in "\n"); may be called on any thread that uses the
// port it belongs to.
using TraceSink = std::function<void(std::string_view)>;

// The default sink: standard error when RELAYBOARD_TRACE is set, else nothing.
void DefaultTrace(std::string_view line);

}  // namespace relay
