#include "platform/flow/DeliveryBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "support/Events.h"

using platform::flow::DeliveryBacklog;
using namespace std::chrono_literals;

// A reader that can leave a piece unread is refused at the limit, and told
// to go on once, when the consumer has taken half of what waited; a piece
// counts until its last credit goes, taken or dropped.
TEST(DeliveryBacklog, RefusedReaderResumesOnceAtHalfTheLimit) {
    auto backlog = DeliveryBacklog::create(100);
    std::atomic<int> resumed{0};
    std::vector<DeliveryBacklog::Credit> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(backlog->tryCharge(30));
        ASSERT_TRUE(held.back()) << i;  // 0, 30, 60, 90 waited: below the limit
    }
    EXPECT_EQ(backlog->waiting(), 120u);
    EXPECT_FALSE(backlog->tryCharge(1));
    EXPECT_FALSE(backlog->hasRoom());
    // Refused before the resume function is known, with no room yet: it waits.
    backlog->setResume([&] { ++resumed; });
    EXPECT_EQ(resumed, 0);

    auto copy = held[0];
    held[0].reset();
    EXPECT_EQ(backlog->waiting(), 120u);  // a copy still holds the piece
    copy.reset();
    held[1].reset();
    EXPECT_EQ(backlog->waiting(), 60u);
    EXPECT_EQ(resumed, 0);  // 60 is more than half
    held[2].reset();
    EXPECT_EQ(resumed, 1);
    held[3].reset();
    EXPECT_EQ(resumed, 1);  // resumed once per refusal
    EXPECT_EQ(backlog->waiting(), 0u);

    // A refusal whose room came before the resume function was set: it runs at once.
    auto late = DeliveryBacklog::create(10);
    auto piece = late->tryCharge(10);
    EXPECT_FALSE(late->tryCharge(10));
    piece.reset();
    std::atomic<int> lateResumed{0};
    late->setResume([&] { ++lateResumed; });
    EXPECT_EQ(lateResumed, 1);

    // Closed: nothing holds a reader back and nothing resumes.
    auto closed = DeliveryBacklog::create(10);
    std::atomic<int> closedResumed{0};
    closed->setResume([&] { ++closedResumed; });
    auto first = closed->tryCharge(10);
    EXPECT_FALSE(closed->tryCharge(10));
    closed->close();
    EXPECT_TRUE(closed->tryCharge(10));
    EXPECT_TRUE(closed->hasRoom());
    first.reset();
    EXPECT_EQ(closedResumed, 0);
}

// A reader that must hand on what it read, against a consumer a hundred
// times slower: what waits never passes the limit and one piece, and the
// reader sleeps meanwhile; closing wakes it at once.
TEST(DeliveryBacklog, BlockingReaderStaysWithinTheLimitOfASlowConsumer) {
    constexpr std::size_t kLimit = 64 * 1024;
    constexpr std::size_t kPiece = 4096;
    auto backlog = DeliveryBacklog::create(kLimit);
    std::mutex mutex;
    std::deque<DeliveryBacklog::Credit> queue;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{0};
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        while (!done) {
            DeliveryBacklog::Credit piece;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!queue.empty()) {
                    piece = std::move(queue.front());
                    queue.pop_front();
                }
            }
            if (piece) ++taken;
            std::this_thread::sleep_for(piece ? 1ms : 100us);  // the slow consumer
        }
    });
    std::atomic<int> read{0};
    std::thread reader([&] {
        while (!done) {
            if (!backlog->hasRoom()) {
                backlog->waitForRoom(250ms);
                continue;
            }
            auto credit = backlog->charge(kPiece);
            ++read;
            peak = std::max(peak.load(), backlog->waiting());
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(credit));
        }
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return taken >= 200; }, 30s));
    EXPECT_LE(peak.load(), kLimit + kPiece);
    // The reader read no more than the consumer took and one limit's worth.
    EXPECT_LE(static_cast<std::size_t>(read.load() - taken.load()) * kPiece, kLimit + kPiece);

    // The reader is held back now; closing lets it through at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !backlog->hasRoom(); }, 10s));
    const int before = read;
    backlog->close();
    EXPECT_TRUE(testsupport::waitUntil([&] { return read > before + 100; }, 200ms));
    done = true;
    reader.join();
    consumer.join();
}
