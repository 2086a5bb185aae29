// Writes and removes COM<n> entries in the port map directory (see port_names.h for how they
// are read). Used by programs that provide a line of their own, such as the board simulator.
#pragma once

#include <string>

namespace relay {

// Points <dir>/COM<portnr> at device, creating dir when missing. An existing entry is replaced
// only when it is a link left behind by such a program: a link to a device that no longer
// exists or to a pseudo-terminal. A link to anything else, or a file, is the user's own
// setting and is left alone (false with *error saying so). On success *entry is the entry's path.
bool WritePortMapEntry(const std::string& dir, unsigned portnr, const std::string& device, std::string* entry,
                       std::string* error);

// Removes the entry if it still points at device; someone may have put their own there meanwhile.
void RemovePortMapEntry(const std::string& entry, const std::string& device);

}  // namespace relay
