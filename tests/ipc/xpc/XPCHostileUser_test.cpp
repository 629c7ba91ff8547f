// An ordinary user ("nobody") against the root broker and a root client,
// with real processes: what the user's frames and connections cost them,
// and that root's own look-ups are answered meanwhile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <thread>
#include <vector>

#include "fakes/FakeServiceFixture.h"
#include "fakes/nrv-fake-service/FakeProtocols.h"
#include "ipc/IPCTestSupport.h"
#include "ipc/xpc/NRVNerovaXPCBroker.h"
#include "ipc/xpc/NRVXPCClientHelper.h"
#include "ipc/xpc/NRVXPCNotifications.h"
#include "platform/system/SystemEnvironment.h"
#include "platform/value/HexString.h"
#include "platform/xpc/XPCFrame.h"
#include "support/HostilePeer.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
namespace hostile = testsupport::hostile;

namespace {

// A frame registering fresh endpoints under `service` at the broker; empty
// when it cannot be encoded.
std::vector<std::uint8_t> registrationFrame(const std::string& service) {
    std::vector<std::uint8_t> bytes;
    if (!platform::xpc::encodeFrame(
            platform::xpc::Frame::call(1, "registerXPCListenerEndpoint:controlListenerEndpoint:forService:withReply:",
                                       {platform::xpc::Endpoint{"nrvxpc." + platform::randomLowercaseHex(16)},
                                        platform::xpc::Endpoint{"nrvxpc." + platform::randomLowercaseHex(16)},
                                        platform::xpc::Value(service)},
                                       true),
            bytes))
        bytes.clear();
    return bytes;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A legitimate call answers within this even while another user attacks.
// Judged on the median of several look-ups, with the slowest within ten
// times it: a loaded machine may hold up any one of them, an attack that
// works holds up all (by seconds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kAnswerBound = 1000ms;  // the sanitizers slow every call tenfold
#else
constexpr auto kAnswerBound = 100ms;
#endif

// Joins a thread however the test leaves its scope.
struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
        if (thread.joinable()) thread.join();
    }
};

struct LookUpTimes {
    std::vector<std::chrono::milliseconds> times;  // sorted
    bool allAnswered = true;
    std::chrono::milliseconds median() const { return times.empty() ? 0ms : times[times.size() / 2]; }
    std::chrono::milliseconds slowest() const { return times.empty() ? 0ms : times.back(); }
};

class XPCHostileUserTest : public FakeServiceFixture {
protected:
    void SetUp() override {
        FakeServiceFixture::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        // The other user must reach the named sockets (the folder is made private).
        ASSERT_EQ(chmod(runtimeRoot().c_str(), 0755), 0);
    }

    std::string brokerPath() const { return runtimeRoot() + "/xpc/" + NRVNerovaXPCBroker::kBrokerServiceName; }

    // One root look-up at the broker (of a name nobody registered); how long
    // it took to be answered, or nullopt when it was not within 30 s.
    static std::optional<std::chrono::milliseconds> timedLookUp() {
        auto answered = std::make_shared<std::promise<void>>();
        const auto start = std::chrono::steady_clock::now();
        NRVNerovaXPCBroker().requestListenerEndpointForService("com.nerova.test.unknown",
                                                               [answered](auto, auto, auto) { answered->set_value(); });
        if (answered->get_future().wait_for(30s) != std::future_status::ready) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    // Root's look-ups, one after another, until `done` and at least `least`.
    static LookUpTimes lookUpsUntil(const std::atomic<bool>& done, std::size_t least = 5) {
        LookUpTimes result;
        while (!done.load() || result.times.size() < least) {
            auto took = timedLookUp();
            if (!took) {
                result.allAnswered = false;
                break;
            }
            result.times.push_back(*took);
        }
        std::sort(result.times.begin(), result.times.end());
        return result;
    }

    static void expectAnsweredOnTime(const LookUpTimes& lookUps) {
        ASSERT_TRUE(lookUps.allAnswered) << "a root look-up was not answered within 30 s";
        EXPECT_LT(lookUps.median(), kAnswerBound) << "median of " << lookUps.times.size() << " root look-ups";
        EXPECT_LT(lookUps.slowest(), 10 * kAnswerBound) << "slowest of " << lookUps.times.size() << " root look-ups";
    }
};

}  // namespace

