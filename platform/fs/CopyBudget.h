// How much one collection may copy: a cap per file, a total for the run, and
// a number of files and folders for the run.
//
// The sources are files other users can make as large as they like at no
// cost to themselves (a sparse file, a file they keep extending), and root
// copies them into a staging folder that zip then reads whole. Without a cap
// one such file fills the disk and makes an archive no one can unpack.
//
// Threading: every member may be called from any thread at once. The copiers
// of one run share one budget; they run on one queue one at a time today,
// and the budget does not rely on that.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::fs {

class CopyBudget {
public:
    // The product's own files are far below this: its logs roll over before
    // they reach a few hundred MiB (the benchmark's 256 MiB agent log is the
    // large case), its unified-log extract stops at 300 MiB and a command's
    // output at 1 GiB. A file past 2 GiB is another user's doing or a runaway
    // log; its first 2 GiB say what support needs.
    static constexpr std::uint64_t kMaxFileBytes = 2ull << 30;
    // Six times a large installation's whole log tree (the benchmark's
    // 1.25 GiB), and still an archive that can be uploaded and unpacked;
    // four files at the file cap reach it.
    static constexpr std::uint64_t kMaxRunBytes = 8ull << 30;
    // Empty files cost their maker nothing but an inode each, and root a
    // staged file, a line of zip's directory, a line of the collection log
    // and memory for each. A large installation's trees (the benchmark's)
    // hold 20,000 files in 2,100 folders.
    static constexpr std::uint64_t kMaxRunEntries = 100'000;

    explicit CopyBudget(std::uint64_t maxFileBytes = kMaxFileBytes, std::uint64_t maxRunBytes = kMaxRunBytes,
                        std::uint64_t maxRunEntries = kMaxRunEntries)
        : maxFileBytes_(maxFileBytes), maxRunBytes_(maxRunBytes), maxRunEntries_(maxRunEntries) {}
    CopyBudget(const CopyBudget&) = delete;
    CopyBudget& operator=(const CopyBudget&) = delete;

    std::uint64_t maxFileBytes() const { return maxFileBytes_; }
    std::uint64_t maxRunBytes() const { return maxRunBytes_; }
    std::uint64_t maxRunEntries() const { return maxRunEntries_; }

    // Takes what one file may write: the file cap, or less when the run has
    // less left (0 when nothing is left). What the copy did not write goes
    // back with giveBack().
    std::uint64_t takeForFile();
    void giveBack(std::uint64_t bytes);
    // Bytes taken and not given back.
    std::uint64_t used() const { return used_.load(); }

    // Counts one file or folder about to be copied; false once the run has
    // copied as many as it may.
    bool takeEntry();
    // How many more takeEntry() may grant (fewer once other copies take theirs).
    std::uint64_t entriesLeft() const;

    // true for the first caller only after the run's total ran out, so that
    // one line says so instead of one per file left out.
    bool firstToFindItSpent();

private:
    const std::uint64_t maxFileBytes_;
    const std::uint64_t maxRunBytes_;
    const std::uint64_t maxRunEntries_;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> entries_{0};
    std::atomic<bool> spentReported_{false};
};

}  // namespace platform::fs
