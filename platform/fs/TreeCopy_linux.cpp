#include "platform/fs/TreeCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/fs/FileError.h"
#include "platform/fs/StatAttributes_linux.h"

namespace platform::fs {

namespace {

using Type = ItemAttributes::Type;

constexpr std::size_t kCopyBufferSize = 1 << 20;
// The most one copy_file_range call is asked for; the kernel copies in
// pieces of its own inside it.
constexpr std::uint64_t kKernelCopyPiece = 1ull << 30;

bool isDataError(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

// Where a range copy stopped: done, at the source's end (it shrank), or an
// error on one side.
enum class RangeEnd { Done, SourceEnded, ReadFailed, WriteFailed };

class FileData {
public:
    FileData(int in, int out, std::string& buffer) : in_(in), out_(out), buffer_(buffer) {}

    // Copies the data extents of [0, limit) and gives the copy the source's
    // length as it is at the end (at most `limit`): holes are never written,
    // so they stay holes, and data that arrives meanwhile is copied as long
    // as it lies below the limit. The length, or nullopt with errno set and
    // *readFailed telling the side.
    std::optional<std::uint64_t> copy(std::uint64_t limit, bool* readFailed) {
        *readFailed = false;
        std::uint64_t at = 0;
        while (at < limit) {
            const off_t data = ::lseek(in_, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) break;  // nothing but a hole (or nothing) from here on
                if (errno != EINVAL) return readError(readFailed);
                // A file system that cannot tell: every byte is data.
                const RangeEnd stopped = copyRange(at, limit, readFailed);
                if (stopped == RangeEnd::ReadFailed || stopped == RangeEnd::WriteFailed) return std::nullopt;
                break;
            }
            if (static_cast<std::uint64_t>(data) >= limit) break;
            const off_t hole = ::lseek(in_, data, SEEK_HOLE);
            if (hole < 0) return readError(readFailed);
            const std::uint64_t end = std::min(static_cast<std::uint64_t>(hole), limit);
            const RangeEnd stopped = copyRange(static_cast<std::uint64_t>(data), end, readFailed);
            if (stopped == RangeEnd::ReadFailed || stopped == RangeEnd::WriteFailed) return std::nullopt;
            if (stopped == RangeEnd::SourceEnded) break;
            at = end;
        }
        struct stat st {};
        if (::fstat(in_, &st) != 0) return readError(readFailed);
        const std::uint64_t length = std::min(static_cast<std::uint64_t>(st.st_size), limit);
        // A trailing hole, or a source that shrank below what was written.
        if (length != written_ && ::ftruncate(out_, static_cast<off_t>(length)) != 0) return std::nullopt;
        sourceLength_ = static_cast<std::uint64_t>(st.st_size);
        return length;
    }

    // The source's length when the copy ended.
    std::uint64_t sourceLength() const { return sourceLength_; }

private:
    std::optional<std::uint64_t> readError(bool* readFailed) {
        *readFailed = true;
        return std::nullopt;
    }

    RangeEnd copyRange(std::uint64_t from, std::uint64_t to, bool* readFailed) {
        loff_t inAt = static_cast<loff_t>(from), outAt = static_cast<loff_t>(from);
        while (kernelCopies_ && static_cast<std::uint64_t>(inAt) < to) {
            const std::size_t want = static_cast<std::size_t>(std::min(to - inAt, kKernelCopyPiece));
            const ssize_t n = ::copy_file_range(in_, &inAt, out_, &outAt, want, 0);
            if (n > 0) {
                written_ = std::max(written_, static_cast<std::uint64_t>(outAt));
                continue;
            }
            if (n == 0) return RangeEnd::SourceEnded;
            if (errno == EINTR) continue;
            // Space and quota are the destination's; anything else is taken
            // up by the plain loop below, which can tell the sides apart.
            if (isDataError(errno)) return RangeEnd::WriteFailed;
            kernelCopies_ = false;
        }
        if (buffer_.size() != kCopyBufferSize) buffer_.assign(kCopyBufferSize, '\0');
        auto at = static_cast<std::uint64_t>(inAt);
        while (at < to) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, buffer_.size()));
            const ssize_t n = ::pread(in_, buffer_.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *readFailed = true;
                return RangeEnd::ReadFailed;
            }
            if (n == 0) return RangeEnd::SourceEnded;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(out_, buffer_.data() + done, static_cast<std::size_t>(n - done),
                                           static_cast<off_t>(at) + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    if (w == 0) errno = EIO;
                    return RangeEnd::WriteFailed;
                }
                done += w;
            }
            at += static_cast<std::uint64_t>(n);
            written_ = std::max(written_, at);
        }
        return RangeEnd::Done;
    }

    int in_, out_;
    std::string& buffer_;
    bool kernelCopies_ = true;
    std::uint64_t written_ = 0;
    std::uint64_t sourceLength_ = 0;
};

