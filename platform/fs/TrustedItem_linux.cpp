#include "platform/fs/TrustedItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/text/OutsideText.h"

namespace platform::fs {

namespace {

constexpr std::uint32_t kGroupOrOtherWrite = 0022;
constexpr std::uint32_t kSticky = 01000;
// Folders made above a missing one: every user may pass, only the owner write.
constexpr unsigned kMadeAncestorMode = 0755;

// Refusals name the path, and a refused path may lie below a folder another
// user named: the whole sentence is escaped before it can reach a log line.
bool setWhy(Error* why, const std::string& text, std::string operation = {}, int code = 0) {
    if (why)
        *why = Error{.operation = std::move(operation), .code = code,
                     .description = platform::text::escapeOutsideText(text), .status = 0};
    return false;
}

bool failCall(Error* why, const std::string& path, const char* operation, int code) {
    return setWhy(why, path + " cannot be opened: " + std::strerror(code), operation, code);
}

std::string modeText(std::uint32_t permissions) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", permissions & 07777);
    return buf;
}

bool ownerIsTrusted(std::uint32_t owner) { return owner == 0 || owner == static_cast<std::uint32_t>(::geteuid()); }

// A folder above the item: anyone may write it only when it is sticky.
bool isTrustedAncestor(const ItemAttributes& a, Error* why) {
    if (a.type != ItemAttributes::Type::Directory) return setWhy(why, "is not a folder");
    if (!ownerIsTrusted(a.ownerID)) return setWhy(why, "belongs to user " + std::to_string(a.ownerID));
    if ((a.permissions & kGroupOrOtherWrite) && !(a.permissions & kSticky))
        return setWhy(why, "is writable by group or others (mode " + modeText(a.permissions) + ")");
    return true;
}

// Absolute, without "." and ".." (a relative path against the current
// folder); "" when the current folder cannot be told.
std::string walkablePath(const std::string& path) {
    std::string absolute = absolutePath(path);
    return absolute.empty() || absolute[0] != '/' ? "" : standardizePath(absolute);
}

// Opens the folder holding the item at the absolute, standardized `item`,
// every folder from "/" down to it judged as it was opened. A link on the
// way is followed only when root or this user owns it; the one refused is
// named.
std::optional<ScopedFD> openTrustedParent(const std::string& item, Error* why) {
    std::string parent = deletingLastPathComponent(item);
    if (parent.empty()) parent = "/";
    std::string refusedLink;
    PathWalk walk;
    walk.mayFollowLink = [&refusedLink](const std::string& linkPath, const ItemAttributes& link) {
        if (ownerIsTrusted(link.ownerID)) return true;
        refusedLink = linkPath + " is a symbolic link of user " + std::to_string(link.ownerID);
        return false;
    };
    walk.checkFolder = [](const std::string&, const ItemAttributes& folder, Error* reason) {
        return isTrustedAncestor(folder, reason);
    };
    Error error;
    auto fd = openPath(parent, walk, OpenAs::Anything, &error);
    if (!fd) {
        if (error.code == EACCES && error.operation == "open") {
            setWhy(why, error.description, "open", EACCES);  // a folder refused by the rule, named
        } else if (error.code == ELOOP && !refusedLink.empty()) {
            setWhy(why, refusedLink, "open", ELOOP);
        } else {
            failCall(why, item, "open", error.code);
        }
        return std::nullopt;
    }
    // The walk judges the folders it passes; the last one it opens is judged here.
    auto attributes = attributesOfDescriptor(fd->get(), &error);
    if (!attributes) {
        failCall(why, parent, "fstat", error.code);
        return std::nullopt;
    }
    Error reason;
    if (!isTrustedAncestor(*attributes, &reason)) {
        setWhy(why, parent + " " + reason.description, "open",
               attributes->type == ItemAttributes::Type::SymbolicLink ? ELOOP : EACCES);
        return std::nullopt;
    }
    return fd;
}

// The entry `name` of the folder open as `folderFD` (which passed the rule),
// judged on the descriptor that locates it, then, for a file, opened for
// reading. Only root or this user can change the folder's entries, so the
// second open finds what the first one judged unless the item's writer
// replaced it in between (an atomic rewrite); the identity is compared, and
// a replaced item is judged afresh a few times before it counts as changing.
std::optional<ScopedFD> openJudgedEntryOnce(int folderFD, const std::string& name, const std::string& itemPath,
                                            TrustedItemKind kind, Error* why) {
    ScopedFD located(::openat(folderFD, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!located) {
        failCall(why, itemPath, "open", errno);
        return std::nullopt;
    }
    Error error;
    auto attributes = attributesOfDescriptor(located.get(), &error);
    if (!attributes) {
        failCall(why, itemPath, "fstat", error.code);
        return std::nullopt;
    }
    Error reason;
    if (!isTrustedOwnerAndMode(*attributes, kind, &reason)) {
        setWhy(why, itemPath + " " + reason.description, "open",
               attributes->type == ItemAttributes::Type::SymbolicLink ? ELOOP : EACCES);
        return std::nullopt;
    }
    if (kind != TrustedItemKind::File) return located;
    // A folder others may write (with the sticky bit, as /tmp) lets them put
    // a hard link to any file of root's there: only a file the folder's
    // owner put there counts.
    auto folder = attributesOfDescriptor(folderFD, &error);
    if (!folder) {
        failCall(why, itemPath, "fstat", error.code);
        return std::nullopt;
    }
    if ((folder->permissions & kGroupOrOtherWrite) && !isFolderOwnersFile(*folder, *attributes)) {
        setWhy(why, itemPath + " is a hard link or a file of another user's in a folder others may write", "open",
               EACCES);
        return std::nullopt;
    }
    ScopedFD opened(::openat(folderFD, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!opened) {
        failCall(why, itemPath, "open", errno);
        return std::nullopt;
    }
    auto judged = identityOfDescriptor(located.get());
    auto reading = identityOfDescriptor(opened.get());
    if (!judged || !reading || judged->device != reading->device || judged->inode != reading->inode) {
        setWhy(why, itemPath + " changed while it was opened", "open", ESTALE);
        return std::nullopt;
    }
    return opened;
}

std::optional<ScopedFD> openJudgedEntry(int folderFD, const std::string& name, const std::string& itemPath,
                                        TrustedItemKind kind, Error* why) {
    if (!isPlainName(name)) {
        setWhy(why, itemPath + " does not name an item", "open", EINVAL);
        return std::nullopt;
    }
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        Error step;
        auto fd = openJudgedEntryOnce(folderFD, name, itemPath, kind, &step);
        if (fd || step.code != ESTALE || attempt == kAttempts) {
            if (!fd && why) *why = step;
            return fd;
        }
    }
}

}  // namespace

bool isTrustedOwnerAndMode(const ItemAttributes& a, TrustedItemKind kind, Error* why) {
    using Type = ItemAttributes::Type;
    if (a.type == Type::SymbolicLink) return setWhy(why, "is a symbolic link");
    if (kind == TrustedItemKind::File && a.type != Type::Regular) return setWhy(why, "is not a regular file");
    if (kind != TrustedItemKind::File && a.type != Type::Directory) return setWhy(why, "is not a folder");
    if (!ownerIsTrusted(a.ownerID)) return setWhy(why, "belongs to user " + std::to_string(a.ownerID));
    if (a.permissions & kGroupOrOtherWrite) {
        if (kind != TrustedItemKind::SharedFolder || !(a.permissions & kSticky))
            return setWhy(why, "is writable by group or others (mode " + modeText(a.permissions) + ")");
    }
    return true;
}

std::optional<ScopedFD> openTrustedItem(const std::string& path, TrustedItemKind kind, Error* why) {
    if (path.empty()) {
        setWhy(why, "no path", "open", EINVAL);
        return std::nullopt;
    }
    const std::string item = walkablePath(path);
    if (item.empty()) {
        failCall(why, path, "getcwd", errno);
        return std::nullopt;
    }
    if (item == "/") {
        // The root folder has no parent; it is judged as the item.
        ScopedFD root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        Error error;
        auto attributes = root ? attributesOfDescriptor(root.get(), &error) : std::nullopt;
        if (!attributes) {
            failCall(why, item, "open", root ? error.code : errno);
            return std::nullopt;
        }
        if (!isTrustedOwnerAndMode(*attributes, kind, &error)) {
            setWhy(why, "/ " + error.description, "open", EACCES);
            return std::nullopt;
        }
        return root;
    }
    auto parent = openTrustedParent(item, why);
    if (!parent) return std::nullopt;
    return openJudgedEntry(parent->get(), lastPathComponent(item), item, kind, why);
}

std::optional<FolderHandle> openTrustedFolder(const std::string& path, TrustedItemKind kind, Error* why) {
    if (kind == TrustedItemKind::File) {
        setWhy(why, path + " is not a folder", "open", ENOTDIR);
        return std::nullopt;
    }
    auto fd = openTrustedItem(path, kind, why);
    if (!fd) return std::nullopt;
    return FolderHandle(std::move(*fd), walkablePath(path));
}

std::optional<ScopedFD> openTrustedEntry(const FolderHandle& folder, const std::string& name, TrustedItemKind kind,
                                         Error* why) {
    return openJudgedEntry(folder.descriptor(), name, appendingPathComponent(folder.path(), name), kind, why);
}

std::optional<FolderHandle> openTrustedEntryFolder(const FolderHandle& folder, const std::string& name,
                                                   TrustedItemKind kind, Error* why) {
    const std::string path = appendingPathComponent(folder.path(), name);
    if (kind == TrustedItemKind::File) {
        setWhy(why, path + " is not a folder", "open", ENOTDIR);
        return std::nullopt;
    }
    auto fd = openJudgedEntry(folder.descriptor(), name, path, kind, why);
    if (!fd) return std::nullopt;
    return FolderHandle(std::move(*fd), path);
}

std::optional<FolderHandle> makeTrustedEntryFolder(const FolderHandle& folder, const std::string& name,
                                                   TrustedItemKind kind, unsigned mode, Error* why) {
    const std::string path = appendingPathComponent(folder.path(), name);
    if (!isPlainName(name)) {
        setWhy(why, path + " does not name an item", "mkdir", EINVAL);
        return std::nullopt;
    }
    if (::mkdirat(folder.descriptor(), name.c_str(), mode & 07777) == 0) {
        // The umask narrowed it: the mode is set on the folder made, by its
        // descriptor.
        ScopedFD made(::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), mode & 07777) != 0) {
            const int code = errno;
            setWhy(why, path + " cannot be made: " + std::strerror(code), "fchmod", code);
            return std::nullopt;
        }
    } else if (errno != EEXIST) {
        const int code = errno;
        setWhy(why, path + " cannot be made: " + std::strerror(code), "mkdir", code);
        return std::nullopt;
    }
    return openTrustedEntryFolder(folder, name, kind, why);
}

