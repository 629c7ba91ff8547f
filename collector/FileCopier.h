#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/Copier.h"
#include "collector/WildCardExtractor.h"
#include "platform/dispatch/OperationQueue.h"

class StatusLogger;

// Copies named files (with "~" and wildcard expansion) into one folder,
// never overwriting: an identical file is skipped, a different one of the
// same name gets the user's name in front. A match that is a folder is
// copied with everything below it, bounded as the folder copier's are.
//
// Wildcards are expanded through folder descriptors (platform/fs/
// PatternMatch.h), not by a glob over paths, and each match is copied from
// the folder it was listed in.
//
// Threading: main() (performCopy) runs on the thread of the operation queue
// that starts it and writes to the status logger, which is not thread-safe:
// the queue runs one operation at a time. Accessors are for the thread that
// builds the operation.
class FileCopier : public platform::Operation, public Copier, public WildCardExtractor {
public:
    // How the sources are written: as the product names them (absolute paths
    // read under the system root, or "~" paths), or as real paths already.
    enum class SourcePaths { Product, Real };

    FileCopier(const std::string& fileOutputFolder, std::vector<std::string> sources,
               std::shared_ptr<StatusLogger> statusLogger, const std::string& stagingLocation,
               SourcePaths sourcePaths = SourcePaths::Product);

    void main() override { performCopy(); }
    // true when no copy failed.
    bool performCopy();

    const std::string& outputFolder() const { return outputFolder_; }
    const std::vector<std::string>& sources() const { return sources_; }
    static constexpr const char* wildChar = "*";

private:
    bool copyMatches(const std::string& expanded, const std::string& real, const platform::fs::PathWalk& walk);
    bool copyNamed(const std::string& real, const platform::fs::PathWalk& walk);
    // Copies the entry of `folder` into the output folder as `storedName`;
    // `lines` are the source's (a pattern's matches share them, so that the
    // run's limits are said once for the source, not once for each match).
    bool copyToOutputFolder(const platform::fs::FolderHandle& folder, const platform::fs::FolderEntry& entry,
                            const std::string& storedName, Lines& lines);

    std::string outputFolder_;
    std::vector<std::string> sources_;
    std::shared_ptr<StatusLogger> statusLogger_;
    SourcePaths sourcePaths_;
    // Made and opened by the first copy of a run of performCopy().
    std::optional<platform::fs::FolderHandle> output_;
    platform::Error outputError_;
};