// Whether `other` holds exactly what copying `in` (of `size` bytes, cut at
// `limit`) would write.
bool holdsCopy(int in, std::uint64_t size, std::uint64_t limit, int other, std::string& buffer) {
    struct stat st {};
    if (::fstat(other, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::uint64_t length = std::min(size, limit);
    if (static_cast<std::uint64_t>(st.st_size) != length) return false;
    if (buffer.size() != kCopyBufferSize) buffer.assign(kCopyBufferSize, '\0');
    const std::size_t half = buffer.size() / 2;
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, half));
        const ssize_t a = ::pread(in, buffer.data(), want, static_cast<off_t>(at));
        const ssize_t b = ::pread(other, buffer.data() + half, want, static_cast<off_t>(at));
        if (a <= 0 || a != b) return false;
        if (std::memcmp(buffer.data(), buffer.data() + half, static_cast<std::size_t>(a)) != 0) return false;
        at += static_cast<std::uint64_t>(a);
    }
    return true;
}

Error fileError(int code, FileOperation op, const std::string& path) {
    Error error;
    failFileOperation(&error, code, op, path);
    return error;
}

// The length of the well-formed UTF-8 sequence that starts at `at` (its
// first byte 0x80 or above), 0 when there is none.
std::size_t wellFormedSequenceLength(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// Whether the well-formed sequence of `n` bytes at `at` is one of the
// bidirectional controls (marks, embeddings, overrides, isolates) or a line
// or paragraph separator: shown, they reorder the rest of a listing's line or
// start another.
bool reordersOrBreaksALine(const std::string& text, std::size_t at, std::size_t n) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (n == 2) return byte(0) == 0xD8 && byte(1) == 0x9C;  // U+061C
    if (n != 3 || byte(0) != 0xE2) return false;
    const unsigned code = 0x2000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);  // U+2000 to U+2FFF
    return code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

bool isHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// A listing is never held larger than this, whatever the budget says.
constexpr std::size_t kMaxListing = std::size_t{1} << 20;

}  // namespace

struct TreeCopy::Opened {
    ScopedFD file;                       // a regular file,
    struct stat status {};               // as it was when opened,
    std::optional<FolderHandle> folder;  // or a folder
};

TreeCopy::TreeCopy(CopyBudget& budget, Observer& observer, Options options)
    : budget_(budget), observer_(observer), options_(std::move(options)) {}

std::string TreeCopy::storedName(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() + 8);
    auto escape = [&](unsigned char c) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '%' || c == '\\' || c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = wellFormedSequenceLength(name, i); n == 0) {
            escape(c);
            ++i;
        } else if ((n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F) ||
                   reordersOrBreaksALine(name, i, n)) {
            // A C1 control (CSI among them), or a character that reorders
            // or breaks a line as shown, in UTF-8: escaped whole.
            for (std::size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(name[i + k]));
            i += n;
        } else {
            out.append(name, i, n);
            i += n;
        }
    }
    return out;
}

bool TreeCopy::fail(const std::string& name, CopyProblem problem, const Error& error, std::uint64_t kept) {
    observer_.copyProblem(name, problem, error, kept);
    return false;
}

TreeCopy::Outcome TreeCopy::failed(const std::string& name, const Error& error) {
    fail(name, CopyProblem::Failed, error);
    return Outcome::Failed;
}

