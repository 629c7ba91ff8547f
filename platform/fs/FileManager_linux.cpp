/*
 * Implements the file-system calls declared in FileManager.h on Linux, mostly through descriptors,
 * so that the item checked is the item changed. Most calls make the path absolute and
 * standardized, open the folder above the last component through openPath or FolderHandle with
 * ownLinksOnly(), and reach the last component with *at calls or O_NOFOLLOW; openInParent is the
 * shared helper for this. Failures go through fail or failNotRegular, which fill the optional
 * Error and return false. Reads share readRegularFile, whole-file writes go through
 * AtomicFileWriter, and the path helpers at the end work only on strings.
 */
#include "platform/fs/FileManager.h"

#include "platform/fd/WriteAll.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/fs/FileError.h"
#include "platform/fs/StatAttributes_linux.h"
#include "platform/fs/FolderHandle.h"

#include <stdio.h>
#include <sys/file.h>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <functional>

namespace platform::fs {

namespace {

using Op = FileOperation;

// Shorthand that lets every failing branch end with `return fail(...)`, which is always false.
bool fail(Error* error, int code, Op op, const std::string& path) { return failFileOperation(error, code, op, path); }

// Used wherever the opened item turns out to be a folder, FIFO, device or other non-regular item:
// EINVAL under the operation "open".
bool failNotRegular(Error* error, const std::string& path) {
    if (error) {
        *error = Error{};
        error->operation = "open";
        error->code = EINVAL;
        error->description = describeNotRegularFile(path);
    }
    return false;
}

// Opens the last component of `path` with `flags` (never following a link
// there) relative to its folder, which is reached without following another
// user's link: a folder swapped for a link between two calls on the same
// path never redirects the second. errno tells why it failed.
ScopedFD openInParent(const std::string& path, int flags, mode_t mode = 0) {
    // For example, "/tmp/x/../y" becomes "/tmp/y", giving the name "y" and the parent "/tmp".
    const std::string full = standardizePath(absolutePath(path));
    const std::string name = lastPathComponent(full);
    // A name isPlainName refuses fails before any folder is opened: the root "/" as EISDIR,
    // anything else as EINVAL.
    if (!isPlainName(name)) {
        errno = full == "/" ? EISDIR : EINVAL;
        return ScopedFD();
    }
    Error step;
    auto parent = openPath(deletingLastPathComponent(full), ownLinksOnly(), OpenAs::Anything, &step);
    if (!parent) {
        // The step's code is moved into errno so callers can pass errno to fail, just as after a
        // failed openat; a step with no code becomes ENOENT.
        errno = step.code ? step.code : ENOENT;
        return ScopedFD();
    }
    // With O_NOFOLLOW, a link at the last component makes the open fail rather than being
    // followed. O_CLOEXEC keeps the descriptor out of child processes.
    return ScopedFD(::openat(parent->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}


// Depth first. Each entry is appended before its children, so parents come first. Items that are
// not folders, links included, are not entered, and a folder that cannot be listed or opened is
// skipped without an error. The depth starts at 0, so at most 65 levels are listed.
void enumerate(const FolderHandle& folder, const std::string& relative, std::vector<std::string>& out, int depth) {
    // Bounded: a tree deeper than this is not one the product wrote.
    if (depth > 64) return;
    auto entries = folder.list();
    if (!entries) return;
    for (const auto& entry : *entries) {
        std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
        out.push_back(rel);
        if (entry.type != ItemAttributes::Type::Directory) continue;
        // The child is opened relative to this folder's descriptor, not by path.
        if (auto below = folder.openFolder(entry.name)) enumerate(*below, rel, out, depth + 1);
    }
}

}  // namespace

// stat follows links, so a dangling link reports false. An empty path is false before any system
// call.
bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool fileExists(const std::string& path, bool* isDirectory) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (isDirectory) *isDirectory = false;
        return false;
    }
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

// lstat looks at the path itself, so a dangling link still counts as existing.
bool itemExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// An empty path makes lstat fail with ENOENT, so it yields nullopt.
std::optional<bool> isSymbolicLink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISLNK(st.st_mode);
}

// access checks against the real user and group IDs and follows links.
bool isWritableFile(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }
bool isReadableFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Follows links, so a link reports the size of its target.
std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// With intermediates, an ENOENT recurses on the parent and then retries. For "/a/b/c" where only
// "/a" exists, making c fails with ENOENT, the recursion makes "/a/b", and the second makeIn makes
// c.
bool createDirectory(const std::string& path, bool withIntermediateDirectories, Error* error) {
    if (path.empty()) return fail(error, ENOENT, Op::CreateDirectory, path);
    const std::string full = standardizePath(absolutePath(path));
    // Made relative to the folder above, reached without another user's
    // link: a link planted on the way never decides where a folder appears.
    auto makeIn = [&]() -> int {
        const std::string name = lastPathComponent(full);
        // For "/" the result is EEXIST, which with intermediates succeeds because isFolder finds
        // the root.
        if (!isPlainName(name)) return full == "/" ? EEXIST : EINVAL;
        Error step;
        auto parent = openPath(deletingLastPathComponent(full), ownLinksOnly(), OpenAs::Anything, &step);
        if (!parent) return step.code ? step.code : ENOENT;
        // The mode 0777 is reduced by the process umask.
        return ::mkdirat(parent->get(), name.c_str(), 0777) == 0 ? 0 : errno;
    };
    auto isFolder = [&] { return openPath(full, ownLinksOnly(), OpenAs::Folder).has_value(); };
    int code = makeIn();
    if (code == 0) return true;
    // An existing item counts as success only when intermediates were asked for and it opens as a
    // folder; an existing file still fails with EEXIST.
    if (code == EEXIST) {
        if (withIntermediateDirectories && isFolder()) return true;
        return fail(error, EEXIST, Op::CreateDirectory, path);
    }
    if (code == ENOENT && withIntermediateDirectories) {
        const std::string parent = deletingLastPathComponent(full);
        // Stops the recursion when no shorter parent remains.
        if (parent.empty() || parent == full) return fail(error, code, Op::CreateDirectory, path);
        if (!createDirectory(parent, true, error)) return false;
        code = makeIn();
        if (code == 0) return true;
        // The folder may appear between the two attempts, for example from another process; if it
        // is a folder, that counts as success.
        if (code == EEXIST && isFolder()) return true;
    }
    // Reached for codes other than EEXIST, for ENOENT without intermediates, or when the retry
    // fails.
    return fail(error, code, Op::CreateDirectory, path);
}

bool createFile(const std::string& path, Error* error) {
    // Never through a planted link; a FIFO must not block the open, and only
    // a regular file may be emptied.
    ScopedFD fd = openInParent(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
    // errno here comes from openat or is set by openInParent.
    if (!fd) return fail(error, errno, Op::CreateFile, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(error, errno, Op::CreateFile, path);
    // Only a regular file may be emptied; any other kind of item is refused before ftruncate.
    if (!S_ISREG(st.st_mode)) return failNotRegular(error, path);
    // An already empty file is left as it is.
    if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return fail(error, errno, Op::CreateFile, path);
    return true;
}

bool removeItem(const std::string& path, Error* error) {
    // Through the descriptor of the folder that holds the item, one entry at
    // a time and never through a link: a path walked again for every entry
    // leads wherever a link swapped into it meanwhile points.
    const std::string full = standardizePath(absolutePath(path));
    const std::string name = lastPathComponent(full);
    // The root, or any other name isPlainName refuses, is not removed.
    if (!isPlainName(name)) return fail(error, EINVAL, Op::Remove, full);
    Error opening;
    auto folder = FolderHandle::open(deletingLastPathComponent(full), ownLinksOnly(), &opening);
    if (!folder) return fail(error, opening.code, Op::Remove, full);
    // removeTree works through this folder's descriptor, whether the name is a file, a link or a
    // whole tree.
    return folder->removeTree(name, error);
}

std::optional<std::string> createTemporaryDirectory(const std::string& parent, const std::string& prefix,
                                                    Error* error) {
    // Errors name the caller's parent with the template, e.g. "tmp/jobXXXXXX", because no real
    // name exists yet.
    const std::string shown = appendingPathComponent(parent, prefix + "XXXXXX");
    Error step;
    auto folder = FolderHandle::open(standardizePath(absolutePath(parent)), ownLinksOnly(), &step);
    // A failure to open the parent or to make the folder both land in step; a step with no code is
    // reported as EIO.
    auto made = folder ? folder->makeTemporaryFolder(prefix, &step) : std::nullopt;
    if (!made) {
        fail(error, step.code ? step.code : EIO, Op::CreateDirectory, shown);
        return std::nullopt;
    }
    // The result is joined to the parent as the caller gave it, so a relative parent gives a
    // relative path.
    return appendingPathComponent(parent, lastPathComponent(made->path()));
}

bool setPermissions(const std::string& path, unsigned mode, Error* error) {
    // Opening read-only is enough for fchmod, and O_NONBLOCK keeps a FIFO from blocking before it
    // is refused.
    ScopedFD fd = openInParent(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(error, errno, Op::Write, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(error, errno, Op::Write, path);
    if (!S_ISREG(st.st_mode)) return failNotRegular(error, path);
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(error, errno, Op::Write, path);
    return true;
}

bool moveItemWithoutReplacing(const std::string& source, const std::string& destination, Error* error) {
    // Both paths are resolved relative to the current folder, not through openInParent.
    // RENAME_NOREPLACE makes the existence check and the rename one step, and the error names the
    // destination.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
        return fail(error, errno, Op::Move, destination);
    return true;
}

std::optional<ScopedFD> lockDirectoryExclusively(const std::string& path, Error* error) {
    // O_DIRECTORY makes anything but a folder fail with ENOTDIR.
    ScopedFD fd = openInParent(path, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        fail(error, errno, Op::List, path);
        return std::nullopt;
    }
    // LOCK_NB returns at once instead of waiting. EINTR is retried, and EAGAIN is reported as
    // EWOULDBLOCK to get the in-use sentence.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        fail(error, errno == EAGAIN ? EWOULDBLOCK : errno, Op::List, path);
        return std::nullopt;
    }
    return fd;
}

// Any failure to open, examine or read counts as unequal, as does either side not being a regular
// file.
bool contentsEqual(const std::string& a, const std::string& b) {
    ScopedFD fa = openInParent(a, O_RDONLY | O_NONBLOCK);
    ScopedFD fb = openInParent(b, O_RDONLY | O_NONBLOCK);
    if (!fa || !fb) return false;
    struct stat sa {}, sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
    if (sa.st_size != sb.st_size) return false;
    // The same device and inode means the same file, so it is equal without reading.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
    for (;;) {
        ssize_t na = ::read(fa.get(), ba.data(), ba.size());
        if (na < 0) return false;
        std::size_t got = 0;
        // read may return fewer bytes than asked, so b is read until it matches a's block length.
        // For example, if a gives 65536 bytes and b gives 40000, b is read again for 25536 more;
        // an early end of b means unequal.
        while (got < static_cast<std::size_t>(na)) {
            ssize_t nb = ::read(fb.get(), bb.data() + got, static_cast<std::size_t>(na) - got);
            if (nb <= 0) return false;
            got += static_cast<std::size_t>(nb);
        }
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
        // a's end of file ends the walk; every block before it matched.
        if (na == 0) return true;
    }
}

std::optional<std::vector<DirectoryEntry>> contentsOfDirectory(const std::string& path, bool skipsHiddenFiles,
                                                                Error* error) {
    Error step;
    auto folder = FolderHandle::open(standardizePath(absolutePath(path)), ownLinksOnly(), &step);
    auto listed = folder ? folder->list(&step) : std::nullopt;
    if (!listed) {
        fail(error, step.code ? step.code : EIO, Op::List, path);
        return std::nullopt;
    }
    std::vector<DirectoryEntry> entries;
    for (auto& item : *listed) {
        if (skipsHiddenFiles && item.name[0] == '.') continue;
        const bool isDirectory = item.type == ItemAttributes::Type::Directory;
        // The entry's path is built from the caller's path as given, not from the standardized
        // one.
        entries.push_back(DirectoryEntry{item.name, appendingPathComponent(path, item.name), isDirectory});
    }
    return entries;
}

std::optional<std::vector<std::string>> enumerateRelativePaths(const std::string& path) {
    // Walked as every path call is (only links root or this user made);
    // below the folder nothing is followed.
    auto held = FolderHandle::open(path, ownLinksOnly(), nullptr);
    if (!held) return std::nullopt;
    FolderHandle& folder = *held;
    std::vector<std::string> out;
    // An empty prefix makes top-level entries bare names, e.g. "a", and then "a/b" below it.
    enumerate(folder, "", out, 0);
    return out;
}

namespace {

// Reads `path`, opened with `openFlags`, when it is a regular file: a FIFO
// would hang the open or the read, a device like /dev/zero would never end.
// At most `maxSize` bytes, checked on the size and again while reading, since
// the file can grow. `check` sees the opened file first and may refuse it
// (having said why in `error`); `tooLarge` describes the cap in `error`.
std::optional<std::string> readRegularFile(const std::string& path, bool followsOwnLink, std::uint64_t maxSize,
                                           Error* error, const std::function<void()>& tooLarge,
                                           const std::function<bool(const struct stat&)>& check) {
    ScopedFD fd;
    // readFile walks the whole path with openPath, so a link allowed by ownLinksOnly may be
    // followed even at the last component. readFileWithoutLinks uses openInParent, which refuses
    // any link there.
    if (followsOwnLink) {
        Error step;
        auto opened = openPath(absolutePath(path), ownLinksOnly(), OpenAs::File, &step);
        if (opened) fd = std::move(*opened);
        else errno = step.code ? step.code : ENOENT;
    } else {
        // O_NONBLOCK lets a FIFO's open return at once so the regular-file check can refuse it.
        fd = openInParent(path, O_RDONLY | O_NONBLOCK);
    }
    if (!fd) {
        fail(error, errno, Op::Read, path);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        fail(error, errno, Op::Read, path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        failNotRegular(error, path);
        return std::nullopt;
    }
    // check runs before the size cap, so a refusal is reported even for an oversized file; check
    // fills error itself.
    if (check && !check(st)) return std::nullopt;
    // With the default limit of 64 MiB, a 100 MiB file fails here without a byte being read.
    if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
        tooLarge();
        return std::nullopt;
    }
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // Interrupted or would-block reads are retried rather than treated as failures.
            if (errno == EINTR || errno == EAGAIN) continue;
            fail(error, errno, Op::Read, path);
            return std::nullopt;
        }
        if (n == 0) return out;
        // A file that grows after fstat is stopped as soon as the bytes read would pass maxSize.
        if (out.size() + static_cast<std::size_t>(n) > maxSize) {
            tooLarge();
            return std::nullopt;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, Error* error, std::uint64_t maxSize) {
    // The cap gets its own EFBIG sentence, "is too large to be read", rather than
    // describeFileError's saving wording.
    auto tooLarge = [&] {
        if (error) {
            error->code = EFBIG;
            error->description = "The file " + quoted(lastPathComponent(path)) + " is too large to be read.";
        }
    };
    return readRegularFile(path, true, maxSize, error, tooLarge, nullptr);
}

namespace {

bool writeWhole(const std::string& path, std::string_view contents, std::optional<unsigned> permissions,
                Error* error, AtomicWriteFlush flush) {
    // open, write and commit run in that order; the first failure stops the chain and its code is
    // reported. An empty permissions value leaves the mode to the umask.
    AtomicFileWriter writer(path);
    Error step;
    if (!writer.open(&step, permissions) || !writer.write(contents, &step) || !writer.commit(&step, flush))
        return fail(error, step.code, Op::Write, path);
    return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view contents, Error* error, AtomicWriteFlush flush) {
    return writeWhole(path, contents, std::nullopt, error, flush);
}

bool writeFile(const std::string& path, std::string_view contents, Error* error) {
    // O_TRUNC empties the file during the open itself.
    ScopedFD fd = openInParent(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    struct stat st {};
    // A folder, FIFO or device that opened is refused before any byte is written.
    if (fd && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return failNotRegular(error, path);
    if (!fd || !writeAll(fd.get(), contents.data(), contents.size()))
        return fail(error, errno, Op::Write, path);
    return true;
}

bool appendToFile(const std::string& path, std::string_view contents, Error* error) {
    // Without O_CREAT, a missing file fails with ENOENT.
    ScopedFD fd = openInParent(path, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (!fd) return fail(error, errno, Op::Write, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(error, errno, Op::Write, path);
    if (!S_ISREG(st.st_mode)) return failNotRegular(error, path);
    if (!writeAll(fd.get(), contents.data(), contents.size())) {
        // errno is saved first, because ftruncate may change it.
        int code = errno;
        // Take back a partial line so the file only ever holds whole lines.
        if (::ftruncate(fd.get(), st.st_size) != 0) {}
        return fail(error, code, Op::Write, path);
    }
    return true;
}

// stat follows links, so a link yields its target's identity.
std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityFromStat(st);
}

bool createNewFile(const std::string& path, Error* error) {
    // O_CREAT with O_EXCL fails with EEXIST when anything, even a dangling link, is at the name.
    ScopedFD fd = openInParent(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(error, errno, Op::CreateFile, path);
    return true;
}

std::optional<ItemAttributes> attributesOfItem(const std::string& path, Error* error) {
    struct stat st {};
    // lstat describes a link itself rather than its target.
    if (::lstat(path.c_str(), &st) != 0) {
        fail(error, errno, Op::Read, path);
        return std::nullopt;
    }
    return attributesFromStat(st);
}

std::optional<std::string> readFileWithoutLinks(const std::string& path,
                                                const std::function<bool(const ItemAttributes&)>& accept,
                                                bool* refused, FileIdentity* identity, Error* error,
                                                std::uint64_t maxSize) {
    // Reset first, so it stays false on every outcome except a refusal.
    if (refused) *refused = false;
    // The cap is reported through describeFileError's EFBIG sentence.
    auto tooLarge = [&] { fail(error, EFBIG, Op::Read, path); };
    return readRegularFile(path, false, maxSize, error, tooLarge, [&](const struct stat& st) {
        if (accept && !accept(attributesFromStat(st))) {
            if (refused) *refused = true;
            // The cleared Error, with code 0, together with *refused tells a refusal apart from a
            // failure.
            if (error) *error = Error{};
            return false;
        }
        // The identity is written only for a file that accept allowed.
        if (identity) *identity = identityFromStat(st);
        return true;
    });
}

bool removeRegularFile(const std::string& path, const std::optional<FileIdentity>& expected, Error* error) {
    // Looked at and removed relative to the folder reached once: a folder
    // swapped for a link between the two never sends the unlink elsewhere.
    const std::string full = standardizePath(absolutePath(path));
    const std::string name = lastPathComponent(full);
    Error step;
    auto folder = FolderHandle::open(deletingLastPathComponent(full), ownLinksOnly(), &step);
    if (!folder) return fail(error, step.code ? step.code : ENOENT, Op::Remove, path);
    struct stat st {};
    // fstatat with AT_SYMLINK_NOFOLLOW works on the held folder descriptor; a name isPlainName
    // refuses is reported as EINVAL.
    if (!isPlainName(name) || ::fstatat(folder->descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(error, isPlainName(name) ? errno : EINVAL, Op::Remove, path);
    if (!S_ISREG(st.st_mode)) return failNotRegular(error, path);
    // Only device and inode are compared, so a file rewritten in place still matches; size and
    // time are ignored.
    if (expected && (expected->device != static_cast<std::uint64_t>(st.st_dev) ||
                     expected->inode != static_cast<std::uint64_t>(st.st_ino)))
        return fail(error, ESTALE, Op::Remove, path);
    // unlinkat removes the name itself: a link swapped in meanwhile is
    // removed as a link, never followed, and a folder is refused (EISDIR).
    if (::unlinkat(folder->descriptor(), name.c_str(), 0) != 0) return fail(error, errno, Op::Remove, path);
    return true;
}

bool writeFileAtomicallyWithPermissions(const std::string& path, std::string_view contents, unsigned permissions,
                                        Error* error, AtomicWriteFlush flush) {
    return writeWhole(path, contents, permissions, error, flush);
}

bool setAttributes(const std::string& path, const AttributeChange& change, Error* error) {
    // Through a descriptor opened without following links, so that a link
    // swapped in at the path cannot redirect the change.
    ScopedFD held = openInParent(path, O_RDONLY | O_NONBLOCK);
    if (!held) return fail(error, errno, Op::Write, path);
    const int fd = held.get();
    int rc = 0;
    // An ID of -1 leaves that owner unchanged, so ownerID or groupOwnerID can be set alone.
    if (change.ownerID || change.groupOwnerID)
        rc = ::fchown(fd, change.ownerID ? *change.ownerID : static_cast<uid_t>(-1),
                      change.groupOwnerID ? *change.groupOwnerID : static_cast<gid_t>(-1));
    // Masked to the 12 mode bits, for example 0100644 becomes 0644.
    if (rc == 0 && change.permissions) rc = ::fchmod(fd, static_cast<mode_t>(*change.permissions & 07777));
    if (rc == 0 && change.modification) {
        // UTIME_OMIT leaves the access time as it is; only the modification time is set.
        struct timespec times[2] = {{0, UTIME_OMIT},
                                    {change.modification->first, static_cast<long>(change.modification->second)}};
        rc = ::futimens(fd, times);
    }
    // The steps stop at the first failure and errno comes from that call; changes already made are
    // not undone.
    return rc == 0 ? true : fail(error, errno, Op::Write, path);
}

std::optional<std::string> readAtOffset(int fd, std::size_t count, std::int64_t offset, Error* error) {
    // count bytes are allocated up front and shrunk to what was read, which is 0 at the end of the
    // file.
    std::string buffer(count, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, buffer.data(), count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int code = errno;
        // The description is strerror's text, not a describeFileError sentence.
        if (error) *error = Error{"pread", code, std::strerror(code)};
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::vector<std::string> glob(const std::string& pattern) {
    glob_t g {};
    std::vector<std::string> out;
    // With GLOB_NOMAGIC, a pattern without pattern characters comes back as itself; errors and no
    // matches leave the list empty, and globfree runs either way.
    if (::glob(pattern.c_str(), GLOB_NOMAGIC, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
}

// "/a/b/" gives "b", "///" gives "/", and "name" gives "name".
std::string lastPathComponent(const std::string& path) {
    if (path.empty()) return "";
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    std::size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and "a" gives "".
std::string deletingLastPathComponent(const std::string& path) {
    if (path.empty()) return "";
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return "";
    std::size_t keep = path.find_last_not_of('/', slash);
    if (keep == std::string::npos) return "/";
    return path.substr(0, keep + 1);
}

// Trailing slashes are trimmed from the base and leading ones from the component: "a/" plus "/b"
// gives "a/b", and "/" plus "x" gives "/x".
std::string appendingPathComponent(const std::string& path, const std::string& component) {
    if (path.empty()) return component;
    if (component.empty()) return path;
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string comp = component;
    std::size_t first = comp.find_first_not_of('/');
    comp = first == std::string::npos ? "" : comp.substr(first);
    if (comp.empty()) return base;
    return base == "/" ? "/" + comp : base + "/" + comp;
}

// "x.tar.gz" gives "gz". ".profile" gives "", because a leading dot is no extension, and "name."
// gives "".
std::string pathExtension(const std::string& path) {
    std::string name = lastPathComponent(path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

// "dir/file.txt/" has the extension "txt", so trailing slashes go first and 4 characters are cut,
// giving "dir/file".
std::string deletingPathExtension(const std::string& path) {
    std::string ext = pathExtension(path);
    if (ext.empty()) return path;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed.substr(0, trimmed.size() - ext.size() - 1);
}

// ".." is folded only in absolute paths: "/a/./b//../c/" gives "/a/c" and "/.." gives "/", while
// "a/../b" is kept as it is.
std::string standardizePath(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The <= lets the part after the last slash be read; a trailing slash yields an empty part,
    // which is skipped.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += "/";
        out += parts[k];
    }
    return out;
}

// "/a/b/" gives "/", "a", "b", "/"; repeated slashes such as "a//b" add nothing, giving "a", "b".
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> out;
    if (path.empty()) return out;
    if (path[0] == '/') out.push_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    if (path.size() > 1 && path.back() == '/') out.push_back("/");
    return out;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(PATH_MAX, '\0');
    // If getcwd fails, the relative path is returned unchanged.
    if (!::getcwd(cwd.data(), cwd.size())) return path;
    return appendingPathComponent(cwd.c_str(), path);
}

}  // namespace platform::fs
