/*
 * Tests a dispatch layer: time arithmetic, serial and concurrent queues with barriers, counted
 * suspension, delayed blocks, shared global queues, a queue assertion, a main queue drained on the
 * calling thread or handed to an executor, groups, timer sources, and per-thread wait
 * interruption. Each test makes its own queues except the main and global ones, which the whole
 * process shares, so the main-queue tests leave the drain stopped and the executor cleared.
 * Results are gathered on the queue and read back in a sync block, or through Events, where a
 * false waitFor within a short bound is taken as proof that no event came.
 */
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include "support/Events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

using Events = testsupport::Events<int>;

// Turns a delay into a deadline that far past now, e.g. 30ms becomes 30,000,000 nanoseconds added
// to DISPATCH_TIME_NOW.
DispatchTime in(std::chrono::milliseconds delay) {
    return dispatchTime(DISPATCH_TIME_NOW, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
}

}  // namespace

TEST(DispatchTimeTest, OffsetsFromNowAndKeepsForever) {
    const DispatchTime before = dispatchTime(DISPATCH_TIME_NOW, 0);
    const DispatchTime later = dispatchTime(DISPATCH_TIME_NOW, NSEC_PER_SEC);
    // The one-second offset must show as at least a second between the two readings, and as less
    // than two to allow for the time taken between them.
    EXPECT_GE(later - before, static_cast<DispatchTime>(NSEC_PER_SEC));
    EXPECT_LT(later - before, static_cast<DispatchTime>(2 * NSEC_PER_SEC));
    // Subtracting a second and adding it back round-trips exactly, so offsets away from the limits
    // are plain nanosecond arithmetic.
    EXPECT_EQ(dispatchTime(later, -NSEC_PER_SEC) + NSEC_PER_SEC, later);
    // FOREVER absorbs any offset: a negative one, and one that would pass it (FOREVER - 5 plus 10)
    // rather than wrapping around.
    EXPECT_EQ(dispatchTime(DISPATCH_TIME_FOREVER, -NSEC_PER_SEC), DISPATCH_TIME_FOREVER);
    EXPECT_EQ(dispatchTime(DISPATCH_TIME_FOREVER - 5, 10), DISPATCH_TIME_FOREVER);
    // A time before the clock's start is still a past time, not "now".
    EXPECT_NE(dispatchTime(5, -10), DISPATCH_TIME_NOW);
}

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
    auto queue = DispatchQueue::createSerial("com.nerova.test.serial", QualityOfService::Utility);
    EXPECT_EQ(queue->label(), "com.nerova.test.serial");
    EXPECT_EQ(queue->qualityOfService(), QualityOfService::Utility);
    EXPECT_FALSE(queue->isCurrent());

    std::vector<int> order;  // touched only on the queue
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> notCurrent{false};
    for (int i = 0; i < 200; ++i) {
        auto block = [&, i] {
            // active counts the blocks running at once, so any value above 1 means two blocks
            // overlapped.
            if (++active > 1) overlapped = true;
            if (!queue->isCurrent()) notCurrent = true;
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // a slow block now and then: others queue behind it
            order.push_back(i);
            --active;
        };
        // Every tenth block (9, 19, ...) is sync, so the order check covers both paths and each
        // sync waits behind the async blocks queued before it.
        if (i % 10 == 9) {
            queue->sync(block);
        } else {
            queue->async(block);
        }
    }
    std::vector<int> seen;
    // This sync block is queued behind all 200, so the copy sees every push.
    queue->sync([&] { seen = order; });
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(notCurrent.load());
}

TEST(DispatchQueueTest, ConcurrentQueueOverlapsBlocksButBarrierRunsAlone) {
    auto queue = DispatchQueue::createConcurrent("com.nerova.test.concurrent");
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::vector<int> order;
    std::atomic<int> active{0};
    int activeInBarrier = -1;
    // Each of the first four waits up to 5s until all four have started, so they finish only if
    // the queue runs at least four at once.
    for (int i = 0; i < 4; ++i) {
        queue->async([&, i] {
            ++active;
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            cv.notify_all();
            // Finishes only once all four run at the same time.
            EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 4; }));
            order.push_back(i);
            --active;
        });
    }
    // The barrier records how many ordinary blocks are running; 0 means it waited for the first
    // four and none of the later four had started.
    queue->asyncBarrier([&] {
        activeInBarrier = active.load();
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(100);
    });
    for (int i = 4; i < 8; ++i) {
        queue->async([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    }
    std::vector<int> seen;
    // The sync barrier waits for blocks 4 to 7 as well, so all nine entries are in; the barrier
    // sits at index 4, after the first four and before the last four.
    queue->syncBarrier([&] { seen = order; });
    EXPECT_EQ(activeInBarrier, 0);
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[4], 100);
}

