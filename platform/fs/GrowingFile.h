// A text file that a writer keeps equal to a text that only grows, such as a
// log rewritten after every line. replace() puts the whole text in place
// atomically, as a new file; append() adds the text's new end to the very
// file replace() placed, and only while that file is still the one at the
// path, holding exactly what this writer wrote. A line then costs its own
// length instead of the whole text again.
//
// The file appended to is reached through the descriptor kept from
// replace(), never through the path: whatever another user puts at the path
// meanwhile (a hard link to someone else's file, a link, a FIFO) is never
// written to; the writer just replaces the name again.
//
// Threading: not thread-safe; one owner writes at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/Error.h"
#include "platform/fd/ScopedFD.h"
#include "platform/fs/FileManager.h"

namespace platform::fs {

class GrowingFile {
public:
    explicit GrowingFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    // Points at another file; the next write replaces it whole.
    void setPath(std::string path);

    // The file at the path holds `text` afterwards, put there whole.
    bool replace(std::string_view text, Error* error = nullptr, AtomicWriteFlush flush = AtomicWriteFlush::none);

    enum class Append { appended, notInPlace, failed };
    // `text` must start with what was written before; its new end is added.
    // notInPlace when the path no longer names the placed file, or that file
    // no longer holds exactly what was written (the caller replaces it). A
    // failed write is taken back, so the file ends with a whole line.
    Append append(std::string_view text, Error* error = nullptr);

    std::uint64_t bytesWritten() const { return written_; }

private:
    bool stillInPlace() const;

    std::string path_;
    ScopedFD placed_;
    std::uint64_t written_ = 0;
};

}  // namespace platform::fs
