#pragma once

#include <memory>
#include <string>

class StatusLogger;

// Packs the staging folder into "<archive name>.zip" in the final location.
//
// zip works in a private folder beside the staging folder (never in the
// final location, which may be another user's), and the finished archive is
// then placed into the final location through the descriptor of that folder,
// opened once: it never replaces, opens or follows anything there. When the
// name is taken (in a shared folder another user can take it first), the
// archive gets the first free "<archive name>-<n>.zip" instead, n from 2 to
// kAlternativeNames + 1. An archive that cannot be placed at all is kept
// beside the staging folder, and the failure line says why and where.
class FileArchiver {
public:
    static constexpr int kAlternativeNames = 9;

    FileArchiver(std::shared_ptr<StatusLogger> statusLogger, std::string stagingLocation, std::string finalLocation,
                 std::string archiveName, std::string zipLaunchPath);

    // true when zip ran and exited with status 0 and the archive lies in the
    // final location.
    bool archiveFile();

    // After success: the name the archive got, without ".zip" (the archive
    // name, or one with a suffix when that was taken).
    const std::string& placedArchiveName() const { return placedArchiveName_; }
    // After a failure: why, as it may stand in a sentence ("zip exited
    // unsuccessfully", or the real failure and where the archive is kept).
    const std::string& failureReason() const { return failureReason_; }

private:
    bool fail(const std::string& line, std::string reason);

    std::shared_ptr<StatusLogger> statusLogger_;
    std::string stagingLocation_;
    std::string finalLocation_;
    std::string archiveName_;
    std::string zipLaunchPath_;
    std::string placedArchiveName_;
    std::string failureReason_;
};
