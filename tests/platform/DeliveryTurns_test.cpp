#include "platform/flow/DeliveryTurns.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/Events.h"

using platform::flow::DeliveryTurns;
using namespace std::chrono_literals;

// Two sources on one serial queue: the one that delivered a hundred blocks
// first holds up the other's single block by one of its own, and each
// source's blocks run in the order it gave them.
TEST(DeliveryTurns, ASourceHoldsUpOthersByOneBlock) {
    auto queue = platform::dispatch::DispatchQueue::createSerial("delivery-turns-test");
    auto flood = DeliveryTurns::create(queue);
    auto other = DeliveryTurns::create(queue);
    std::mutex mutex;
    std::vector<std::string> ran;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(name);
        };
    };
    // Held until both sources have delivered: nothing runs before.
    std::mutex gate;
    gate.lock();
    queue->async([&] { std::lock_guard<std::mutex> wait(gate); });
    for (int i = 0; i < 100; ++i) flood->deliver(record("flood" + std::to_string(i)));
    other->deliver(record("other"));
    other->deliver(record("other again"));
    gate.unlock();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return ran.size() == 102;
        },
        10s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<std::string>(ran.begin(), ran.begin() + 4),
              (std::vector<std::string>{"flood0", "other", "flood1", "other again"}));
    std::vector<std::string> floodOrder;
    for (const auto& name : ran)
        if (name.rfind("flood", 0) == 0) floodOrder.push_back(name);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(floodOrder[static_cast<std::size_t>(i)], "flood" + std::to_string(i));
}
