/*
 * Opens absolute paths one component at a time and reaches everything below an open folder by name
 * relative to its descriptor. walk() starts from "/" or the policy's trusted folder, judges each
 * link by the policy and restarts on its target, and passes each folder it opens to checkFolder.
 * openPath, FolderHandle::open and openRegularFile are built on it. A FolderHandle holds only a
 * descriptor and a path for messages: files are located with O_PATH and reopened through
 * /proc/self/fd, entries are created exclusively without following links, listings read a fresh
 * rewound descriptor, and trees are removed by recursing on child handles. Every failure is
 * reported through fail() or refuse() into the caller's Error.
 */
#include "platform/fs/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/fs/FileError.h"
#include "platform/fs/StatAttributes_linux.h"
#include "platform/fs/TrustedItem.h"

namespace platform::fs {

namespace {

// As the kernel's own bound on links in one lookup.
constexpr int kMaxLinksFollowed = 40;


// Forwards to failFileOperation and hands back its result, so the bool members below can end a
// failure with return fail(...).
bool fail(Error* error, int code, FileOperation op, const std::string& path) {
    return failFileOperation(error, code, op, path);
}

// Replaces whatever the caller's Error held with an open refused as EACCES, described by the
// folder's path followed by the checker's reason. Returns false whether or not an Error was
// passed.
bool refuse(Error* error, const std::string& path, const Error& why) {
    if (error) {
        *error = Error{};
        error->operation = "open";
        error->code = EACCES;
        error->description = path + " " + why.description;
    }
    return false;
}

// True only when `path` lies strictly below `folder`, with the prefix ending exactly at a "/":
// "/home/a/x" is below "/home/a", while "/home/ab/x" and "/home/a" itself are not. Every absolute
// path counts as below "/".
bool startsWithFolder(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Empty components are dropped, so "a//b/" gives ["a", "b"] and "" gives nothing; "." and ".."
// pass through unchanged.
std::vector<std::string> splitComponents(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < relative.size()) {
        std::size_t slash = relative.find('/', at);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > at) parts.push_back(relative.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Every case carries O_NOFOLLOW. File adds O_NONBLOCK, and Anything is O_PATH, which reads
// nothing. The final return is reached only by a value outside the enum.
int flagsFor(OpenAs as) {
    switch (as) {
        case OpenAs::Folder: return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        case OpenAs::File: return O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        case OpenAs::Anything: return O_PATH | O_NOFOLLOW | O_CLOEXEC;
    }
    return O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
}

// One walk from the start to the end of `target`; a link that may be
// followed restarts the walk on the path it leads to.
std::optional<ScopedFD> walk(std::string target, const PathWalk& rules, OpenAs as, Error* error) {
    // Kept for messages: `target` is replaced on each restart, but every error names the path the
    // caller asked for.
    const std::string requested = target;
    const std::string trusted = standardizePath(rules.links.trustedFolder.empty() ? "/" : rules.links.trustedFolder);
    // Each pass is one walk. A followed link ends the pass with the path it leads to, and once
    // kMaxLinksFollowed restarts have happened, even an allowed link is refused with ELOOP.
    for (int linksFollowed = 0;; ++linksFollowed) {
        target = standardizePath(target);
        // Only the caller's own path can be relative or empty here; targets built from links are
        // made absolute below before they return to this check.
        if (target.empty() || target[0] != '/') {
            fail(error, ENOENT, FileOperation::ReadSource, requested);
            return std::nullopt;
        }
        // The trusted folder is opened as it is; a path outside it is walked from "/".
        const bool beneathTrusted = trusted != "/" && (target == trusted || startsWithFolder(target, trusted));
        // A path under the trusted folder starts from it, so nothing above it is judged. With
        // trusted "/opt/x", the target "/opt/x/a/b" starts at "/opt/x" and walks "a" then "b",
        // while "/opt/y" starts at "/".
        const std::string start = beneathTrusted ? trusted : "/";
        const bool wholeIsStart = target == start;
        // When the target is the start itself, the start is opened directly with the caller's
        // flags less O_NOFOLLOW. Otherwise it is only located (O_PATH) as the first folder to walk
        // from.
        const int startFlags = (wholeIsStart ? flagsFor(as) & ~O_NOFOLLOW : O_PATH | O_DIRECTORY) | O_CLOEXEC;
        ScopedFD folder;
        // For trust input, openTrustedItem judges the folder and those above it first, and its
        // error is passed back unchanged.
        if (beneathTrusted && rules.trustedFolderIsTrustInput) {
            Error why;
            auto judged = openTrustedItem(start, TrustedItemKind::Folder, &why);
            if (!judged) {
                if (error) *error = why;
                return std::nullopt;
            }
            // Opened again from the folder judged, as the walk needs it.
            folder = ScopedFD(::openat(judged->get(), ".", startFlags | O_DIRECTORY));
        } else {
            // "/" itself, or the folder the caller's policy trusts as it is
            // (its own choice, judged above when it asked for that): no
            // other user can put a link in place of either.
            folder = ScopedFD(::open(start.c_str(), startFlags));
        }
        // errno here is that of whichever open of the start ran.
        if (!folder) {
            fail(error, errno, FileOperation::ReadSource, requested);
            return std::nullopt;
        }
        // The start is judged on fstat of the descriptor actually held, under the start's path.
        if (rules.checkFolder) {
            struct stat st {};
            Error why;
            if (::fstat(folder.get(), &st) != 0) {
                fail(error, errno, FileOperation::ReadSource, requested);
                return std::nullopt;
            }
            if (!rules.checkFolder(start, attributesFromStat(st), &why)) {
                refuse(error, start, why);
                return std::nullopt;
            }
        }
        if (wholeIsStart) return folder;

        // The components below the start: "/a/b" from "/" gives "a" and "b"; from trusted "/a"
        // only "b".
        const std::vector<std::string> parts =
            splitComponents(start == "/" ? target.substr(1) : target.substr(start.size() + 1));
        std::string walked = start;
        std::optional<std::string> restart;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& name = parts[i];
            const bool last = i + 1 == parts.size();
            const std::string here = appendingPathComponent(walked, name);
            struct stat st {};
            // Looked at without following, so a link is seen as a link rather than as its target.
            if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(error, errno, FileOperation::ReadSource, requested);
                return std::nullopt;
            }
            if (S_ISLNK(st.st_mode)) {
                const auto& allowed = rules.links.allowedLinks;
                // Listed links match by the exact path as walked. The same test runs on the last
                // component too, so an allowed link there is followed as well.
                const bool listed = std::find(allowed.begin(), allowed.end(), here) != allowed.end();
                const bool mayFollow = listed || (rules.mayFollowLink && rules.mayFollowLink(here, attributesFromStat(st)));
                if (!mayFollow || linksFollowed >= kMaxLinksFollowed) {
                    fail(error, ELOOP, FileOperation::ReadSource, requested);
                    return std::nullopt;
                }
                // The link is read where it was judged: relative to the
                // folder we hold, not by its path again.
                std::string linkTarget(PATH_MAX, '\0');
                const ssize_t n = ::readlinkat(folder.get(), name.c_str(), linkTarget.data(), linkTarget.size());
                // A target that fills the whole PATH_MAX buffer may have been cut short, so it is
                // ENAMETOOLONG; an empty read is refused too.
                if (n <= 0 || static_cast<std::size_t>(n) >= linkTarget.size()) {
                    fail(error, n < 0 ? errno : ENAMETOOLONG, FileOperation::ReadSource, requested);
                    return std::nullopt;
                }
                linkTarget.resize(static_cast<std::size_t>(n));
                std::string rest;
                for (std::size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
                // An absolute target replaces the path; a relative one is joined to the folder
                // holding the link. Walking "/a/b/c" with "b" a link to "x" restarts on "/a/x/c";
                // with "b" a link to "/y" it restarts on "/y/c".
                restart = (linkTarget[0] == '/' ? linkTarget : walked + "/" + linkTarget) + rest;
                break;
            }
            if (last) {
                // Opened with the caller's flags, which all include O_NOFOLLOW.
                ScopedFD item(::openat(folder.get(), name.c_str(), flagsFor(as)));
                if (!item) {
                    fail(error, errno, FileOperation::ReadSource, requested);
                    return std::nullopt;
                }
                // A folder opened is judged as the folders passed are: a
                // caller that lists it or opens what it holds works in it.
                if (rules.checkFolder && S_ISDIR(st.st_mode)) {
                    Error why;
                    if (::fstat(item.get(), &st) != 0) {
                        fail(error, errno, FileOperation::ReadSource, requested);
                        return std::nullopt;
                    }
                    // The type is tested again on the opened descriptor, since the entry can
                    // change after the fstatat above. Anything opened that is not a folder is
                    // returned unjudged.
                    if (S_ISDIR(st.st_mode) && !rules.checkFolder(here, attributesFromStat(st), &why)) {
                        refuse(error, here, why);
                        return std::nullopt;
                    }
                }
                return item;
            }
            // A middle component that is neither a link nor a folder ends the walk.
            if (!S_ISDIR(st.st_mode)) {
                fail(error, ENOTDIR, FileOperation::ReadSource, requested);
                return std::nullopt;
            }
            // Middle folders are only located (O_PATH), not opened for reading.
            ScopedFD next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                // Swapped for a link since it was looked at: refused as a link.
                fail(error, errno == ENOTDIR ? ELOOP : errno, FileOperation::ReadSource, requested);
                return std::nullopt;
            }
            // Judged on the opened descriptor, under the path walked so far.
            if (rules.checkFolder) {
                Error why;
                if (::fstat(next.get(), &st) != 0) {
                    fail(error, errno, FileOperation::ReadSource, requested);
                    return std::nullopt;
                }
                if (!rules.checkFolder(here, attributesFromStat(st), &why)) {
                    refuse(error, here, why);
                    return std::nullopt;
                }
            }
            // From here, names are looked up relative to the folder just judged, and `walked`
            // keeps its path for messages and for resolving relative links.
            folder = std::move(next);
            walked = here;
        }
        if (!restart) {
            // Only "/" or the trusted folder itself has no components; handled above.
            fail(error, ENOENT, FileOperation::ReadSource, requested);
            return std::nullopt;
        }
        // The next pass standardizes this path and walks it from its own start.
        target = *restart;
    }
}

}  // namespace

// An embedded NUL is refused because c_str() would end the name there, so the system call would
// see a shorter name than the one checked.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Only mayFollowLink is set; the link list and checkFolder stay empty. The owner tested is the
// link's own, from fstatat without following, compared with root and the effective user ID.
PathWalk ownLinksOnly() {
    PathWalk walkRules;
    walkRules.mayFollowLink = [](const std::string&, const ItemAttributes& link) {
        return link.ownerID == 0 || link.ownerID == static_cast<std::uint32_t>(::geteuid());
    };
    return walkRules;
}

// walk() under its public name.
std::optional<ScopedFD> openPath(const std::string& path, const PathWalk& walkRules, OpenAs as, Error* error) {
    return walk(path, walkRules, as, error);
}

// Worked cases for a folder of uid 1000 with mode 0777, seen by a root process: a file of uid 1000
// passes. A root file with one link and mode 0644 passes, since others may read it. A root file of
// mode 0600, a root file with two links, and a file of uid 2000 are refused. For a root folder
// with mode 0755, every file passes.
bool isFolderOwnersFile(const ItemAttributes& folder, const ItemAttributes& file) {
    if (folder.ownerID == 0 && (folder.permissions & 022) == 0) return true;
    // A process of an ordinary user may use its own files wherever they lie:
    // a hard link to one leads to nothing it could not reach anyway.
    const auto self = static_cast<std::uint32_t>(::geteuid());
    if (self != 0 && file.ownerID == self) return true;
    if (folder.ownerID != 0 && file.ownerID == folder.ownerID) return true;
    // Past this point only root's files with exactly one link remain; any other owner, or more
    // links, is refused.
    if (file.ownerID != 0 || file.linkCount != 1) return false;
    // Root's and no hard link now. But a link made while the file's first
    // name still existed outlives that name (a log rotated away, a temporary
    // file removed, with hard links not restricted): only a file the folder's
    // owner may read is taken, one that whoever could link it could have read.
    return (file.permissions & 0004) || ((file.permissions & 0040) && file.groupOwnerID == folder.groupOwnerID);
}

std::optional<ScopedFD> openRegularFile(const std::string& path, const PathWalk& walkRules,
                                        const std::function<bool(const ItemAttributes&)>& accept, Error* error) {
    // A last component that is not plain is EINVAL before anything is opened.
    const std::string full = standardizePath(path);
    const std::string name = lastPathComponent(full);
    if (full.empty() || full[0] != '/' || !isPlainName(name)) {
        fail(error, EINVAL, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    // The folder is held, so that the file is judged against the folder it
    // was found in.
    const std::string folderPath = deletingLastPathComponent(full);
    // The parent is located by the caller's walk, so its link and folder rules apply to every
    // component above the file. An empty parent is walked as "/".
    auto folder = walk(folderPath.empty() ? "/" : folderPath, walkRules, OpenAs::Anything, error);
    if (!folder) return std::nullopt;
    struct stat folderStatus {};
    // Because O_PATH locates anything, the parent's type is checked on its descriptor.
    if (::fstat(folder->get(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode)) {
        fail(error, S_ISDIR(folderStatus.st_mode) ? errno : ENOTDIR, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    // With O_PATH and O_NOFOLLOW, a link there yields a descriptor of the link itself. Its fstat
    // then shows a link, which is refused below.
    ScopedFD located(::openat(folder->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!located || ::fstat(located.get(), &st) != 0) {
        fail(error, errno, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(error, S_ISLNK(st.st_mode) ? ELOOP : EINVAL, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    const ItemAttributes file = attributesFromStat(st);
    // The folder's rule and the caller's accept both see the attributes of the located file.
    if (!isFolderOwnersFile(attributesFromStat(folderStatus), file) || (accept && !accept(file))) {
        fail(error, EACCES, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    // Opened through the located descriptor itself: the file judged above,
    // whatever its name leads to by now.
    const std::string self = "/proc/self/fd/" + std::to_string(located.get());
    // The /proc entry reopens the file the located descriptor holds, read-only and non-blocking,
    // with O_NOCTTY.
    ScopedFD opened(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat reopened {};
    if (!opened || ::fstat(opened.get(), &reopened) != 0) {
        fail(error, errno, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    // The reopened file must have the same device and inode as the one judged; otherwise the
    // result is ESTALE.
    if (reopened.st_dev != st.st_dev || reopened.st_ino != st.st_ino) {
        fail(error, ESTALE, FileOperation::ReadSource, path);
        return std::nullopt;
    }
    return opened;
}

// pread from offset out.size(), so the descriptor's own offset is neither used nor moved, and
// EINTR and EAGAIN are retried. With maxSize 100, a 150-byte file fails with EFBIG on its first
// chunk and returns nothing. A file of exactly 100 bytes ends on the zero-length read and is
// returned whole.
std::optional<std::string> readOpenedFile(int fd, std::uint64_t maxSize, Error* error) {
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            fail(error, errno, FileOperation::Read, "");
            return std::nullopt;
        }
        if (n == 0) return out;
        // The bound is tested before appending, on the bytes read so far, so growth during the
        // read counts as it arrives.
        if (out.size() + static_cast<std::uint64_t>(n) > maxSize) {
            fail(error, EFBIG, FileOperation::Read, "");
            return std::nullopt;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

std::optional<ItemAttributes> attributesOfDescriptor(int fd, Error* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(error, errno, FileOperation::Read, "");
        return std::nullopt;
    }
    return attributesFromStat(st);
}

std::optional<FileIdentity> identityOfDescriptor(int fd, Error* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(error, errno, FileOperation::Read, "");
        return std::nullopt;
    }
    return identityFromStat(st);
}

// The handle's path is the standardized request and is used only in messages.
std::optional<FolderHandle> FolderHandle::open(const std::string& path, const PathWalk& walkRules, Error* error) {
    auto fd = walk(path, walkRules, OpenAs::Folder, error);
    if (!fd) return std::nullopt;
    return FolderHandle(std::move(*fd), standardizePath(path));
}

std::optional<ItemAttributes> FolderHandle::attributes(Error* error) const {
    return attributesOfDescriptor(fd_.get(), error);
}

std::optional<FolderHandle> FolderHandle::duplicate(Error* error) const {
    // A second descriptor of the same open folder. list() opens "." afresh, so it never depends on
    // the shared offset.
    ScopedFD copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        fail(error, errno, FileOperation::List, path_);
        return std::nullopt;
    }
    return FolderHandle(std::move(copy), path_);
}

// Resolved relative to the held descriptor, so only this one name is looked up.
std::optional<FolderHandle> FolderHandle::openFolder(const std::string& name, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) {
        fail(error, EINVAL, FileOperation::List, full);
        return std::nullopt;
    }
    ScopedFD fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int code = errno;
        // O_DIRECTORY with O_NOFOLLOW says ENOTDIR for a link to a folder.
        struct stat st {};
        // The extra fstatat tells a link, reported as ELOOP, from a plain non-folder, which stays
        // ENOTDIR.
        if (code == ENOTDIR && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            code = ELOOP;
        fail(error, code, FileOperation::List, full);
        return std::nullopt;
    }
    return FolderHandle(std::move(fd), full);
}

std::optional<ScopedFD> FolderHandle::openFile(const std::string& name, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) {
        fail(error, EINVAL, FileOperation::ReadSource, full);
        return std::nullopt;
    }
    // Located first with O_PATH and O_NOFOLLOW, so the type is known before any real open.
    ScopedFD located(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!located || ::fstat(located.get(), &st) != 0) {
        fail(error, errno, FileOperation::ReadSource, full);
        return std::nullopt;
    }
    // A link is ELOOP; any other entry that is not a regular file (folder, FIFO, socket, device)
    // is ENXIO.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
        fail(error, S_ISLNK(st.st_mode) ? ELOOP : ENXIO, FileOperation::ReadSource, full);
        return std::nullopt;
    }
    // Through the located descriptor: the regular file looked at, whatever
    // the name holds by now.
    const std::string self = "/proc/self/fd/" + std::to_string(located.get());
    // The /proc entry reopens exactly the file located, read-only and non-blocking.
    ScopedFD fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        fail(error, errno, FileOperation::ReadSource, full);
        return std::nullopt;
    }
    return fd;
}

std::optional<ScopedFD> FolderHandle::createFile(const std::string& name, std::optional<unsigned> exactMode,
                                                 Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) {
        fail(error, EINVAL, FileOperation::CreateFile, full);
        return std::nullopt;
    }
    // `& 07777` keeps only permission, set-ID and sticky bits. Without an exact mode, 0666 goes to
    // openat and the umask narrows it: umask 022 gives 0644.
    const mode_t mode = static_cast<mode_t>(exactMode.value_or(0666) & 07777);
    ScopedFD fd(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // The kernel narrows the mode by the umask; an exact mode is set on the
    // descriptor (never by changing the process-wide umask, which another
    // thread's new file would see).
    if (!fd || (exactMode && ::fchmod(fd.get(), mode) != 0)) {
        // errno is saved before unlinkat can change it.
        const int code = errno;
        // When fchmod failed, the file just created is removed by name before the failure is
        // reported.
        if (fd) ::unlinkat(fd_.get(), name.c_str(), 0);
        fail(error, code, FileOperation::CreateFile, full);
        return std::nullopt;
    }
    return fd;
}

std::optional<ItemAttributes> FolderHandle::attributesOf(const std::string& name, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    struct stat st {};
    // The name is tested before fstatat can run. The code follows the same order: EINVAL for a bad
    // name, otherwise fstatat's errno.
    if (!isPlainName(name) || ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(error, isPlainName(name) ? errno : EINVAL, FileOperation::Read, full);
        return std::nullopt;
    }
    return attributesFromStat(st);
}

std::optional<std::vector<FolderEntry>> FolderHandle::list(Error* error) const {
    // No filter and no real bound.
    return list(std::numeric_limits<std::size_t>::max(), nullptr, nullptr, error);
}

std::optional<std::vector<FolderEntry>> FolderHandle::list(std::size_t maxEntries,
                                                           const std::function<bool(const std::string&)>& keep,
                                                           std::size_t* leftOut, Error* error) const {
    // Zeroed first, so a failed listing reports none left out.
    if (leftOut) *leftOut = 0;
    // fdopendir takes the descriptor over and reads from its offset: it gets
    // a fresh descriptor of the same folder, rewound.
    ScopedFD copy(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) {
        fail(error, errno, FileOperation::List, path_);
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) {
        fail(error, errno, FileOperation::List, path_);
        return std::nullopt;
    }
    // Released only once fdopendir has taken the descriptor, which closedir then closes; before
    // that the ScopedFD still holds it.
    copy.release();
    // Past the bound, a heap whose top is the last name kept: a name before
    // it takes its place.
    const auto byName = [](const FolderEntry& x, const FolderEntry& y) { return x.name < y.name; };
    std::vector<FolderEntry> entries;
    std::size_t dropped = 0;
    // Cleared before each readdir, since readdir returns null both at the end and on an error, and
    // only errno tells them apart.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (keep && !keep(name)) continue;
        // Once the vector is full, every further kept entry counts as dropped, including one that
        // displaces the current last name. Example with maxEntries 2 and names arriving c, a, b: c
        // and a fill it and a heap is built with c on top. b adds one dropped and, being before c,
        // replaces it. The result is a, b with leftOut 1.
        if (entries.size() >= maxEntries) {
            ++dropped;
            // With maxEntries zero nothing is kept, and every entry is only counted.
            if (maxEntries == 0 || !(std::string_view(name) < std::string_view(entries.front().name))) continue;
            std::pop_heap(entries.begin(), entries.end(), byName);
            entries.pop_back();
        }
        FolderEntry entry{name, ItemAttributes::Type::Other};
        switch (d->d_type) {
            case DT_REG: entry.type = ItemAttributes::Type::Regular; break;
            case DT_DIR: entry.type = ItemAttributes::Type::Directory; break;
            case DT_LNK: entry.type = ItemAttributes::Type::SymbolicLink; break;
            // Where the file system gives no type, the entry is looked up without following,
            // relative to the listing's own descriptor; on failure the type stays Other.
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    entry.type = attributesFromStat(st).type;
                break;
            }
            default: break;
        }
        entries.push_back(std::move(entry));
        // A heap exists only under a real bound: make_heap once when the vector first fills,
        // push_heap after each replacement. Under the default maximum, entries stay in arrival
        // order until the sort.
        if (entries.size() >= maxEntries && maxEntries != std::numeric_limits<std::size_t>::max()) {
            if (entries.size() == maxEntries && dropped == 0) std::make_heap(entries.begin(), entries.end(), byName);
            else std::push_heap(entries.begin(), entries.end(), byName);
        }
        errno = 0;
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) {
        fail(error, code, FileOperation::List, path_);
        return std::nullopt;
    }
    // Heap or arrival order becomes name order.
    std::sort(entries.begin(), entries.end(), byName);
    if (leftOut) *leftOut = dropped;
    return entries;
}

std::optional<FolderHandle> FolderHandle::openOrMakeFolder(const std::string& name, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) {
        fail(error, EINVAL, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    // EEXIST is accepted whatever the existing entry is; openFolder then opens a folder, refuses a
    // link with ELOOP, and gives ENOTDIR for anything else.
    if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        fail(error, errno, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    // Opened without following a link, whoever made it.
    return openFolder(name, error);
}

std::optional<FolderHandle> FolderHandle::makePrivateFolder(const std::string& name, bool reuse, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) {
        fail(error, EINVAL, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    // The umask can only narrow 0700.
    const bool made = ::mkdirat(fd_.get(), name.c_str(), 0700) == 0;
    // errno is still mkdirat's here, since nothing runs in between.
    if (!made && (errno != EEXIST || !reuse)) {
        fail(error, errno, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    auto folder = openFolder(name, error);
    if (!folder) return std::nullopt;
    struct stat st {};
    if (::fstat(folder->descriptor(), &st) != 0) {
        fail(error, errno, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    // Ownership is checked on the opened descriptor, so a reused folder of another user is refused
    // with EPERM.
    if (st.st_uid != ::geteuid()) {
        fail(error, EPERM, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    // On the descriptor: the folder we checked is the folder narrowed.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->descriptor(), 0700) != 0) {
        fail(error, errno, FileOperation::CreateDirectory, full);
        return std::nullopt;
    }
    return folder;
}

std::optional<FolderHandle> FolderHandle::makeTemporaryFolder(const std::string& prefix, Error* error) const {
    // 62 characters; each random byte picks one as r % 62.
    static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int kAttempts = 100;
    // Up to 100 names are tried. Without reuse, any existing entry fails with EEXIST, which is the
    // only error that moves on to the next name.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            fail(error, errno, FileOperation::CreateDirectory, appendingPathComponent(path_, prefix));
            return std::nullopt;
        }
        std::string name = prefix;
        for (unsigned char r : random) name += kCharacters[r % (sizeof kCharacters - 1)];
        Error step;
        // Each attempt's error goes into `step`, so the caller's Error is written only with the
        // final outcome.
        if (auto folder = makePrivateFolder(name, false, &step)) return folder;
        if (step.code != EEXIST) {
            if (error) *error = step;
            return std::nullopt;
        }
    }
    // All 100 names were taken.
    fail(error, EEXIST, FileOperation::CreateDirectory, appendingPathComponent(path_, prefix));
    return std::nullopt;
}

bool FolderHandle::removeFile(const std::string& name, const FileIdentity& expected, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) return fail(error, EINVAL, FileOperation::Remove, full);
    struct stat st {};
    // Looked at without following, so a link is judged as a link, never as its target.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(error, errno, FileOperation::Remove, full);
    if (S_ISDIR(st.st_mode)) return fail(error, EINVAL, FileOperation::Remove, full);
    // A link, FIFO or other non-regular entry, or a regular file of another device or inode, is
    // ESTALE.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != expected.device ||
        static_cast<std::uint64_t>(st.st_ino) != expected.inode)
        return fail(error, ESTALE, FileOperation::Remove, full);
    // Should the name change hands between the look and the unlink, only
    // someone who may rename our entries here could have done it, and what
    // goes is then an entry of theirs, as a name: nothing is followed.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return fail(error, errno, FileOperation::Remove, full);
    return true;
}

// The recursion starts at depth zero.
bool FolderHandle::removeTree(const std::string& name, Error* error) const { return removeTreeAt(name, 0, error); }

bool FolderHandle::removeTreeAt(const std::string& name, int depth, Error* error) const {
    const std::string full = appendingPathComponent(path_, name);
    if (!isPlainName(name)) return fail(error, EINVAL, FileOperation::Remove, full);
    // Any entry that is not a folder, a link included, goes with this first unlink. Linux reports
    // EISDIR for a folder, and EPERM is accepted as well.
    if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return fail(error, errno, FileOperation::Remove, full);
    // A folder: emptied through its own descriptor. Should it be swapped for
    // a link meanwhile, the open refuses it and the link goes as a link.
    auto folder = openFolder(name, error);
    if (!folder) {
        // openFolder reports ELOOP when the name has become a link, which is then unlinked as
        // itself.
        if (error && error->code == ELOOP) {
            if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return true;
            return fail(error, errno, FileOperation::Remove, full);
        }
        return false;
    }
    // Depth is tested only for folders, so files at the deepest level still go. A folder at depth
    // 256 fails with ELOOP, and that failure stops every level above it, which stays in place.
    if (depth >= kMaxRemovalDepth) return fail(error, ELOOP, FileOperation::Remove, full);
    // Listed through the child's own descriptor. The first failure below stops the removal, and
    // what remains is left in place.
    auto entries = folder->list(error);
    if (!entries) return false;
    for (const auto& entry : *entries)
        if (!folder->removeTreeAt(entry.name, depth + 1, error)) return false;
    // The emptied folder is removed by name from this handle's descriptor.
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(error, errno, FileOperation::Remove, full);
    return true;
}

bool FolderHandle::moveWithoutReplacing(const std::string& name, const FolderHandle& to, const std::string& newName,
                                        Error* error) const {
    const std::string destination = appendingPathComponent(to.path_, newName);
    // Both names must be plain; the message names the destination.
    if (!isPlainName(name) || !isPlainName(newName)) return fail(error, EINVAL, FileOperation::Move, destination);
    // With RENAME_NOREPLACE the kernel fails with EEXIST rather than replace anything, and a move
    // to another file system fails with EXDEV.
    if (::renameat2(fd_.get(), name.c_str(), to.fd_.get(), newName.c_str(), RENAME_NOREPLACE) != 0)
        return fail(error, errno, FileOperation::Move, destination);
    return true;
}

}  // namespace platform::fs
