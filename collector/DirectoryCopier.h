#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/Copier.h"
#include "platform/dispatch/OperationQueue.h"

class StatusLogger;

// Copies whole folders recursively, leaving hidden items out.
//
// The source folder is walked once without following links (a link there is
// refused before anything is listed), and everything below it is listed and
// opened through the descriptors of the folders it lies in
// (platform/fs/TreeCopy.h).
//
// Threading: main() (performCopy) runs on the thread of the operation queue
// that starts it and writes to the status logger, which is not thread-safe:
// the queue runs one operation at a time. Accessors are for the thread that
// builds the operation.
class DirectoryCopier : public platform::Operation, public Copier {
public:
    // Folders below a copied one: a tree this deep is not one the product
    // wrote, and staging paths must stay short enough for zip to read.
    static constexpr int kMaxDepth = 64;

    DirectoryCopier(const std::string& outputFolder, std::string collectionName, std::vector<std::string> sources,
                    std::shared_ptr<StatusLogger> statusLogger, const std::string& stagingLocation);

    void main() override { performCopy(); }
    // Every item that fails gets its own line; a folder's "Collected" line
    // is given only when everything in it came through.
    void performCopy();

    const std::string& outputFolder() const { return outputFolder_; }
    const std::string& collectionName() const { return collectionName_; }
    const std::vector<std::string>& sources() const { return sources_; }

private:
    // The source folder opened as the walk allows; nullopt after its line.
    std::optional<platform::fs::FolderHandle> openSource(const std::string& source);

    std::string outputFolder_;
    std::string stagingLocation_;
    std::string collectionName_;
    std::vector<std::string> sources_;
    std::shared_ptr<StatusLogger> statusLogger_;
};
