/*
 * Counts what each user other than root and this process's user holds through the transport,
 * against limits fixed at construction. take checks one user's share and all such users' total
 * under one mutex and adds to both. give subtracts and drops a user's entry once it holds nothing.
 * Charge wraps a successful take so that its destructor gives the amount back to the shared
 * instance. Connection limits come from the descriptor limit, which the constructor first raises
 * to the hard limit; the other three are constants.
 */
#include "platform/xpc/XPCUserShares.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/log/LogStore.h"

namespace platform::xpc {

namespace {

constexpr const char* kResourceNames[] = {"connections", "bytes queued for its peers", "bytes of input",
                                          "checks of its processes under way"};

std::size_t index(SharedResource r) { return static_cast<std::size_t>(r); }

// A service holds descriptors per connection: the default soft limit
// (1,024) is far below what the system allows the process, and one user's
// idle connections would otherwise use it all.
std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    // Without a readable limit, 1,024 is assumed.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A failed raise keeps the old soft limit.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited soft limit is counted as 2^20 descriptors.
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

UserShares& UserShares::shared() {
    // Never destroyed: connections may still be closed while the process exits.
    static platform::NoDestructor<UserShares> shares;
    return *shares;
}

UserShares::UserShares() {
    // Example: a limit of 65,536 gives 32,768 connections, so a share of 8,192 and a total of
    // 16,384. A limit of 64 gives 32 connections, and the floors raise the two limits to 16 and
    // 32.
    const std::size_t connections = raiseDescriptorLimit() / kDescriptorsPerConnection;
    limits_[index(SharedResource::Connections)] = {std::max<std::size_t>(connections / kConnectionShareDivisor, 16),
                                                   std::max<std::size_t>(connections / kConnectionOthersDivisor, 32)};
    limits_[index(SharedResource::QueuedOutput)] = kQueuedOutputShare;
    limits_[index(SharedResource::Input)] = kInputShare;
    limits_[index(SharedResource::PeerChecks)] = kPeerCheckShare;
}

bool UserShares::isBeyondShares(std::uint32_t uid) {
    // Read once, at the first call, from the effective uid.
    static const std::uint32_t self = static_cast<std::uint32_t>(geteuid());
    return uid == 0 || uid == self;
}

ShareLimits UserShares::limits(SharedResource resource) const { return limits_[index(resource)]; }

bool UserShares::take(std::uint32_t uid, SharedResource resource, std::size_t amount) {
    // Exempt users and zero amounts take no lock and leave no entry.
    if (isBeyondShares(uid) || amount == 0) return true;
    const std::size_t i = index(resource);
    const ShareLimits& limit = limits_[i];
    std::size_t refusals = 0;
    {
        platform::MutexLock lock(mutex_);
        // operator[] creates the user's entry on first use, so even a refusal is counted in it.
        Held& held = users_[uid];
        // Both limits must hold. With a share of 128 and a total of 256, a user holding 100 can
        // take 28 more only while all limited users together hold at most 228.
        if (held.amount[i] + amount <= limit.share && others_[i] + amount <= limit.othersTotal) {
            held.amount[i] += amount;
            others_[i] += amount;
            return true;
        }
        refusals = ++held.refusals[i];
    }
    // The first refusal and then ever more rarely: a flood must not become
    // a flood of log lines.
    if ((refusals & (refusals - 1)) == 0) {
        // This runs after the lock is released. Refusals 1, 2, 4, 8 and so on are logged but 3 or
        // 5 are not, because only a power of two gives zero when ANDed with refusals - 1.
        platform::log::write("com.nerova.rivovovuvev", "xpc", platform::log::Level::Error,
                             "User " + std::to_string(uid) + " may hold no more " + kResourceNames[i] +
                                 " in this process (share " + std::to_string(limit.share) + ", all other users " +
                                 std::to_string(limit.othersTotal) + "); refused " + std::to_string(refusals) +
                                 (refusals == 1 ? " time." : " times."));
    }
    return false;
}

void UserShares::give(std::uint32_t uid, SharedResource resource, std::size_t amount) {
    if (isBeyondShares(uid) || amount == 0) return;
    const std::size_t i = index(resource);
    platform::MutexLock lock(mutex_);
    auto it = users_.find(uid);
    if (it == users_.end()) return;
    Held& held = it->second;
    // Clamped to what the user holds, so neither counter can wrap below zero.
    amount = std::min(amount, held.amount[i]);
    held.amount[i] -= amount;
    others_[i] -= amount;
    // Erasing drops the refusal counts too, so the user's next refusal logs again as the first.
    if (held.amount == std::array<std::size_t, kResources>{}) users_.erase(it);
}

std::optional<UserShares::Charge> UserShares::charge(std::uint32_t uid, SharedResource resource, std::size_t amount) {
    // The Charge is built only after take succeeded, so nullopt means nothing is held.
    if (!take(uid, resource, amount)) return std::nullopt;
    return Charge(uid, resource, amount);
}

std::size_t UserShares::heldBy(std::uint32_t uid, SharedResource resource) {
    platform::MutexLock lock(mutex_);
    auto it = users_.find(uid);
    return it == users_.end() ? 0 : it->second.amount[index(resource)];
}

UserShares::Charge& UserShares::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        // Gives back what this Charge held before taking over the other's. Zeroing the other's
        // amount keeps its destructor from giving the same amount twice. A move-constructed Charge
        // starts at amount 0, so this release does nothing there.
        release();
        uid_ = other.uid_;
        resource_ = other.resource_;
        amount_ = other.amount_;
        other.amount_ = 0;
    }
    return *this;
}

void UserShares::Charge::release() {
    if (amount_ == 0) return;
    // Always returns the amount to the shared instance, whichever UserShares took it.
    UserShares::shared().give(uid_, resource_, amount_);
    // Zeroed so that a second release or the destructor gives nothing.
    amount_ = 0;
}

}  // namespace platform::xpc
