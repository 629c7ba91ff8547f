// Putting a finished file of ours into a folder another user may write (an
// output folder: a user's Desktop, a shared folder with the sticky bit).
//
// The file is made where no one else can reach it and only then given its
// name in the folder, in one step that never replaces anything there and
// never follows a link: a file, link or FIFO planted under the name is left
// as it is and the next name tried. So what appears under the name is ours,
// whole and of exactly the mode asked for, and nothing of the folder's owner
// is ever written to, opened or removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fs/FolderHandle.h"

namespace platform::fs {

// Moves the regular file `name` of `from` (a folder only this process's user
// can write) into `to` under the first of `names` that nothing has, with
// exactly `mode`, and answers the name it got. Within one file system this is
// a rename. Across file systems the file is copied through descriptors into a
// file without a name in `to`, which is linked under its name once complete;
// where the file system cannot hold a file without a name, the copy is made
// under its name (created exclusively, without following links) and removed
// again should the copy fail or the process be ended. The original is then
// removed. A name that is taken is passed over; when every one is, EEXIST,
// and any other failure ends the placement; either way the error names the
// first name and the file stays in `from`.
std::optional<std::string> placeFile(const FolderHandle& from, const std::string& name, const FolderHandle& to,
                                     const std::vector<std::string>& names, unsigned mode, Error* error = nullptr);

}  // namespace platform::fs
