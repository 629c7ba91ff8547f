/*
 * Builds a file in a hidden temporary file beside the target, then moves it into place. open()
 * holds the target's folder and creates a temporary file with a unique name in it. write() appends
 * through the temporary file's descriptor. commit() syncs the file and renames it over the target,
 * relative to the held folder. discard(), which the destructor also runs, removes the temporary
 * file while a name is held.
 */
#include "platform/fs/AtomicFileWriter.h"

#include "platform/fd/WriteAll.h"
#include "platform/text/OutsideText.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {

namespace {

// Names only the escaped last path component and returns false, so a caller can return the result
// directly. Example: "write" on "/a/b.log" gives "Unable to write “b.log”: " followed by
// strerror's text.
bool fail(Error* error, int code, const std::string& what, const std::string& path) {
    if (error) {
        *error = Error{};
        error->operation = what;
        error->code = code;
        error->description = "Unable to " + what + " \u201c" + platform::text::escapeOutsideText(lastPathComponent(path)) +
                             "\u201d: " + ::strerror(code);
    }
    return false;
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() { discard(); }

bool AtomicFileWriter::open(Error* error, std::optional<unsigned> permissions) {
    // Drops any temporary file an earlier open() left behind, so reopening starts a fresh file.
    discard();
    const std::string folder = deletingLastPathComponent(absolutePath(targetPath_));
    const std::string target = lastPathComponent(targetPath_);
    Error step;
    folder_ = FolderHandle::open(folder.empty() ? "/" : folder, ownLinksOnly(), &step);
    if (!folder_) return fail(error, step.code, "create a temporary file for", targetPath_);
    // A name no one has taken: tried afresh while one is.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[8];
        unsigned long long bits = 0;
        // Without entropy the bits come from the process id and the attempt number, so each retry
        // still tries a different name.
        if (::getentropy(&bits, sizeof bits) != 0) bits = static_cast<unsigned long long>(::getpid()) * 2654435761u + attempt;
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // Each character takes six bits of `bits` and reduces them into the 62 letters. Example:
        // low bits 000011 give index 3, which is 'd'.
        for (int i = 0; i < 6; ++i) suffix[i] = kLetters[(bits >> (i * 6)) % 62];
        suffix[6] = '\0';
        std::string name(".");
        name.append(target).append(".").append(suffix);
        auto fd = folder_->createFile(name, permissions, &step);
        if (fd) {
            fd_ = std::move(*fd);
            temporaryName_ = name;
            bytesWritten_ = 0;
            return true;
        }
        // Only a name clash is worth another try. Any other error ends the loop and is reported
        // with that error's code.
        if (step.code != EEXIST) break;
    }
    // Nothing was created, so the folder is released and the writer holds nothing.
    folder_.reset();
    return fail(error, step.code, "create a temporary file for", targetPath_);
}

bool AtomicFileWriter::write(std::string_view bytes, Error* error) {
    if (!fd_) return fail(error, EBADF, "write", targetPath_);
    if (!writeAll(fd_.get(), bytes.data(), bytes.size())) return fail(error, errno, "write", targetPath_);
    bytesWritten_ += bytes.size();
    return true;
}

bool AtomicFileWriter::commit(Error* error, AtomicWriteFlush flush, ScopedFD* placed) {
    if (!fd_) return fail(error, EBADF, "write", targetPath_);
    // The data is synced before the rename, so the name never points at unsynced contents; any
    // flush other than toDisk skips the sync. An fd_ here implies open() also set folder_.
    if ((flush == AtomicWriteFlush::toDisk && ::fsync(fd_.get()) != 0) ||
        ::renameat(folder_->descriptor(), temporaryName_.c_str(), folder_->descriptor(),
                   lastPathComponent(targetPath_).c_str()) != 0) {
        // errno is saved first because discard() makes further system calls that can overwrite it.
        const int code = errno;
        discard();
        return fail(error, code, "write", targetPath_);
    }
    if (placed) *placed = std::move(fd_);
    fd_.reset();
    // With the name cleared, the destructor's discard() no longer unlinks anything by the
    // temporary name.
    temporaryName_.clear();
    folder_.reset();
    return true;
}

void AtomicFileWriter::discard() {
    if (folder_ && !temporaryName_.empty()) ::unlinkat(folder_->descriptor(), temporaryName_.c_str(), 0);
    temporaryName_.clear();
    folder_.reset();
    fd_.reset();
}

}  // namespace platform::fs
