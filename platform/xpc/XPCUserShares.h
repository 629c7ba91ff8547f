// What each other user may make this process hold through the transport:
// connections (two descriptors each), bytes queued for its peers to read,
// bytes of its frames read or decoded but not yet handled, and checks of
// its processes under way. Every user but
// root and this process's own user has a share of each, and all of them
// together a total; one user's flood meets its share while root and the
// service's own user are served beyond it. Per-connection caps still hold
// for everyone (XPCIOLoop.h).
//
// Threading: every function may be called from any thread. Root and this
// process's own user take no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/memory/NoDestructor.h"
#include "platform/thread/Mutex.h"

namespace platform::xpc {

enum class SharedResource { Connections, QueuedOutput, Input, PeerChecks };

// Each other user's share and all other users' total.
struct ShareLimits {
    std::size_t share = 0;
    std::size_t othersTotal = 0;
};

// Queued output (what the buffers of bytes not yet sent hold in memory):
// two of the largest frames a connection may queue, so a user of ours
// receiving big replies is not cut short, and twenty clients that never
// read hold no more than this.
constexpr ShareLimits kQueuedOutputShare{64u << 20, 256u << 20};
// Input: the read buffers of the user's connections (unfinished frames
// included), bytes of whole frames waiting for their connection's queue,
// and what the frames being handled decode to; a frame of the largest size
// and its decoded values fit three times over.
constexpr ShareLimits kInputShare{96u << 20, 384u << 20};
// Connections: a quarter of the descriptor limit per other user, half of it
// for all other users together, so the rest is root's and our own user's.
// Another user's connection holds two descriptors: its socket and the
// watch on the program its peer runs (platform/process/ProgramWatch.h).
// Checks of a peer process under way (platform/codesign/CodeSignature.h):
// each reads the process's memory map, environment and page map (up to a
// few MiB of the kernel's text, tens of milliseconds for a process of tens
// of thousands of mappings) on a thread of its own. A program of ours
// opens a few connections at once; one process of another user with 60,000
// mappings and 2,000 connections kept 70 threads of a service busy and
// made it hold 900 MB.
constexpr ShareLimits kPeerCheckShare{8, 32};
constexpr std::size_t kConnectionShareDivisor = 4;
constexpr std::size_t kConnectionOthersDivisor = 2;
constexpr std::size_t kDescriptorsPerConnection = 2;

class UserShares {
public:
    static UserShares& shared();

    // Root and this process's own user: never limited by a share.
    static bool isBeyondShares(std::uint32_t uid);

    // A taken amount, given back when destroyed.
    class Charge {
    public:
        Charge() = default;
        Charge(std::uint32_t uid, SharedResource resource, std::size_t amount)
            : uid_(uid), resource_(resource), amount_(amount) {}
        Charge(Charge&& other) noexcept { *this = std::move(other); }
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { release(); }
        void release();

    private:
        std::uint32_t uid_ = 0;
        SharedResource resource_ = SharedResource::Input;
        std::size_t amount_ = 0;
    };

    // Takes `amount` of the user's share: false, with nothing taken and a
    // log line now and then, when the user's share or the others' total
    // would be passed.
    bool take(std::uint32_t uid, SharedResource resource, std::size_t amount);
    void give(std::uint32_t uid, SharedResource resource, std::size_t amount);
    // take() as an object that gives the amount back.
    std::optional<Charge> charge(std::uint32_t uid, SharedResource resource, std::size_t amount);

    ShareLimits limits(SharedResource resource) const;
    // What the user holds now (for tests).
    std::size_t heldBy(std::uint32_t uid, SharedResource resource);

private:
    friend class platform::NoDestructor<UserShares>;
    UserShares();

    static constexpr std::size_t kResources = 4;
    struct Held {
        std::array<std::size_t, kResources> amount{};
        std::array<std::size_t, kResources> refusals{};
    };
    std::array<ShareLimits, kResources> limits_;
    platform::Mutex mutex_;
    std::unordered_map<std::uint32_t, Held> users_ GUARDED_BY(mutex_);
    std::array<std::size_t, kResources> others_ GUARDED_BY(mutex_){};
};

}  // namespace platform::xpc
