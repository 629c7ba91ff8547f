#include "collector/Copier.h"

#include <algorithm>
#include <cerrno>

#include "collector/CollectionText.h"
#include "collector/DirectoryCopier.h"
#include "collector/StatusLogger.h"
#include "platform/system/SystemEnvironment.h"

namespace fs = platform::fs;

namespace {

// The platform's own links, which product paths may pass.
constexpr const char* kSystemLinks[] = {"/var", "/tmp", "/etc"};

// The staging tree is ours; its path may still pass the system's links (a
// temporary folder under /tmp or /var), and nothing else.
fs::PathWalk stagingWalk() {
    const std::string root = platform::systemRoot();
    fs::PathWalk walk;
    for (const char* link : kSystemLinks) {
        walk.links.allowedLinks.push_back(link);
        if (!root.empty()) walk.links.allowedLinks.push_back(root + link);
    }
    return walk;
}

std::optional<fs::FolderHandle> openOrMake(const std::string& folder, platform::Error* error) {
    auto handle = fs::FolderHandle::open(folder, stagingWalk(), error);
    if (handle || error->code != ENOENT) return handle;
    const std::string parent = fs::deletingLastPathComponent(folder);
    if (parent.empty() || parent == folder) return std::nullopt;
    auto above = openOrMake(parent, error);
    if (!above) return std::nullopt;
    return above->openOrMakeFolder(fs::lastPathComponent(folder), error);
}

}  // namespace

std::optional<fs::FolderHandle> Copier::createDirectories(const std::string& folder, StatusLogger* statusLogger,
                                                          platform::Error* error) const {
    platform::Error why;
    auto handle = openOrMake(fs::standardizePath(fs::absolutePath(folder)), &why);
    if (handle) return handle;
    if (statusLogger) {
        statusLogger->indicateFailure("Unable to create directory at " +
                                      CollectionText::displayName(fs::lastPathComponent(folder)) + " -> " +
                                      CollectionText::displayName(why.description));
    }
    if (error) *error = why;
    return std::nullopt;
}

bool Copier::allowedSymlink(const std::string& productPath) {
    for (const char* link : kSystemLinks)
        if (productPath == link) return false;
    return true;
}

fs::PathWalk Copier::sourceWalk(const std::string& source) {
    // The home's items: only from a home of root's, ours or the user's who
    // started the run, never another user's that a kept HOME names.
    if (!source.empty() && source[0] == '~') return platform::homeWalk();
    fs::PathWalk walk;
    const std::string root = platform::systemRoot();
    walk.links.trustedFolder = root.empty() ? "/" : root;
    // The system root speaks for the machine: a tree a user made, or another
    // user's home, named by a variable a sudo kept, would put their files
    // (or that user's private ones) into root's archive.
    walk.trustedFolderIsTrustInput = true;
    for (const char* link : kSystemLinks) walk.links.allowedLinks.push_back(root + link);
    return walk;
}

fs::CopyBudget& Copier::copyBudget() {
    if (!copyBudget_) copyBudget_ = std::make_shared<fs::CopyBudget>();
    return *copyBudget_;
}

fs::TreeCopy::Options Copier::copyOptions(bool forFolderCopier) {
    fs::TreeCopy::Options options{DirectoryCopier::kMaxDepth, forFolderCopier, platform::userName() + "-", nullptr};
    if (forFolderCopier) options.fileNameInFolder = storedFileName;
    return options;
}

