/*
 * Tests an operation queue. Blocks or shared BlockOperation objects are added and run on worker
 * threads, up to setMaxConcurrentOperationCount at once, and waitUntilAllOperationsAreFinished
 * blocks until that work is done. Recorder wraps each block to log its id in finishing order and
 * the peak number running at once, so tests can check order, the concurrency limit and where a
 * barrier falls. Further tests cover suspension, cancelling pending work, and what destroying the
 * queue does with work still queued.
 */
#include "platform/dispatch/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::OperationQueue;

namespace {

// Records the order in which blocks ran, with how many ran at once at most.
struct Recorder {
    // Guards order only; the two counters are atomics updated without it.
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};

    // The id is logged after the sleep, so order lists blocks in the order they finished, and
    // active drops only after logging.
    std::function<void()> block(int id, std::chrono::milliseconds work = 0ms) {
        return [this, id, work] {
            int now = ++active;
            int seen = maxActive.load();
            // On failure compare_exchange_weak reloads seen, so the loop ends once maxActive holds
            // now or a larger value. For example, with seen 1 and now 2, a racing store of 3 ends
            // the loop with 3 kept.
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(work);  // the block's work, as long as the test asks
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(id);
            }
            --active;
        };
    }
};

}  // namespace

// With a maximum of 1, the 20 blocks must finish in the order added, never two at once, none on
// the test's own thread, and the queue must be empty after the wait. Every third block sleeps 2
// ms, so blocks run out of order would tend to finish out of order.
TEST(OperationQueueTest, MaxOneRunsOneAtATimeInOrderAddedOffTheCallersThread) {
    Recorder recorder;
    // Sized up front so each block writes only its own slot, with no lock needed.
    std::vector<std::thread::id> threads(20);
    const auto caller = std::this_thread::get_id();
    OperationQueue queue("test.serial");
    queue.setMaxConcurrentOperationCount(1);
    for (int i = 0; i < 20; ++i) {
        auto step = recorder.block(i, i % 3 == 0 ? 2ms : 0ms);
        queue.addOperationWithBlock([&threads, i, step] {
            threads[i] = std::this_thread::get_id();
            step();
        });
    }
    queue.waitUntilAllOperationsAreFinished();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(recorder.order, expected);
    EXPECT_EQ(recorder.maxActive.load(), 1);
    for (auto id : threads) EXPECT_NE(id, caller);
    EXPECT_EQ(queue.operationCount(), 0u);
}

// The barrier is added after four blocks and before four more. It must run when none of the first
// four is active and all four have logged, and order[4] being 100 shows none of the later four
// finished before it.
TEST(OperationQueueTest, UnlimitedQueueRunsConcurrentlyAndBarrierRunsAlone) {
    Recorder recorder;
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(4);
    // Four blocks that only finish once all four have started prove concurrency.
    std::atomic<int> started{0};
    std::promise<void> allStarted;
    auto allStartedFuture = allStarted.get_future().share();
    for (int i = 0; i < 4; ++i) {
        queue.addOperationWithBlock([&, i] {
            if (++started == 4) allStarted.set_value();
            // Each block waits up to 30 s for all four to start; if fewer than four run at once,
            // this times out and fails instead of hanging.
            ASSERT_EQ(allStartedFuture.wait_for(30s), std::future_status::ready);
            recorder.block(i, 5ms)();
        });
    }
    int activeInBarrier = -1;
    std::size_t doneBeforeBarrier = 0;
    queue.addBarrierBlock([&] {
        activeInBarrier = recorder.active.load();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        doneBeforeBarrier = recorder.order.size();
        recorder.order.push_back(100);
    });
    for (int i = 4; i < 8; ++i) queue.addOperationWithBlock(recorder.block(i));
    queue.waitUntilAllOperationsAreFinished();

    EXPECT_EQ(activeInBarrier, 0);
    EXPECT_EQ(doneBeforeBarrier, 4u);
    ASSERT_EQ(recorder.order.size(), 9u);
    EXPECT_EQ(recorder.order[4], 100);
}

TEST(OperationQueueTest, SuspendedQueueHoldsOperationsUntilResumed) {
    std::atomic<int> ran{0};
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    queue.setSuspended(true);
    EXPECT_TRUE(queue.isSuspended());
    for (int i = 0; i < 3; ++i) queue.addOperationWithBlock([&] { ++ran; });
    // None may start: a short bound for something that must not happen.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 0);
    // Operations held by suspension still count as queued.
    EXPECT_EQ(queue.operationCount(), 3u);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 3);
}

// One operation is held running on a promise while three wait behind it under a maximum of 1.
// Cancelling and then releasing must let the running one complete its work. The three never run
// but still end up finished, and the running one is marked cancelled as well.
TEST(OperationQueueTest, CancelAllSkipsPendingWorkButOperationsStillFinish) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> begun;
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    auto first = std::make_shared<platform::BlockOperation>([&] {
        begun.set_value();
        released.wait();
        ++ran;
    });
    queue.addOperation(first);
    std::vector<std::shared_ptr<platform::BlockOperation>> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(std::make_shared<platform::BlockOperation>([&] { ++ran; }));
        queue.addOperation(later.back());
    }
    // Waiting for begun puts the cancel after the first operation has started, so that one cannot
    // be skipped.
    begun.get_future().wait();
    queue.cancelAllOperations();
    release.set_value();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 1);  // the running one had already begun its work
    EXPECT_TRUE(first->isCancelled());
    for (auto& operation : later) {
        EXPECT_TRUE(operation->isCancelled());
        EXPECT_TRUE(operation->isFinished());
    }
}

// Leaving the scope destroys the queue while blocks are still queued; all five must still run, so
// destruction waits for added work.
TEST(OperationQueueTest, DestructorWaitsForAddedOperations) {
    std::atomic<int> ran{0};
    {
        OperationQueue queue;
        queue.setMaxConcurrentOperationCount(1);
        for (int i = 0; i < 5; ++i) {
            queue.addOperationWithBlock([&] {
                std::this_thread::sleep_for(2ms);  // still queued when the queue goes
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 5);
}

// A suspended queue destroyed with an operation that never started must mark it cancelled and
// finished, without ever running it.
TEST(OperationQueueTest, DestroyingASuspendedQueueCancelsWhatNeverStarted) {
    auto operation = std::make_shared<platform::BlockOperation>([] {});
    {
        OperationQueue queue;
        queue.setSuspended(true);
        queue.addOperation(operation);
    }
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(operation->isFinished());
}
