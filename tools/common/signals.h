// The tools take SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break and the console
// closing) through a wait handle, so that their main loop ends at a point of its own choosing
// (closing the port, removing the map entry) instead of in a handler.
#pragma once

#include <string>

#include "wait_handle.h"

namespace tools {

// POSIX: blocks the three signals for this thread and every thread started later (call it
// before starting any), ignores SIGPIPE (a reader that went away shows as a failed write) and
// returns a signalfd that becomes readable when one arrives. Windows: an event that the console
// control handler signals. kNoWaitHandle with *error on failure.
relay::WaitHandle TakeOverSignals(std::string* error);

// Takes one pending signal from a handle that TakeOverSignals returned: its number (SIGINT for
// Ctrl+C, SIGTERM for a closing console), or 0. On POSIX an eventfd works too (its count is
// taken as the signal number), which lets tests ask for an end.
int ReadSignal(relay::WaitHandle handle);

// Gives the handle back.
void ReleaseSignals(relay::WaitHandle handle);

}  // namespace tools
