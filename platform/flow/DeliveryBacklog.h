// Backpressure for one source a peer fills (a web socket, a push stream):
// the bytes its reader has handed towards a slower consumer (a handler's
// queue) that the consumer has not yet taken. Each piece handed on carries a
// Credit; the bytes count until the last copy of the credit goes, whether
// the consumer took the piece or dropped it. Once `limit` bytes wait, the
// reader stops reading the peer, and goes on when the consumer has brought
// them down to half the limit, so a peer that sends faster than its consumer
// takes costs us the limit and the pieces in hand, never what it sent.
//
// Two kinds of reader:
// - one that can leave a piece where it is (a paused transfer is handed the
//   same bytes again later) asks tryCharge() and stops when refused; the
//   resume function runs once there is room again;
// - one that must hand on what it has read (a decoded message) charges it
//   with charge() and, before it reads more, asks hasRoom() or waits in
//   waitForRoom().
// A piece is never split, so the backlog holds at most the limit plus the
// largest piece one read gives.
//
// Threading: every call is thread-safe. The resume function runs on the
// thread that releases the bytes that make room (or in setResume), never
// under the backlog's lock; it must not wait for the consumer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/thread/ConditionVariable.h"
#include "platform/thread/Mutex.h"

namespace platform::flow {

class DeliveryBacklog : public std::enable_shared_from_this<DeliveryBacklog> {
public:
    // Held with a piece on its way to the consumer.
    using Credit = std::shared_ptr<const void>;

    static std::shared_ptr<DeliveryBacklog> create(std::size_t limit);
    // What a piece of `bytes` is charged: its bytes and what holding it costs
    // besides (its queue entry and the block that delivers it, a few hundred
    // bytes), rounded up so that the number of pieces waiting is bounded
    // too: a 4 MiB limit holds at most 256 empty pieces, so a consumer that
    // others share has at most that many ahead of their work.
    static constexpr std::size_t kChargePerPiece = 16 << 10;
    static constexpr std::size_t costOf(std::size_t bytes) { return bytes + kChargePerPiece; }

    // The piece's credit when less than the limit waits; nullptr when the
    // reader must stop (resume is then due once there is room).
    Credit tryCharge(std::size_t bytes);
    // The piece's credit, whatever waits.
    Credit charge(std::size_t bytes);
    // Less than the limit waits (always, once closed).
    bool hasRoom() const;
    // Waits until no more than half the limit waits (where a refused reader
    // resumes), or `timeout` passed; answers hasRoom().
    bool waitForRoom(std::chrono::milliseconds timeout);
    // What runs when a refused reader may read again. Set after the first
    // refusal, it runs at once if there is room by then.
    void setResume(std::function<void()> resume);
    // The source is going away: a waiting reader wakes, nothing holds it
    // back and nothing resumes any more.
    void close();

    std::size_t limit() const { return limit_; }
    std::size_t waiting() const;

private:
    explicit DeliveryBacklog(std::size_t limit) : limit_(limit) {}
    Credit creditFor(std::size_t bytes) REQUIRES(mutex_);
    void release(std::size_t bytes);

    const std::size_t limit_;
    mutable platform::Mutex mutex_;
    platform::ConditionVariable roomMade_;
    std::size_t waiting_ GUARDED_BY(mutex_) = 0;
    bool refused_ GUARDED_BY(mutex_) = false;  // a reader stopped and waits for resume
    bool closed_ GUARDED_BY(mutex_) = false;
    std::function<void()> resume_ GUARDED_BY(mutex_);
};

}  // namespace platform::flow
