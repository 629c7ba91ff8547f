#include "net/broker/NRVNetworkSettings.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/LogStore.h"
#include "platform/plist/PropertyList.h"
#include "support/Events.h"
#include "support/TestSupport.h"

namespace {

// Counts the change reports a block receives.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    void bump() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
    // Waits (30 s at most: only a missing change sits through it) until the
    // count is above `seen`.
    int waitAbove(int seen) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return count > seen; });
        return count;
    }
    int now() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

TEST(NRVNetworkSettings, ChangesOfTheSettingsFileReachEveryBlockInOrder) {
    testsupport::TempDir root;
    testsupport::ScopedEnv runtime("NRV_RUNTIME_ROOT", root.path());
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    NRVNetworkSettings::watchProxySettingChange();

    auto counter = std::make_shared<Counter>();
    auto order = std::make_shared<std::vector<int>>();  // touched on the shared queue only
    auto heard = std::make_shared<std::vector<bool>>();  // at each report: settings from the file? Same queue
    NRVNetworkSettings::monitorProxyChangeWithNotificationBlock([order] { order->push_back(1); });
    NRVNetworkSettings::monitorProxyChangeWithNotificationBlock([order, counter, heard] {
        order->push_back(2);
        heard->push_back(NRVNetworkSettings::currentProxySettings().source == platform::proxy::Source::kFile);
        counter->bump();
    });
    // Waits until the blocks last heard of settings from the file, or not.
    auto waitToHear = [&](bool fromFile) {
        return testsupport::waitUntil(
            [&] {
                bool found = false;
                NRVNetworkSettings::sharedTaskQueue()->sync(
                    [&] { found = !heard->empty() && heard->back() == fromFile; });
                return found;
            },
            std::chrono::seconds(30));
    };

    // The folder appears, then the file is written atomically, then removed.
    // (A folder without the file changes no setting: it may go unreported.)
    std::filesystem::create_directories(root / "network");
    NRVDictionary d;
    d.set("HTTPEnable", 1);
    d.set("HTTPProxy", "127.0.0.1");
    d.set("HTTPPort", 3128);
    ASSERT_TRUE(platform::plist::writeFile(root / "network/proxy.plist", d, platform::plist::Format::XML));
    EXPECT_TRUE(waitToHear(true));
    std::filesystem::remove(root / "network/proxy.plist");
    EXPECT_TRUE(waitToHear(false));

    // Another file in the folder is not a change.
    NRVNetworkSettings::sharedTaskQueue()->sync([] {});
    int quiet = counter->now();
    testsupport::writeText(root / "network/other.txt", "x");
    // Waits for a notice that must not come: a short bound, long enough for
    // the watcher to see the write and reach the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    NRVNetworkSettings::sharedTaskQueue()->sync([] {});
    EXPECT_EQ(counter->now(), quiet);

    std::vector<int> seenOrder;
    NRVNetworkSettings::sharedTaskQueue()->sync([&] { seenOrder = *order; });
    ASSERT_GE(seenOrder.size(), 2u);
    for (std::size_t i = 0; i + 1 < seenOrder.size(); i += 2) {
        EXPECT_EQ(seenOrder[i], 1);
        EXPECT_EQ(seenOrder[i + 1], 2);
    }
    bool logged = false;
    for (const auto& r : capture->records())
        logged |= r.category == "proxy" && r.message == "Proxy setting change detected. Report to 2 watcher(s).";
    EXPECT_TRUE(logged);
    platform::log::setSink(nullptr);
}

// A storm of writes to the settings file makes one report per short
// interval, and none at all while what the file says stays the same.
TEST(NRVNetworkSettings, AStormOfWritesIsOneReport) {
    testsupport::TempDir root;
    testsupport::ScopedEnv runtime("NRV_RUNTIME_ROOT", root.path());
    std::filesystem::create_directories(root / "network");
    NRVNetworkSettings::watchProxySettingChange();
    auto counter = std::make_shared<Counter>();
    NRVNetworkSettings::monitorProxyChangeWithNotificationBlock([counter] { counter->bump(); });
    NRVDictionary d;
    d.set("HTTPEnable", 1);
    d.set("HTTPProxy", "127.0.0.1");
    d.set("HTTPPort", 3128);
    ASSERT_TRUE(platform::plist::writeFile(root / "network/proxy.plist", d, platform::plist::Format::XML));
    const int first = counter->waitAbove(0);
    // 3,000 writes of the same settings, one a millisecond (the writer's pace).
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(platform::plist::writeFile(root / "network/proxy.plist", d, platform::plist::Format::XML));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A different setting after the storm is reported, once.
    d.set("HTTPPort", 3129);
    ASSERT_TRUE(platform::plist::writeFile(root / "network/proxy.plist", d, platform::plist::Format::XML));
    const int after = counter->waitAbove(first);
    EXPECT_EQ(after, first + 1);
    // Nothing more may follow: a short bound, past the report interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    NRVNetworkSettings::sharedTaskQueue()->sync([] {});
    EXPECT_EQ(counter->now(), after);
}

}  // namespace