TEST(DispatchQueueTest, SuspendedQueueHoldsBlocksUntilResumedAsOftenAsSuspended) {
    auto queue = DispatchQueue::createSerial("com.nerova.test.suspend");
    Events events;
    // Two suspensions need two resumes: after the first the block must still not run within 50ms.
    queue->suspend();
    queue->suspend();
    queue->async([&] { events.add(1); });
    queue->resume();
    EXPECT_FALSE(events.waitFor(1, 50ms));
    queue->resume();
    EXPECT_TRUE(events.waitFor(1));
    // A resume too many must not undo a later suspension.
    queue->resume();
    queue->suspend();
    queue->async([&] { events.add(2); });
    EXPECT_FALSE(events.waitFor(2, 50ms));
    queue->resume();
    EXPECT_TRUE(events.waitFor(2));
}

TEST(DispatchQueueTest, AfterRunsNoEarlierThanItsDeadlineAndInDeadlineOrder) {
    auto queue = DispatchQueue::createSerial("com.nerova.test.after");
    Events events;
    // One reading of the clock for both deadlines and the check.
    const DispatchTime start = dispatchTime(DISPATCH_TIME_NOW, 0);
    // The later deadline is submitted first, so only deadline order puts 1 before 2.
    queue->after(dispatchTime(start, 60 * NSEC_PER_MSEC), [&] { events.add(2); });
    queue->after(dispatchTime(start, 20 * NSEC_PER_MSEC), [&] { events.add(1); });
    // A FOREVER deadline never comes, so 99 must never appear in the values.
    queue->after(DISPATCH_TIME_FOREVER, [&] { events.add(99); });
    ASSERT_TRUE(events.waitFor(2));
    // Both fires have happened, so at least the later 60ms deadline has passed since start.
    EXPECT_GE(dispatchTime(DISPATCH_TIME_NOW, 0) - start, static_cast<DispatchTime>(60 * NSEC_PER_MSEC));
    EXPECT_EQ(events.values(), (std::vector<int>{1, 2}));
}

TEST(DispatchQueueTest, GlobalQueuesAreSharedPerQualityOfService) {
    // global() with no argument is the Default queue.
    EXPECT_EQ(DispatchQueue::global(), DispatchQueue::global(QualityOfService::Default));
    EXPECT_NE(DispatchQueue::global(QualityOfService::Utility), DispatchQueue::global());
    Events events;
    DispatchQueue::global(QualityOfService::Background)->async([&] { events.add(); });
    EXPECT_TRUE(events.waitFor(1));
}

// The queue assertion passes inside the queue's blocks, sync ones included,
// and in debug builds stops a caller outside them, naming the queue.
TEST(DispatchQueueTest, AssertQueuePassesOnItsQueueOnly) {
    auto queue = DispatchQueue::createSerial("assert.queue");
    auto other = DispatchQueue::createSerial("assert.other");
    queue->sync([&] { dispatchAssertQueue(*queue); });
    std::atomic<bool> ran{false};
    queue->async([&] {
        dispatchAssertQueue(*queue);
        ran = true;
    });
    // The empty sync block runs after the async one queued before it, so ran is set by the time it
    // returns.
    queue->sync([] {});
    EXPECT_TRUE(ran);
#ifdef NDEBUG
    dispatchAssertQueue(*queue);  // release builds check nothing
#else
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // which matters because queue worker threads already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dispatchAssertQueue(*queue), "queue \"assert.queue\" is running outside");
    // A block on another queue is still outside the asserted one, so it dies too, with a message
    // naming that queue.
    EXPECT_DEATH(other->sync([&] { dispatchAssertQueue(*queue); }), "assert.queue");
#endif
}