std::optional<TreeCopy::Opened> TreeCopy::open(const FolderHandle& from, const FolderEntry& entry) {
    const std::string& name = entry.name;
    Error error;
    Opened opened;
    switch (entry.type) {
        case Type::SymbolicLink: fail(name, CopyProblem::Link); return std::nullopt;
        case Type::Other:
            error.code = EINVAL;
            error.description = describeNotRegularFile(name);
            fail(name, CopyProblem::NotRegularFile, error);
            return std::nullopt;
        case Type::Directory: opened.folder = from.openFolder(name, &error); break;
        case Type::Regular:
            if (auto fd = from.openFile(name, &error)) opened.file = std::move(*fd);
            break;
    }
    if (!opened.folder && !opened.file) {
        // What the name holds now that it is opened, not what was listed.
        switch (error.code) {
            case ELOOP: fail(name, CopyProblem::Link); break;
            case ENOENT: fail(name, CopyProblem::Vanished); break;
            case ENOTDIR:
            case ENXIO: fail(name, CopyProblem::ChangedType); break;  // a file, or a socket, now
            default: fail(name, CopyProblem::Failed, error); break;
        }
        return std::nullopt;
    }
    if (opened.file) {
        if (::fstat(opened.file.get(), &opened.status) != 0) {
            fail(name, CopyProblem::Failed, fileError(errno, FileOperation::ReadSource, name));
            return std::nullopt;
        }
        if (!S_ISREG(opened.status.st_mode)) {
            fail(name, CopyProblem::ChangedType);
            return std::nullopt;
        }
        struct stat folder {};
        if (::fstat(from.descriptor(), &folder) != 0) {
            fail(name, CopyProblem::Failed, fileError(errno, FileOperation::ReadSource, name));
            return std::nullopt;
        }
        if (!isFolderOwnersFile(attributesFromStat(folder), attributesFromStat(opened.status))) {
            Error why;
            why.code = EPERM;
            why.description = quoted(name) + " couldn\u2019t be copied because it belongs to someone other than the "
                              "owner of its folder.";
            fail(name, CopyProblem::ForeignFile, why);
            return std::nullopt;
        }
    }
    return opened;
}

TreeCopy::Outcome TreeCopy::copyEntry(const FolderHandle& from, const FolderEntry& entry, const FolderHandle& to,
                                      const std::string& name) {
    if (entry.name == ".DS_Store") return Outcome::Skipped;
    if (!budget_.takeEntry()) {
        fail(entry.name, CopyProblem::PastEntryCap);
        return Outcome::Failed;
    }
    auto opened = open(from, entry);
    if (!opened) return Outcome::Failed;
    if (opened->file) return copyFileEntry(entry.name, *opened, to, name);

    // A folder goes into a folder of its own, never into one that is there.
    std::string stored = storedName(name);
    if (to.attributesOf(stored) && !options_.clashPrefix.empty()) stored = storedName(options_.clashPrefix + name);
    const std::string target = appendingPathComponent(to.path(), stored);
    if (target.size() >= PATH_MAX)
        return failed(entry.name, fileError(ENAMETOOLONG, FileOperation::WriteDestination, target));
    if (::mkdirat(to.descriptor(), stored.c_str(), 0777) != 0)
        return failed(entry.name, fileError(errno, FileOperation::WriteDestination, target));
    Error error;
    auto made = to.openFolder(stored, &error);
    if (!made) return failed(entry.name, error);
    return copyContents(*opened->folder, *made, entry.name, 0) ? Outcome::Copied : Outcome::Failed;
}

