// Another user racing a walk: a child process running as the unprivileged
// user "nobody" exchanges two entries of a folder it owns (a real folder and
// a link beside it) as fast as it can, so that whoever walks the folder finds
// the one or the other at any moment, until the object goes.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/Events.h"
#include "support/TestSupport.h"

namespace testsupport {

class LinkSwapper {
public:
    // `first` and `second` lie in one folder that "nobody" may write;
    // `stopFile` is a path the child can look up (it stops once it exists).
    LinkSwapper(std::string first, std::string second, std::string stopFile)
        : first_(std::move(first)), second_(std::move(second)), stopFile_(std::move(stopFile)) {
        thread_ = std::thread([this] {
            // Only system calls between fork and the end of the child.
            const char* a = first_.c_str();
            const char* b = second_.c_str();
            const char* stop = stopFile_.c_str();
            outcome_ = asUnprivilegedUser([a, b, stop] {
                // A child left behind by a crashed test ends on its own.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                for (unsigned n = 0;; ++n) {
                    ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
                    if ((n & 255) == 0 && (::access(stop, F_OK) == 0 || std::chrono::steady_clock::now() > end)) break;
                }
                return std::string("stopped");
            });
        });
    }
    ~LinkSwapper() { stop(); }

    // true once the child has exchanged the two at least once (the first
    // entry, a folder at the start, was seen as a link).
    bool running() {
        return waitUntil([&] {
            struct stat st {};
            return ::lstat(first_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        });
    }

    // Ends the child; what it answered ("stopped", or "<child failed>").
    std::string stop() {
        if (thread_.joinable()) {
            writeText(stopFile_, "stop\n");
            thread_.join();
        }
        return outcome_;
    }

private:
    std::string first_, second_, stopFile_;
    std::string outcome_;
    std::thread thread_;
};

}  // namespace testsupport
