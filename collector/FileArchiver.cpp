#include "collector/FileArchiver.h"

#include <optional>
#include <vector>

#include "collector/CollectionText.h"
#include "collector/StatusLogger.h"
#include "platform/fs/FileError.h"
#include "platform/fs/FileManager.h"
#include "platform/fs/FilePlacement.h"
#include "platform/fs/FolderHandle.h"
#include "platform/fs/TrustedItem.h"
#include "platform/process/Task.h"
#include "platform/signal/TerminationSignals.h"

namespace fs = platform::fs;

FileArchiver::FileArchiver(std::shared_ptr<StatusLogger> statusLogger, std::string stagingLocation,
                           std::string finalLocation, std::string archiveName, std::string zipLaunchPath)
    : statusLogger_(std::move(statusLogger)),
      stagingLocation_(std::move(stagingLocation)),
      finalLocation_(std::move(finalLocation)),
      archiveName_(std::move(archiveName)),
      zipLaunchPath_(std::move(zipLaunchPath)) {}

namespace {

// The archive is private: it holds keychains and keys.
constexpr unsigned kArchiveMode = 0600;

// zip's own folder, private, beside the staging folder. zip writes its
// temporary file and the archive there by path, so the folder above must be
// one that no other user can change: root's or ours, writable by no one else
// (or sticky), as every folder the walk to it passes. Removed through the
// descriptor of that folder when the archiver is done and when the run is
// interrupted, unless the archive had to be kept in it.
class ZipWorkFolder {
public:
    static std::unique_ptr<ZipWorkFolder> make(const std::string& parentPath, platform::Error* error) {
        auto parent = fs::openTrustedFolder(parentPath, fs::TrustedItemKind::SharedFolder, error);
        if (!parent) return nullptr;
        auto folder = parent->makeTemporaryFolder(".zip-", error);
        if (!folder) return nullptr;
        return std::unique_ptr<ZipWorkFolder>(new ZipWorkFolder(std::move(*parent), std::move(*folder)));
    }
    ~ZipWorkFolder() {
        if (!kept_) parent_.removeTree(name());
        platform::signal::forget(token_);
    }
    ZipWorkFolder(const ZipWorkFolder&) = delete;
    ZipWorkFolder& operator=(const ZipWorkFolder&) = delete;

    const fs::FolderHandle& parent() const { return parent_; }
    const fs::FolderHandle& folder() const { return folder_; }
    std::string name() const { return fs::lastPathComponent(folder_.path()); }
    void keep() { kept_ = true; }

private:
    ZipWorkFolder(fs::FolderHandle parent, fs::FolderHandle folder)
        : parent_(std::move(parent)),
          folder_(std::move(folder)),
          token_(platform::signal::removeOnTermination(parent_, name())) {}

    fs::FolderHandle parent_;
    fs::FolderHandle folder_;
    std::uint64_t token_;
    bool kept_ = false;
};

// The archive's name, then the alternatives for a name that is taken.
std::vector<std::string> archiveFileNames(const std::string& archiveName) {
    std::vector<std::string> names = {archiveName + ".zip"};
    for (int n = 2; n <= FileArchiver::kAlternativeNames + 1; ++n)
        names.push_back(archiveName + "-" + std::to_string(n) + ".zip");
    return names;
}

// Where an archive the final location refused stays, so that the collection
// is not lost: beside the staging folder under the first free name, else in
// zip's folder, which is then left in place. "" when there is no archive.
std::string keepArchive(ZipWorkFolder& work, const std::string& fileName, const std::vector<std::string>& names) {
    if (!work.folder().attributesOf(fileName)) return "";
    if (auto kept = fs::placeFile(work.folder(), fileName, work.parent(), names, kArchiveMode))
        return fs::appendingPathComponent(work.parent().path(), *kept);
    work.keep();
    return fs::appendingPathComponent(work.folder().path(), fileName);
}

}  // namespace

bool FileArchiver::fail(const std::string& line, std::string reason) {
    statusLogger_->indicateFailure(line);
    failureReason_ = std::move(reason);
    return false;
}

bool FileArchiver::archiveFile() {
    placedArchiveName_.clear();
    failureReason_.clear();
    if (!fs::fileExists(zipLaunchPath_)) {
        statusLogger_->indicateWarning(zipLaunchPath_ + " command path does not exist");
        failureReason_ = zipLaunchPath_ + " command path does not exist";
        return false;
    }
    const std::string archiveFileName = archiveName_ + ".zip";
    // zip runs in the staging folder's parent: the archive path must not depend on it.
    const std::string finalFolder = fs::absolutePath(finalLocation_);
    // The name may come from the agent and the folder from the caller (the
    // folder the program was started in, say another user's): both are shown
    // escaped in the log.
    const std::string archivePath =
        CollectionText::displayName(fs::appendingPathComponent(finalFolder, archiveFileName));
    const std::string staging = fs::standardizePath(fs::absolutePath(stagingLocation_));

    // Held from now on: the archive goes into the folder opened here,
    // whatever its path leads to by the time zip is done.
    platform::Error outputError;
    auto output = fs::FolderHandle::open(finalFolder, fs::ownLinksOnly(), &outputError);

    platform::Error error;
    auto work = ZipWorkFolder::make(fs::deletingLastPathComponent(staging), &error);
    if (!work)
        return fail("zip failed (" + error.description + ") for " + archivePath,
                    "zip could not be started: " + error.description);
    const std::string workPath = work->folder().path();

    platform::Task task;
    task.currentDirectory = fs::deletingLastPathComponent(staging);
    task.launchPath = zipLaunchPath_;
    // "./": a staging name that begins with "-" is still a name to zip.
    task.arguments = {"-b", workPath, "-9", "-r", "-q", "-X", fs::appendingPathComponent(workPath, archiveFileName),
                      "./" + fs::lastPathComponent(staging)};
    task.standardInput = platform::Task::Stream::nullDevice();
    task.standardError = platform::Task::Stream::nullDevice();
    platform::Error launchError;
    if (!task.launch(&launchError))
        return fail("zip failed (" + launchError.description + ") for " + archivePath,
                    "zip could not be started: " + launchError.description);
    task.waitUntilExit();
    if (task.terminationReason() != platform::Task::TerminationReason::Exit || task.terminationStatus() != 0)
        return fail("zip failed (exit " + std::to_string(task.terminationStatus()) + ") for " + archivePath,
                    "zip exited unsuccessfully");

    const std::vector<std::string> names = archiveFileNames(archiveName_);
    platform::Error placing;
    std::optional<std::string> placed;
    if (output) placed = fs::placeFile(work->folder(), archiveFileName, *output, names, kArchiveMode, &placing);
    else fs::failFileOperation(&placing, outputError.code, fs::FileOperation::Move, archivePath);
    if (placed) {
        placedArchiveName_ = fs::deletingPathExtension(*placed);
        if (*placed != archiveFileName)
            statusLogger_->indicateWarning(archivePath + " already exists; the archive is saved as " +
                                           CollectionText::displayName(*placed) +
                                           " instead");
        statusLogger_->indicateSuccess("Generated output of " + fs::lastPathComponent(zipLaunchPath_) +
                                       " command to " + CollectionText::displayName(*placed));
        return true;
    }
    const std::string line = "Unable to move archive into place at " + archivePath + " -> " + placing.description;
    const std::string kept = CollectionText::displayName(keepArchive(*work, archiveFileName, names));
    if (kept.empty()) return fail(line, placing.description);
    return fail(line + " The archive is kept at " + kept, placing.description + " The archive is kept at " + kept);
}
