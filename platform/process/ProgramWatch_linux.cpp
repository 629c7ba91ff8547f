#include "platform/process/ProgramWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::process {

ProgramWatch ProgramWatch::begin(pid_t pid) {
    if (pid <= 0) return {};
    // The page map, like /proc/<pid>/mem, belongs to the address space the
    // process had when it was opened, not to the process.
    return ProgramWatch(ScopedFD(::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC)));
}

bool ProgramWatch::stillRunsWatchedProgram() const {
    // The entry of the first page: once the address space is gone, the
    // kernel answers an empty read.
    std::uint64_t entry = 0;
    ssize_t n;
    do {
        n = ::pread(pageMap_.get(), &entry, sizeof entry, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof entry);
}

}  // namespace platform::process