// Frames of one-byte null values: measured before anything is built, so the
// broker holds little more than the bytes, closes each such connection,
// and answers root's look-ups meanwhile on time.
TEST_F(XPCHostileUserTest, FramesOfOneByteValuesCostTheBrokerLittle) {
    const pid_t broker = startRole("broker");
    ASSERT_TRUE(broker);
    ASSERT_TRUE(timedLookUp());  // the broker's signature is checked and cached once
    const long before = statusKiB(broker, "VmHWM");
    ASSERT_GT(before, 0);

    constexpr int kFrames = 4;
    const auto bomb = hostile::nullValuesCall("xpcListenerEndpointForService:withReply:", 16u << 20);
    const std::string path = brokerPath();
    std::atomic<bool> done{false};
    std::string closed;
    std::thread attacker([&] {
        closed = testsupport::asUnprivilegedUser([&]() -> std::string {
            int count = 0;
            for (int i = 0; i < kFrames; ++i) {
                int fd = hostile::connectTo(path, false);
                if (fd < 0 || !hostile::awaitGoAhead(fd)) return "cannot connect";
                hostile::sendAll(fd, bomb);
                count += hostile::closedByService(fd, 10);
                ::close(fd);
            }
            return std::to_string(count);
        });
        done = true;
    });
    JoinOnExit joined{attacker};
    const LookUpTimes lookUps = lookUpsUntil(done);
    attacker.join();

    EXPECT_EQ(closed, std::to_string(kFrames)) << "connections the broker closed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Sanitizers keep freed memory or shadow it.) The frame's 16 MiB as
    // read and a copy on its way; built, it was 2 GiB.
    const long grown = statusKiB(broker, "VmHWM") - before;
    EXPECT_LT(grown, 96 * 1024) << "the broker's peak grew by " << grown << " KiB";
#endif
    expectAnsweredOnTime(lookUps);
}

// A root client that reached endpoints another user bound decodes nothing
// they send before it has checked them: the user's frames cost it no
// memory, and the ends are refused.
TEST_F(XPCHostileUserTest, AClientDecodesNothingFromEndsItHasNotChecked) {
    ASSERT_TRUE(startRole("broker"));
    const std::string service = "com.nerova.test.unchecked";
    const std::string call = "nrvxpc." + platform::randomLowercaseHex(16);
    const std::string control = "nrvxpc." + platform::randomLowercaseHex(16);
    const auto bomb = hostile::nullValuesCall("statusWithReply:", 4u << 20);
    const std::vector<std::uint8_t> ready(hostile::readyFrame().begin(), hostile::readyFrame().end());
    int bound[2];
    ASSERT_EQ(pipe(bound), 0);
    std::string served;
    std::thread impostor([&] {
        served = testsupport::asUnprivilegedUser([&]() -> std::string {
            int listeners[2];
            int i = 0;
            for (const std::string* name : {&call, &control}) {
                listeners[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un sa{};
                sa.sun_family = AF_UNIX;
                std::memcpy(sa.sun_path + 1, name->data(), name->size());
                const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
                if (::bind(listeners[i], reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listeners[i], 4) != 0)
                    return "cannot bind";
                ++i;
            }
            ssize_t ignored = ::write(bound[1], "b", 1);
            (void)ignored;
            int count = 0;
            for (int listener : listeners) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 30000) != 1) break;
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) break;
                hostile::sendAll(fd, ready);
                hostile::sendAll(fd, bomb);
                count += hostile::closedByService(fd, 30);
                ::close(fd);
            }
            return std::to_string(count);
        });
    });
    JoinOnExit joined{impostor};
    // The pipe stays open here until the child is gone: the thread forks it
    // at a moment this one does not know.
    char byte = 0;
    const bool wasBound = ::read(bound[0], &byte, 1) == 1;
    ASSERT_TRUE(wasBound) << "the other user could not bind its endpoints";
    auto posted = std::make_shared<std::promise<std::optional<std::string>>>();
    NRVNerovaXPCBroker().postListenerEndpoint(NRVXPCEndpoint{call}, NRVXPCEndpoint{control}, service,
                                              [posted](auto error) { posted->set_value(error); });
    ASSERT_EQ(posted->get_future().get(), std::nullopt);

    const std::size_t before = static_cast<std::size_t>(statusKiB(getpid(), "VmRSS"));
    std::size_t peak = before;
    NRVXPCClientHelper helper;
    auto connected = std::async(std::launch::async, [&] {
        return helper.connectAndWaitForFirstConnectionForService(service, fake::NRVRemoteZEPProtocol(), 5.0);
    });
    while (connected.wait_for(5ms) != std::future_status::ready)
        peak = std::max(peak, static_cast<std::size_t>(statusKiB(getpid(), "VmRSS")));
    EXPECT_NE(connected.get(), 0) << "the client took the other user's ends for the service";
    helper.disconnectService(service);
    impostor.join();
    ::close(bound[0]);
    ::close(bound[1]);

    EXPECT_EQ(served, "2") << "ends the client closed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Built, the two frames would be close to a gigabyte.
    EXPECT_LT(peak - before, std::size_t{64} * 1024) << "the client grew by " << peak - before << " KiB";
