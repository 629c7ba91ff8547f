/*
 * Runs one source's blocks in order on a shared queue. deliver() appends the block to a deque and
 * posts a turn only when none is pending. Each turn runs the oldest block, then posts another turn
 * while blocks remain, so the source never holds more than one place on the queue.
 */
#include "platform/flow/DeliveryTurns.h"

namespace platform::flow {

std::shared_ptr<DeliveryTurns> DeliveryTurns::create(std::shared_ptr<platform::dispatch::DispatchQueue> queue) {
    return std::shared_ptr<DeliveryTurns>(new DeliveryTurns(std::move(queue)));
}

void DeliveryTurns::deliver(platform::dispatch::Block block) {
    {
        platform::MutexLock lock(mutex_);
        waiting_.push_back(std::move(block));
        // A pending turn will reach this block, and posting a second turn would give the source
        // two places on the queue.
        if (queued_) return;
        queued_ = true;
    }
    queue_->async([self = shared_from_this()] { self->runTurn(); });
}

void DeliveryTurns::runTurn() {
    platform::dispatch::Block block;
    {
        platform::MutexLock lock(mutex_);
        block = std::move(waiting_.front());
        waiting_.pop_front();
    }
    block();
    // The block and what it holds (a delivery's credit) go before the next turn.
    block = nullptr;
    {
        platform::MutexLock lock(mutex_);
        if (waiting_.empty()) {
            queued_ = false;
            return;
        }
    }
    // This posts a new turn instead of looping, so the next block waits behind whatever others
    // queued during this one.
    queue_->async([self = shared_from_this()] { self->runTurn(); });
}

}  // namespace platform::flow