TEST(DispatchMainQueueTest, DrainsInOrderOnTheCallingThreadUntilStopped) {
    auto main = DispatchQueue::main();
    std::vector<int> order;
    std::thread::id ranOn;
    bool wasCurrent = false;
    std::thread producer([&] {
        // The blocks are posted from another thread but must run on the thread that calls
        // runMainQueue.
        for (int i = 0; i < 5; ++i) main->async([&, i] { order.push_back(i); });
        main->sync([&] {
            ranOn = std::this_thread::get_id();
            wasCurrent = main->isCurrent();
        });
        // The stop is queued last, so every earlier block drains before runMainQueue returns.
        main->async([] { stopMainQueue(); });
    });
    runMainQueue();
    producer.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasCurrent);
    // Once the drain ends, the test thread no longer counts as on the main queue.
    EXPECT_FALSE(main->isCurrent());

    // A stop that arrives before the drain starts still ends it.
    stopMainQueue();
    // Would never return if the earlier stopMainQueue were lost.
    runMainQueue();
}

TEST(DispatchMainQueueTest, ExecutorReceivesBlocksInOrder) {
    std::mutex mutex;
    std::vector<Block> handed;
    // With an executor set, main-queue blocks are handed to it instead of run, so order stays
    // empty until they are called.
    setMainQueueExecutor([&](Block block) {
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(std::move(block));
    });
    std::vector<int> order;
    DispatchQueue::main()->async([&] { order.push_back(1); });
    DispatchQueue::main()->async([&] { order.push_back(2); });
    // Cleared so the executor, which captures this test's locals, is not kept past the test.
    setMainQueueExecutor(nullptr);
    ASSERT_EQ(handed.size(), 2u);
    for (auto& block : handed) block();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchGroupTest, WaitTimesOutUntilEveryEnterIsLeft) {
    auto group = DispatchGroup::create();
    // An empty group answers 0 at once.
    EXPECT_EQ(group->wait(DISPATCH_TIME_NOW), 0);
    group->enter();
    group->enter();
    const auto start = std::chrono::steady_clock::now();
    // Two enters and no leave: the wait runs its full 30ms and answers nonzero.
    EXPECT_NE(group->wait(in(30ms)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    group->leave();
    // One enter is still unmatched, so the group is not yet done.
    EXPECT_NE(group->wait(DISPATCH_TIME_NOW), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);  // the scenario: a leave that comes while the wait is under way
        group->leave();
    });
    // A wait with no deadline ends with 0 when the second leave arrives while it waits.
    EXPECT_EQ(group->wait(DISPATCH_TIME_FOREVER), 0);
    late.join();
}

TEST(DispatchGroupTest, NotifyRunsOnceAfterTrackedWorkAndAtOnceWhenEmpty) {
    auto group = DispatchGroup::create();
    auto queue = DispatchQueue::createConcurrent("com.nerova.test.group");
    std::atomic<int> done{0};
    Events events;
    for (int i = 0; i < 10; ++i) {
        group->async(queue, [&] {
            std::this_thread::sleep_for(2ms);  // tracked work that takes a while
            ++done;
        });
    }
    // Queued after ten tracked blocks, the notify block must see all ten done.
    group->notify(queue, [&] { events.add(done.load()); });
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.values().front(), 10);
    EXPECT_EQ(group->wait(DISPATCH_TIME_NOW), 0);
    // The group is now empty, so this notify runs at once, and exactly once, as no third event
    // comes within 30ms.
    group->notify(queue, [&] { events.add(-1); });
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_FALSE(events.waitFor(3, 30ms));
}

TEST(DispatchSourceTimerTest, OneShotFiresOnceAndOnlyAfterResume) {
    auto queue = DispatchQueue::createSerial("com.nerova.test.timer");
    auto timer = DispatchSourceTimer::create(queue);
    ASSERT_TRUE(timer);
    Events events;
    timer->setEventHandler([&] { events.add(); });
    // A FOREVER interval makes a one-shot timer with no leeway.
    timer->setTimer(in(10ms), DISPATCH_TIME_FOREVER, 0);
    EXPECT_FALSE(events.waitFor(1, 60ms));  // created suspended
    timer->resume();
    EXPECT_TRUE(events.waitFor(1));
    // A one-shot fires no second time.
    EXPECT_FALSE(events.waitFor(2, 60ms));
    EXPECT_FALSE(timer->isCancelled());
}

