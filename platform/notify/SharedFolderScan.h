// The sockets of other users in the shared notification folder, for root's
// posts, found by reading the folder a bounded stretch at a time. Any user
// can put any number of entries there (and change the folder between every
// two posts), so a post that read the whole folder would cost what that
// user chose. Instead each step reads on from where the last one stopped, at
// most `entriesPerStep` entries, and looks at the owner of at most
// `looksPerStep` sockets it has not seen before; one pass over the folder
// (a round) may take many steps. A round is begun again only when the
// folder changed since the last round began, so an unchanged folder costs a
// step one look at the folder.
//
// What a step answers: the sockets seen in this round so far and in the last
// whole round (those of root and of this process's own user all, first;
// each other user's up to `share`, `othersTotal` of all other users'). A
// socket made after the round passed its place is reached from the next
// round on; one another user's flood slows how soon that is, never what a
// step costs. Root's own observers therefore bind elsewhere, where only
// root can add entries (see NotificationCenter).
//
// Threading: not thread-safe; the owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fs/FolderHandle.h"

namespace platform::notify {

class SharedFolderScan {
public:
    struct Limits {
        std::size_t entriesPerStep = 0;
        std::size_t looksPerStep = 0;
        std::size_t share = 0;        // sockets of each other user
        std::size_t othersTotal = 0;  // sockets of all other users
        // Other users' sockets beyond their share, remembered by a hash of
        // the name so that the next round needs no look at them; 16 bytes
        // each.
        std::size_t rememberedLeftOut = 0;
    };
    struct Entry {
        std::string name;
        std::uint64_t inode = 0;
        std::uint32_t owner = 0;
        bool ours = false;  // root's or this process's own user's
    };
    // What the last step did, for measurements and tests.
    struct StepCost {
        std::size_t entriesRead = 0;
        std::size_t looks = 0;
        bool roundEnded = false;
    };

    explicit SharedFolderScan(Limits limits);
    ~SharedFolderScan();
    SharedFolderScan(const SharedFolderScan&) = delete;
    SharedFolderScan& operator=(const SharedFolderScan&) = delete;

    // One step over `folder` (held by a descriptor that locates it; entries
    // are read through a descriptor opened from it). A folder other than the
    // one of the last step begins anew. nullptr with a reason when the folder
    // cannot be read.
    std::shared_ptr<const std::vector<Entry>> step(const fs::FolderHandle& folder, platform::Error* error = nullptr);

    // A socket found gone or removed: not reached again unless listed again.
    void forget(const std::string& name);

    StepCost lastStepCost() const { return cost_; }

private:
    struct Round;
    bool beginIfChanged(platform::Error* error);
    void readOn();
    void rebuildTargets();

    Limits limits_;
    std::unique_ptr<Round> round_;
    std::unordered_map<std::string, Entry> current_, previous_;
    std::unordered_map<std::uint32_t, std::size_t> currentPerUser_;
    std::size_t currentOthers_ = 0;
    std::unordered_map<std::size_t, std::pair<std::uint64_t, std::uint32_t>> leftOut_;
    std::shared_ptr<const std::vector<Entry>> targets_;
    StepCost cost_;
};

}  // namespace platform::notify
