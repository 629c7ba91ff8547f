// Load on the transport with a real service process: many calls on one
// connection, and many clients at once.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/IPCTestSupport.h"
#include "fakes/FakeServiceFixture.h"
#include "fakes/nrv-fake-service/FakeProtocols.h"
#include "ipc/xpc/NRVNerovaXPCBroker.h"
#include "ipc/xpc/NRVXPCClientHelper.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using platform::xpc::Connection;
using platform::xpc::Value;
using platform::xpc::Values;

namespace {

// Each test starts a broker and then an agent serving `service` with `--name=n`, so every
// `requestArchiveName:` reply is expected to be the single value "n". ASSERT_TRUE in SetUp stops
// the test before its body if either role fails to start.
class XPCReliabilityTest : public FakeServiceFixture {
protected:
    const std::string service = "com.nerova.remote.zep.load";
    // The agent's pid lets the memory test read that process's resident size. It stays 0 until
    // SetUp starts the agent.
    pid_t agent = 0;

    void SetUp() override {
        FakeServiceFixture::SetUp();
        ASSERT_TRUE(startRole("broker"));
        agent = startRole("agent", {"--service=" + service, "--name=n"});
        ASSERT_TRUE(agent);
    }

    // Asks the broker for the service's listener endpoint and blocks on the future until the
    // callback delivers it. The promise is held by a shared_ptr so the callback can still set it
    // after this frame. A missing endpoint records a failure but returns a default endpoint, so
    // the caller still runs.
    NRVXPCEndpoint serviceEndpoint() {
        auto promise = std::make_shared<std::promise<std::optional<NRVXPCEndpoint>>>();
        NRVNerovaXPCBroker().requestListenerEndpointForService(service,
                                                               [promise](auto e, auto, auto) { promise->set_value(e); });
        auto e = promise->get_future().get();
        EXPECT_TRUE(e);
        return e.value_or(NRVXPCEndpoint{});
    }

    // Makes `count` calls without waiting between them; answers how many replied.
    static int burst(const NRVXPCProxy& proxy, int count) {
        // The wait ends once `answered` reaches `count` or after 60 s. A reply other than exactly
        // ["n"] adds nothing, so a result below `count` means replies were missing or wrong.
        std::mutex m;
        std::condition_variable cv;
        int answered = 0, failed = 0;
        for (int i = 0; i < count; ++i) {
            proxy->call("requestArchiveName:", {}, [&](const Values& v) {
                std::lock_guard<std::mutex> lock(m);
                // The bool adds 1 only for a reply equal to one value "n". Each reply notifies, so
                // the waiter rechecks the sum.
                answered += v == Values{Value("n")};
                cv.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(m);
        // The predicate is checked under the lock, so replies that arrived before the wait started
        // are not missed.
        cv.wait_for(lock, 60s, [&] { return answered + failed == count; });
        return answered;
    }
};

}  // namespace

// The first 1,000 calls are a warm-up, so one-time growth is left out of the baseline. Nine more
// rounds bring the total to 10,000. For example, before 10,000 KiB and after 11,500 passes; after
// 12,100 (a growth of 2,100) fails.
TEST_F(XPCReliabilityTest, TenThousandCallsOnOneConnectionAreAllAnsweredWithFlatMemory) {
    NRVXPCClientHelper helper;
    ASSERT_EQ(helper.connectAndWaitForFirstConnectionForService(service, fake::NRVRemoteZEPProtocol(), 5.0), 0);
    NRVXPCProxy proxy = helper.remoteObjectProxyForService(service, [](const std::string& e) { ADD_FAILURE() << e; });
    ASSERT_TRUE(proxy);
    ASSERT_EQ(burst(proxy, 1000), 1000);
    const long before = static_cast<long>(testsupport::residentBytes(agent) / 1024);
    for (int round = 0; round < 9; ++round) ASSERT_EQ(burst(proxy, 1000), 1000);
    const long after = static_cast<long>(testsupport::residentBytes(agent) / 1024);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep history per allocation and per thread: memory is
    // measured in plain builds only.
    (void)before;
    (void)after;
#else
    EXPECT_LT(after - before, 2048) << before << " KiB after 1,000 calls, " << after << " KiB after 10,000";
#endif
    // Zero pending calls shows that every reply cleared its entry on the client connection.
    EXPECT_EQ(proxy->connection()->pendingCallCount(), 0u);
    helper.disconnectService(service);
}

// The endpoint is fetched from the broker once. Then 200 threads each open their own connection to
// it and make one call, each bounded by 30 s.
TEST_F(XPCReliabilityTest, TwoHundredClientsConnectingAtOnceAreAllServed) {
    const NRVXPCEndpoint endpoint = serviceEndpoint();
    constexpr int kClients = 200;
    std::atomic<int> answered{0};
    // The vector is sized up front, so each thread writes only its own slot and needs no lock.
    // Keeping the connections here holds them open until after the join, when they are
    // invalidated.
    std::vector<std::shared_ptr<Connection>> connections(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto c = Connection::createForEndpoint(endpoint);
            c->setRemoteInterface(fake::NRVRemoteZEPProtocol());
            c->resume();
            connections[i] = c;
            auto outcome = ipctest::callAndWait(
                [&](auto onError) {
                    // The proxy factory passes a connection error's description to callAndWait's
                    // onError.
                    return c->remoteObjectProxyWithErrorHandler([onError](const auto& e) { onError(e.description); });
                },
                "requestArchiveName:", {}, 30s);
            if (outcome.reply && *outcome.reply == Values{Value("n")}) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kClients);
    for (auto& c : connections) c->invalidate();
}

// A service that is told to end removes its notification socket, as the
// programs do: posters need not find it stale, and the folder does not fill
// up with the sockets of ended test services.
TEST_F(XPCReliabilityTest, ServicesToldToEndRemoveTheirNotificationSockets) {
    struct Case {
        const char* name;
        int signal;
    };
    // Each signal runs against its own service name, so the two runs do not share a socket.
    constexpr Case kCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = startRole("agent", {"--service=com.nerova.remote.zep.ending." + std::string(c.name), "--name=n"});
        ASSERT_TRUE(pid);
        // Sockets of this service begin with its pid and a dot, e.g. pid 4321 gives "4321.".
        // `rfind(own, 0) == 0` is a starts-with test.
        const std::string own = std::to_string(pid) + ".";
        const auto bound = [&] {
            // Root's observers bind in a folder of their own.
            const std::string folder = runtimeRoot() + (geteuid() == 0 ? "/notify-root" : "/notify");
            for (const std::string& entry : testsupport::folderEntries(folder))
                if (entry.rfind(own, 0) == 0) return true;
            return false;
        };
        // Waiting for the socket to appear first keeps the later check from passing just because
        // the socket was never made.
        ASSERT_TRUE(ipctest::eventually(bound)) << "the service observes no notification";
        stopRole(pid, c.signal);
        // Checked once with no retry, right after stopRole returns.
        EXPECT_FALSE(bound()) << "its socket is still there";
    }
}
