/*
 * Copies the contents of each listed source folder into one output folder in the staging tree,
 * with one tree copy per source drawing on the run's shared copy budget. A source is opened from
 * its parent's descriptor and checked, then the output folder is opened or made. A source that
 * cannot be had or checked is skipped with its own log line, and the loop goes on to the next
 * source.
 */
#include "collector/DirectoryCopier.h"

#include <cerrno>

#include "collector/CollectionText.h"
#include "collector/StatusLogger.h"
#include "platform/fs/FileManager.h"
#include "platform/system/SystemEnvironment.h"

namespace fs = platform::fs;

DirectoryCopier::DirectoryCopier(const std::string& outputFolder, std::string collectionName,
                                 std::vector<std::string> sources, std::shared_ptr<StatusLogger> statusLogger,
                                 const std::string& stagingLocation)
    : outputFolder_(fs::appendingPathComponent(stagingLocation, outputFolder)),
      stagingLocation_(stagingLocation),
      collectionName_(std::move(collectionName)),
      sources_(std::move(sources)),
      statusLogger_(std::move(statusLogger)) {}

void DirectoryCopier::performCopy() {
    for (const std::string& source : sources_) {
        auto folder = openSource(source);
        if (!folder) continue;
        // The output folder is opened again for each source, so a failure to make it gives one
        // line per source that did open.
        auto output = createDirectories(outputFolder_, statusLogger_.get());
        if (!output) continue;
        // A new Lines per source resets the once-per-source run-cap line, while the budget stays
        // shared, so a total spent by one source also stops every later one.
        Lines lines(statusLogger_.get(), copyBudget(), collectionName_);
        fs::TreeCopy copy(copyBudget(), lines, copyOptions(true));
        copy.copyContents(*folder, *output, fs::lastPathComponent(folder->path()));
    }
}

std::optional<fs::FolderHandle> DirectoryCopier::openSource(const std::string& source) {
    const std::string path = fs::standardizePath(platform::resolveSystemPath(source));
    const std::string name = fs::lastPathComponent(path);
    platform::Error error;
    // The folder above is walked; the folder itself is opened from it, so
    // that a link in its place is refused before it is listed.
    const fs::PathWalk walk = sourceWalk(source);
    auto above = fs::FolderHandle::open(fs::deletingLastPathComponent(path), walk, &error);
    // present is false only when the walk or the lookup in the parent failed, and error then holds
    // that step's failure.
    const bool present = above && above->attributesOf(name, &error);
    std::optional<fs::FolderHandle> folder;
    if (present) folder = above->openFolder(name, &error);
    // The folder copied is judged as the walk judged the folders above it
    // (in a home, another user's folder is refused).
    if (folder && walk.checkFolder) {
        platform::Error why;
        const auto attributes = folder->attributes(&error);
        if (attributes && walk.checkFolder(folder->path(), *attributes, &why)) return folder;
        // A refusal is recorded as EACCES with the folder's path, so it gets the failure line
        // rather than the missing-folder warning; if the attributes could not be read, error
        // already holds that failure.
        if (attributes) error = platform::Error{"open", EACCES, folder->path() + " " + why.description};
        folder.reset();
    }
    if (folder) return folder;
    if (!statusLogger_) return std::nullopt;
    // Only a folder found missing before it was opened is a warning; anything else, a refused
    // folder included, is a failure line with the escaped error.
    if (!present && (error.code == ENOENT || error.code == ENOTDIR))
        statusLogger_->indicateWarning(collectionName_ + " directory does not exist");
    else
        statusLogger_->indicateFailure("Issue iterating through " + collectionName_ + " -> " +
                                       CollectionText::displayName(error.description));
    return std::nullopt;
}
