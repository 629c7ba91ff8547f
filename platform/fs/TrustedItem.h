// Whether a file or folder that decides trust (a trust-policy file, a folder
// of anchor certificates, the runtime root of the rendezvous sockets, the
// proxy settings, the temporary folder) can be relied on by this process,
// and the one way such an item is opened. Another local user who can write
// such an item, or rename it away and put their own in its place, could
// make this process trust their code, talk to their sockets or write where
// they read.
//
// The rule: the item belongs to root or to the process's effective user and
// no group or other user can write it; a shared folder may be writable by
// everyone only with the sticky bit set (nobody removes or renames another's
// entries). Every folder above it follows the same rule, where a folder
// writable by everyone with the sticky bit (/tmp) counts as fine, since the
// next step down must again belong to root or this user. The item itself is
// never a symbolic link; a link above it is followed only when root or this
// user owns it (the folder holding it has passed the rule by then, so nobody
// else can change it), and the folders it leads to are judged in turn.
// Access control lists are not read.
//
// A path checked and then used again by name can be swapped in between, so
// the check is the opening: the path is walked from "/" one component at a
// time by descriptor, each folder judged as it is opened, and the caller
// works through the descriptor it gets, never through the path again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fd/ScopedFD.h"
#include "platform/fs/FileManager.h"
#include "platform/fs/FolderHandle.h"

namespace platform::fs {

enum class TrustedItemKind { File, Folder, SharedFolder };

// The rule for one item's own owner, type and mode, as read from an opened
// descriptor; the error's description (when given) says what is wrong.
bool isTrustedOwnerAndMode(const ItemAttributes& attributes, TrustedItemKind kind, Error* why = nullptr);

// Opens the item at `path` (absolute; a relative one is taken from the
// current folder) when it and every folder above it pass the rule. A file
// comes back open for reading (non-blocking, so a FIFO could never hang
// it, though the rule refuses anything but a regular file); a folder as a
// descriptor that locates it (for FolderHandle and the *at calls). On a
// refusal the error's description names the offending path and what is
// wrong with it: the code is ELOOP for a link refused, EACCES for an owner
// or mode refused, and the failing call's errno (ENOENT for a missing
// item or folder) otherwise.
std::optional<ScopedFD> openTrustedItem(const std::string& path, TrustedItemKind kind, Error* why = nullptr);
// The same for a folder, held as a FolderHandle.
std::optional<FolderHandle> openTrustedFolder(const std::string& path, TrustedItemKind kind, Error* why = nullptr);

// An entry of a folder that was opened by the rule: judged by the same rule,
// never a link.
std::optional<ScopedFD> openTrustedEntry(const FolderHandle& folder, const std::string& name, TrustedItemKind kind,
                                         Error* why = nullptr);
std::optional<FolderHandle> openTrustedEntryFolder(const FolderHandle& folder, const std::string& name,
                                                   TrustedItemKind kind, Error* why = nullptr);

// The folder at `path`, made where it is missing: each missing folder is
// made relative to its parent's descriptor once that parent has passed the
// rule, the last with `mode` and those above it with 0755 (whatever the
// umask). A folder that was there already is judged as it is, never
// changed.
std::optional<FolderHandle> makeTrustedFolder(const std::string& path, TrustedItemKind kind, unsigned mode,
                                              Error* why = nullptr);
// The same for one entry of a folder opened by the rule.
std::optional<FolderHandle> makeTrustedEntryFolder(const FolderHandle& folder, const std::string& name,
                                                   TrustedItemKind kind, unsigned mode, Error* why = nullptr);

// The folder that holds the item at `path`, reached and judged as the folders
// above any item are (one everyone may write with the sticky bit passes, and
// a link of root's or this user's is followed, the last folder's too), for a
// caller that judges the item itself; missing folders are made as
// makeTrustedFolder makes them, the last with `mode`, when `make` is set.
std::optional<FolderHandle> openTrustedParentFolder(const std::string& path, bool make, unsigned mode,
                                                    Error* why = nullptr);

// The whole text of a file opened by openTrustedItem, at most `maxSize`
// bytes (EFBIG past that, counted while reading, so a file that grows is
// cut off too).
std::optional<std::string> readTrustedFile(const std::string& path, std::uint64_t maxSize, Error* why = nullptr);

// Yes or no, for a caller that only reports or compares: whatever it then
// uses must be opened again by openTrustedItem.
bool isTrustedItem(const std::string& path, TrustedItemKind kind, Error* why = nullptr);

}  // namespace platform::fs