bool TreeCopy::copyContents(const FolderHandle& from, const FolderHandle& to, const std::string& name, int depth) {
    Error error;
    // No more names are held than the run may still copy, and one more, the
    // first past the limit, which is named as left out.
    const std::uint64_t left = budget_.entriesLeft();
    const std::size_t bound = left < kMaxListing ? static_cast<std::size_t>(left) + 1 : kMaxListing;
    auto entries = from.list(
        bound,
        [this](const std::string& entryName) {
            return entryName != ".DS_Store" && !(options_.skipHiddenItems && isHidden(entryName));
        },
        nullptr, &error);
    if (!entries) return fail(name, CopyProblem::ListingFailed, error);
    std::size_t counted = 0;
    bool whole = true;
    for (const FolderEntry& entry : *entries) {
        ++counted;
        if (entry.type != Type::Directory) {
            const std::string name = options_.fileNameInFolder ? options_.fileNameInFolder(entry.name) : entry.name;
            whole = copyEntry(from, entry, to, name) != Outcome::Failed && whole;
            continue;
        }
        if (depth + 1 > options_.maxDepth) {
            whole = fail(entry.name, CopyProblem::TooDeep);
            continue;
        }
        if (!budget_.takeEntry()) {
            whole = fail(entry.name, CopyProblem::PastEntryCap);
            continue;
        }
        auto opened = open(from, entry);
        if (!opened) {
            whole = false;
            continue;
        }
        const std::string stored = storedName(entry.name);
        const std::string target = appendingPathComponent(to.path(), stored);
        auto folder = target.size() < PATH_MAX ? to.openOrMakeFolder(stored, &error) : std::nullopt;
        if (!folder) {
            if (target.size() >= PATH_MAX) error = fileError(ENAMETOOLONG, FileOperation::WriteDestination, target);
            whole = fail(entry.name, CopyProblem::Failed, error);
            continue;
        }
        whole = copyContents(*opened->folder, *folder, entry.name, depth + 1) && whole;
    }
    observer_.folderCopied(name, counted, whole);
    return whole;
}

TreeCopy::Outcome TreeCopy::copyFileEntry(const std::string& sourceName, const Opened& file, const FolderHandle& to,
                                          const std::string& name) {
    std::string stored = storedName(name);
    if (auto existing = to.attributesOf(stored)) {
        if (existing->type == Type::Regular) {
            if (auto other = to.openFile(stored);
                other && holdsCopy(file.file.get(), static_cast<std::uint64_t>(file.status.st_size),
                                   budget_.maxFileBytes(), other->get(), buffer_))
                return Outcome::Skipped;
        }
        if (!options_.clashPrefix.empty()) stored = storedName(options_.clashPrefix + name);
    }
    return copyFile(file, sourceName, to, stored) ? Outcome::Copied : Outcome::Failed;
}

bool TreeCopy::copyFile(const Opened& file, const std::string& sourceName, const FolderHandle& to,
                        const std::string& stored) {
    const std::string target = appendingPathComponent(to.path(), stored);
    if (target.size() >= PATH_MAX)
        return fail(sourceName, CopyProblem::Failed, fileError(ENAMETOOLONG, FileOperation::WriteDestination, target));
    const struct stat& st = file.status;
    const std::uint64_t limit = budget_.takeForFile();
    if (limit == 0) return fail(sourceName, CopyProblem::CutAtRunCap);

    // Group and others may read what the source lets them, never write.
    const unsigned mode = (st.st_mode & 0755) | 0600;
    Error error;
    auto out = to.createFile(stored, mode, &error);
    if (!out) {
        budget_.giveBack(limit);
        return fail(sourceName, CopyProblem::Failed, fileError(error.code, FileOperation::WriteDestination, target));
    }
    FileData data(file.file.get(), out->get(), buffer_);
    bool readFailed = false;
    const auto length = data.copy(limit, &readFailed);
    if (!length) {
        const int code = errno;
        budget_.giveBack(limit);
        ::unlinkat(to.descriptor(), stored.c_str(), 0);  // never leave a half copy behind
        return fail(sourceName, CopyProblem::Failed,
                    readFailed ? fileError(code, FileOperation::ReadSource, sourceName)
                               : fileError(code, FileOperation::Write, target));
    }
    budget_.giveBack(limit - *length);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out->get(), times);
    if (data.sourceLength() <= *length) return true;
    // More than was kept: cut at the file cap, or where the run's total ran out.
    return fail(sourceName, limit < budget_.maxFileBytes() ? CopyProblem::CutAtRunCap : CopyProblem::CutAtFileCap, {},
                *length);
}

}  // namespace platform::fs
