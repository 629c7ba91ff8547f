// Pattern expansion ("*", "?", "[...]" in any component) through folder
// descriptors, for sources in places other users can write.
//
// A path-based glob lists whatever a name leads to when it is read: a folder
// swapped for a link lists the link's target, and every name found there
// reaches the caller. Here the components before the first pattern are
// walked as PathWalk says, and every folder after that is listed through the
// descriptor it was opened with and entered relative to it without following
// a link. A match comes back with the folder it was listed in, so that the
// copy opens exactly the entry that was matched.
//
// Threading: a result is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fs/CopyBudget.h"
#include "platform/fs/FolderHandle.h"

namespace platform::fs {

struct PatternMatch {
    std::shared_ptr<const FolderHandle> folder;  // where the match was listed
    FolderEntry entry;                           // as listed (a link is a link)
    std::string path;                            // for order and messages only
};

struct PatternMatches {
    // In the order a sorting glob gives (byte order of the whole path).
    std::vector<PatternMatch> matches;
    // Links met where the pattern needs a folder to go on (never entered),
    // by their paths, in the order met.
    std::vector<std::string> refusedLinks;
};

// A run copies no more files and folders than this, each match at least
// one; matching stops one past it (that match is the first left out), so
// that a folder of millions of matching names costs root no more than that.
inline constexpr std::size_t kMaxMatches = CopyBudget::kMaxRunEntries;

// Matches names as a glob without flags does: "*" and "?" never match a
// leading "." and a backslash quotes the next character. Folders that cannot
// be listed contribute nothing. nullopt and the walk's error when the folder
// before the first pattern component cannot be opened (ELOOP for a link
// there, ENOENT when it is missing).
std::optional<PatternMatches> matchPattern(const std::string& pattern, const PathWalk& walk, Error* error = nullptr);

// true when `component` holds a pattern character.
bool hasPatternCharacters(const std::string& component);

}  // namespace platform::fs
