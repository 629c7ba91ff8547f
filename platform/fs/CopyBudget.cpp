/*
 * Keeps lock-free counters that a run's copiers share. Bytes and entries are claimed in
 * compare-and-swap loops that never let the total pass the run's cap. A one-shot flag picks the
 * single caller that reports the spent budget.
 */
#include "platform/fs/CopyBudget.h"

#include <algorithm>

namespace platform::fs {

std::uint64_t CopyBudget::takeForFile() {
    std::uint64_t used = used_.load();
    for (;;) {
        // A failed exchange reloads `used`, so the grant is recomputed against the latest total.
        // Example: with a 2 GiB file cap, an 8 GiB run cap and 7 GiB used, the grant is 1 GiB.
        const std::uint64_t left = used >= maxRunBytes_ ? 0 : maxRunBytes_ - used;
        const std::uint64_t grant = std::min(maxFileBytes_, left);
        if (grant == 0) return 0;
        if (used_.compare_exchange_weak(used, used + grant)) return grant;
    }
}

bool CopyBudget::takeEntry() {
    std::uint64_t taken = entries_.load();
    for (;;) {
        if (taken >= maxRunEntries_) return false;
        if (entries_.compare_exchange_weak(taken, taken + 1)) return true;
    }
}

std::uint64_t CopyBudget::entriesLeft() const {
    const std::uint64_t taken = entries_.load();
    return taken >= maxRunEntries_ ? 0 : maxRunEntries_ - taken;
}

void CopyBudget::giveBack(std::uint64_t bytes) { used_.fetch_sub(bytes); }

bool CopyBudget::firstToFindItSpent() { return !spentReported_.exchange(true); }

}  // namespace platform::fs
