#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/fs/CopyBudget.h"
#include "platform/fs/FolderHandle.h"
#include "platform/fs/TreeCopy.h"

class StatusLogger;

// What the file and folder copiers share: the walks their sources and the
// staging tree are opened with, the output folder held by its descriptor,
// the run's copy budget, and the lines a copy's problems give.
//
// Sources lie in places other users can write (homes, caches), so nothing is
// read by its path twice: a source is walked once without following links
// (see sourceWalk), and everything below it is reached through the
// descriptor of the folder it was listed in (platform/fs/TreeCopy.h).
class Copier {
public:
    virtual ~Copier() = default;

    // The budget of the run, shared by all copiers of one collection; a
    // copier without one has its own with the default caps.
    void setCopyBudget(std::shared_ptr<platform::fs::CopyBudget> budget) { copyBudget_ = std::move(budget); }

    // The folder (a real path in the staging tree), made with the folders
    // above it when missing, held by its descriptor. A failure line when it
    // cannot be had (and a logger is given); *error says why.
    std::optional<platform::fs::FolderHandle> createDirectories(const std::string& folder, StatusLogger* statusLogger,
                                                                platform::Error* error = nullptr) const;

    // false for the three system links "/var", "/tmp" and "/etc" (product paths).
    static bool allowedSymlink(const std::string& productPath);

protected:
    // How a source is walked: a "~" path (a user's home, the user's to
    // change) follows no link at all; a product path is read under the
    // system root (trusted as a whole) or "/", with only the system's own
    // links on the way.
    static platform::fs::PathWalk sourceWalk(const std::string& source);

    platform::fs::CopyBudget& copyBudget();

    // The lines of one copy. `collectionName` is the folder copier's (its
    // listing lines name it, and every folder gets its own "Collected" or
    // "directory is empty" line); empty for the file copier, whose caller
    // says "Collected" for what it copied whole.
    class Lines : public platform::fs::TreeCopy::Observer {
    public:
        Lines(StatusLogger* statusLogger, platform::fs::CopyBudget& budget, std::string collectionName = "");
        void copyProblem(const std::string& name, platform::fs::CopyProblem problem, const platform::Error& error,
                         std::uint64_t bytesKept) override;
        void folderCopied(const std::string& name, std::size_t entries, bool whole) override;
        // A copy that found no folder to go into.
        void noOutputFolder(const std::string& name, const platform::Error& error);

    private:
        StatusLogger* statusLogger_;
        platform::fs::CopyBudget& budget_;
        std::string collectionName_;
        bool saidRunCap_ = false;  // this source's line about the spent total
    };

    // A copy's options: the depth bound of copied folders and the user's
    // name in front of a name that is taken; the folder copier's also leave
    // hidden items out and store its files as named sources are stored
    // (":" as "-").
    static platform::fs::TreeCopy::Options copyOptions(bool forFolderCopier);
    // The name a named source is stored under.
    static std::string storedFileName(std::string name);

private:
    std::shared_ptr<platform::fs::CopyBudget> copyBudget_;
};
