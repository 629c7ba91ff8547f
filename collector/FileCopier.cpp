/*
 * Copies each listed source into one output folder under the staging location, one source at a
 * time. A source is first turned into a real path. It is then either expanded as a pattern by
 * copyMatches or looked up as a single name by copyNamed, and both end in copyToOutputFolder. The
 * first copy of a run makes and opens the output folder and keeps it in output_. A failure to make
 * it is kept in outputError_, so later copies of the same run fail at once instead of trying
 * again.
 */
#include "collector/FileCopier.h"

#include <cerrno>

#include "collector/CollectionText.h"
#include "collector/StatusLogger.h"
#include "platform/fs/FileError.h"
#include "platform/fs/FileManager.h"
#include "platform/fs/PatternMatch.h"
#include "platform/system/SystemEnvironment.h"

namespace fs = platform::fs;

// The output folder is the staging location joined with the given folder name, so "/tmp/s" and
// "logs" give "/tmp/s/logs".
FileCopier::FileCopier(const std::string& fileOutputFolder, std::vector<std::string> sources,
                       std::shared_ptr<StatusLogger> statusLogger, const std::string& stagingLocation,
                       SourcePaths sourcePaths)
    : outputFolder_(fs::appendingPathComponent(stagingLocation, fileOutputFolder)),
      sources_(std::move(sources)),
      statusLogger_(std::move(statusLogger)),
      sourcePaths_(sourcePaths) {}

bool FileCopier::performCopy() {
    // Reset so that each run opens the output folder anew and retries one whose creation failed in
    // an earlier run.
    output_.reset();
    outputError_ = {};
    bool allCopied = true;
    // Each call stands before "&& allCopied" so every source is still tried after one fails; the
    // run is false when any source failed.
    for (const std::string& source : sources_) {
        const std::string expanded = platform::expandTilde(source);
        const std::string real = sourcePaths_ == SourcePaths::Product ? platform::resolveSystemPath(source) : expanded;
        const fs::PathWalk walk = sourceWalk(source);
        // Real paths come from the program itself: a "*" there is part of a name.
        if (sourcePaths_ == SourcePaths::Product && expanded.find(wildChar) != std::string::npos)
            allCopied = copyMatches(expanded, real, walk) && allCopied;
        else
            allCopied = copyNamed(real, walk) && allCopied;
    }
    return allCopied;
}

bool FileCopier::copyMatches(const std::string& expanded, const std::string& real, const fs::PathWalk& walk) {
    Lines lines(statusLogger_.get(), copyBudget());
    platform::Error error;
    // Matching runs on the real path; the expanded form is kept only for the names written to the
    // log.
    const auto found = fs::matchPattern(real, walk, &error);
    // A link before the first wildcard is refused before anything is
    // listed: no name behind it reaches the log.
    if (!found && error.code == ELOOP) {
        lines.copyProblem(fs::lastPathComponent(expanded), fs::CopyProblem::Link, error, 0);
        return false;
    }
    // A folder on the way refused by the trust-input rule (the system root's):
    // said as such, not as a pattern without matches.
    if (!found && error.code == EACCES) {
        lines.copyProblem(fs::lastPathComponent(expanded), fs::CopyProblem::Failed, error, 0);
        return false;
    }
    bool allCopied = true;
    if (found) {
        // Each refused link is reported and counts as a failure, yet the matches that were found
        // are still copied.
        for (const std::string& link : found->refusedLinks) {
            lines.copyProblem(fs::lastPathComponent(link), fs::CopyProblem::Link, {}, 0);
            allCopied = false;
        }
    }
    // Finding no match is only a warning: the result stays true unless a link was refused, so one
    // refused link and no matches gives false.
    if (!found || found->matches.empty()) {
        if (statusLogger_)
            statusLogger_->indicateWarning("No matching files exist for " + CollectionText::displayName(expanded));
        return allCopied;
    }
    // Each match is stored under its listed entry name, whereas copyNamed stores under
    // storedFileName(fileName).
    for (const fs::PatternMatch& match : found->matches)
        allCopied = copyToOutputFolder(*match.folder, match.entry, match.entry.name, lines) && allCopied;
    return allCopied;
}

bool FileCopier::copyNamed(const std::string& real, const fs::PathWalk& walk) {
    Lines lines(statusLogger_.get(), copyBudget());
    const std::string fileName = fs::lastPathComponent(real);
    platform::Error error;
    auto folder = fs::FolderHandle::open(fs::deletingLastPathComponent(real), walk, &error);
    std::optional<fs::ItemAttributes> attributes;
    if (folder) attributes = folder->attributesOf(fileName, &error);
    if (!attributes) {
        // A missing item, or a part of the path that is not a folder, is only a warning and does
        // not fail the run.
        if (error.code == ENOENT || error.code == ENOTDIR) {
            if (statusLogger_) statusLogger_->indicateWarning(CollectionText::displayName(fileName) + " does not exist");
            return true;
        }
        // ELOOP is reported as a link; any other failure to open the folder or read the attributes
        // is reported as a failed copy.
        lines.copyProblem(fileName, error.code == ELOOP ? fs::CopyProblem::Link : fs::CopyProblem::Failed, error, 0);
        return false;
    }
    return copyToOutputFolder(*folder, {fileName, attributes->type}, storedFileName(fileName), lines);
}

bool FileCopier::copyToOutputFolder(const fs::FolderHandle& folder, const fs::FolderEntry& entry,
                                    const std::string& storedName, Lines& lines) {
    // A nonzero outputError_.code means the folder already failed in this run, so it is not tried
    // again.
    if (!output_ && outputError_.code == 0) {
        output_ = createDirectories(outputFolder_, statusLogger_.get(), &outputError_);
        // A null result that carries no code is given EIO, so that later copies in the run see the
        // failure.
        if (!output_ && outputError_.code == 0) outputError_.code = EIO;
    }
    if (!output_) {
        // Said of the file that could not be written, as a failed copy is.
        platform::Error error;
        fs::failFileOperation(&error, outputError_.code, fs::FileOperation::WriteDestination,
                              fs::appendingPathComponent(outputFolder_, storedName));
        lines.noOutputFolder(entry.name, error);
        return false;
    }
    fs::TreeCopy copy(copyBudget(), lines, copyOptions(false));
    const auto outcome = copy.copyEntry(folder, entry, *output_, storedName);
    // Only Copied brings the "Collected" line; any outcome other than Failed still counts as
    // success.
    if (outcome == fs::TreeCopy::Outcome::Copied && statusLogger_)
        statusLogger_->indicateSuccess("Collected " + CollectionText::displayName(entry.name));
    return outcome != fs::TreeCopy::Outcome::Failed;
}
