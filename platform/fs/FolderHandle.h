// A folder held open by its descriptor, and the one way this system reaches
// anything in a place another user can write (homes, /tmp, notify/, a shared
// output folder, the product's folders under a home).
//
// A path names whatever is there when it is used. Between a check of a path
// and a later use of the same path, another user can swap any component for
// a symbolic link, and root then reads, writes or removes what the link
// points at. So a folder is opened once, one component at a time with no
// link followed at any step (except links the caller allows), and everything
// below it is reached relative to that descriptor, one name at a time:
// what was looked at is what gets used. Entries are created with
// no-replace and no-follow, modes are set on descriptors, and trees are
// removed by descriptor, a link inside them removed as a link.
//
// path() is kept for messages only; nothing reaches the folder through it.
//
// Threading: a handle is used by one thread at a time; handles of the same
// folder are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fd/ScopedFD.h"
#include "platform/fs/FileManager.h"

namespace platform::fs {

// What a listing saw: the entry's type as the folder holds it now. A link is
// a link, whatever it points at.
struct FolderEntry {
    std::string name;
    ItemAttributes::Type type = ItemAttributes::Type::Other;
};

// How a path is walked from "/" (or from the policy's trusted folder).
// Beyond LinkPolicy's fixed list of links, `mayFollowLink` may allow a link
// by what it is (say, one owned by root in a folder only root can write);
// `checkFolder` judges every folder the walk passes, as opened, from where
// it starts down to the item's parent, and the item itself when it is a
// folder; a refusal ends the walk with EACCES and the reason in the error.
struct PathWalk {
    LinkPolicy links;
    std::function<bool(const std::string& linkPath, const ItemAttributes& link)> mayFollowLink;
    std::function<bool(const std::string& folderPath, const ItemAttributes& folder, Error* why)> checkFolder;
    // The trusted folder is opened only when it passes the trust-input rule
    // (TrustedItem.h: it and every folder above it root's or this user's and
    // writable by no one else) instead of as it is: a system root named by a
    // variable a sudo kept can be a tree a user made, or another user's home,
    // and everything below it would then be theirs to choose.
    bool trustedFolderIsTrustInput = false;
};

// The walk for a place another user may write: a link is followed only when
// root or this process's user made it (the system's own links, a home that
// is a link to where the administrator put it); any other user's link is
// refused, wherever it lies.
PathWalk ownLinksOnly();

// What the walk's last component is opened as.
enum class OpenAs {
    Folder,   // readable folder, listable
    File,     // read-only and non-blocking, so a FIFO never hangs the open; the caller checks the type
    Anything  // a descriptor that only locates the item (fstat, or a folder to walk on)
};

// Walks `path` (absolute) as the walk says and opens its last component as
// `as`, never following a link there. ELOOP for a link refused on the way,
// EACCES when `checkFolder` refused a folder.
std::optional<ScopedFD> openPath(const std::string& path, const PathWalk& walk, OpenAs as, Error* error = nullptr);

// Whether a file found in `folder` is one the folder's owner put there. A
// user who can write a folder can hard-link into it any file of root's, or of
// another user's (where the kernel allows hard links to files one does not
// own), and root would then read, ship or append to that file. In a folder
// only root can write, every file is root's to have put there; in any other,
// the file must be the folder owner's own, or root's, no hard link and one
// the folder's owner may read (a link outlives the file's first name). A
// process of an ordinary user takes its own files too.
bool isFolderOwnersFile(const ItemAttributes& folder, const ItemAttributes& file);

// The walk's last component opened for reading, only when it is a regular
// file that its folder's owner put there (isFolderOwnersFile) and that
// `accept` takes (judged on the file itself). It is first reached by a
// descriptor that opens nothing (O_PATH), so a FIFO is never opened (a
// writer waiting on it never learns that someone looked) and a device never
// read; a link there is refused (ELOOP), never followed. A refusal by the
// folder's rule or by `accept` is EACCES.
std::optional<ScopedFD> openRegularFile(const std::string& path, const PathWalk& walk,
                                        const std::function<bool(const ItemAttributes&)>& accept,
                                        Error* error = nullptr);
// What an opened file holds from its start, at most `maxSize` bytes (EFBIG
// beyond, also when it grows while read).
std::optional<std::string> readOpenedFile(int fd, std::uint64_t maxSize, Error* error = nullptr);

// fstat of an opened descriptor.
std::optional<ItemAttributes> attributesOfDescriptor(int fd, Error* error = nullptr);
// The identity of an opened descriptor.
std::optional<FileIdentity> identityOfDescriptor(int fd, Error* error = nullptr);

class FolderHandle {
public:
    // Opens the folder at an absolute path by the walk.
    static std::optional<FolderHandle> open(const std::string& path, const PathWalk& walk = {}, Error* error = nullptr);
    // Takes over a folder descriptor (opened O_DIRECTORY); `path` is for messages.
    FolderHandle(ScopedFD fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    int descriptor() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    std::optional<ItemAttributes> attributes(Error* error = nullptr) const;
    // Another handle of the same folder.
    std::optional<FolderHandle> duplicate(Error* error = nullptr) const;

    // `name` is one component: never empty, ".", ".." or with a "/" (EINVAL).
    // A link there is refused with ELOOP, never followed.
    std::optional<FolderHandle> openFolder(const std::string& name, Error* error = nullptr) const;
    // A regular file, read-only. Anything else is never opened (ENXIO): it
    // is first reached by a descriptor that opens nothing, so a FIFO put in
    // the file's place never wakes a writer waiting on it (a signal to time a
    // swap by), and a device is never opened.
    std::optional<ScopedFD> openFile(const std::string& name, Error* error = nullptr) const;
    // A new regular file, of exactly `exactMode` whatever the umask, or of
    // 0666 narrowed by the umask (as any new file) when none is given;
    // EEXIST when anything, a link included, has the name.
    std::optional<ScopedFD> createFile(const std::string& name, std::optional<unsigned> exactMode,
                                       Error* error = nullptr) const;
    // The entry's attributes, a link's own.
    std::optional<ItemAttributes> attributesOf(const std::string& name, Error* error = nullptr) const;

    // The entries ("." and ".." left out), read through this descriptor and
    // sorted by name.
    std::optional<std::vector<FolderEntry>> list(Error* error = nullptr) const;
    // The same, but only the entries whose names `keep` takes (all when
    // unset), and of those at most `maxEntries`, the first by name;
    // `leftOut` (when given) counts the ones past the bound. A folder of
    // another user's can hold millions of long names at the cost of an inode
    // each, and holding every name would cost root a few hundred bytes each:
    // a caller that will use no more than some number of entries holds no
    // more than that.
    std::optional<std::vector<FolderEntry>> list(std::size_t maxEntries,
                                                 const std::function<bool(const std::string&)>& keep,
                                                 std::size_t* leftOut, Error* error = nullptr) const;

    // The folder `name`, made when missing (mode 0777 less the umask, as
    // any folder of ours); an existing folder is opened as it is, a link
    // refused (ELOOP), anything else ENOTDIR.
    std::optional<FolderHandle> openOrMakeFolder(const std::string& name, Error* error = nullptr) const;

    // A folder of this process's user, mode 0700, that no one else can
    // write or rename entries in. Made when missing; an existing one is
    // taken only when `reuse` is set and it is a real folder of ours (its
    // mode is then narrowed on its descriptor).
    std::optional<FolderHandle> makePrivateFolder(const std::string& name, bool reuse, Error* error = nullptr) const;

    // A new private folder "<prefix>" plus six random characters, as
    // makePrivateFolder makes it; its name is the last component of its path().
    std::optional<FolderHandle> makeTemporaryFolder(const std::string& prefix, Error* error = nullptr) const;

    // Unlinks the entry only while it is the regular file `expected` names
    // (device and inode): anything else of that name, a link or a file put
    // there meanwhile, stays (ESTALE; EINVAL for a folder).
    bool removeFile(const std::string& name, const FileIdentity& expected, Error* error = nullptr) const;

    // Removes the entry, and for a folder everything below it. Each folder
    // is opened relative to its parent without following a link; a link is
    // removed as a link. A tree deeper than kMaxRemovalDepth is left in
    // place with ELOOP.
    static constexpr int kMaxRemovalDepth = 256;
    bool removeTree(const std::string& name, Error* error = nullptr) const;

    // Moves an entry of this folder into `to` under `newName` without
    // replacing anything there (EEXIST), never across file systems (EXDEV).
    bool moveWithoutReplacing(const std::string& name, const FolderHandle& to, const std::string& newName,
                              Error* error = nullptr) const;

private:
    bool removeTreeAt(const std::string& name, int depth, Error* error) const;

    ScopedFD fd_;
    std::string path_;
};

// true when `name` is one plain component (not "", "." or "..", no "/").
bool isPlainName(const std::string& name);

}  // namespace platform::fs
