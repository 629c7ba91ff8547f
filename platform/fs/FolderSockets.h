// Named sockets in a folder held by its descriptor (FolderHandle.h).
//
// bind, connect and sendto take a path, and a path is walked again by the
// kernel on every call: a link put anywhere on it (above the folder, or in
// the socket's own place) leads the call elsewhere, and a chmod after bind
// changes whatever the path names by then. So a socket in a held folder is
// reached through the descriptor ("/proc/self/fd/<n>/<name>", which the
// kernel resolves to the very folder that descriptor holds), a socket to be
// written to is first opened without following a link and reached through
// that descriptor in turn, and a mode is set on the socket opened that way,
// never through a path that can change.
//
// Threading: stateless; the folder handle must stay open while an address
// made from it is used.
#pragma once

#include <optional>
#include <string>

#include "platform/error/Error.h"
#include "platform/fd/ScopedFD.h"
#include "platform/fs/FolderHandle.h"

namespace platform::fs {

// The address of the entry `name` of the folder: through the folder's
// descriptor. Fits a socket address for names of up to about 80 bytes.
std::string socketAddressInFolder(const FolderHandle& folder, const std::string& name);
// The address of an item opened by descriptor (openSocketEntry).
std::string socketAddressOfDescriptor(int fd);

// The entry `name` opened without following a link (a descriptor that only
// locates it) when it is a socket; ELOOP for a link, ENOTSOCK for anything
// else. The descriptor pins that socket file whatever happens to the name.
std::optional<ScopedFD> openSocketEntry(const FolderHandle& folder, const std::string& name, Error* error = nullptr);

// Sets the mode of the socket file `name` that this process has just bound
// in the folder: opened without following a link, and changed only when it
// is a socket of this process's user.
bool setSocketEntryMode(const FolderHandle& folder, const std::string& name, unsigned mode, Error* error = nullptr);

}  // namespace platform::fs
