// Each other user's share of what a service holds for it, with a real second
// user ("nobody") against a service of this process: replies it never reads
// and input it sends meet the user's share however many connections carry
// them, while root's calls are answered meanwhile.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <atomic>
#include <chrono>
#include <functional>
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
// freed memory the allocator keeps for later. In every arena: the loop's
// threads allocate in arenas of their own, which mallinfo2 leaves out.
std::size_t allocatedBytes() {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return 0;
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, length);
    std::free(text);
    // The totals at the end: what the arenas took from the system, less
    // what they hold free, plus the blocks mapped one by one.
    const auto total = [&](const std::string& tag) -> std::size_t {
        const std::size_t at = info.rfind(tag);
        if (at == std::string::npos) return 0;
        const std::size_t size = info.find("size=\"", at);
        return size == std::string::npos ? 0 : std::stoull(info.substr(size + 6));
    };
    const std::size_t current = total("<system type=\"current\"");
    const std::size_t free = total("<total type=\"fast\"") + total("<total type=\"rest\"");
    return current - std::min(current, free) + total("<total type=\"mmap\"");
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
    // How many of the connections the server closed.
    int closed() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(served.begin(), served.end(),
                                              [](const Served& s) { return s.connection->isInvalid(); }));
    }
};

// The other user's process, run on a thread of this one: `body` does what
// the user does, then the process says so and keeps its connections open
// until it is released, so that the test looks at the service meanwhile.
// The body runs in a forked child and must allocate nothing (a lock another
// thread held at the fork would stay taken in it): whatever it needs is made
// before, and what it answers stays short.
class HeldUserProcess {
public:
    explicit HeldUserProcess(std::function<std::string()> body) : body_(std::move(body)) {
        if (::pipe(done_) != 0 || ::pipe(release_) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        thread_ = std::thread([this] {
            outcome_ = testsupport::asUnprivilegedUser([this]() -> std::string {
                std::string answer = body_();
                ssize_t ignored = ::write(done_[1], "s", 1);
                char byte;
                ignored = ::read(release_[0], &byte, 1);
                (void)ignored;
                return answer;
            });
        });
    }
    ~HeldUserProcess() { release(); }
    HeldUserProcess(const HeldUserProcess&) = delete;
    HeldUserProcess& operator=(const HeldUserProcess&) = delete;

    // True once the user's process did its part.
    bool waitUntilDone() {
        char byte = 0;
        return thread_.joinable() && ::read(done_[0], &byte, 1) == 1;
    }
    // Lets the process end, and answers what its body answered.
    std::string release() {
        if (thread_.joinable()) {
            EXPECT_EQ(::write(release_[1], "r", 1), 1);
            thread_.join();
        }
        // The pipes stay open in this process until the child is gone: it is
        // forked by the thread at a moment this one does not know.
        for (int* fds : {done_, release_}) {
            for (int i : {0, 1}) {
                if (fds[i] >= 0) ::close(fds[i]);
                fds[i] = -1;
            }
        }
        return outcome_;
    }

private:
    std::function<std::string()> body_;
    int done_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    std::string outcome_;
    std::thread thread_;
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
    const std::size_t before = allocatedBytes();
    // The replies stay unread until the user's process is released.
    HeldUserProcess user([&]() -> std::string {
        int connected = 0;
        for (int i = 0; i < kConnections; ++i) {
            int fd = hostile::connectTo(endpoint, true);
            if (fd < 0 || !hostile::awaitGoAhead(fd)) continue;
            ++connected;
            for (int n = 0; n < kCalls; ++n)
                if (!hostile::sendAll(fd, call)) break;  // closed by the service
        }
        return std::to_string(connected);
    });
    EXPECT_TRUE(user.waitUntilDone());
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
    [[maybe_unused]] const std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());

    const auto start = std::chrono::steady_clock::now();
    auto answered = std::make_shared<std::promise<Values>>();
    root->remoteObjectProxy()->call("echo:withReply:", {NRVValue("root")},
                                    [answered](const Values& v) { answered->set_value(v); });
    auto reply = answered->get_future();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply.get(), Values{Value("root")});
    const auto took = std::chrono::steady_clock::now() - start;

    const int closed = server.closed();
    EXPECT_EQ(user.release(), std::to_string(kConnections));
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

namespace {

// Bytes written on the socket that its peer has not read yet.
int unreadBytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

}  // namespace