std::string Copier::storedFileName(std::string name) {
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

Copier::Lines::Lines(StatusLogger* statusLogger, fs::CopyBudget& budget, std::string collectionName)
    : statusLogger_(statusLogger), budget_(budget), collectionName_(std::move(collectionName)) {}

void Copier::Lines::copyProblem(const std::string& name, fs::CopyProblem problem, const platform::Error& error,
                                std::uint64_t bytesKept) {
    if (!statusLogger_) return;
    const std::string shown = CollectionText::displayName(name);
    const std::string why = CollectionText::displayName(error.description);
    const std::string fileCap = CollectionText::byteCount(budget_.maxFileBytes());
    const std::string runCap = CollectionText::byteCount(budget_.maxRunBytes());
    const std::string entryCap = std::to_string(budget_.maxRunEntries());
    // A folder that could not be read through: named in the folder copier's
    // listing line, or as a source that did not come through.
    auto listingFailure = [&](const std::string& reason) {
        statusLogger_->indicateFailure(collectionName_.empty()
                                           ? "Unable to copy source at " + shown + " -> " + reason
                                           : "Issue iterating through " + collectionName_ + " -> " + reason);
    };
    switch (problem) {
        case fs::CopyProblem::Link:
            statusLogger_->indicateFailure("Unexpectedly found symlink for " + shown + ". Skipping file...");
            break;
        case fs::CopyProblem::Vanished:
            statusLogger_->indicateWarning(shown + " disappeared before it could be copied");
            break;
        case fs::CopyProblem::ChangedType:
            statusLogger_->indicateWarning(shown + " changed into another kind of item before it could be copied");
            break;
        case fs::CopyProblem::NotRegularFile:
        case fs::CopyProblem::ForeignFile:
        case fs::CopyProblem::Failed:
            statusLogger_->indicateFailure("Unable to copy source at " + shown + " -> " + why);
            break;
        case fs::CopyProblem::ListingFailed: listingFailure(why); break;
        case fs::CopyProblem::TooDeep:
            listingFailure("The folder \u201C" + shown + "\u201D lies more than " +
                           std::to_string(DirectoryCopier::kMaxDepth) + " folders deep; what it holds was not copied.");
            break;
        case fs::CopyProblem::CutAtFileCap:
            // Larger than the cap when opened, or grown past it while copied.
            statusLogger_->indicateFailure(shown + " was cut at " + fileCap +
                                           ", the most copied of one file; the archive holds its first " + fileCap);
            break;
        case fs::CopyProblem::CutAtRunCap:
            // The first file to find the total spent says so; after it, each
            // source names the first of its files left out (once, however
            // many follow), so that no source disappears without a line.
            if (budget_.firstToFindItSpent()) {
                statusLogger_->indicateFailure(
                    shown + (bytesKept ? " was cut at " + CollectionText::byteCount(bytesKept) : " was not copied") +
                    ": the copies of this collection reached their limit of " + runCap +
                    ", and nothing after it is copied");
            } else if (!saidRunCap_) {
                statusLogger_->indicateFailure(shown + " was not copied: the copies of this collection reached their "
                                               "limit of " + runCap);
            }
            saidRunCap_ = true;
            break;
        case fs::CopyProblem::PastEntryCap:
            // Said as the byte total is: once for the run, then once for each
            // source that loses a file to it.
            if (budget_.firstToFindItSpent()) {
                statusLogger_->indicateFailure(shown + " was not copied: the copies of this collection reached their "
                                               "limit of " + entryCap + " files and folders, and nothing after it is "
                                               "copied");
            } else if (!saidRunCap_) {
                statusLogger_->indicateFailure(shown + " was not copied: the copies of this collection reached their "
                                               "limit of " + entryCap + " files and folders");
            }
            saidRunCap_ = true;
            break;
    }
}

void Copier::Lines::folderCopied(const std::string& name, std::size_t entries, bool whole) {
    if (!statusLogger_ || collectionName_.empty()) return;
    if (entries == 0)
        statusLogger_->indicateWarning(collectionName_ + " directory is empty");
    else if (whole)
        statusLogger_->indicateSuccess("Collected " + CollectionText::displayName(name));
}

void Copier::Lines::noOutputFolder(const std::string& name, const platform::Error& error) {
    copyProblem(name, error.code == ELOOP ? fs::CopyProblem::Link : fs::CopyProblem::Failed, error, 0);
}