TEST(DispatchSourceTimerTest, RepeatingTimerStopsOnCancelAndCancelHandlerRunsOnceLast) {
    // A concurrent queue, yet the handler must not overlap itself.
    auto queue = DispatchQueue::createConcurrent("com.nerova.test.timer.repeat");
    auto timer = DispatchSourceTimer::create(queue);
    Events events;
    std::atomic<int> inHandler{0};
    std::atomic<bool> overlapped{false};
    timer->setEventHandler([&] {
        if (++inHandler > 1) overlapped = true;
        std::this_thread::sleep_for(3ms);  // longer than the interval
        events.add(1);
        --inHandler;
    });
    // The cancel handler records 2 only if no event handler is running, else -2.
    timer->setCancelHandler([&] { events.add(inHandler.load() == 0 ? 2 : -2); });
    // Fires every millisecond from now while the handler takes 3ms, so fires pile up behind a
    // running handler.
    timer->setTimer(DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
    timer->resume();
    ASSERT_TRUE(events.waitFor(3));
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    // A second cancel adds nothing: exactly one 2 must be recorded.
    timer->cancel();
    ASSERT_TRUE(events.waitFor([](const std::vector<int>& v) { return std::count(v.begin(), v.end(), 2) > 0; }));
    // A fire or a second cancel handler after it must not come: a short bound.
    std::this_thread::sleep_for(50ms);
    auto values = events.values();
    ASSERT_GE(values.size(), 4u);
    // The cancel handler comes after every fire.
    EXPECT_EQ(values.back(), 2);
    EXPECT_EQ(std::count(values.begin(), values.end(), 2), 1);
    EXPECT_FALSE(overlapped.load());
}

TEST(DispatchSourceTimerTest, SuspendedTimerDeliversAMergedFireOnResume) {
    auto queue = DispatchQueue::createSerial("com.nerova.test.timer.suspend");
    auto timer = DispatchSourceTimer::create(queue);
    Events events;
    timer->setEventHandler([&] { events.add(); });
    timer->setTimer(in(100ms), DISPATCH_TIME_FOREVER, 0);
    timer->resume();
    // Suspended before the 100ms deadline, which then passes during the 150ms wait with no fire.
    timer->suspend();
    EXPECT_FALSE(events.waitFor(1, 150ms));
    timer->resume();
    EXPECT_TRUE(events.waitFor(1));
    // On resume the missed deadline gives one fire, not several.
    EXPECT_FALSE(events.waitFor(2, 30ms));
}

// A requested interruption ends the group waits of the threads in its scope,
// those already waiting (also without a deadline) and those that begin
// later, as on a timeout; waits outside the scope, before it or in a scope
// of another interruption are left alone.
TEST(WaitInterruptionTest, EndsTheWaitsInItsScopeOnly) {
    auto interruption = WaitInterruption::create();
    auto group = DispatchGroup::create();
    group->enter();

    std::atomic<long> forever{-1}, bounded{-1};
    std::thread waiter([&] {
        // The scope ties this thread's group waits to the interruption.
        WaitInterruption::Scope scope(interruption);
        forever = group->wait(DISPATCH_TIME_FOREVER);
        // Also ended early: the 10s bound checked below shows neither wait ran to its deadline.
        bounded = group->wait(in(60000ms));
    });
    // Whether the waiter has begun its wait or not, the request must end it.
    std::this_thread::sleep_for(20ms);
    const auto requested = std::chrono::steady_clock::now();
    interruption->request();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 10s);
    // An interrupted wait answers nonzero, as a timeout does.
    EXPECT_NE(forever.load(), 0);
    EXPECT_NE(bounded.load(), 0);
    EXPECT_TRUE(interruption->isRequested());

    // Outside any scope, and in the scope of another interruption, the group
    // is still waited for; a short bound shows the wait was not ended early.
    EXPECT_FALSE(WaitInterruption::requestedOnCurrentThread());
    // Outside any scope the group is still entered, so the wait times out after its full 50ms.
    EXPECT_NE(group->wait(in(50ms)), 0);
    {
        WaitInterruption::Scope outer(interruption);
        EXPECT_TRUE(WaitInterruption::requestedOnCurrentThread());
        // An inner scope with a fresh interruption shadows the outer, requested one for this
        // thread.
        WaitInterruption::Scope inner(WaitInterruption::create());
        EXPECT_FALSE(WaitInterruption::requestedOnCurrentThread());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_NE(group->wait(in(50ms)), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    }
    // With both scopes ended, the thread has no interruption again.
    EXPECT_EQ(WaitInterruption::current(), nullptr);
    group->leave();
    WaitInterruption::Scope scope(interruption);
    // An emptied group answers 0 even when interrupted.
    EXPECT_EQ(group->wait(DISPATCH_TIME_FOREVER), 0);
}