#endif
    EXPECT_TRUE(ipctest::eventually([&] {
        for (const auto& m : ipctest::logMessages(logStore()))
            if (m.find("'" + service + "'") != std::string::npos && m.find("is not the expected service") != std::string::npos)
                return true;
        return false;
    }));
}

// Idle connections of one user meet its share of the broker's descriptors,
// and the broker raised its descriptor limit as far as the system lets it:
// root's look-up is answered on time whether the soft limit was the
// default (raised) or the hard limit itself (the share holds).
TEST_F(XPCHostileUserTest, IdleConnectionsOfOneUserLeaveRootServed) {
    struct Case {
        const char* name;
        const char* limits;  // soft:hard of the broker's descriptors
    };
    constexpr Case kCases[] = {{"default soft limit", "--nofile=1024:20000"}, {"hard limit", "--nofile=1024:1024"}};
    constexpr int kIdle = 1100;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const pid_t broker = startRoleFrom(fakeServicePath(), "broker", {}, {"/usr/bin/prlimit", c.limits, "--"});
        ASSERT_TRUE(broker);
        ASSERT_TRUE(timedLookUp());
        int release[2], opened[2];
        ASSERT_EQ(pipe(release), 0);
        ASSERT_EQ(pipe(opened), 0);
        const std::string path = brokerPath();
        std::string outcome;
        std::thread user([&] {
            outcome = testsupport::asUnprivilegedUser([&]() -> std::string {
                std::vector<int> fds;
                for (int i = 0; i < kIdle; ++i)
                    if (int fd = hostile::connectTo(path, false); fd >= 0) fds.push_back(fd);
                // Each connection taken and served, or closed: the broker has
                // seen them all. (Ones it never takes wait out the bound.)
                std::vector<pollfd> waiting;
                for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < deadline) {
                    ::poll(waiting.data(), waiting.size(), 100);
                    if (std::all_of(waiting.begin(), waiting.end(), [](const pollfd& p) { return p.revents != 0; }))
                        break;
                }
                const std::size_t count = fds.size();
                ssize_t ignored = ::write(opened[1], "o", 1);
                (void)ignored;
                char byte;
                ignored = ::read(release[0], &byte, 1);  // until the test is done; the connections end with the child
                return std::to_string(count);
            });
        });
        // The pipes stay open here until the child is gone: the thread forks
        // it at a moment this one does not know.
        char byte = 0;
        EXPECT_EQ(::read(opened[0], &byte, 1), 1);
        const std::atomic<bool> now{true};
        const LookUpTimes lookUps = lookUpsUntil(now);
        EXPECT_EQ(::write(release[1], "r", 1), 1);
        user.join();
        for (int fd : {release[0], release[1], opened[0], opened[1]}) ::close(fd);
        EXPECT_EQ(outcome, std::to_string(kIdle)) << "connections the user opened";
        expectAnsweredOnTime(lookUps);
        stopRole(broker);
    }
}

