#include "platform/notify/SharedFolderScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/xpc/XPCUserShares.h"

namespace platform::notify {

namespace {

bool isBefore(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The folder being read: its own descriptor for reading (the caller's only
// locates), where reading stands, and the folder as it was when the round
// began. A new or removed entry changes the folder's modification time; a
// folder changed in the clock tick the round began in may change again in
// that tick without a new time, so such a round is followed by another.
struct SharedFolderScan::Round {
    DIR* entries = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    struct stat atStart {};
    bool racy = true;
    bool ended = true;  // the last round read the folder to its end
    // An entry read but not yet looked at: the step's looks ran out on it.
    std::optional<std::pair<std::string, ino_t>> pending;

    ~Round() {
        if (entries) closedir(entries);
    }
};

SharedFolderScan::SharedFolderScan(Limits limits) : limits_(limits) {}
SharedFolderScan::~SharedFolderScan() = default;

std::shared_ptr<const std::vector<SharedFolderScan::Entry>> SharedFolderScan::step(const fs::FolderHandle& folder,
                                                                                   platform::Error* error) {
    cost_ = {};
    struct stat held {};
    if (::fstat(folder.descriptor(), &held) != 0) {
        if (error) *error = platform::Error{"fstat", errno, "cannot read " + folder.path() + ": " + std::strerror(errno)};
        return nullptr;
    }
    if (round_ && (round_->device != held.st_dev || round_->inode != held.st_ino)) {
        // Another folder: nothing learnt of the last one holds here.
        round_.reset();
        current_.clear();
        previous_.clear();
        currentPerUser_.clear();
        currentOthers_ = 0;
        leftOut_.clear();
        targets_.reset();
    }
    if (!round_) {
        auto round = std::make_unique<Round>();
        // fdopendir needs a descriptor open for reading; the held one only locates.
        const int fd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        round->entries = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!round->entries) {
            if (error) *error = platform::Error{"open", errno, "cannot read " + folder.path() + ": " + std::strerror(errno)};
            if (fd >= 0) close(fd);
            return nullptr;
        }
        round->device = held.st_dev;
        round->inode = held.st_ino;
        round_ = std::move(round);
    }
    if (!beginIfChanged(error)) return nullptr;
    if (!round_->ended) readOn();
    if (!targets_) rebuildTargets();
    return targets_;
}

bool SharedFolderScan::beginIfChanged(platform::Error* error) {
    if (!round_->ended) return true;
    struct stat st {};
    if (::fstat(dirfd(round_->entries), &st) != 0) {
        if (error) *error = platform::Error{"fstat", errno, std::string("cannot read the folder: ") + std::strerror(errno)};
        return false;
    }
    const struct stat& was = round_->atStart;
    if (!round_->racy && sameTime(st.st_mtim, was.st_mtim) && sameTime(st.st_ctim, was.st_ctim) &&
        st.st_size == was.st_size)
        return true;
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    round_->atStart = st;
    round_->racy = !(isBefore(st.st_mtim, now) && isBefore(st.st_ctim, now));
    round_->ended = false;
    round_->pending.reset();
    rewinddir(round_->entries);
    current_.clear();
    currentPerUser_.clear();
    currentOthers_ = 0;
    return true;
}

// Reads on within the step's limits. An entry's type comes from the listing
// and its owner from one look without following a link, unless this round
// or the last saw the same name with the same inode; both only narrow and
// order what posts open, which judges every socket on its own descriptor.
void SharedFolderScan::readOn() {
    Round& round = *round_;
    bool changed = false;
    auto take = [&](const std::string& name, ino_t inode) -> bool {  // false: out of looks
        std::optional<Entry> entry;
        const std::size_t nameHash = std::hash<std::string_view>{}(name);
        if (auto it = current_.find(name); it != current_.end() && it->second.inode == inode) return true;
        if (auto it = previous_.find(name); it != previous_.end() && it->second.inode == inode) {
            entry = it->second;
        } else if (auto left = leftOut_.find(nameHash); left != leftOut_.end() && left->second.first == inode) {
            entry = Entry{name, inode, left->second.second, false};
        } else {
            if (cost_.looks == limits_.looksPerStep) return false;
            ++cost_.looks;
            struct stat st {};
            if (::fstatat(dirfd(round.entries), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
                return true;
            entry = Entry{name, inode, st.st_uid, xpc::UserShares::isBeyondShares(st.st_uid)};
        }
        if (!entry->ours) {
            std::size_t& mine = currentPerUser_[entry->owner];
            if (mine >= limits_.share || currentOthers_ >= limits_.othersTotal) {
                if (leftOut_.size() < limits_.rememberedLeftOut)
                    leftOut_.emplace(nameHash, std::make_pair(entry->inode, entry->owner));
                return true;
            }
            ++mine;
            ++currentOthers_;
        }
        current_[name] = std::move(*entry);
        changed = true;
        return true;
    };
    if (round.pending) {
        auto [name, inode] = std::move(*round.pending);
        round.pending.reset();
        take(name, inode);
    }
    while (cost_.entriesRead < limits_.entriesPerStep) {
        errno = 0;
        const dirent* entry = readdir(round.entries);
        if (!entry) {
            // The end of the folder (or a read error, taken as one: the next
            // round reads it again). What this round saw replaces the last.
            previous_ = std::move(current_);
            current_.clear();
            round.ended = true;
            cost_.roundEnded = true;
            changed = true;
            break;
        }
        ++cost_.entriesRead;
        if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
        const std::string name = entry->d_name;
        if (!take(name, entry->d_ino)) {
            round.pending.emplace(name, entry->d_ino);
            break;
        }
    }
    if (changed) targets_.reset();
}

void SharedFolderScan::forget(const std::string& name) {
    if (current_.erase(name) + previous_.erase(name) > 0) targets_.reset();
}

// This round's sockets and then the last round's not seen again yet, ours
// first, each other user's within the share: one user's sockets from two
// rounds never come to more than their share.
void SharedFolderScan::rebuildTargets() {
    auto made = std::make_shared<std::vector<Entry>>();
    std::vector<const Entry*> theirs;
    std::unordered_map<std::uint32_t, std::size_t> perUser;
    auto add = [&](const Entry& entry) {
        if (entry.ours) {
            made->push_back(entry);
        } else if (perUser[entry.owner] < limits_.share && theirs.size() < limits_.othersTotal) {
            ++perUser[entry.owner];
            theirs.push_back(&entry);
        }
    };
    for (const auto& [name, entry] : current_) add(entry);
    for (const auto& [name, entry] : previous_)
        if (!current_.count(name)) add(entry);
    for (const Entry* entry : theirs) made->push_back(*entry);
    targets_ = std::move(made);
}

}  // namespace platform::notify
