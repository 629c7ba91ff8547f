#include "platform/fs/FilePlacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd/WriteAll.h"
#include "platform/fs/FileError.h"
#include "platform/signal/TerminationSignals.h"

namespace platform::fs {

namespace {

using Op = FileOperation;

constexpr std::size_t kCopyChunk = 1 << 20;

// The whole of `in` (from its start) appended to `out`; false with errno set.
bool copyAll(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // Space and quota are final; anything else is left to the plain loop.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO) return false;
        break;
    }
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

// Gives the nameless file `file` of `to` the first free name; EEXIST when
// every name is taken.
std::optional<std::string> linkUnderFirstFreeName(int file, const FolderHandle& to,
                                                  const std::vector<std::string>& names, int* code) {
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    for (const std::string& candidate : names) {
        // AT_EMPTY_PATH needs a capability; the descriptor's entry in /proc
        // names the same file for everyone else.
        if (::linkat(file, "", to.descriptor(), candidate.c_str(), AT_EMPTY_PATH) == 0) return candidate;
        if (errno != EEXIST &&
            ::linkat(AT_FDCWD, self.c_str(), to.descriptor(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return candidate;
        if (errno != EEXIST) {
            *code = errno;
            return std::nullopt;
        }
    }
    *code = EEXIST;
    return std::nullopt;
}

// The copy made under its name, for a file system without nameless files.
// While it is being written, an interruption removes it, and only it.
std::optional<std::string> copyUnderFirstFreeName(int source, const FolderHandle& to,
                                                  const std::vector<std::string>& names, unsigned mode, int* code) {
    for (const std::string& candidate : names) {
        ScopedFD out(::openat(to.descriptor(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode)));
        if (!out && errno == EEXIST) continue;
        auto identity = out ? identityOfDescriptor(out.get()) : std::nullopt;
        if (!identity) {
            *code = errno;
            return std::nullopt;
        }
        const std::uint64_t token = signal::removeFileOnTermination(to, candidate, *identity);
        const bool copied = ::fchmod(out.get(), static_cast<mode_t>(mode)) == 0 && copyAll(source, out.get());
        *code = errno;
        if (!copied) to.removeFile(candidate, *identity);
        signal::forget(token);
        if (!copied) return std::nullopt;
        return candidate;
    }
    *code = EEXIST;
    return std::nullopt;
}

std::optional<std::string> copyInto(int source, const FolderHandle& to, const std::vector<std::string>& names,
                                    unsigned mode, int* code) {
    ScopedFD out(::openat(to.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!out) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return copyUnderFirstFreeName(source, to, names, mode, code);
        *code = errno;
        return std::nullopt;
    }
    if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0 || !copyAll(source, out.get())) {
        *code = errno;
        return std::nullopt;
    }
    return linkUnderFirstFreeName(out.get(), to, names, code);
}

}  // namespace

std::optional<std::string> placeFile(const FolderHandle& from, const std::string& name, const FolderHandle& to,
                                     const std::vector<std::string>& names, unsigned mode, Error* error) {
    const std::string first = appendingPathComponent(to.path(), names.empty() ? name : names.front());
    bool plain = isPlainName(name) && !names.empty();
    for (const std::string& candidate : names) plain = plain && isPlainName(candidate);
    if (!plain) {
        failFileOperation(error, EINVAL, Op::Move, first);
        return std::nullopt;
    }
    auto source = from.openFile(name, error);
    if (!source) return std::nullopt;
    struct stat st {};
    if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fchmod(source->get(), static_cast<mode_t>(mode & 07777)) != 0) {
        failFileOperation(error, S_ISREG(st.st_mode) ? errno : EINVAL, Op::Move, first);
        return std::nullopt;
    }

    int code = EEXIST;
    for (const std::string& candidate : names) {
        if (::renameat2(from.descriptor(), name.c_str(), to.descriptor(), candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        code = errno;
        if (code != EEXIST) break;
    }
    // Another file system (or one that cannot rename without replacing):
    // a copy, which the source outlives until it is placed.
    if (code == EXDEV || code == EINVAL) {
        if (auto placed = copyInto(source->get(), to, names, mode & 07777, &code)) {
            ::unlinkat(from.descriptor(), name.c_str(), 0);
            return placed;
        }
    }
    failFileOperation(error, code, Op::Move, first);
    return std::nullopt;
}

}  // namespace platform::fs