// A name is registered only by a process that may serve it: another user's
// registration of a root service's name is refused and the service's own
// endpoints are still handed out. A registration whose process ended, and
// whose endpoints nobody listens on, is never handed out.
TEST_F(XPCHostileUserTest, OnlyTheServiceItselfRegistersItsNameAndAnEndedOneIsNotHandedOut) {
    ASSERT_TRUE(startRole("broker"));
    const std::string service = "com.nerova.test.guarded";
    pid_t genuine = startRole("agent", {"--service=" + service, "--name=n"});
    ASSERT_TRUE(genuine);
    const auto endpoints = endpointsOf(service);
    ASSERT_FALSE(endpoints.first.empty());

    const std::vector<std::uint8_t> registration = registrationFrame(service);
    ASSERT_FALSE(registration.empty());
    const std::string path = brokerPath();
    const std::string answer = testsupport::asUnprivilegedUser([&]() -> std::string {
        int fd = hostile::connectTo(path, false);
        if (fd < 0 || !hostile::awaitGoAhead(fd) || !hostile::sendAll(fd, registration)) return "";
        std::uint8_t head[4];
        if (::recv(fd, head, 4, MSG_WAITALL) != 4) return "";
        const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                                   (std::size_t{head[2]} << 8) | head[3];
        std::string body(length < 4096 ? length : 0, '\0');
        if (body.empty() || ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return "";
        return body;
    });
    platform::xpc::Frame reply;
    ASSERT_TRUE(platform::xpc::decodeFrameBody(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), reply))
        << "no answer to the other user's registration";
    ASSERT_EQ(reply.values.size(), 1u);
    EXPECT_NE(reply.values[0].asString(), nullptr) << "the registration was taken";
    EXPECT_EQ(endpointsOf(service), endpoints);

    stopRole(genuine, SIGKILL);
    auto looked = std::make_shared<std::promise<std::tuple<bool, std::string>>>();
    NRVNerovaXPCBroker().requestListenerEndpointForService(service, [looked](auto endpoint, auto, auto error) {
        looked->set_value({endpoint.has_value(), error.value_or("")});
    });
    auto future = looked->get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::make_tuple(false, "No listener endpoint is registered for the service '" + service + "'."));
}

// A dictionary whose keys were chosen to fall into one bucket of an unkeyed
// hash costs the broker no more than one of ordinary keys: the user gets
// the broker's refusal of the call as fast. Unkeyed, the frame of 0.8 MiB
// took the broker minutes of work.
TEST_F(XPCHostileUserTest, KeysChosenToCollideCostTheBrokerLittle) {
    constexpr std::size_t kKeys = 60000;
    const std::vector<std::string> chosen = hostile::keysCollidingInStandardHash(kKeys);
    if (chosen.empty()) GTEST_SKIP() << "the standard library's string hash is not the one these keys undo";
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < kKeys; ++i) ordinary.push_back("key-" + std::to_string(i));
    ASSERT_TRUE(startRole("broker"));
    const auto plain = hostile::dictionaryCall("nrvTest:", ordinary, true);
    const auto crafted = hostile::dictionaryCall("nrvTest:", chosen, true);
    const std::string path = brokerPath();
    // Milliseconds until the broker's answer (an unknown selector's error),
    // "-1" when none came within 120 s.
    const std::string times = testsupport::asUnprivilegedUser([&]() -> std::string {
        std::string out;
        for (const auto* frame : {&plain, &crafted}) {
            int fd = hostile::connectTo(path, false);
            if (fd < 0 || !hostile::awaitGoAhead(fd)) return "cannot connect";
            const auto start = std::chrono::steady_clock::now();
            timeval tv{120, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::uint8_t head[4];
            const bool answered = hostile::sendAll(fd, *frame) && ::recv(fd, head, 4, MSG_WAITALL) == 4;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            out += (out.empty() ? "" : " ") + (answered ? std::to_string(took.count()) : std::string("-1"));
            ::close(fd);
        }
        return out;
    });
    long usual = -1, chosenTook = -1;
    ASSERT_EQ(std::sscanf(times.c_str(), "%ld %ld", &usual, &chosenTook), 2) << times;
    ASSERT_GE(usual, 0) << "no answer to ordinary keys";
    ASSERT_GE(chosenTook, 0) << "no answer within 120 s to keys chosen to collide";
    EXPECT_LT(chosenTook, 10 * usual + 1000) << "ordinary keys: " << usual << " ms, chosen keys: " << chosenTook << " ms";
}

namespace {

// CPU time the process has used, user and system.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// One call frame of the broker's protocol with its answer read, as the
// other user's raw client sends it: the answer's body, empty when none came.
std::string callAndRead(int fd, const std::vector<std::uint8_t>& frame) {
    if (!hostile::sendAll(fd, frame)) return "";
    std::uint8_t head[4];
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) return "";
    const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                               (std::size_t{head[2]} << 8) | head[3];
    std::string body(length, '\0');
    if (::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return "";
    return body;
}

std::vector<std::uint8_t> lookUpFrame(const std::string& service) {
    std::vector<std::uint8_t> bytes;
    platform::xpc::encodeFrame(
        platform::xpc::Frame::call(1, "xpcListenerEndpointForService:withReply:", {platform::xpc::Value(service)}, true),
        bytes);
    return bytes;
}

}  // namespace