// What one user's connections leave in the service's read and write
// buffers is the user's to pay: a buffer keeps no more than it holds for
// another user's peer, and what it holds (an unfinished frame, however
// many connections carry one) counts against the user's share of input,
// not against the budget the process keeps for root's unfinished frames.
// Meanwhile root's call of a megabyte is answered. Before, the rows kept
// 240 MiB (what a megabyte in and out left in the buffers of each idle
// connection) and 180 MiB, and the third left root's call no room.
TEST(XPCUserShares, BuffersOneUserLeavesBehindMeetItsShare) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Row {
        const char* name;
        int connections;
        std::vector<std::uint8_t> bytes;  // what each connection sends
        bool readsReply;
        bool someClosed;
    };
    std::vector<std::uint8_t> bigCall;
    ASSERT_TRUE(encodeFrame(Frame::call(1, "echo:withReply:", {NRVValue(std::string(1000u << 10, 'x'))}, true), bigCall));
    bigCall.push_back(0);  // the start of a next frame
    std::vector<std::uint8_t> started(60u << 10, 0), halfWritten((16u << 20) - (100u << 10), 0);
    started[0] = halfWritten[0] = 0x01;  // a frame of 16 MiB
    const Row rows[] = {
        {"a reply and a frame of a megabyte, one byte of the next", 300, bigCall, true, false},
        {"60 KiB of a large frame", 3000, started, false, true},
        {"four frames written 100 KiB short of 16 MiB", 4, halfWritten, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CountingEchoServer server;
        auto root = Connection::createForEndpoint(server.listener->endpoint());
        root->setRemoteInterface(echoInterface());
        root->resume();
        const std::string endpoint = server.listener->endpoint().name;
        const std::size_t before = allocatedBytes();
        // Made before the fork: the child allocates nothing.
        std::vector<int> fds;
        fds.reserve(static_cast<std::size_t>(row.connections));
        std::vector<std::uint8_t> body(2u << 20);
        HeldUserProcess user([&]() -> std::string {
            for (int i = 0; i < row.connections; ++i) {
                int fd = hostile::connectTo(endpoint, true);
                if (fd < 0 || !hostile::awaitGoAhead(fd)) continue;
                fds.push_back(fd);
                if (!hostile::sendAll(fd, row.bytes)) continue;
                if (row.readsReply) {
                    std::uint8_t head[4];
                    if (::recv(fd, head, 4, MSG_WAITALL) != 4) continue;
                    const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                                               (std::size_t{head[2]} << 8) | head[3];
                    if (length > body.size()) continue;
                    ::recv(fd, body.data(), length, MSG_WAITALL);
                }
            }
            // Until the service has read everything (or closed). Nothing
            // reports that to this side, and waitUntil's std::function may
            // allocate: the child asks its sockets itself.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline &&
                   std::any_of(fds.begin(), fds.end(), [](int fd) { return unreadBytes(fd) > 0; }))
                ::usleep(10000);
            return std::to_string(fds.size());
        });
        EXPECT_TRUE(user.waitUntilDone());
        // The user's frames that came whole are answered.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(server.mutex);
                return std::all_of(server.served.begin(), server.served.end(), [&](const auto& s) {
                    return !row.readsReply || s.connection->isInvalid() || s.answered->load() >= 1 ||
                           s.connection->effectiveUserIdentifier() == 0;
                });
            },
            30s));
        [[maybe_unused]] const std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());

        const std::string large(1u << 20, 'r');
        const auto start = std::chrono::steady_clock::now();
        auto answered = std::make_shared<std::promise<bool>>();
        root->remoteObjectProxyWithErrorHandler([answered](const platform::Error&) { answered->set_value(false); })
            ->call("echo:withReply:", {NRVValue(large)}, [answered, &large](const Values& v) {
                answered->set_value(v.size() == 1 && v[0].asString() && *v[0].asString() == large);
            });
        auto reply = answered->get_future();
        ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(reply.get()) << "root's call of a megabyte was refused";
        const auto took = std::chrono::steady_clock::now() - start;

        const int closed = server.closed();
        EXPECT_EQ(user.release(), std::to_string(row.connections)) << "connections the user opened";
        EXPECT_EQ(closed > 0, row.someClosed) << closed << " connections of the user closed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took), 100ms);
        // The user's share of input (96 MiB), and a few KiB per connection.
        EXPECT_LT(held, std::size_t{120} << 20) << "the service holds " << (held >> 20) << " MiB more";
#else
        (void)took;
#endif
        // Everything the user's buffers held is given back with them.
        server.listener->invalidate();
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            for (auto& s : server.served) s.connection->invalidate();
        }
        EXPECT_TRUE(testsupport::waitUntil(
            [] { return UserShares::shared().heldBy(kNobody, SharedResource::Input) == 0; }, 10s));
        root->invalidate();
    }
}
