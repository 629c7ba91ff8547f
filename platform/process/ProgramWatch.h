// Whether a process still runs the program it ran when the watch began.
// exec keeps a process's pid (and with it the credentials the kernel
// attaches to what it writes) but gives it a new address space: a peer
// checked before an exec would otherwise be served after it. The watch
// holds the address space the process had when it began, through its page
// map; once the process has run another program (or ended), that space is
// gone and the watch says so. A process that shares its address space with
// another process (clone with CLONE_VM, not a thread) keeps it alive for
// the other one after an exec: maker programs do not do that.
//
// Threading: stillRunsWatchedProgram may be called from any thread. Move-only.
#pragma once

#include <sys/types.h>

#include "platform/fd/ScopedFD.h"

namespace platform::process {

class ProgramWatch {
public:
    ProgramWatch() = default;
    // Watches what process `pid` runs now. Not watching when this process
    // may not read that process's memory map (another user's process, or
    // one that is not dumpable, seen by a process other than root): its
    // checks cannot read it either.
    static ProgramWatch begin(pid_t pid);
    bool isWatching() const { return pageMap_.isValid(); }
    // False once the process has run another program or ended since the
    // watch began. One read of one page-map entry.
    bool stillRunsWatchedProgram() const;

private:
    explicit ProgramWatch(ScopedFD pageMap) : pageMap_(std::move(pageMap)) {}
    ScopedFD pageMap_;
};

}  // namespace platform::process
