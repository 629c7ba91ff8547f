/*
 * Keeps a file equal to a text that only grows. replace() writes the whole text through
 * AtomicFileWriter and keeps the committed file's descriptor and byte count. append() first checks
 * that this descriptor is still the file the path names and still has that exact size, then writes
 * only the new tail with pwrite at that offset. setPath and replace drop the descriptor and count
 * before anything else.
 */
#include "platform/fs/GrowingFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/AtomicFileWriter.h"
#include "platform/fs/FolderHandle.h"
#include "platform/fs/FileError.h"

namespace platform::fs {

void GrowingFile::setPath(std::string path) {
    path_ = std::move(path);
    placed_.reset();
    written_ = 0;
}

bool GrowingFile::replace(std::string_view text, Error* error, AtomicWriteFlush flush) {
    // Cleared first so that a failed replace leaves no descriptor, and append answers notInPlace
    // instead of writing to the previous file.
    placed_.reset();
    written_ = 0;
    AtomicFileWriter writer(path_);
    ScopedFD placed;
    Error step;
    if (!writer.open(&step) || !writer.write(text, &step) || !writer.commit(&step, flush, &placed)) {
        return failFileOperation(error, step.code, FileOperation::Write, path_);
    }
    placed_ = std::move(placed);
    written_ = text.size();
    return true;
}

bool GrowingFile::stillInPlace() const {
    struct stat ours {};
    // A link count of zero means the placed file was unlinked or renamed over; a size other than
    // written_ means another writer changed it.
    if (::fstat(placed_.get(), &ours) != 0 || ours.st_nlink == 0 ||
        static_cast<std::uint64_t>(ours.st_size) != written_)
        return false;
    // The path's entry is looked up again, without following a link, and compared by device and
    // inode, so a link or another file put at the name fails the check.
    const std::string folder = deletingLastPathComponent(absolutePath(path_));
    auto handle = FolderHandle::open(folder.empty() ? "/" : folder, ownLinksOnly());
    if (!handle) return false;
    struct stat named {};
    return ::fstatat(handle->descriptor(), lastPathComponent(path_).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
}

GrowingFile::Append GrowingFile::append(std::string_view text, Error* error) {
    // A text shorter than written_ cannot start with what was written.
    if (!placed_ || text.size() < written_ || !stillInPlace()) return Append::notInPlace;
    std::string_view tail = text.substr(written_);
    // With 120 bytes written and a 150-byte text, the last 30 bytes go at offset 120.
    off_t at = static_cast<off_t>(written_);
    while (!tail.empty()) {
        const ssize_t n = ::pwrite(placed_.get(), tail.data(), tail.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A pwrite returning 0 for a non-empty tail sets no errno, so EIO stands in.
            const int code = n < 0 ? errno : EIO;
            // Take back a partial line: the file keeps ending where the
            // last whole write ended.
            if (::ftruncate(placed_.get(), static_cast<off_t>(written_)) != 0) {}
            failFileOperation(error, code, FileOperation::Write, path_);
            return Append::failed;
        }
        tail.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    // Counted only once the whole tail is in the file.
    written_ = text.size();
    return Append::appended;
}

}  // namespace platform::fs
