// The tools take SIGINT, SIGTERM and SIGHUP through a descriptor, so that their main loop ends
// at a point of its own choosing (closing the port, removing the map entry) instead of in a
// handler.
#pragma once

#include <string>

namespace tools {

// Blocks the three signals for this thread and every thread started later (call it before
// starting any), ignores SIGPIPE (a reader that went away shows as a failed write) and returns
// a signalfd that becomes readable when one arrives; -1 with *error on failure.
int TakeOverSignals(std::string* error);

// Reads one pending signal from a descriptor that TakeOverSignals returned: its number, or 0.
// An eventfd works too (its count is taken as the signal number), which lets tests ask for an end.
int ReadSignal(int fd);

}  // namespace tools
