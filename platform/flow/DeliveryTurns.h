// Fair turns on a queue that many sources share (a handler's serial queue,
// which every broker's requests, streams and sockets use): each source's
// blocks run in the order it gave them, one at a time, and each waits at the
// back of the queue behind whatever others queued meanwhile. A source never
// has more than one block on the queue, so one that delivers faster than the
// queue runs its blocks (a flooding server, a slow handler) holds up another
// user of the queue by one of its blocks, not by all it has waiting; what
// waits is bounded by the source's DeliveryBacklog.
//
// Threading: deliver() is thread-safe and returns at once; the blocks run on
// the queue. The turns live while a block of theirs waits.
#pragma once

#include <deque>
#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "platform/thread/Mutex.h"

namespace platform::flow {

class DeliveryTurns : public std::enable_shared_from_this<DeliveryTurns> {
public:
    static std::shared_ptr<DeliveryTurns> create(std::shared_ptr<platform::dispatch::DispatchQueue> queue);

    // Runs `block` on the queue after the source's earlier blocks.
    void deliver(platform::dispatch::Block block);

private:
    explicit DeliveryTurns(std::shared_ptr<platform::dispatch::DispatchQueue> queue) : queue_(std::move(queue)) {}
    // On the queue: the oldest block, then the next turn if more wait.
    void runTurn();

    const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    platform::Mutex mutex_;
    std::deque<platform::dispatch::Block> waiting_ GUARDED_BY(mutex_);
    bool queued_ GUARDED_BY(mutex_) = false;  // a turn is on the queue or running
};

}  // namespace platform::flow
