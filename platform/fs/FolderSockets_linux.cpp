#include "platform/fs/FolderSockets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fs {

namespace {

bool fail(Error* error, const char* operation, int code, const std::string& path, const std::string& what) {
    if (error) {
        *error = Error{};
        error->operation = operation;
        error->code = code;
        error->description = path + " " + what;
    }
    return false;
}

// Root's folder that no group or other user may write, or this process's own.
bool onlyOwnerWrites(const FolderHandle& folder) {
    struct stat st {};
    if (::fstat(folder.descriptor(), &st) != 0 || (st.st_mode & 022) != 0) return false;
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

}  // namespace

std::string socketAddressInFolder(const FolderHandle& folder, const std::string& name) {
    return socketAddressOfDescriptor(folder.descriptor()) + "/" + name;
}

std::string socketAddressOfDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::optional<ScopedFD> openSocketEntry(const FolderHandle& folder, const std::string& name, Error* error) {
    const std::string path = appendingPathComponent(folder.path(), name);
    if (!isPlainName(name)) {
        fail(error, "open", EINVAL, path, "does not name an item");
        return std::nullopt;
    }
    // O_PATH with O_NOFOLLOW opens a link as itself, so what it is can be seen.
    ScopedFD fd(::openat(folder.descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        const int code = errno;
        fail(error, "open", code, path, std::string("cannot be opened: ") + std::strerror(code));
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        fail(error, "open", ELOOP, path, "is a symbolic link");
        return std::nullopt;
    }
    if (!S_ISSOCK(st.st_mode)) {
        fail(error, "open", ENOTSOCK, path, "is not a socket");
        return std::nullopt;
    }
    // A bound socket has one name. A second is a hard link someone made, in
    // a folder they can write, to a socket elsewhere (root's, say), which a
    // post or a connection must never reach. In a folder no one else can
    // write, though, the entry is the folder owner's own whatever other
    // names it was given elsewhere: refusing it there would let anyone who
    // may hard-link it cut root's services and observers off.
    if (st.st_nlink != 1 && !onlyOwnerWrites(folder)) {
        fail(error, "open", EMLINK, path, "is a hard link of a socket elsewhere");
        return std::nullopt;
    }
    return fd;
}

bool setSocketEntryMode(const FolderHandle& folder, const std::string& name, unsigned mode, Error* error) {
    auto fd = openSocketEntry(folder, name, error);
    if (!fd) return false;
    const std::string path = appendingPathComponent(folder.path(), name);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(error, "fstat", errno, path, "cannot be examined");
    if (st.st_uid != ::geteuid()) return fail(error, "chmod", EPERM, path, "belongs to user " + std::to_string(st.st_uid));
    // fchmod refuses a descriptor that only locates; the descriptor's own
    // entry in /proc leads to the same file without a lookup by name.
    if (::chmod(socketAddressOfDescriptor(fd->get()).c_str(), static_cast<mode_t>(mode & 07777)) != 0)
        return fail(error, "chmod", errno, path, std::string("cannot be changed: ") + std::strerror(errno));
    return true;
}

}  // namespace platform::fs
