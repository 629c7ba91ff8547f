/*
 * Takes the per-folder collection lock as an exclusive lock on the temporary folder itself, and
 * turns a failure into an error case whose message() gives the user's line.
 */
#include "collector/CollectionLock.h"

#include <cerrno>

#include "platform/fs/FileManager.h"

namespace fs = platform::fs;

// An alreadyRunning error carries no detail, so its line is the fixed message; an unavailable
// error falls through to the last line, which names the lock failure.
std::string CollectionLockError::message() const {
    if (kind == Case::alreadyRunning) return CollectionLock::kAlreadyRunningMessage;
    if (kind == Case::noTemporaryFolder) return "Unable to start a collection: " + detail;
    return "Unable to start a collection: the temporary folder cannot be locked -> " + detail;
}

std::variant<CollectionLock, CollectionLockError> CollectionLock::acquire(const std::string& temporaryFolder) {
    // An empty folder never reaches the lock call and is reported as unavailable with a fixed
    // detail.
    if (temporaryFolder.empty())
        return CollectionLockError{CollectionLockError::Case::unavailable, "no private temporary folder is available"};
    platform::Error error;
    auto fd = fs::lockDirectoryExclusively(temporaryFolder, &error);
    if (fd) return CollectionLock(std::move(*fd));
    // Only EWOULDBLOCK, meaning another holder has the lock, counts as already running; every
    // other error code becomes unavailable with the platform's description.
    if (error.code == EWOULDBLOCK) return CollectionLockError{CollectionLockError::Case::alreadyRunning, ""};
    return CollectionLockError{CollectionLockError::Case::unavailable, error.description};
}
