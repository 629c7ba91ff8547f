#include "platform/flow/DeliveryBacklog.h"

namespace platform::flow {

std::shared_ptr<DeliveryBacklog> DeliveryBacklog::create(std::size_t limit) {
    return std::shared_ptr<DeliveryBacklog>(new DeliveryBacklog(limit));
}

DeliveryBacklog::Credit DeliveryBacklog::creditFor(std::size_t bytes) {
    waiting_ += bytes;
    // The credit holds the backlog: a piece may outlive its source.
    return Credit(static_cast<const void*>(this), [self = shared_from_this(), bytes](const void*) { self->release(bytes); });
}

DeliveryBacklog::Credit DeliveryBacklog::tryCharge(std::size_t bytes) {
    platform::MutexLock lock(mutex_);
    if (!closed_ && waiting_ >= limit_) {
        refused_ = true;
        return nullptr;
    }
    return creditFor(bytes);
}

DeliveryBacklog::Credit DeliveryBacklog::charge(std::size_t bytes) {
    platform::MutexLock lock(mutex_);
    return creditFor(bytes);
}

bool DeliveryBacklog::hasRoom() const {
    platform::MutexLock lock(mutex_);
    return closed_ || waiting_ < limit_;
}

bool DeliveryBacklog::waitForRoom(std::chrono::milliseconds timeout) {
    platform::MutexLock lock(mutex_);
    roomMade_.wait_for(lock, timeout, [this]() REQUIRES(mutex_) { return closed_ || waiting_ <= limit_ / 2; });
    return closed_ || waiting_ < limit_;
}

std::size_t DeliveryBacklog::waiting() const {
    platform::MutexLock lock(mutex_);
    return waiting_;
}

void DeliveryBacklog::setResume(std::function<void()> resume) {
    platform::MutexLock lock(mutex_);
    resume_ = std::move(resume);
    // A refusal before the resume function was known: room may have come meanwhile.
    if (!refused_ || closed_ || waiting_ > limit_ / 2 || !resume_) return;
    refused_ = false;
    std::function<void()> now = resume_;
    lock.unlock();
    now();
}

void DeliveryBacklog::release(std::size_t bytes) {
    std::function<void()> resume;
    {
        platform::MutexLock lock(mutex_);
        waiting_ -= bytes;
        // Half the limit before reading again: the reader resumes for a
        // batch of pieces rather than for each one the consumer takes.
        if (waiting_ > limit_ / 2) return;
        roomMade_.notify_all();
        if (!refused_ || closed_ || !resume_) return;
        refused_ = false;
        resume = resume_;
    }
    resume();
}

void DeliveryBacklog::close() {
    std::function<void()> resume;
    {
        platform::MutexLock lock(mutex_);
        closed_ = true;
        resume_.swap(resume);
        roomMade_.notify_all();
    }
    // `resume` and what it holds go here, outside the lock.
}

}  // namespace platform::flow