// Registrations another user may not make cost the broker no log line, and
// its refusal shows a short prefix of the name: a hundred refused names of
// 64 KiB made 6.4 MiB of root's log lines before.
TEST_F(XPCHostileUserTest, RefusedRegistrationsMakeNoLogLinesAndEchoNoLongName) {
    ASSERT_TRUE(startRole("broker"));
    const std::string name(64u << 10, 'n');
    const std::vector<std::uint8_t> registration = registrationFrame(name);
    ASSERT_FALSE(registration.empty());
    const std::string path = brokerPath();
    const std::string answer = testsupport::asUnprivilegedUser([&]() -> std::string {
        int fd = hostile::connectTo(path, false);
        if (fd < 0 || !hostile::awaitGoAhead(fd)) return "";
        std::string last;
        for (int i = 0; i < 100; ++i) last = callAndRead(fd, registration);
        return last;
    });
    platform::xpc::Frame reply;
    ASSERT_TRUE(platform::xpc::decodeFrameBody(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), reply))
        << "no answer to the other user's registrations";
    ASSERT_EQ(reply.values.size(), 1u);
    ASSERT_NE(reply.values[0].asString(), nullptr);
    const std::string& text = *reply.values[0].asString();
    ASSERT_LT(text.size(), 512u) << "the refusal echoes the whole name";
    EXPECT_EQ(text.substr(text.find(" may not serve")), " may not serve '" + name.substr(0, 128) + "…'.");
    int naming = 0;
    for (const auto& m : ipctest::logMessages(logStore())) naming += m.find(name.substr(0, 1024)) != std::string::npos;
    EXPECT_EQ(naming, 0) << "log lines of the broker naming the refused name";
}

// A registration whose process ended is dropped at the first look-up that
// finds it so, and its service asked once to register again, however many
// look-ups another user sends; one whose endpoint another process listens
// on is handed out, the kernel's list of sockets read once a second at
// most. Before, each look-up posted a notice (500 for 500), and with the
// user's 10,000 sockets each read the list (the broker spent seconds).
TEST_F(XPCHostileUserTest, LookUpsOfAnEndedRegistrationCostTheBrokerLittle) {
    const pid_t broker = startRole("broker");
    ASSERT_TRUE(broker);
    const std::string service = "com.nerova.test.ended";
    const std::string marker = service + ".marker";
    std::atomic<int> requests{0}, markers{0};
    const auto observer = NRVXPCNotifications::addObserver(NRVXPCNotifications::kRegistration, [&](const NRVDictionary& info) {
        const NRVValue* name = info.find("requestName");
        if (name && name->asString() && *name->asString() == service) ++requests;
        if (name && name->asString() && *name->asString() == marker) ++markers;
    });
    struct Row {
        const char* name;
        bool listened;  // another user's process listens on the ended registration's endpoint
    };
    for (const Row row : {Row{"nobody listens", false}, Row{"another user listens", true}}) {
        SCOPED_TRACE(row.name);
        const pid_t genuine = startRole("agent", {"--service=" + service, "--name=n"});
        ASSERT_TRUE(genuine);
        const auto endpoints = endpointsOf(service);
        ASSERT_FALSE(endpoints.first.empty());
        stopRole(genuine, SIGKILL);
        requests = 0;
        const auto spent = cpuTime(broker);
        const auto lookUp = lookUpFrame(service);
        const std::string path = brokerPath();
        const std::string endpoint = endpoints.first;
        const std::string handedOut = testsupport::asUnprivilegedUser([&]() -> std::string {
            std::vector<int> sockets;
            if (row.listened) {
                for (int i = 0; i < 10000; ++i) {
                    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un sa{};
                    sa.sun_family = AF_UNIX;
                    const std::string name = i == 0 ? endpoint : endpoint + "." + std::to_string(i);
                    std::memcpy(sa.sun_path + 1, name.data(), name.size());
                    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s, 1) != 0) return "cannot bind";
                    sockets.push_back(s);
                }
            }
            int fd = hostile::connectTo(path, false);
            if (fd < 0 || !hostile::awaitGoAhead(fd)) return "cannot connect";
            int handed = 0;
            for (int i = 0; i < 500; ++i) {
                const std::string answer = callAndRead(fd, lookUp);
                if (answer.empty()) return "no answer";
                handed += answer.find(endpoint) != std::string::npos;
            }
            return std::to_string(handed);
        });
        EXPECT_EQ(handedOut, row.listened ? "500" : "0") << "look-ups that got the endpoint";
        EXPECT_LT(cpuTime(broker) - spent, 1500ms) << "CPU time of the broker for 500 look-ups";
        if (!row.listened) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return requests.load() >= 1; }, 10s));
            // The broker posts a look-up's notice right after its answer: a
            // notice of this process's, posted now, arrives after those of
            // every look-up but the last, as one receiver delivers in order.
            const int markersBefore = markers.load();
            NRVDictionary info;
            info.set("requestName", marker);
            NRVXPCNotifications::post(NRVXPCNotifications::kRegistration, info);
            EXPECT_TRUE(testsupport::waitUntil([&] { return markers.load() > markersBefore; }, 10s));
            EXPECT_EQ(requests.load(), 1) << "notices asking the service to register again";
        }
    }
    NRVXPCNotifications::removeObserver(observer);
}

