/*
 * Expands a pattern by splitting it into components and opening, through the caller's PathWalk,
 * the folder before the first pattern component. From there matchBelow recurses one component per
 * level: it lists the folder filtered with fnmatch or looks up a literal name, keeps matches at
 * the last component, records links where a folder is needed, and opens subfolders relative to the
 * current handle. The count is checked before each level and each entry, so collecting stops at
 * kMaxMatches + 1. Results are sorted by path at the end.
 */
#include "platform/fs/PatternMatch.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>

namespace platform::fs {

namespace {

void matchBelow(const std::shared_ptr<const FolderHandle>& folder, const std::string& folderPath,
                const std::vector<std::string>& parts, std::size_t at, PatternMatches& out) {
    const std::string& part = parts[at];
    const bool last = at + 1 == parts.size();
    // Already one past the limit, so nothing more is listed at this level.
    if (out.matches.size() > kMaxMatches) return;
    std::vector<FolderEntry> candidates;
    if (hasPatternCharacters(part)) {
        // Asks for only as many as still fit under one past the limit: with 990 found and a limit
        // of 1000, that is 11.
        auto entries = folder->list(
            kMaxMatches + 1 - out.matches.size(),
            [&part](const std::string& name) { return ::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0; },
            nullptr);
        // A folder that cannot be listed adds nothing.
        if (!entries) return;
        candidates = std::move(*entries);
    } else {
        // A component without pattern characters is looked up directly instead of listed; when it
        // is missing it adds nothing.
        auto attributes = folder->attributesOf(part);
        if (!attributes) return;
        candidates.push_back({part, attributes->type});
    }
    for (auto& entry : candidates) {
        const std::string path = appendingPathComponent(folderPath, entry.name);
        if (out.matches.size() > kMaxMatches) return;
        if (last) {
            // At the last component any type matches, and the match keeps a shared handle to the
            // folder it was listed in.
            out.matches.push_back({folder, std::move(entry), path});
            continue;
        }
        if (entry.type == ItemAttributes::Type::SymbolicLink) {
            out.refusedLinks.push_back(path);
            continue;
        }
        // A file in the middle of the pattern cannot lead further.
        if (entry.type != ItemAttributes::Type::Directory) continue;
        Error error;
        auto next = folder->openFolder(entry.name, &error);
        if (!next) {
            // Swapped for a link since it was listed: refused as a link.
            if (error.code == ELOOP) out.refusedLinks.push_back(path);
            continue;
        }
        // Each subfolder gets its own shared handle, so matches below keep it open after this call
        // returns.
        matchBelow(std::make_shared<const FolderHandle>(std::move(*next)), path, parts, at + 1, out);
    }
}

}  // namespace

bool hasPatternCharacters(const std::string& component) {
    return component.find_first_of("*?[") != std::string::npos;
}

std::optional<PatternMatches> matchPattern(const std::string& pattern, const PathWalk& walk, Error* error) {
    const std::string path = standardizePath(pattern);
    std::vector<std::string> parts;
    for (const std::string& part : pathComponents(path))
        if (part != "/") parts.push_back(part);
    std::size_t first = 0;
    while (first < parts.size() && !hasPatternCharacters(parts[first])) ++first;
    // The folder holding the first component that matches names (or the
    // last component, for a pattern without any).
    if (first == parts.size()) first = parts.empty() ? 0 : parts.size() - 1;
    std::string start = "/";
    for (std::size_t i = 0; i < first; ++i) start = appendingPathComponent(start, parts[i]);
    auto folder = FolderHandle::open(start, walk, error);
    if (!folder) return std::nullopt;
    PatternMatches out;
    // A pattern of "/" alone has no parts and gives an empty result once the root opens.
    if (!parts.empty())
        matchBelow(std::make_shared<const FolderHandle>(std::move(*folder)), start, parts, first, out);
    // Recursion order follows listing order, so the byte order of whole paths is restored here.
    std::sort(out.matches.begin(), out.matches.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

}  // namespace platform::fs
