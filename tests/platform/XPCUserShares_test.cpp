// Each other user's share of what a service holds for it, with a real second
// user ("nobody") against a service of this process: replies it never reads
// and input it sends meet the user's share however many connections carry
// them, while root's calls are answered meanwhile.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCFrame.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCUserShares.h"
#include "support/Events.h"
#include "support/HostilePeer.h"
#include "support/TestSupport.h"

using namespace platform::xpc;
using namespace std::chrono_literals;
namespace hostile = testsupport::hostile;

namespace {

constexpr std::uint32_t kNobody = 65534;

// Bytes this process has allocated and not freed: what it holds, whatever
// freed memory the allocator keeps for later.
std::size_t allocatedBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::shared_ptr<const Interface> echoInterface() {
    auto i = std::make_shared<Interface>("EchoProtocol");
    i->method("echo:withReply:", {Kind::String}, std::vector<Kind>{Kind::String});
    return i;
}

// Echoes on an anonymous listener and counts, per connection, the calls it
// answered.
struct CountingEchoServer {
    struct Served {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<std::atomic<int>> answered;
    };
    std::shared_ptr<Listener> listener = Listener::anonymous();
    std::mutex mutex;
    std::vector<Served> served;

    CountingEchoServer() {
        listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
            auto answered = std::make_shared<std::atomic<int>>(0);
            auto object = std::make_shared<ExportedObject>();
            object->on("echo:withReply:", [answered](const Values& a, const Reply& r) {
                r({*a[0].asString()});
                ++*answered;
            });
            c->setExportedInterface(echoInterface());
            c->setExportedObject(object);
            {
                std::lock_guard<std::mutex> lock(mutex);
                served.push_back({c, answered});
            }
            c->resume();
            return true;
        });
        listener->resume();
    }
    ~CountingEchoServer() {
        listener->invalidate();
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& s : served) s.connection->invalidate();
    }
};

}  // namespace

// Twenty connections of one user, each leaving three replies of 8 MiB
// unread: each connection stays under its own cap (32 MiB), but the user's
// share of queued bytes closes connections once all of them together pass
// it. Root's call is answered meanwhile.
TEST(XPCUserShares, RepliesOneUserLeavesUnreadMeetItsShare) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    CountingEchoServer server;
    auto root = Connection::createForEndpoint(server.listener->endpoint());
    root->setRemoteInterface(echoInterface());
    root->resume();

    constexpr int kConnections = 20;
    constexpr int kCalls = 3;
    std::vector<std::uint8_t> call;
    ASSERT_TRUE(encodeFrame(Frame::call(1, "echo:withReply:", {NRVValue(std::string(8u << 20, 'x'))}, true), call));
    const std::string endpoint = server.listener->endpoint().name;
    int sent[2], release[2];
    ASSERT_EQ(pipe(sent), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::size_t before = allocatedBytes();
    std::string outcome;
    std::thread user([&] {
        outcome = testsupport::asUnprivilegedUser([&]() -> std::string {
            int connected = 0;
            for (int i = 0; i < kConnections; ++i) {
                int fd = hostile::connectTo(endpoint, true);
                if (fd < 0 || !hostile::awaitGoAhead(fd)) continue;
                ++connected;
                for (int n = 0; n < kCalls; ++n)
                    if (!hostile::sendAll(fd, call)) break;  // closed by the service
            }
            ssize_t ignored = ::write(sent[1], "s", 1);
            char byte;
            ignored = ::read(release[0], &byte, 1);  // the replies stay unread until then
            (void)ignored;
            return std::to_string(connected);
        });
    });
    // The pipes stay open in this process until the child is gone: it is
    // forked by the thread at a moment this one does not know.
    char byte = 0;
    EXPECT_EQ(::read(sent[0], &byte, 1), 1);
    // Every connection of the user answered all its calls or was closed.
    const auto settled = [&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        if (server.served.size() < static_cast<std::size_t>(kConnections + 1)) return false;
        return std::all_of(server.served.begin(), server.served.end(), [](const auto& s) {
            return s.connection->isInvalid() || s.answered->load() >= kCalls ||
                   s.connection->effectiveUserIdentifier() == 0;
        });
    };
    EXPECT_TRUE(testsupport::waitUntil(settled, 30s));
    const std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());

    const auto start = std::chrono::steady_clock::now();
    auto answered = std::make_shared<std::promise<Values>>();
    root->remoteObjectProxy()->call("echo:withReply:", {NRVValue("root")},
                                    [answered](const Values& v) { answered->set_value(v); });
    auto reply = answered->get_future();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply.get(), Values{Value("root")});
    const auto took = std::chrono::steady_clock::now() - start;

    int closed = 0;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        for (const auto& s : server.served) closed += s.connection->isInvalid();
    }
    EXPECT_EQ(::write(release[1], "r", 1), 1);
    user.join();
    for (int fd : {sent[0], sent[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(outcome, std::to_string(kConnections));
    // The share holds 64 MiB of the 480 MiB the user left unread.
    EXPECT_GE(closed, kConnections / 2) << "connections of the user the service closed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took), 100ms);
    // The replies queued within the share, and little beside.
    EXPECT_LT(held, std::size_t{96} << 20) << "the service holds " << (held >> 20) << " MiB more";
#else
    (void)took;
#endif
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return UserShares::shared().heldBy(kNobody, SharedResource::QueuedOutput) == 0; }, 10s));
    root->invalidate();
}