// A user may register its own agent's name, as often as it writes: the
// broker's notice of it (one datagram to every socket in notify/) goes out
// once a second at most, and the last registration is always announced.
// Before, each registration posted one: 3,000 of them with 2,000 of the
// user's sockets in notify/ took the broker 19 s.
TEST_F(XPCHostileUserTest, ReRegistrationsOfOnesOwnAgentCostANoticeASecond) {
    const std::optional<std::uint32_t> nobody = platform::userIDForUserName("nobody");
    if (!nobody || *nobody != 65534) GTEST_SKIP() << "no user 'nobody' of uid 65534, the user the tests act as";
    // The build's policy, but with each agent run as its own user.
    std::string text = testsupport_policyText(peersFolder());
    const std::size_t user = text.find("<key>ServiceUser</key>");
    if (user != std::string::npos) text.erase(user, text.find('\n', user) - user);
    const std::string policy = runtimeRoot() + "/agents-policy.plist";
    {
        std::ofstream out(policy);
        out << text;
    }
    ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
    ASSERT_TRUE(startRoleFrom(fakeServicePath(), "broker", {}, {"/usr/bin/env", "NRV_CODESIGN_POLICY=" + policy}));
    const std::string service = "com.nerova.remote.zep.nobody";
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> notices;
    const auto observer = NRVXPCNotifications::addObserver(NRVXPCNotifications::kRegistered, [&](const NRVDictionary& info) {
        const NRVValue* name = info.find("registeredName");
        if (!name || !name->asString() || *name->asString() != service) return;
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(std::chrono::steady_clock::now());
    });
    constexpr int kRegistrations = 300;
    std::vector<std::vector<std::uint8_t>> registrations;
    for (int i = 0; i < kRegistrations; ++i) {
        registrations.push_back(registrationFrame(service));
        ASSERT_FALSE(registrations.back().empty());
    }
    const std::string path = brokerPath();
    const auto start = std::chrono::steady_clock::now();
    const std::string taken = testsupport::asUnprivilegedUser([&]() -> std::string {
        int fd = hostile::connectTo(path, false);
        if (fd < 0 || !hostile::awaitGoAhead(fd)) return "cannot connect";
        int accepted = 0;
        for (const auto& registration : registrations) {
            const std::string answer = callAndRead(fd, registration);
            platform::xpc::Frame reply;
            accepted += platform::xpc::decodeFrameBody(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(),
                                                       reply) &&
                        reply.values.size() == 1 && reply.values[0].isNull();
        }
        return std::to_string(accepted);
    });
    const auto burst = std::chrono::steady_clock::now() - start;
    // The notice of the last registration comes within a second of it.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !notices.empty() && notices.back() > start + burst;
        },
        10s))
        << "the last registration was not announced";
    // A further notice would come within a second of the last (the broker's
    // pace): a bound of one pace and a half for something that must not
    // happen.
    std::this_thread::sleep_for(1500ms);
    NRVXPCNotifications::removeObserver(observer);
    std::lock_guard<std::mutex> lock(mutex);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(burst).count();
    EXPECT_LE(notices.size(), static_cast<std::size_t>(seconds + 2)) << "notices for " << kRegistrations
                                                                      << " registrations in " << seconds << " s";
    EXPECT_EQ(taken, std::to_string(kRegistrations)) << "registrations the broker took";
}
