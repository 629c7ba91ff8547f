/*
 * Checks gzip files with gzip's test flag and, for one that fails, salvages what gzip can still
 * decompress into a ".recovered" file beside it, then compresses that file. launchProcess runs a
 * program with input and error sent to the null device, waits for it, and returns its exit status.
 * It returns -1 when the output file cannot be opened, the launch fails, or the program ends other
 * than by exiting. Exit statuses are never negative, so -1 cannot be mistaken for one.
 */
#include "collector/RecoveryUtility.h"

#include "collector/CollectionText.h"
#include "collector/StatusLogger.h"
#include "platform/fs/FileManager.h"
#include "platform/process/Task.h"

namespace fs = platform::fs;

RecoveryUtility::RecoveryUtility(std::shared_ptr<StatusLogger> statusLogger, std::string gzipLaunchPath)
    : statusLogger_(std::move(statusLogger)), gzipLaunchPath_(std::move(gzipLaunchPath)) {}

int RecoveryUtility::launchProcess(const std::string& launchPath, const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& standardOutPath,
                                   std::optional<std::uint64_t> outputLimit, bool* outputCut) {
    platform::Task task;
    task.launchPath = launchPath;
    task.arguments = arguments;
    task.standardInput = platform::Task::Stream::nullDevice();
    task.standardError = platform::Task::Stream::nullDevice();
    // Output goes to the file only when a path is given, capped at outputLimit bytes when a limit
    // is set.
    if (standardOutPath) {
        auto handle = platform::FileHandle::forWritingAtPath(*standardOutPath);
        if (!handle) return -1;
        task.standardOutput = platform::Task::Stream::to(handle);
        task.standardOutputLimit = outputLimit;
    }
    if (!task.launch()) return -1;
    task.waitUntilExit();
    // Set whenever the caller asked for it, even when the program was ended by a signal.
    if (outputCut) *outputCut = task.outputLimitReached();
    if (task.terminationReason() != platform::Task::TerminationReason::Exit) return -1;
    return task.terminationStatus();
}

bool RecoveryUtility::isArchiveValid(const std::string& path) {
    const std::string fileName = CollectionText::displayName(fs::lastPathComponent(path));
    // A file that is gone counts as valid, so no recovery is tried for it.
    if (!fs::fileExists(path)) {
        statusLogger_->indicateWarning(fileName + " file does not exist. Skipping validity check...");
        return true;
    }
    // "--" keeps a path that begins with "-" from being taken as an option.
    if (launchProcess(gzipLaunchPath_, {testFlag, "--", path}, std::nullopt) == 0) return true;
    statusLogger_->indicateWarning(fileName + " has not been archived properly.");
    return false;
}

void RecoveryUtility::recoverArchiveIfRequired(const std::string& path) {
    const std::string fileName = CollectionText::displayName(fs::lastPathComponent(path));
    if (isArchiveValid(path)) return;
    statusLogger_->updateStatus("Attempting to recover " + fileName + "...");
    // For example, ".../x.log.gz" becomes ".../x.log.recovered".
    const std::string repairPath = fs::deletingPathExtension(path) + ".recovered";
    const std::string repairName = CollectionText::displayName(fs::lastPathComponent(repairPath));
    if (!fs::createFile(repairPath)) {
        statusLogger_->indicateFailure("Unable to create recover file at " + CollectionText::displayName(repairPath));
        return;
    }
    platform::Error openError;
    if (!platform::FileHandle::forWritingAtPath(repairPath, &openError)) {
        statusLogger_->updateStatus("Error creating file handle: " + openError.description);
        return;
    }
    // Whatever can still be decompressed lands in the repair file, up to the limit.
    bool cut = false;
    // Its status is not used: whatever reached the repair file is compressed next, whether it was
    // cut or not.
    launchProcess(gzipLaunchPath_, {recoverFlag, "--", path}, repairPath, repairOutputLimit_, &cut);
    if (cut) {
        statusLogger_->indicateFailure("Recovery of " + fileName + " was cut at " +
                                       CollectionText::byteCount(repairOutputLimit_) + "; " + repairName +
                                       " holds what was recovered up to then");
    }
    // Status 1 is gzip's error. Its warning status 2 often comes with a
    // compressed copy made all the same, but also when gzip left the file
    // alone (a file of the new name already there, say a product file copied
    // into the folder): only a copy that took the repair file's place counts.
    const int status = launchProcess(gzipLaunchPath_, {"--", repairPath}, std::nullopt);
    // For example, status 2 with the repair file gone and its ".gz" present counts as compressed;
    // status 2 with the repair file still there does not.
    const bool compressed =
        status == 0 || (status != 1 && !fs::itemExists(repairPath) && fs::fileExists(repairPath + ".gz"));
    if (!compressed) {
        statusLogger_->updateStatus("Error compressing " + repairName);
        return;
    }
    statusLogger_->indicateSuccess("Recovered " + fileName + " as " + repairName + ".gz");
}