std::optional<FolderHandle> makeTrustedFolder(const std::string& path, TrustedItemKind kind, unsigned mode,
                                              Error* why) {
    const std::string folder = walkablePath(path);
    Error error;
    if (auto opened = openTrustedFolder(folder.empty() ? path : folder, kind, &error)) return opened;
    if (error.code != ENOENT || folder.empty() || folder == "/") {
        if (why) *why = error;
        return std::nullopt;
    }
    std::string parentPath = deletingLastPathComponent(folder);
    if (parentPath.empty()) parentPath = "/";
    // The parent as the walk reaches it (through the links the rule allows).
    auto parent = openTrustedParent(folder, &error);
    if (!parent && error.code == ENOENT) {
        // Missing too: made first, judged as a folder above an item is.
        if (!makeTrustedFolder(parentPath, TrustedItemKind::SharedFolder, kMadeAncestorMode, why)) return std::nullopt;
        parent = openTrustedParent(folder, &error);
    }
    if (!parent) {
        if (why) *why = error;
        return std::nullopt;
    }
    return makeTrustedEntryFolder(FolderHandle(std::move(*parent), parentPath), lastPathComponent(folder), kind, mode,
                                  why);
}

std::optional<FolderHandle> openTrustedParentFolder(const std::string& path, bool make, unsigned mode, Error* why) {
    const std::string item = walkablePath(path);
    if (item.empty() || item == "/") {
        setWhy(why, (item.empty() ? path : item) + " does not name an item", "open", EINVAL);
        return std::nullopt;
    }
    std::string parentPath = deletingLastPathComponent(item);
    if (parentPath.empty()) parentPath = "/";
    Error error;
    auto parent = openTrustedParent(item, &error);
    if (!parent && error.code == ENOENT && make) {
        if (!makeTrustedFolder(parentPath, TrustedItemKind::SharedFolder, mode, why)) return std::nullopt;
        parent = openTrustedParent(item, &error);
    }
    if (!parent) {
        if (why) *why = error;
        return std::nullopt;
    }
    return FolderHandle(std::move(*parent), parentPath);
}

std::optional<std::string> readTrustedFile(const std::string& path, std::uint64_t maxSize, Error* why) {
    auto fd = openTrustedItem(path, TrustedItemKind::File, why);
    if (!fd) return std::nullopt;
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            const int code = errno;
            setWhy(why, path + " cannot be read: " + std::strerror(code), "read", code);
            return std::nullopt;
        }
        if (n == 0) return out;
        if (out.size() + static_cast<std::uint64_t>(n) > maxSize) {
            setWhy(why, path + " is larger than " + std::to_string(maxSize) + " bytes", "read", EFBIG);
            return std::nullopt;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

bool isTrustedItem(const std::string& path, TrustedItemKind kind, Error* why) {
    return openTrustedItem(path, kind, why).has_value();
}

}  // namespace platform::fs
